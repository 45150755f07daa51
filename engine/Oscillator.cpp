// Basic waves with a polynomial step correction, bank tables, and the 20 ms
// crossfade between consecutive choices.
#include "engine/Oscillator.h"

#include <algorithm>
#include <cmath>

#include "engine/WavetableBank.h"

namespace qlume {

namespace {

// Highest phase increment: keeps the fundamental below half the sample rate.
constexpr float kMaxIncrement = 0.49f;
// A table-switch fade lasts 20 ms.
constexpr float kFadeSeconds = 0.02f;
constexpr float kTwoPi = 6.28318530718f;

void updateMip(OscState& osc)
{
    const MipChoice choice = selectMipLevel(osc.mipSampleRate, osc.mipFrequency);
    osc.mipLevel = choice.level;
    osc.mipFraction = choice.fraction;
}

float wrapPhase(float x) { return x - std::floor(x); }

void advancePhase(OscState& osc)
{
    float next = osc.phase + osc.increment;
    if (next >= 1.0f) {
        next -= 1.0f;
    }
    osc.phase = next;
}

}  // namespace

void selectShape(OscState& osc, int32_t shape, int32_t wave)
{
    if (shape != osc.shapeSelection) {
        osc.shapeSelection = shape;
        osc.fadeProgress = 0.0f;
        osc.previousTable = osc.table;
        osc.table = shape >= kShapeFirstTable ? shape - kShapeFirstTable : -1;
        updateMip(osc);
    }
    osc.waveParam = wave;
    const int32_t chosen = (shape >= 1 && shape <= 4) ? shape - 1 : wave;
    osc.wave = std::clamp(chosen, static_cast<int32_t>(kWaveSine), static_cast<int32_t>(kWavePulse));
}

void setOscFrequency(OscState& osc, float frequency)
{
    osc.frequency = frequency;
    osc.increment = std::clamp(frequency / osc.sampleRate, 0.0f, kMaxIncrement);
    osc.mipFrequency = std::max(frequency, 0.0f);
    if (osc.table >= 0 || osc.fadeProgress < 1.0f) {
        updateMip(osc);
    }
}

float blepCorrection(float x, float dt)
{
    if (dt <= 0.0f) {
        return 0.0f;
    }
    if (x < dt) {
        const float u = x / dt;
        return 2.0f * u - u * u - 1.0f;
    }
    if (x > 1.0f - dt) {
        const float u = (x - 1.0f) / dt;
        return (u + 1.0f) * (u + 1.0f);
    }
    return 0.0f;
}

float basicWave(OscState& osc)
{
    const float t = osc.phase;
    const float dt = osc.increment;
    float out;
    switch (osc.wave) {
    case kWaveSine:
        out = std::sin(kTwoPi * t);
        break;
    case kWaveTriangle: {
        const float square =
            (t < 0.5f ? 1.0f : -1.0f) + blepCorrection(t, dt) - blepCorrection(wrapPhase(t + 0.5f), dt);
        // A leaky integrator turns the corrected square into a triangle; the
        // leak keeps it centred after phase resets.
        osc.triangleState = osc.triangleState * (1.0f - 0.5f * dt) + 4.0f * dt * square;
        out = osc.triangleState;
        break;
    }
    case kWavePulse:
        out = (t < osc.pulseWidth ? 1.0f : -1.0f) + blepCorrection(t, dt) -
              blepCorrection(wrapPhase(t + 1.0f - osc.pulseWidth), dt);
        break;
    case kWaveSaw:
    default:
        out = 2.0f * t - 1.0f - blepCorrection(t, dt);
        break;
    }
    advancePhase(osc);
    return out;
}

float oscSample(OscState& osc)
{
    const float t = osc.phase;
    if (osc.table >= 0 && osc.fadeProgress >= 1.0f && osc.wave != kWaveTriangle) {
        // A table plays alone: the basic wave only needs its phase to run on
        // (the triangle's integrator is the one basic wave with a state).
        advancePhase(osc);
        return tableRead(osc.table, osc.mipLevel, osc.mipFraction, t);
    }
    const float base = basicWave(osc);
    if (osc.table < 0 && osc.fadeProgress >= 1.0f) {
        return base;
    }
    const float current = osc.table >= 0 ? tableRead(osc.table, osc.mipLevel, osc.mipFraction, t) : base;
    if (osc.fadeProgress >= 1.0f) {
        return current;
    }
    const float previous =
        osc.previousTable >= 0 ? tableRead(osc.previousTable, osc.mipLevel, osc.mipFraction, t) : base;
    osc.fadeProgress = std::min(osc.fadeProgress + osc.fadeIncrement, 1.0f);
    return previous + osc.fadeProgress * (current - previous);
}

void prepareOsc(OscState& osc, float sampleRate)
{
    osc.sampleRate = sampleRate;
    osc.mipSampleRate = sampleRate;
    osc.fadeIncrement = 1.0f / std::max(kFadeSeconds * sampleRate, 1.0f);
    osc.increment = std::clamp(osc.frequency / sampleRate, 0.0f, kMaxIncrement);
}

}  // namespace qlume
