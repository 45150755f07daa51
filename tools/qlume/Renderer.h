// Plays a MIDI song and/or an audio input through a chain of plug-ins
// offline, sample-accurately in blocks, with the song's transport, and keeps
// rendering after the end of both until the output has stayed below a
// threshold for a while (or for a fixed tail). The audio goes to a sink
// block by block, so nothing grows with the song's length.
#pragma once

#include <climits>
#include <cstdint>
#include <functional>
#include <optional>
#include <vector>

#include "tools/qlume/AudioInput.h"
#include "tools/qlume/Automation.h"
#include "tools/qlume/Chain.h"
#include "tools/qlume/MidiFile.h"

namespace qlume {

struct RenderOptions {
    int32_t sampleRate = 48000;
    int32_t blockSize = 128;
    int32_t channels = 2;               // outputs of the last plug-in written (the first ones)
    std::optional<double> tailSeconds;  // fixed tail after the end; else until quiet
    // The output counts as quiet below this level (dBFS); none: only exact zeros.
    std::optional<double> tailThresholdDb = -120.0;
    double silenceSeconds = 0.5;   // how long the output must stay quiet to end
    double maxTailSeconds = 60.0;  // a plug-in that never falls quiet is cut here
    // An input of unknown length (standard input) longer than this is refused.
    int64_t maxInputFrames = INT64_MAX;
};

// What the render is made of; song and input may each be missing (not both).
struct RenderSources {
    const MidiSong* song = nullptr;
    AudioInput* input = nullptr;
    const std::vector<AutomationLane>* automation = nullptr;
};

struct RenderResult {
    int64_t frames = 0;
    int64_t contentEnd = 0;     // the last event or the end of the input, in samples
    int32_t releasedNotes = 0;  // notes still held at the end of the song, released by us
    bool tailCut = false;       // the output did not fall quiet within maxTailSeconds
    float peak = 0.0f;          // largest magnitude written
    double rms = 0.0;           // over every channel and frame written
    double cpuSeconds = 0.0;    // time spent in the plug-ins' calls
    size_t droppedEvents = 0;   // events beyond what one block can carry
};

// sink(channels, frames) gets every block as it is rendered (options.channels
// pointers). progress(done, expected) is called now and then; expected grows
// in the tail. Throws ToolError(kExitPluginRefused) naming the plug-in whose
// output held NaN or infinity.
RenderResult render(Chain& chain, const RenderSources& sources, const RenderOptions& options,
                    const std::function<void(const float* const*, int32_t)>& sink,
                    const std::function<void(int64_t, int64_t)>& progress = {});

}  // namespace qlume
