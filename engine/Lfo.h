// The instrument's single LFO (shared by all voices) and the mod-wheel glide.
#pragma once

#include <algorithm>
#include <cstdint>

#include "engine/Modes.h"

namespace qlume {

// The LFO phase may advance by at most half a cycle per sample.
constexpr float kMaxLfoIncrement = 0.5f;

// The phase increment per sample of a rate: clamp(rateHz / sampleRate, 0, 0.5).
inline float lfoIncrement(float rateHz, float sampleRate)
{
    return std::clamp(rateHz / sampleRate, 0.0f, kMaxLfoIncrement);
}

struct LfoState {
    int32_t shape = kLfoSine;
    float sampleRate = 44100.0f;
    float rateHz = 1.0f;                  // free rate, or derived from tempo and note value
    float increment = 1.0f / 44100.0f;    // phase increment per sample, 0..0.5
    float beats = 0.0f;                   // length of one cycle in beats when synced
    float phase = 0.0f;                   // 0 <= phase < 1
    float heldValue = 0.0f;               // sample-and-hold value, -1 <= v < 1
    float output = 0.0f;                  // last output
    uint32_t generatorState = 0xC0FFEEu;  // fixed seed: every instance plays the same S&H sequence
};

// One LFO sample from the phase before the advance; a cycle wrap draws a new
// held value, which is heard from the next frame on.
float lfoTick(LfoState& lfo);

// `frames` samples of lfoTick into out[0 .. frames - 1], with the same
// values and the same state after them.
void lfoRun(LfoState& lfo, float* out, int32_t frames);

// Steps the random generator once and takes the new held value from it.
void lfoDraw(LfoState& lfo);

// Adapts to a sample rate: increment = clamp(rateHz / fs, 0, 0.5).
void lfoPrepare(LfoState& lfo, float sampleRate);

// Restarts the phase, draws a new held value and clears the output.
void lfoReset(LfoState& lfo);

// One step of the mod wheel's one-pole glide; snaps to the target within 1e-6.
float modWheelStep(float current, float target, float coef);

}  // namespace qlume
