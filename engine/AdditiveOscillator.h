// The additive spectral oscillator's recipes and their numbers: up to 16
// harmonics of one phase, band-limited and normalised by the sum of the
// amplitudes (the oscillator itself is in engine/LaneAdditive.h).
#pragma once

#include <cstdint>

namespace qlume {

constexpr int32_t kRecipeTable = 0;
constexpr int32_t kRecipeFold = 1;
constexpr int32_t kRecipeOrbit = 2;

// The recipes' numbers.
namespace additive {

// Harmonics at or above this many cycles per sample would alias.
constexpr double kHighestTaken = 0.45;
// The fundamental's increment stays below half the sample rate.
constexpr double kMaxEngineIncrement = 0.49;
constexpr int32_t kTableHarmonicCount = 8;
constexpr int32_t kSeriesHarmonicCount = 16;
// Colour spans four spectra: 0..3, interpolated between neighbouring rows.
constexpr float kMaxColour = 3.0f;
constexpr int32_t kLastLowerRow = 2;
// "Orbit": the series ratio g = e^(-0.1 (3 - colour) - 0.08) runs from about
// 0.68 (colour 0, fast fall-off) to 0.92 (colour 3).
constexpr double kOrbitSlope = 0.1;
constexpr double kOrbitOffset = 0.08;
// The sweep weighs the odd harmonics by 0.35 + 0.65 w, the even ones by
// 0.35 + 0.65 (1 - w).
constexpr double kOrbitFloor = 0.35;
constexpr double kOrbitSwing = 0.65;
// Every third harmonic is stronger.
constexpr double kOrbitThirdWeight = 0.48;
constexpr double kOrbitOtherWeight = 0.26;

}  // namespace additive

// "Orbit"'s sweep of energy between odd and even harmonics: 0.31 rad per
// second of note time, a period of about 20 s.
constexpr double kOrbitSweepRate = 0.31;

// The colour limited to 0..3, and 0 for NaN (the callers keep it within
// 0..3; anything else is pulled in so the row index stays valid). Two plain
// selections the compiler turns into a maximum and a minimum, so loops over
// frames have no branch.
inline float limitColour(float colour)
{
    const float c = colour > 0.0f ? colour : 0.0f;
    return c < additive::kMaxColour ? c : additive::kMaxColour;
}

// A colour as the lower of the two rows it lies between and the weight of
// the row above.
struct Colour {
    int32_t row;  // lower row 0..2
    float mix;    // weight of row + 1, 0..1
};

inline Colour splitColour(float colour)
{
    const float c = limitColour(colour);
    int32_t row = static_cast<int32_t>(c);
    if (row > additive::kLastLowerRow) {
        row = additive::kLastLowerRow;
    }
    return {row, c - static_cast<float>(row)};
}

}  // namespace qlume
