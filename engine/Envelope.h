// ADSR envelope: one-pole exponential segments computed per sample. A voice's
// amplitude envelope at stage 0 means the voice is idle.
#pragma once

#include <cstdint>

namespace qlume {

constexpr int32_t kEnvIdle = 0;
constexpr int32_t kEnvAttack = 1;
constexpr int32_t kEnvDecay = 2;
constexpr int32_t kEnvSustain = 3;
constexpr int32_t kEnvRelease = 4;

struct EnvState {
    float sampleRate = 44100.0f;
    float attackMs = 5.0f;
    float decayMs = 100.0f;
    float sustain = 0.8f;
    float releaseMs = 100.0f;
    // Until envSetup runs every segment completes in one sample (coefficient 0).
    float attackCoef = 0.0f;
    float attackAdd = 1.3f;
    float decayCoef = 0.0f;
    float decayAdd = 0.8f - 0.0001f;
    float releaseCoef = 0.0f;
    float releaseAdd = -0.0001f;
    int32_t stage = kEnvIdle;  // 0 idle, 1 attack, 2 decay, 3 sustain, 4 release
    float value = 0.0f;
};

// Stores the times (ms) and sustain level (clamped to 0..1) and derives the
// per-sample coefficients from sampleRate. The value is left untouched.
void envSetup(EnvState& env, float attackMs, float decayMs, float sustain, float releaseMs);

// One sample; returns the new value.
float envStep(EnvState& env);

// Note start: back to the attack from the present value (which is not touched).
void envStart(EnvState& env);

// Note end: into the release from any non-idle stage.
void envRelease(EnvState& env);

}  // namespace qlume
