// The block render loop: sanitising, the engine's control update, voices
// rendered between sample-accurate events, then the master chain.
#include "output/RenderLoop.h"

#include <algorithm>
#include <cmath>

namespace qlume {

namespace {
constexpr double kDefaultTempo = 120.0;
// Song positions beyond this many beats are treated as unknown.
constexpr double kMaxPpqMagnitude = 1e12;
}  // namespace

void renderBlock(VoiceEngine& engine, MasterChain& master, const EngineSettings& engineSettings,
                 const MasterSettings& masterSettings, const mpc::ProcessContext& context)
{
    if (context.numFrames < 1 || context.outputs == nullptr || context.numOutputs < 1 || context.outputs[0] == nullptr)
        return;

    // Sanitise a private copy: the engine and the master chain see the same values.
    mpc::ProcessContext block = context;
    if (!(std::isfinite(block.tempo) && block.tempo > 0.0))
        block.tempo = kDefaultTempo;
    if (!std::isfinite(block.ppqPos) || std::fabs(block.ppqPos) > kMaxPpqMagnitude)
        block.ppqPosValid = false;
    if (block.events == nullptr)
        block.numEvents = 0;
    else
        block.numEvents = std::clamp(block.numEvents, 0, mpc::kMidiQueueSize);
    if (!std::isfinite(master.gate.gatePhase))
        master.gate.gatePhase = 0.0;

    updateControls(engine, engineSettings, block);

    // Voices render up to each event's frame; the event then applies from there.
    const int32_t frames = block.numFrames;
    int32_t position = 0;
    for (int32_t e = 0; e < block.numEvents; ++e) {
        const mpc::MidiEventRecord& event = block.events[e];
        if (event.frameOffset >= position) {
            const int32_t offset = std::min(event.frameOffset, frames);
            if (position < offset) {
                renderVoices(engine, block, position, offset);
                position = offset;
            }
        }
        handleMidi(engine, event);
    }
    if (position < frames)
        renderVoices(engine, block, position, frames);

    float* const left = block.outputs[0];
    float* const right = block.numOutputs >= 2 ? block.outputs[1] : nullptr;
    if (!master.linesReady) {
        // No lines at this rate (their memory could not be had): stay silent.
        std::fill(left, left + frames, 0.0f);
        if (right)
            std::fill(right, right + frames, 0.0f);
        return;
    }
    const MasterBlock setup = masterSetup(master, masterSettings, block);
    renderMaster(master, setup, left, right, frames);
}

}  // namespace qlume
