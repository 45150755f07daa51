// The per-frame amplitudes of the spectral oscillator's recipes and their
// sums, for every frame of a sub-block at once, and the harmonics an
// increment allows.
#include "engine/AdditiveOscillator.h"

#include <cmath>
#include <cstring>

#include "engine/ExpSeries.h"
#include "engine/WavetableBank.h"
#include "engine/lanes/Pair.h"

namespace qlume {
inline namespace QLUME_LANE_NAMESPACE {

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

// Four neighbouring harmonics' amplitudes.
typedef float FloatFour __attribute__((vector_size(4 * sizeof(float))));

// Each frame's row interpolated four harmonics at a time (the compiler does
// not find that by itself), then its total, added in rising order.
void tableAmplitudes(SpectralFrames& f, const float* colour, int32_t frames)
{
    static_assert(kTableHarmonicCount == 8, "two groups of four");
    const float(&rows)[4][8] = tableHarmonics();
    for (int32_t i = 0; i < frames; ++i) {
        const auto [row, mix] = splitColour(colour[i]);
        double total = 0.0;
        for (int32_t k = 0; k < kTableHarmonicCount; k += 4) {
            FloatFour lower, upper;
            std::memcpy(&lower, &rows[row][k], sizeof lower);
            std::memcpy(&upper, &rows[row + 1][k], sizeof upper);
            const FloatFour a = (1.0f - mix) * lower + mix * upper;
            for (int32_t j = 0; j < 4; ++j) {
                f.amplitude[i][k + j] = static_cast<double>(a[j]);
                total += a[j];
            }
        }
        f.total[i] = total;
        f.divisor[i] = total < 1.0 ? 1.0 : total;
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
            f.amplitude[i][k - 1] = a;
            total += std::fabs(a);
        }
        f.total[i] = total;
        f.divisor[i] = total < 1.0 ? 1.0 : total;
    }
}

// Weight of harmonic k at [k - 1]: every third harmonic is stronger.
constexpr double orbitWeight(int32_t k) { return k % 3 == 0 ? kOrbitThirdWeight : kOrbitOtherWeight; }

// The ratios of all frames first, in loops of their own with nothing
// depending on the previous frame, so the compiler runs several frames per
// instruction (four with AVX2, chosen when the library loads); then each
// frame's powers, weights and sums two harmonics at a time, odd and even
// side by side as they lie in the row.
QLUME_LANE_CLONES
void orbitAmplitudes(SpectralFrames& f, const float* colour, int32_t frames)
{
    constexpr double kOther = orbitWeight(2), kThird = orbitWeight(3);
    // The limited colours, and from them the ratios (apart: mixed, the
    // compiler would not run the frames side by side).
    float col[kSpectralFrames];
    for (int32_t i = 0; i < frames; ++i) {
        col[i] = limitColour(colour[i]);
    }
    double ratio[kSpectralFrames];
    for (int32_t i = 0; i < frames; ++i) {
        ratio[i] = orbitRatio(col[i]);
    }
    for (int32_t i = 0; i < frames; ++i) {
        const double g = ratio[i];
        // g^k in four rounds of products instead of one chain of fifteen
        // dependent multiplications: p3 = p2 g, p4 = p2 p2, then p(4+j) =
        // p4 pj and p(8+j) = p8 pj.
        const double p2 = g * g;
        const Pair p12 = {g, p2};
        const Pair p34 = p2 * Pair{g, p2};
        const double p4 = evenOf(p34);
        const Pair p56 = p4 * p12, p78 = p4 * p34;
        const double p8 = evenOf(p78);
        const Pair p910 = p8 * p12, p1112 = p8 * p34, p1314 = p8 * p56, p1516 = p8 * p78;
        // Every third harmonic has the stronger weight; a_1 is g itself.
        const Pair a12 = {g, p2 * kOther};
        const Pair a34 = p34 * Pair{kThird, kOther}, a56 = p56 * Pair{kOther, kThird};
        const Pair a78 = p78 * Pair{kOther, kOther}, a910 = p910 * Pair{kThird, kOther};
        const Pair a1112 = p1112 * Pair{kOther, kThird}, a1314 = p1314 * Pair{kOther, kOther};
        const Pair a1516 = p1516 * Pair{kThird, kOther};
        double* row = f.amplitude[i];
        storePair(row, 1, a12);
        storePair(row, 3, a34);
        storePair(row, 5, a56);
        storePair(row, 7, a78);
        storePair(row, 9, a910);
        storePair(row, 11, a1112);
        storePair(row, 13, a1314);
        storePair(row, 15, a1516);
        // The odd (3..15) and the even (2..16) harmonics' sums side by side,
        // each in rising order from 0.
        const Pair sums = Pair{0.0, evenOf(a12)} + a34 + a56 + a78 + a910 + a1112 + a1314 + a1516;
        const double odd = oddOf(sums);
        const double even = evenOf(sums);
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
        const double first = f.amplitude[frame][0];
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
                odd += f.amplitude[frame][k - 1];
            } else {
                even += f.amplitude[frame][k - 1];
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
        const double a = f.amplitude[frame][k - 1];
        total += sizes ? std::fabs(a) : a;
        sums.sumTo[k] = total;
    }
}

int32_t harmonicsTaken(int32_t harmonics, double increment)
{
    if (!(increment > 0.0)) {
        return increment == 0.0 ? harmonics : 0;
    }
    // Every harmonic, the usual case: the recipe's loop takes all when it
    // takes the last, as k * increment grows with k.
    if (static_cast<double>(harmonics) * increment < kHighestTaken) {
        return harmonics;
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

}  // namespace QLUME_LANE_NAMESPACE
}  // namespace qlume
