// The global LFO: five shapes read from one phase, and a sample-and-hold fed
// by a 32-bit xorshift generator with a fixed seed.
#include "engine/Lfo.h"

#include <algorithm>
#include <cmath>

#include "engine/Smoothing.h"

namespace qlume {

namespace {

// Held values come from the generator's top 24 bits scaled to -1 .. 1 - 2^-23.
constexpr float kHeldScale = 1.0f / 8388608.0f;

}  // namespace

void lfoDraw(LfoState& lfo)
{
    uint32_t s = lfo.generatorState;
    s ^= s << 13;
    s ^= s >> 17;
    s ^= s << 5;
    lfo.generatorState = s;
    lfo.heldValue = static_cast<float>(s >> 8) * kHeldScale - 1.0f;
}

namespace {

// lfoRun for one shape: the shape's choice is made once for the run and the
// phase stays in a register. Each sample reads the shape at the phase, then
// the phase moves on; a wrap draws the next held value, heard from the next
// sample on.
template <int32_t Shape>
void lfoRunShape(LfoState& lfo, float* out, int32_t frames)
{
    float phase = lfo.phase;
    const float increment = lfo.increment;
    for (int32_t i = 0; i < frames; ++i) {
        float y;
        if constexpr (Shape == kLfoTriangle) {
            y = phase < 0.5f ? 4.0f * phase - 1.0f : 3.0f - 4.0f * phase;
        } else if constexpr (Shape == kLfoSaw) {
            y = 1.0f - 2.0f * phase;
        } else if constexpr (Shape == kLfoSquare) {
            y = phase < 0.5f ? 1.0f : -1.0f;
        } else if constexpr (Shape == kLfoSampleHold) {
            y = lfo.heldValue;
        } else {
            // Parabolic sine: 0 at 0 and 0.5, +1 at 0.25, -1 at 0.75.
            const float x = 1.0f - 2.0f * phase;
            y = 4.0f * x * (1.0f - std::fabs(x));
        }
        phase += increment;
        if (phase >= 1.0f) {
            phase -= 1.0f;
            lfoDraw(lfo);
        }
        out[i] = y;
    }
    lfo.phase = phase;
    if (frames > 0) {
        lfo.output = out[frames - 1];
    }
}

}  // namespace

void lfoRun(LfoState& lfo, float* out, int32_t frames)
{
    switch (lfo.shape) {
    case kLfoTriangle:
        lfoRunShape<kLfoTriangle>(lfo, out, frames);
        break;
    case kLfoSaw:
        lfoRunShape<kLfoSaw>(lfo, out, frames);
        break;
    case kLfoSquare:
        lfoRunShape<kLfoSquare>(lfo, out, frames);
        break;
    case kLfoSampleHold:
        lfoRunShape<kLfoSampleHold>(lfo, out, frames);
        break;
    default:
        lfoRunShape<kLfoSine>(lfo, out, frames);
        break;
    }
}

float lfoTick(LfoState& lfo)
{
    float y;
    lfoRun(lfo, &y, 1);
    return y;
}

void lfoPrepare(LfoState& lfo, float sampleRate)
{
    lfo.sampleRate = sampleRate;
    lfo.increment = lfoIncrement(lfo.rateHz, sampleRate);
}

void lfoReset(LfoState& lfo)
{
    lfo.phase = 0.0f;
    lfoDraw(lfo);
    lfo.output = 0.0f;
}

float modWheelStep(float current, float target, float coef)
{
    const float next = current + (target - current) * coef;
    // A step too small to change a float any more would stall short of the
    // target (near 1 with a 10 ms glide that happens about 1.4e-5 away).
    return (std::fabs(target - next) < kSnapDistance || (next == current && coef > 0.0f)) ? target : next;
}

}  // namespace qlume
