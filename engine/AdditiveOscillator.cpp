// The per-frame amplitudes of the spectral oscillator's recipes and their
// sums, for every frame of a sub-block at once, and the harmonics an
// increment allows.
#include "engine/AdditiveOscillator.h"

#include <cmath>

#include "engine/ExpSeries.h"
#include "engine/WavetableBank.h"

namespace qlume {

namespace {

using namespace additive;

// "Orbit"'s series ratio g = e^t, t = -0.1 (3 - colour) - 0.08, for t in
// [-0.38, -0.08]: e^c times the Taylor series of e^(t - c) around the middle
// c = -0.23, where |t - c| <= 0.15 and the terms beyond the 12th stay below
// 1e-19 of the sum. Within two units in the last place of the library's
// double exponential, and made without a call, so the compiler computes it
// for several frames per instruction.
constexpr double kRatioCentre = -0.23;
constexpr double kRatioAtCentre = 0x1.96cd1bbca6572p-1;  // e^-0.23

double orbitRatio(double col)
{
    const double u = (-kOrbitSlope * (kMaxColour - col) - kOrbitOffset) - kRatioCentre;
    // exp(u) by its series.
    return kRatioAtCentre * (1.0 + u * (1.0 + u * expSeriesTail(u)));
}

void tableAmplitudes(SpectralFrames& f, const float* colour, int32_t frames)
{
    const float(&rows)[4][8] = tableHarmonics();
    for (int32_t i = 0; i < frames; ++i) {
        const auto [row, mix] = splitColour(colour[i]);
        double total = 0.0;
        for (int32_t k = 1; k <= kTableHarmonicCount; ++k) {
            const float a = (1.0f - mix) * rows[row][k - 1] + mix * rows[row + 1][k - 1];
            f.amplitude[k - 1][i] = static_cast<double>(a);
            total += a;
        }
        f.total[i] = total;
    }
}

void foldAmplitudes(SpectralFrames& f, const float* colour, int32_t frames)
{
    const double(&rows)[4][8] = foldHarmonics();
    for (int32_t i = 0; i < frames; ++i) {
        const auto [row, mix] = splitColour(colour[i]);
        const double d = mix;
        double total = 0.0;
        for (int32_t k = 1; k <= kSpectralMaxHarmonics; ++k) {
            double a = 0.0;
            if ((k & 1) != 0) {
                const int32_t j = (k - 1) / 2;
                a = (1.0 - d) * rows[row][j] + d * rows[row + 1][j];
            }
            f.amplitude[k - 1][i] = a;
            total += std::fabs(a);
        }
        f.total[i] = total;
    }
}

// Weight of harmonic k at [k - 1]: every third harmonic is stronger.
constexpr double orbitWeight(int32_t k) { return k % 3 == 0 ? kOrbitThirdWeight : kOrbitOtherWeight; }

// One frame per iteration, written out without inner loops or branches and
// with nothing depending on the previous frame, so the compiler runs several
// frames per instruction (four with AVX2, chosen when the library loads).
#if defined(__x86_64__)
__attribute__((target_clones("arch=x86-64-v3", "default")))
#endif
void orbitAmplitudes(SpectralFrames& f, const float* colour, int32_t frames)
{
    constexpr double kOther = orbitWeight(2), kThird = orbitWeight(3);
    double(&a)[kSpectralMaxHarmonics][kSpectralFrames] = f.amplitude;
    // The limited colours first, in double (a loop of their own: mixed with
    // the double arithmetic below, the compiler would not run the frames side
    // by side).
    double col[kSpectralFrames];
    for (int32_t i = 0; i < frames; ++i) {
        col[i] = limitColour(colour[i]);
    }
    for (int32_t i = 0; i < frames; ++i) {
        const double g = orbitRatio(col[i]);
        // g^k in four rounds of products instead of one chain of fifteen
        // dependent multiplications.
        const double p2 = g * g;
        const double p3 = p2 * g;
        const double p4 = p2 * p2;
        const double p5 = p4 * g, p6 = p4 * p2, p7 = p4 * p3, p8 = p4 * p4;
        const double p9 = p8 * g, p10 = p8 * p2, p11 = p8 * p3, p12 = p8 * p4;
        const double p13 = p8 * p5, p14 = p8 * p6, p15 = p8 * p7, p16 = p8 * p8;
        // Every third harmonic has the stronger weight.
        const double a2 = p2 * kOther, a3 = p3 * kThird, a4 = p4 * kOther, a5 = p5 * kOther, a6 = p6 * kThird,
                     a7 = p7 * kOther;
        const double a8 = p8 * kOther, a9 = p9 * kThird, a10 = p10 * kOther, a11 = p11 * kOther, a12 = p12 * kThird;
        const double a13 = p13 * kOther, a14 = p14 * kOther, a15 = p15 * kThird, a16 = p16 * kOther;
        a[0][i] = g;
        a[1][i] = a2;
        a[2][i] = a3;
        a[3][i] = a4;
        a[4][i] = a5;
        a[5][i] = a6;
        a[6][i] = a7;
        a[7][i] = a8;
        a[8][i] = a9;
        a[9][i] = a10;
        a[10][i] = a11;
        a[11][i] = a12;
        a[12][i] = a13;
        a[13][i] = a14;
        a[14][i] = a15;
        a[15][i] = a16;
        // The odd and the even harmonics' sums apart, each in rising order.
        const double odd = 0.0 + a3 + a5 + a7 + a9 + a11 + a13 + a15;
        const double even = 0.0 + a2 + a4 + a6 + a8 + a10 + a12 + a14 + a16;
        f.total[i] = odd;
        f.evenTotal[i] = even;
        f.normMiddle[i] = orbitNormMiddle(g, odd, even);
        f.normSwing[i] = orbitNormSwing(odd, even);
    }
}

}  // namespace

void prepareSpectralFrames(SpectralFrames& f, int32_t recipe, const float* colour, int32_t frames)
{
    const int32_t r = (recipe == kRecipeFold || recipe == kRecipeOrbit) ? recipe : kRecipeTable;
    f.recipe = r;
    f.harmonics = recipeHarmonics(r);
    switch (r) {
    case kRecipeOrbit:
        orbitAmplitudes(f, colour, frames);
        break;
    case kRecipeFold:
        foldAmplitudes(f, colour, frames);
        break;
    default:
        tableAmplitudes(f, colour, frames);
        break;
    }
}

void makeRunningSums(const SpectralFrames& f, int32_t frame, SpectralSums& sums)
{
    if (sums.frame == frame) {
        return;
    }
    sums.frame = frame;
    if (f.recipe == kRecipeOrbit) {
        const double first = f.amplitude[0][frame];
        sums.sumTo[0] = sums.evenSumTo[0] = sums.firstTo[0] = 0.0;
        sums.sumTo[1] = sums.evenSumTo[1] = 0.0;
        sums.firstTo[1] = first;
        for (int32_t k = 0; k <= 1; ++k) {
            sums.normMiddleTo[k] = orbitNormMiddle(sums.firstTo[k], 0.0, 0.0);
            sums.normSwingTo[k] = orbitNormSwing(0.0, 0.0);
        }
        double odd = 0.0;
        double even = 0.0;
        for (int32_t k = 2; k <= kSpectralMaxHarmonics; ++k) {
            if ((k & 1) != 0) {
                odd += f.amplitude[k - 1][frame];
            } else {
                even += f.amplitude[k - 1][frame];
            }
            sums.sumTo[k] = odd;
            sums.evenSumTo[k] = even;
            sums.firstTo[k] = first;
            sums.normMiddleTo[k] = orbitNormMiddle(first, odd, even);
            sums.normSwingTo[k] = orbitNormSwing(odd, even);
        }
        return;
    }
    // "Table" sums the amplitudes, "Fold" their sizes.
    const bool sizes = f.recipe == kRecipeFold;
    double total = 0.0;
    sums.sumTo[0] = 0.0;
    for (int32_t k = 1; k <= f.harmonics; ++k) {
        const double a = f.amplitude[k - 1][frame];
        total += sizes ? std::fabs(a) : a;
        sums.sumTo[k] = total;
    }
}

int32_t harmonicsTaken(int32_t harmonics, double increment)
{
    if (!(increment > 0.0)) {
        return increment == 0.0 ? harmonics : 0;
    }
    // The estimate from one division, then the exact test of the recipe's
    // loop (k * increment < 0.45) for its neighbours.
    const double estimate = kHighestTaken / increment;
    int32_t k = estimate < static_cast<double>(harmonics) ? static_cast<int32_t>(estimate) : harmonics;
    while (k > 0 && !(k * increment < kHighestTaken)) {
        --k;
    }
    while (k < harmonics && (k + 1) * increment < kHighestTaken) {
        ++k;
    }
    return k;
}

}  // namespace qlume
