// The additive oscillator's per-frame amplitudes, made for a sub-block at
// once, against the recipes' own formulas: "Orbit"'s series ratio within two
// units in the last place of the library's exponential, the powers and
// weights, and the totals and running sums in the order of a plain loop over
// the harmonics.
#include <gtest/gtest.h>

#include <cmath>
#include <vector>

#include "engine/AdditiveOscillator.h"
#include "engine/WavetableBank.h"

using namespace qlume;

namespace {

// Colours across 0..3 (and past both ends, which are limited), a frame each.
std::vector<float> colourSweep(int32_t frames, float from, float to)
{
    // The sweep divides by `frames - 1`, so the first frame sits exactly at `from` and the last at
    // `to`. At least two frames are needed, since one would divide zero by zero. With 37 frames
    // from -0.5 to 3.5 each step is 4/36, about 0.111.
    std::vector<float> c(static_cast<size_t>(frames));
    for (int32_t i = 0; i < frames; ++i) {
        c[static_cast<size_t>(i)] = from + (to - from) * static_cast<float>(i) / static_cast<float>(frames - 1);
    }
    return c;
}

// The unit is the gap from |b| to the next double above it, so the second argument is the
// reference value and swapping the two can change the result.
double ulpsApart(double a, double b)
{
    return std::fabs(a - b) / (std::nextafter(std::fabs(b), INFINITY) - std::fabs(b));
}

}  // namespace

TEST(AdditiveFrames, OrbitAmplitudesFollowTheSeries)
{
    for (const auto& [from, to] : {std::pair{0.0f, 3.0f}, std::pair{-1.0f, 4.0f}, std::pair{2.9f, 3.0f}}) {
        SpectralFrames f;
        const std::vector<float> colour = colourSweep(kSpectralFrames, from, to);
        prepareSpectralFrames(f, kRecipeOrbit, colour.data(), kSpectralFrames);
        ASSERT_EQ(f.recipe, kRecipeOrbit);
        ASSERT_EQ(f.harmonics, 16);
        for (int32_t i = 0; i < kSpectralFrames; ++i) {
            const float c = colour[static_cast<size_t>(i)];
            // Colours outside 0..3 take the value at the nearer end: -1 gives col = 0 and g =
            // exp(-0.38), 4 gives col = 3 and g = exp(-0.08).
            const double col = c > 0.0f ? (c < 3.0f ? c : 3.0f) : 0.0f;
            const double g = std::exp(-0.1 * (3.0 - col) - 0.08);
            ASSERT_LE(ulpsApart(f.amplitude[i][0], g), 2.0) << "colour " << c;
            double odd = 0.0;
            double even = 0.0;
            for (int32_t k = 2; k <= 16; ++k) {
                const double a = f.amplitude[i][k - 1];
                // The power is taken of the stored first amplitude, not of g, so the two units
                // allowed to the exponential are not magnified up to sixteenfold here. Harmonic 3,
                // for example, is expected at a_1^3 x 0.48 and harmonic 4 at a_1^4 x 0.26.
                EXPECT_NEAR(a, std::pow(f.amplitude[i][0], k) * (k % 3 == 0 ? 0.48 : 0.26), 1e-15) << k;
                ((k & 1) != 0 ? odd : even) += a;
            }
            // Exact equality holds only if the additions run in the same order, from low harmonics
            // to high. The odd total starts at harmonic 3, because harmonic 1 is left out of both
            // totals.
            EXPECT_EQ(f.total[i], odd);
            EXPECT_EQ(f.evenTotal[i], even);
        }
    }
}

TEST(AdditiveFrames, TableAndFoldInterpolateTheirRows)
{
    // Both have four rows, one for each whole colour 0..3. The table's columns are harmonics 1..8,
    // the fold's are the odd harmonics 1, 3, .. 15, so harmonic k sits in column (k - 1) / 2.
    const float(&table)[4][8] = tableHarmonics();
    const double(&fold)[4][8] = foldHarmonics();
    const std::vector<float> colour = colourSweep(37, -0.5f, 3.5f);
    for (const int32_t recipe : {kRecipeTable, kRecipeFold}) {
        SpectralFrames f;
        prepareSpectralFrames(f, recipe, colour.data(), 37);
        ASSERT_EQ(f.harmonics, recipe == kRecipeTable ? 8 : 16);
        for (int32_t i = 0; i < 37; ++i) {
            const float c = std::fmin(std::fmax(colour[static_cast<size_t>(i)], 0.0f), 3.0f);
            // The row stops at 2 so that row + 1 stays inside the four rows. Colour 3 is therefore
            // row 2 with mix = 1, which gives row 3 alone.
            const int32_t row = std::min(static_cast<int32_t>(c), 2);
            const float mix = c - static_cast<float>(row);
            double total = 0.0;
            for (int32_t k = 1; k <= f.harmonics; ++k) {
                double a = 0.0;
                if (recipe == kRecipeTable) {
                    // This sum is made in float and only then widened, while the fold below works
                    // in double. The exact comparison depends on keeping that difference.
                    a = (1.0f - mix) * table[row][k - 1] + mix * table[row + 1][k - 1];
                } else if ((k & 1) != 0) {
                    const double d = mix;
                    a = (1.0 - d) * fold[row][(k - 1) / 2] + d * fold[row + 1][(k - 1) / 2];
                }
                ASSERT_EQ(f.amplitude[i][k - 1], a) << "recipe " << recipe << " colour " << c << " k " << k;
                // Fold rows hold negative amplitudes, so their total counts magnitudes; the
                // table's amplitudes are added as they stand. Even fold harmonics are expected to
                // be exactly 0 and add nothing.
                total += recipe == kRecipeFold ? std::fabs(a) : a;
            }
            EXPECT_EQ(f.total[i], total);
        }
    }
}

TEST(AdditiveFrames, RunningSumsEndAtTheTotals)
{
    const std::vector<float> colour = colourSweep(8, 0.0f, 3.0f);
    for (const int32_t recipe : {kRecipeTable, kRecipeFold, kRecipeOrbit}) {
        SpectralFrames f;
        prepareSpectralFrames(f, recipe, colour.data(), 8);
        for (int32_t i = 0; i < 8; ++i) {
            SpectralSums sums;
            makeRunningSums(f, i, sums);
            EXPECT_EQ(sums.frame, i);
            EXPECT_EQ(sums.sumTo[0], 0.0);
            // `sumTo[n]` covers the harmonics up to n, so the entry at the recipe's full count has
            // to be the frame's total to the last bit.
            EXPECT_EQ(sums.sumTo[f.harmonics], f.total[i]) << recipe;
            if (recipe == kRecipeOrbit) {
                EXPECT_EQ(sums.evenSumTo[16], f.evenTotal[i]);
                EXPECT_EQ(sums.firstTo[0], 0.0);
                // `firstTo` carries harmonic 1 apart from the odd and even sums: nothing at a
                // count of 0, and a_1 at a count of 5.
                EXPECT_EQ(sums.firstTo[5], f.amplitude[i][0]);
                // Harmonic 3 is the first one in Orbit's odd total, so the sum before it is still
                // zero and the difference comes out exact.
                EXPECT_EQ(sums.sumTo[3] - sums.sumTo[2], f.amplitude[i][2]);
                // The normalising parts: the same numbers with all harmonics
                // as with a count of 16, and a_1 alone below harmonic 2.
                EXPECT_EQ(sums.normMiddleTo[16], f.normMiddle[i]);
                EXPECT_EQ(sums.normSwingTo[16], f.normSwing[i]);
                EXPECT_EQ(sums.normMiddleTo[1], f.amplitude[i][0]);
                EXPECT_EQ(sums.normSwingTo[1], 0.0);
            }
        }
    }
}
