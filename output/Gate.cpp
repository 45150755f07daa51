/*
 * Prepares the rhythmic gate for a block, so that the per-sample code in the header only has to
 * find a slot and smooth the gain toward that slot's target. gateSetup turns the plain settings,
 * sample rate and tempo into a GateBlock and touches no running state. gateSync alone changes
 * GateState here, placing the clock whose position selects the slot.
 */
#include "output/Gate.h"

#include <algorithm>
#include <cmath>

#include "framework/ParamInfo.h"

namespace qlume {

const std::array<std::array<float, kGatePatternLength>, kGatePatternCount> GatePatternTable = {{
    {1.0f, 0.0f, 1.0f, 0.0f, 1.0f, 0.0f, 1.0f, 0.0f},
    {1.0f, 0.0f, 0.45f, 0.0f, 1.0f, 0.25f, 0.0f, 0.7f},
    {1.0f, 0.6f, 0.0f, 0.8f, 0.0f, 0.4f, 1.0f, 0.0f},
    {1.0f, 0.0f, 0.0f, 0.6f, 0.0f, 1.0f, 0.0f, 0.35f},
    {1.0f, 0.0f, 0.0f, 0.0f, 0.65f, 0.0f, 0.25f, 0.0f},
    {1.0f, 0.3f, 0.0f, 1.0f, 0.0f, 0.6f, 0.25f, 0.0f},
    {1.0f, 0.0f, 0.75f, 0.3f, 1.0f, 0.35f, 0.7f, 0.0f},
    {1.0f, 0.25f, 0.65f, 0.0f, 0.8f, 0.0f, 0.4f, 0.2f},
}};

const std::array<double, kGateRateCount> GateRateSteps = {1.0, 2.0, 3.0, 4.0, 6.0, 8.0};

namespace {

constexpr int kAccentStep = 15;  // the last step of the cycle is played softer
constexpr float kAccentLevel = 0.65f;
constexpr int kMorphOffset = 3;  // the A-B morph blends with the step three places on
// The clock follows tempos only within this range.
constexpr double kMinTempo = 20.0;
constexpr double kMaxTempo = 400.0;
// Closing takes this many times as long as opening for the same smoothing time.
constexpr double kCloseSlowdown = 1.5;

}  // namespace

GateBlock gateSetup(const GateSettings& s, double sampleRate, double tempo)
{
    GateBlock b;
    const int32_t rate = std::clamp(mpc::roundHalfAway(s.rate), 0, kGateRateCount - 1);
    b.stepsPerBeat = GateRateSteps[static_cast<size_t>(rate)];
    // Swing 56 gives 1.12 and 0.88 steps: a pair always lasts two, so swing never shifts the beat.
    b.pairSplit = static_cast<double>(s.swing) * 0.02;
    b.secondLength = 2.0 - b.pairSplit;
    b.openFraction = static_cast<double>(s.open) * 0.01;
    b.patternRow = std::clamp(mpc::roundHalfAway(s.pattern) - 1, 0, kGatePatternCount - 1);
    b.rotation = mpc::roundHalfAway(s.rotate) + kGateClockSteps;
    b.repeats = static_cast<double>(mpc::roundHalfAway(s.repeat));
    b.morph = s.ab * 0.01f;
    b.depth = s.depth * 0.01f;
    // Time constants in milliseconds: smooth009 for opening, 1.5 times that for closing.
    const double smoothMs = static_cast<double>(s.smooth);
    // One-pole factors: 6 ms at 48 kHz gives about 0.00347 per sample for opening and 0.00231 for
    // closing.
    b.openFactor = static_cast<float>(1.0 - std::exp(-1000.0 / (sampleRate * smoothMs)));
    b.closeFactor = static_cast<float>(1.0 - std::exp(-1000.0 / (sampleRate * smoothMs * kCloseSlowdown)));
    const auto& row = GatePatternTable[static_cast<size_t>(b.patternRow)];
    for (int32_t step = 0; step < kGateClockSteps; ++step) {
        const float accent = step == kAccentStep ? kAccentLevel : 1.0f;
        const float here = row[static_cast<size_t>(step % kGatePatternLength)];
        const float later = row[static_cast<size_t>((step + kMorphOffset) % kGatePatternLength)];
        // Pattern 2 at morph 0.5, step 15: 0.65 * (0.5 * 0.7 + 0.5 * 0.45) = 0.374.
        b.stepLevel[static_cast<size_t>(step)] = accent * ((1.0f - b.morph) * here + b.morph * later);
    }
    b.stepLevel[kGateClosedSlot] = 0.0f;
    // Runs after the closed slot is set, which it includes: depth 0.4 leaves a closed gate at gain
    // 0.6.
    for (size_t slot = 0; slot < b.stepLevel.size(); ++slot)
        b.stepTarget[slot] = 1.0f - b.depth * (1.0f - b.stepLevel[slot]);
    // The clamp keeps the clock moving forward, which gateRun's search by halving relies on.
    b.beatsPerSample = std::clamp(tempo, kMinTempo, kMaxTempo) / (60.0 * sampleRate);
    return b;
}

void gateSync(GateState& state, bool transportPlaying, bool ppqPosValid, double ppqPos)
{
    // Only the clock jumps; gateGain stays, so the gain glides to the new target.
    if (transportPlaying && ppqPosValid)
        state.gatePhase = ppqPos;
}

}  // namespace qlume
