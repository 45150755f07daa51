// ADSR envelope segments. Each segment is value = value * coef + add, a
// one-pole step toward a target that lies beyond the segment's end point, so
// every segment ends in a finite number of samples.
#include "engine/Envelope.h"

#include <algorithm>
#include <cmath>

namespace qlume {

namespace {

// The attack aims at 1.3 and is cut at 1; ln(1.3 / 0.3) makes it reach 1 after
// exactly the attack time.
constexpr float kAttackTarget = 1.3f;
constexpr float kAttackExponent = 1.466337f;
// Decay and release cover all but 1/10000 of their distance in their time: ln(10000).
constexpr float kFallExponent = 9.210441f;
// Decay and release aim slightly below their end point so they arrive there.
constexpr float kUndershoot = 0.0001f;
// The release ends (value 0, idle) once the value is this small (about -66 dB).
constexpr float kReleaseEnd = 0.0005f;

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
    env.sustain = std::clamp(sustain, 0.0f, 1.0f);
    env.releaseMs = releaseMs;

    env.attackCoef = segmentCoef(attackMs, env.sampleRate, kAttackExponent);
    env.attackAdd = kAttackTarget * (1.0f - env.attackCoef);
    env.decayCoef = segmentCoef(decayMs, env.sampleRate, kFallExponent);
    env.decayAdd = (1.0f - env.decayCoef) * (env.sustain - kUndershoot);
    env.releaseCoef = segmentCoef(releaseMs, env.sampleRate, kFallExponent);
    env.releaseAdd = (1.0f - env.releaseCoef) * -kUndershoot;
}

float envStep(EnvState& env)
{
    switch (env.stage) {
    case kEnvAttack:
        env.value = env.value * env.attackCoef + env.attackAdd;
        if (env.value >= 1.0f) {
            env.value = 1.0f;
            env.stage = kEnvDecay;
        }
        break;
    case kEnvDecay:
        env.value = env.value * env.decayCoef + env.decayAdd;
        if (env.value <= env.sustain) {
            env.value = env.sustain;
            env.stage = kEnvSustain;
        }
        break;
    case kEnvSustain:
        env.value = env.sustain;  // a changed sustain level applies at once
        break;
    case kEnvRelease:
        env.value = env.value * env.releaseCoef + env.releaseAdd;
        if (env.value <= kReleaseEnd) {
            env.value = 0.0f;
            env.stage = kEnvIdle;
        }
        break;
    default:
        break;
    }
    return env.value;
}

void envStart(EnvState& env) { env.stage = kEnvAttack; }

void envRelease(EnvState& env)
{
    if (env.stage != kEnvIdle) {
        env.stage = kEnvRelease;
    }
}

}  // namespace qlume
