// The spectral oscillator's harmonic content, measured by a DFT over one
// cycle of phases (the increment only decides which harmonics are taken).
// Each sample is made as the renderer makes it: the frame's amplitudes from
// the colour, the phasor made exactly from the phase, the harmonics the
// increment allows, every lane alike (lane 0 is read).
#include <gtest/gtest.h>

#include <array>
#include <cmath>
#include <cstdint>
#include <limits>

#include "engine/AdditiveOscillator.h"

using namespace qlume;

namespace {

double spectralSample(int32_t recipe, double phase, double increment, float colour, double noteTime)
{
    SpectralFrames frames;
    prepareSpectralFrames(frames, recipe, &colour, 1);
    SpectralState lanes;
    lanes.sine = VD::all(std::sin(6.283185307179586 * phase));
    lanes.cosine = VD::all(std::cos(6.283185307179586 * phase));
    lanes.sweepSine = VD::all(std::sin(kOrbitSweepRate * noteTime));
    lanes.sweepCosine = VD::all(std::cos(kOrbitSweepRate * noteTime));
    int32_t count[kLanes];
    const int32_t taken = harmonicsTaken(recipeHarmonics(recipe), increment);
    for (int32_t& c : count) {
        c = taken;
    }
    lanes.harmonics = VD::all(taken);
    lanes.fewestHarmonics = taken;
    lanes.mostHarmonics = taken;
    SpectralSums sums;
    if (taken != frames.harmonics) {
        makeRunningSums(frames, 0, sums);
    }
    return spectralLanes(frames, 0, sums, lanes, count)[0];
}

constexpr double kTwoPi = 6.283185307179586;
constexpr int kPoints = 64;  // resolves harmonics up to 31 without folding
constexpr int kMaxHarmonic = 16;

using Spectrum = std::array<double, kMaxHarmonic + 1>;  // index = harmonic, [0] unused

struct Measured {
    Spectrum sine{};       // sine-phase amplitude of each harmonic
    double residue = 0.0;  // largest cosine part, DC or harmonic above 16
};

Measured measure(int32_t recipe, double increment, float colour, double noteTime)
{
    double y[kPoints];
    for (int j = 0; j < kPoints; ++j) {
        y[j] = spectralSample(recipe, static_cast<double>(j) / kPoints, increment, colour, noteTime);
    }
    Measured m;
    for (int k = 0; k < kPoints / 2; ++k) {
        double s = 0.0;
        double c = 0.0;
        for (int j = 0; j < kPoints; ++j) {
            s += y[j] * std::sin(kTwoPi * k * j / kPoints);
            c += y[j] * std::cos(kTwoPi * k * j / kPoints);
        }
        s *= 2.0 / kPoints;
        c *= 2.0 / kPoints;
        m.residue = std::fmax(m.residue, std::fabs(c));
        if (k >= 1 && k <= kMaxHarmonic) {
            m.sine[k] = s;
        } else {
            m.residue = std::fmax(m.residue, std::fabs(s));
        }
    }
    return m;
}

// Expected spectrum: amplitudes a[1..n] divided by max(sum of |a|, 1).
Spectrum normalised(std::initializer_list<double> amplitudes)
{
    Spectrum s{};
    double sum = 0.0;
    int k = 1;
    for (double a : amplitudes) {
        s[k++] = a;
        sum += std::fabs(a);
    }
    for (double& a : s) {
        a /= std::fmax(sum, 1.0);
    }
    return s;
}

void expectSpectrum(const Measured& m, const Spectrum& expected, const char* what)
{
    for (int k = 1; k <= kMaxHarmonic; ++k) {
        EXPECT_NEAR(m.sine[k], expected[k], 1e-6) << what << ", harmonic " << k;
    }
    EXPECT_LT(m.residue, 1e-9) << what;
}

constexpr double kLowIncrement = 0.001;  // every harmonic is taken

}  // namespace

TEST(Spectral, TableRecipe)
{
    expectSpectrum(measure(kRecipeTable, kLowIncrement, 0.0f, 0.0), normalised({1, 0.18, 0.04}), "colour 0");
    expectSpectrum(measure(kRecipeTable, kLowIncrement, 1.0f, 0.0),
                   normalised({1, 0.5, 0.33, 0.2, 0.12, 0.08, 0.04, 0.02}), "colour 1");
    // Half way between rows 2 and 3, amplitudes interpolated in float.
    expectSpectrum(measure(kRecipeTable, kLowIncrement, 2.5f, 0.0),
                   normalised({1, 0.06, 0.45, 0.04, 0.165, 0.11, 0.09, 0.07}), "colour 2.5");
    expectSpectrum(measure(kRecipeTable, kLowIncrement, 3.0f, 0.0),
                   normalised({1, 0.12, 0.4, 0.08, 0.05, 0.22, 0.03, 0.14}), "colour 3");
}

TEST(Spectral, FoldRecipeHasOnlyOddHarmonics)
{
    expectSpectrum(measure(kRecipeFold, kLowIncrement, 0.0f, 0.0), normalised({1}), "colour 0: a pure sine");
    expectSpectrum(measure(kRecipeFold, kLowIncrement, 1.0f, 0.0),
                   normalised({0.43599098, 0, 0.551328607, 0, 0.110265636, 0, -0.03938049, 0, -0.055132601, 0,
                               -0.020048181, 0, 0.012116972, 0, 0.019690029}),
                   "colour 1");
    // Colour 2.25: three quarters of row 2, one quarter of row 3.
    const double row2[8] = {-0.5014971,  0.71136045,  0.300351752,  0.109150156,
                            0.010993999, -0.03212623, -0.040687222, -0.030082533};
    const double row3[8] = {-0.325952571, 0.03360741,  0.606321991, 0.272029534,
                            0.016481999,  0.019770882, 0.032961947, -0.028376591};
    Spectrum expected{};
    double sum = 0.0;
    for (int i = 0; i < 8; ++i) {
        expected[2 * i + 1] = 0.75 * row2[i] + 0.25 * row3[i];
        sum += std::fabs(expected[2 * i + 1]);
    }
    for (double& a : expected) {
        a /= std::fmax(sum, 1.0);
    }
    expectSpectrum(measure(kRecipeFold, kLowIncrement, 2.25f, 0.0), expected, "colour 2.25");
}

TEST(Spectral, OrbitRecipeSeriesAndSweep)
{
    // The sweep w = 0.5 + 0.5 sin(0.31 T): w = 1 at T = pi / 0.62, w = 0 at 3 pi / 0.62.
    const double pi = kTwoPi / 2.0;
    for (float colour : {0.0f, 1.5f, 3.0f}) {
        const double g = std::exp(-0.1 * (3.0 - colour) - 0.08);
        for (double w : {0.5, 1.0, 0.0}) {
            const double t = (w == 0.5) ? 0.0 : (w == 1.0 ? pi / 0.62 : 3.0 * pi / 0.62);
            Spectrum expected{};
            double sum = 0.0;
            for (int k = 1; k <= kMaxHarmonic; ++k) {
                const double balance = 0.35 + 0.65 * ((k % 2 == 1) ? w : 1.0 - w);
                expected[k] = (k == 1) ? g : std::pow(g, k) * balance * (k % 3 == 0 ? 0.48 : 0.26);
                sum += expected[k];
            }
            for (double& a : expected) {
                a /= std::fmax(sum, 1.0);
            }
            SCOPED_TRACE(testing::Message() << "colour " << colour << " w " << w);
            expectSpectrum(measure(kRecipeOrbit, kLowIncrement, colour, t), expected, "orbit");
        }
    }
    // High colour falls off slowly, low colour fast.
    const Measured low = measure(kRecipeOrbit, kLowIncrement, 0.0f, 0.0);
    const Measured high = measure(kRecipeOrbit, kLowIncrement, 3.0f, 0.0);
    EXPECT_GT(high.sine[8] / high.sine[1], 4.0 * low.sine[8] / low.sine[1]);
}

TEST(Spectral, HarmonicsAtOrAboveLimitDropOut)
{
    // Increment 0.1: harmonics 1..4 lie below 0.45, 5 and up are dropped and
    // the normalisation only counts those taken.
    expectSpectrum(measure(kRecipeTable, 0.1, 1.0f, 0.0), normalised({1, 0.5, 0.33, 0.2}), "table at 0.1");
    // Increment 0.2: only 1 and 2 (2 x 0.2 = 0.4 < 0.45, 3 x 0.2 = 0.6).
    expectSpectrum(measure(kRecipeTable, 0.2, 1.0f, 0.0), normalised({1, 0.5}), "table at 0.2");
    // Fold at 0.04: harmonic 11 (0.44) still taken, 13 (0.52) not.
    expectSpectrum(
        measure(kRecipeFold, 0.04, 1.0f, 0.0),
        normalised({0.43599098, 0, 0.551328607, 0, 0.110265636, 0, -0.03938049, 0, -0.055132601, 0, -0.020048181}),
        "fold at 0.04");
    // Orbit just below 0.45 / 2: only the fundamental and the second harmonic.
    const Measured orbit = measure(kRecipeOrbit, 0.2249, 2.0f, 0.0);
    EXPECT_NE(orbit.sine[2], 0.0);
    for (int k = 3; k <= kMaxHarmonic; ++k) {
        EXPECT_NEAR(orbit.sine[k], 0.0, 1e-9) << k;
    }
    // At 0.45 and above the oscillator is silent; just below, only the fundamental.
    for (int32_t recipe : {kRecipeTable, kRecipeFold, kRecipeOrbit}) {
        for (double inc : {0.45, 0.49, 1.0}) {
            for (int j = 0; j < 16; ++j) {
                ASSERT_EQ(spectralSample(recipe, j / 16.0, inc, 1.0f, 0.0), 0.0) << recipe << " " << inc;
            }
        }
        const Measured top = measure(recipe, 0.449, 3.0f, 5.0);
        for (int k = 2; k <= kMaxHarmonic; ++k) {
            EXPECT_NEAR(top.sine[k], 0.0, 1e-9) << recipe << " " << k;
        }
    }
}

TEST(Spectral, FiniteAndBoundedAtExtremes)
{
    const float nan = std::numeric_limits<float>::quiet_NaN();
    const float colours[] = {0.0f, 0.5f, 1.41f, 2.0f, 2.9999f, 3.0f, -1.0f, 7.0f, nan};
    const double increments[] = {-0.01, 0.0, 1e-9, 0.01, 0.2249, 0.449};
    const double times[] = {0.0, 20.0, 1e7};
    for (int32_t recipe : {kRecipeTable, kRecipeFold, kRecipeOrbit}) {
        for (float colour : colours) {
            for (double inc : increments) {
                for (double t : times) {
                    for (int j = 0; j < 32; ++j) {
                        const double y = spectralSample(recipe, j / 32.0 + 0.01, inc, colour, t);
                        ASSERT_TRUE(std::isfinite(y)) << recipe << " " << colour << " " << inc << " " << t;
                        ASSERT_LE(std::fabs(y), 1.0 + 1e-9) << recipe << " " << colour << " " << inc;
                    }
                }
            }
        }
    }
}

TEST(Spectral, HarmonicsTakenAtEveryBoundary)
{
    // The count the recipes' loop takes, harmonic by harmonic.
    const auto loopCount = [](int32_t harmonics, double increment) {
        int32_t n = 0;
        while (n < harmonics && (n + 1) * increment < 0.45) {
            ++n;
        }
        return n;
    };
    for (int32_t harmonics : {8, 16}) {
        // Just below, at and just above each harmonic's limit 0.45 / k, the
        // last harmonic's (where all are taken) among them.
        for (int32_t k = 1; k <= harmonics + 1; ++k) {
            const double edge = 0.45 / k;
            for (double inc : {std::nextafter(edge, 0.0), edge, std::nextafter(edge, 1.0)}) {
                EXPECT_EQ(harmonicsTaken(harmonics, inc), loopCount(harmonics, inc)) << harmonics << " " << inc;
            }
        }
        EXPECT_EQ(harmonicsTaken(harmonics, 0.0), harmonics);
        EXPECT_EQ(harmonicsTaken(harmonics, -0.01), 0);
        EXPECT_EQ(harmonicsTaken(harmonics, std::numeric_limits<double>::quiet_NaN()), 0);
    }
}
