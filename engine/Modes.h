// The engine's modes and choices by number: the values of the instrument's
// choice parameters, in the order of their lists (instrument/ParameterTables.cpp
// checks the two against each other when it is built), and how many there are.
#pragma once

#include <cstdint>

namespace qlume {

// Filter modes ("Filter Mode").
constexpr int32_t kFilterLowPass = 0;
constexpr int32_t kFilterBandPass = 1;
constexpr int32_t kFilterHighPass = 2;
constexpr int32_t kFilterNotch = 3;
constexpr int32_t kFilterModeCount = 4;

// LFO shapes.
constexpr int32_t kLfoSine = 0;
constexpr int32_t kLfoTriangle = 1;
constexpr int32_t kLfoSaw = 2;
constexpr int32_t kLfoSquare = 3;
constexpr int32_t kLfoSampleHold = 4;
constexpr int32_t kLfoShapeCount = 5;

// The oscillators' basic waves.
enum BasicWave : int32_t { kWaveSine = 0, kWaveTriangle = 1, kWaveSaw = 2, kWavePulse = 3 };
constexpr int32_t kBasicWaveCount = 4;

// The spectral oscillator's recipes ("Spectrum").
constexpr int32_t kRecipeTable = 0;
constexpr int32_t kRecipeFold = 1;
constexpr int32_t kRecipeOrbit = 2;
constexpr int32_t kRecipeCount = 3;

}  // namespace qlume
