// ADSR envelope segments. Each segment is value = value * coef + add, a
// one-pole step toward a target that lies beyond the segment's end point, so
// every segment ends in a finite number of samples.
#include "engine/Envelope.h"

#include <algorithm>
#include <cmath>

namespace qlume {
inline namespace QLUME_LANE_NAMESPACE {

namespace {

// The attack aims at 1.3 and is cut at 1; ln(1.3 / 0.3) makes it reach 1 after
// exactly the attack time.
constexpr float kAttackTarget = 1.3f;
constexpr float kAttackExponent = 1.466337f;
// Decay and release cover all but 1/10000 of their distance in their time: ln(10000).
constexpr float kFallExponent = 9.210441f;
// Decay and release aim slightly below their end point so they arrive there.
constexpr float kUndershoot = 0.0001f;

// Per-sample multiplier of a segment lasting `ms`; 0 (one step) below one sample.
float segmentCoef(float ms, float sampleRate, float exponent)
{
    const float samples = ms * 0.001f * sampleRate;
    return samples >= 1.0f ? std::exp(-exponent / samples) : 0.0f;
}

}  // namespace

void envSetup(EnvState& env, float attackMs, float decayMs, float sustain, float releaseMs)
{
    env.attackMs = attackMs;
    env.decayMs = decayMs;
    env.releaseMs = releaseMs;
    const float level = std::clamp(sustain, 0.0f, 1.0f);
    const float attackCoef = segmentCoef(attackMs, env.sampleRate, kAttackExponent);
    const float decayCoef = segmentCoef(decayMs, env.sampleRate, kFallExponent);
    const float releaseCoef = segmentCoef(releaseMs, env.sampleRate, kFallExponent);
    env.sustain = VF::all(level);
    env.attackCoef = VF::all(attackCoef);
    env.attackAdd = VF::all(kAttackTarget * (1.0f - attackCoef));
    env.decayCoef = VF::all(decayCoef);
    env.decayAdd = VF::all((1.0f - decayCoef) * (level - kUndershoot));
    env.releaseCoef = VF::all(releaseCoef);
    env.releaseAdd = VF::all((1.0f - releaseCoef) * -kUndershoot);
}

}  // namespace QLUME_LANE_NAMESPACE
}  // namespace qlume
