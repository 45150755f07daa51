// Plays a MIDI song through a plug-in offline, sample-accurately in blocks,
// with the song's transport, and keeps rendering after the last event until
// the output has been exactly zero for a while (or for a fixed tail).
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <vector>

#include "tools/qlume/MidiFile.h"
#include "tools/qlume/PluginHost.h"

namespace qlume {

struct RenderOptions {
    int32_t sampleRate = 48000;
    int32_t blockSize = 128;
    std::optional<double> tailSeconds;  // fixed tail after the last event; else until silent
    double silenceSeconds = 0.5;        // how long the output must be exactly zero to end
    double maxTailSeconds = 60.0;       // a plug-in that never falls silent is cut here
};

struct RenderResult {
    std::vector<std::vector<float>> channels;  // 1 or 2 channels of equal length
    int64_t frames = 0;
    int64_t lastEventSample = 0;
    int32_t releasedNotes = 0;  // notes still held at the end of the song, released by us
    bool tailCut = false;       // the output did not fall silent within maxTailSeconds
    double cpuSeconds = 0.0;    // time spent in the plug-in's calls
};

// progress(done, expected) is called now and then; expected grows in the tail.
RenderResult renderSong(PluginHost& host, const MidiSong& song, const RenderOptions& options,
                        const std::function<void(int64_t, int64_t)>& progress = {});

}  // namespace qlume
