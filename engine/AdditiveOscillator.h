// The additive spectral oscillator: up to 16 harmonics of one phase, after one
// of three recipes, band-limited and normalised by the sum of the amplitudes.
#pragma once

#include <cstdint>

namespace qlume {

constexpr int32_t kRecipeTable = 0;
constexpr int32_t kRecipeFold = 1;
constexpr int32_t kRecipeOrbit = 2;

// "Orbit"'s sweep of energy between odd and even harmonics: 0.31 rad per
// second of note time, a period of about 20 s.
constexpr double kOrbitSweepRate = 0.31;

// One sample at phase (0..1) for a phase increment per sample; colour 0..3
// walks through the recipe's four spectra; noteTime (seconds since the note
// started) drives the slow sweep of "Orbit". Does not advance the phase.
double spectralSample(int32_t recipe, double phase, double increment, float colour, double noteTime);

}  // namespace qlume
