// The spectral oscillator's three recipes. Each sums sine harmonics of one
// double-precision phase, drops every harmonic at or above 0.45 cycles per
// sample, and divides by the sum of the (absolute) amplitudes taken, so the
// peak never exceeds 1 whatever the colour.
#include "engine/AdditiveOscillator.h"

#include <cmath>

#include "engine/WavetableBank.h"

namespace qlume {

namespace {

constexpr double kTwoPi = 6.283185307179586;

using namespace additive;

double tableRecipe(double phase, double increment, Colour c)
{
    const float(&rows)[4][8] = tableHarmonics();
    double sum = 0.0;
    double amplitudes = 0.0;
    for (int32_t k = 1; k <= kTableHarmonicCount && k * increment < kHighestTaken; ++k) {
        const float a = (1.0f - c.mix) * rows[c.row][k - 1] + c.mix * rows[c.row + 1][k - 1];
        sum += static_cast<double>(a) * std::sin(kTwoPi * k * phase);
        amplitudes += a;
    }
    return sum / std::fmax(amplitudes, 1.0);
}

// Sums the harmonics 1..16 with amplitudes amp(k); the sines of the upper
// harmonics come from the fundamental's sine and cosine by angle addition.
template <typename Amplitude>
double seriesSum(double phase, double increment, Amplitude amp)
{
    const double s1 = std::sin(kTwoPi * phase);
    const double c1 = std::cos(kTwoPi * phase);
    double sk = s1;
    double ck = c1;
    double sum = 0.0;
    double amplitudes = 0.0;
    for (int32_t k = 1; k <= kSeriesHarmonicCount && k * increment < kHighestTaken; ++k) {
        if (k > 1) {
            const double s = sk * c1 + ck * s1;
            ck = ck * c1 - sk * s1;
            sk = s;
        }
        const double a = amp(k);
        sum += a * sk;
        amplitudes += std::fabs(a);
    }
    return sum / std::fmax(amplitudes, 1.0);
}

double foldRecipe(double phase, double increment, Colour c)
{
    const double(&rows)[4][8] = foldHarmonics();
    const double d = c.mix;
    return seriesSum(phase, increment, [&](int32_t k) {
        if ((k & 1) == 0) {
            return 0.0;
        }
        const int32_t i = (k - 1) / 2;
        return (1.0 - d) * rows[c.row][i] + d * rows[c.row + 1][i];
    });
}

double orbitRecipe(double phase, double increment, float colour, double noteTime)
{
    const double col = limitColour(colour);
    const double g = std::exp(-kOrbitSlope * (kMaxColour - col) - kOrbitOffset);
    const double w = 0.5 + 0.5 * std::sin(kOrbitSweepRate * noteTime);
    double power = g;  // g^k, built up as k rises
    return seriesSum(phase, increment, [&](int32_t k) {
        if (k == 1) {
            return g;
        }
        power *= g;
        const double balance = kOrbitFloor + kOrbitSwing * ((k & 1) != 0 ? w : 1.0 - w);
        return power * balance * (k % 3 == 0 ? kOrbitThirdWeight : kOrbitOtherWeight);
    });
}

}  // namespace

double spectralSample(int32_t recipe, double phase, double increment, float colour, double noteTime)
{
    if (!(increment < kHighestTaken)) {
        return 0.0;
    }
    switch (recipe) {
    case kRecipeFold:
        return foldRecipe(phase, increment, splitColour(colour));
    case kRecipeOrbit:
        return orbitRecipe(phase, increment, colour, noteTime);
    default:
        return tableRecipe(phase, increment, splitColour(colour));
    }
}

}  // namespace qlume
