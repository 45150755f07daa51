// One wave oscillator of a voice: a band-limited basic wave (sine, triangle,
// saw, pulse) or a table of the wavetable bank, with a 20 ms crossfade
// whenever the choice between them changes.
#pragma once

#include <cstdint>

namespace qlume {

enum BasicWave : int32_t { kWaveSine = 0, kWaveTriangle = 1, kWaveSaw = 2, kWavePulse = 3 };

// Shape values: 0 plays the wave parameter, 1..4 force a basic wave,
// 5..260 play bank table (shape - 5).
constexpr int32_t kShapeFirstTable = 5;
constexpr int32_t kShapeMax = 260;

struct OscState {
    int32_t wave = kWaveSaw;
    float sampleRate = 44100.0f;
    float frequency = 440.0f;
    float increment = 440.0f / 44100.0f;  // clamp(frequency / sampleRate, 0, 0.49)
    float phase = 0.0f;                   // 0 <= phase < 1
    float pulseWidth = 0.5f;              // 0.05 .. 0.95
    float triangleState = 0.0f;           // leaky integrator of the triangle wave
    int32_t shapeSelection = 0;           // last applied shape value 0..260
    int32_t waveParam = kWaveSaw;         // last wave parameter value
    int32_t table = -1;                   // bank table played, -1 = the basic wave
    int32_t previousTable = -1;           // source of a running fade, -1 = the basic wave
    int32_t mipLevel = 0;
    float mipSampleRate = 44100.0f;
    float mipFrequency = 440.0f;
    float fadeProgress = 1.0f;            // 1 = no fade running
    float fadeIncrement = 1.0f / 882.0f;  // one fade lasts 20 ms
    float mipFraction = 1.0f;
};

// Block rate: applies the shape selector and the wave parameter. A new shape
// starts a fade from whatever was selected until now.
void selectShape(OscState& osc, int32_t shape, int32_t wave);

// Control rate: new frequency, increment and (while a table plays or fades)
// mip level.
void setOscFrequency(OscState& osc, float frequency);

// The correction that removes the step discontinuity's aliasing: x is the
// phase distance past a step, dt the phase increment.
float blepCorrection(float x, float dt);

// One sample of the basic wave; advances the phase.
float basicWave(OscState& osc);

// One output sample (basic wave, table or the fade between them); advances
// the phase.
float oscSample(OscState& osc);

// Sample-rate change: both rates, the fade length and the increment.
void prepareOsc(OscState& osc, float sampleRate);

}  // namespace qlume
