// QLume's block render: guards, transport sanitising on a private copy of the
// context, block-rate engine values, the control update, voice rendering split
// at the MIDI events, and the master chain over the whole block.
#include <algorithm>
#include <atomic>
#include <cmath>

#include "framework/ParamInfo.h"
#include "framework/Plugin.h"
#include "instrument/ParamIds.h"
#include "instrument/QLume.h"
#include "output/MasterChain.h"

namespace qlume {

namespace {
constexpr double kDefaultTempo = 120.0;
// Song positions beyond this many beats are treated as unknown.
constexpr double kMaxPpqMagnitude = 1e12;
}  // namespace

MasterSettings readMasterSettings(const mpc::Plugin& p)
{
    MasterSettings s;
    s.gate.pattern = p.plainValue(kPattern);
    s.gate.rate = p.plainValue(kRate009);
    s.gate.depth = p.plainValue(kDepth009);
    s.gate.open = p.plainValue(kOpen009);
    s.gate.swing = p.plainValue(kSwing009);
    s.gate.ab = p.plainValue(kAb009);
    s.gate.smooth = p.plainValue(kSmooth009);
    s.gate.rotate = p.plainValue(kRotate009);
    s.gate.repeat = p.plainValue(kRepeat009);
    s.echo = p.plainValue(kEcho);
    s.feed = p.plainValue(kFeed);
    s.time = p.plainValue(kTime);
    s.hall = p.plainValue(kHall);
    s.rt = p.plainValue(kRt);
    s.damp = p.plainValue(kDamp);
    s.pre = p.plainValue(kPre);
    s.width = p.plainValue(kWidth);
    return s;
}

}  // namespace qlume

void QLume::process(const mpc::ProcessContext& context)
{
    using namespace qlume;
    if (context.numFrames < 1 || context.outputs == nullptr || context.numOutputs < 1 || context.outputs[0] == nullptr)
        return;
    if (loadingState.load(std::memory_order_acquire) != 0)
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

    // Block-rate values of the spectral oscillator and osc 3.
    EngineParams& ep = engine.params;
    ep.engine = mpc::roundHalfAway(plainValue(kEngine));
    ep.colour = plainValue(kColour) * 0.03f;
    ep.spectralBlend = plainValue(kBlend009) * 0.01f;
    ep.osc3Ratio = std::exp2(static_cast<float>(mpc::roundHalfAway(plainValue(kOctC))));
    ep.osc3Level = plainValue(kLevelC) * 0.01f;
    ep.morph = plainValue(kMorph) * 0.01f;
    ep.morphMotion = plainValue(kMotion) * 0.005f;

    updateControls(engine, *this, block, master.outputGainTarget);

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
    const MasterBlock setup = masterSetup(master, readMasterSettings(*this), block);
    renderMaster(master, setup, left, right, frames);
}
