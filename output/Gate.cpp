#include "output/Gate.h"

#include <algorithm>
#include <cmath>

#include "framework/ParamInfo.h"
#include "output/DelayLine.h"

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

constexpr int kClockSteps = 16;
constexpr int kAccentStep = 15;       // the last step of the cycle is played softer
constexpr float kAccentLevel = 0.65f;
constexpr int kMorphOffset = 3;       // the A-B morph blends with the step three places on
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
    b.pairSplit = static_cast<double>(s.swing) * 0.02;
    b.openFraction = static_cast<double>(s.open) * 0.01;
    b.patternRow = std::clamp(mpc::roundHalfAway(s.pattern) - 1, 0, kGatePatternCount - 1);
    b.rotation = mpc::roundHalfAway(s.rotate) + kClockSteps;
    b.repeats = static_cast<double>(mpc::roundHalfAway(s.repeat));
    b.morph = s.ab * 0.01f;
    b.depth = s.depth * 0.01f;
    // Time constants in milliseconds: smooth009 for opening, 1.5 times that for closing.
    const double smoothMs = static_cast<double>(s.smooth);
    b.openFactor = static_cast<float>(1.0 - std::exp(-1000.0 / (sampleRate * smoothMs)));
    b.closeFactor = static_cast<float>(1.0 - std::exp(-1000.0 / (sampleRate * smoothMs * kCloseSlowdown)));
    b.beatsPerSample = std::clamp(tempo, kMinTempo, kMaxTempo) / (60.0 * sampleRate);
    return b;
}

void gateSync(GateState& state, bool transportPlaying, bool ppqPosValid, double ppqPos)
{
    if (transportPlaying && ppqPosValid)
        state.gatePhase = ppqPos;
}

float gateLevel(const GateBlock& b, double phase)
{
    const double x = b.stepsPerBeat * phase;
    const double q = std::floor(x * 0.5);
    // Remainders as a - b * trunc(a / b): exact here (b is a power of two, or 1
    // with 0 <= a < 4) and much cheaper than the library's fmod.
    const double pair = 2.0 * q;
    const int32_t pairStart = static_cast<int32_t>(pair - kClockSteps * std::trunc(pair / kClockSteps));
    const double u = x - 2.0 * q;
    const bool second = u >= b.pairSplit;
    const int32_t step = (pairStart + b.rotation + (second ? 1 : 0)) % kClockSteps;
    const double within = second ? (u - b.pairSplit) / (2.0 - b.pairSplit) : u / b.pairSplit;
    const double repeatPosition = within * b.repeats;
    const double inRepeat = repeatPosition - std::trunc(repeatPosition);
    if (inRepeat >= b.openFraction)
        return 0.0f;
    const auto& row = GatePatternTable[static_cast<size_t>(b.patternRow)];
    const float accent = step == kAccentStep ? kAccentLevel : 1.0f;
    const float here = row[static_cast<size_t>(step % kGatePatternLength)];
    const float later = row[static_cast<size_t>((step + kMorphOffset) % kGatePatternLength)];
    return accent * ((1.0f - b.morph) * here + b.morph * later);
}

float gateStep(GateState& state, const GateBlock& b)
{
    // At depth 0 (the gate switched off) the target is exactly 1 whatever the
    // step level, so the clock arithmetic is skipped.
    const float level = b.depth != 0.0f ? gateLevel(b, state.gatePhase) : 1.0f;
    const float target = 1.0f - b.depth * (1.0f - level);
    const float factor = target > state.gateGain ? b.openFactor : b.closeFactor;
    float gain = state.gateGain + (target - state.gateGain) * factor;
    state.gateGain = gain < kFlushThreshold ? 0.0f : gain;
    state.gatePhase += b.beatsPerSample;
    return state.gateGain;
}

}  // namespace qlume
