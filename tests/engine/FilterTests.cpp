// The filter measured by running sines through it, and its control-step
// targets. Every lane gets the same input; lane 0 is read (the lane-width
// tests hold the lanes to each other).
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <random>

#include "engine/Filter.h"

using namespace qlume;

namespace {

constexpr float kRate = 48000.0f;
constexpr double kTwoPi = 6.283185307179586;

// A filter with its group's drive.
struct Filter {
    FilterState s;
    float drive = 1.0f;
};

Filter makeFilter(float cutoff, float resonance, float sampleRate = kRate)
{
    Filter f;
    filterSetup(f.s, VI::all(-1), VF::all(cutoff), resonance, sampleRate);
    return f;
}

float process(Filter& f, int32_t mode, float x)
{
    return filterProcess(f.s.integrators, f.s, mode, f.drive, driveNormal(f.drive), VF::all(x))[0];
}

float clip(float y) { return softClip(VF::all(y))[0]; }

// Steady-state gain of `mode` for a sine of `freq` Hz and amplitude `amp`:
// settles for `settle` samples, then fits a sine over a whole number of cycles.
double measureGain(Filter f, int32_t mode, double freq, int settle, float amp = 1.0f)
{
    const double w = kTwoPi * freq / kRate;
    int n = 0;
    for (; n < settle; ++n) {
        process(f, mode, amp * static_cast<float>(std::sin(w * n)));
    }
    const int cycles = 20;
    const int length = static_cast<int>(std::lround(cycles * kRate / freq));
    double s = 0.0;
    double c = 0.0;
    for (int i = 0; i < length; ++i, ++n) {
        const double y = process(f, mode, amp * static_cast<float>(std::sin(w * n)));
        s += y * std::sin(w * n);
        c += y * std::cos(w * n);
    }
    return 2.0 * std::hypot(s, c) / length / amp;
}

}  // namespace

TEST(Filter, ResponseAtCutoffInAllModes)
{
    // At the cutoff low, band and high pass all have gain 1/k; the notch is a null.
    struct Case {
        float cutoff;
        float resonance;
    };
    const Case cases[] = {{250.0f, 0.0f}, {1000.0f, 0.5f}, {4000.0f, 0.9f}, {4000.0f, 1.0f}, {12000.0f, 0.2f}};
    for (const Case& c : cases) {
        const Filter f = makeFilter(c.cutoff, c.resonance);
        const double k = 2.0 - 1.98 * c.resonance;
        // Settle for about 12 time constants of the resonance, 2 / (k w).
        const int settle = static_cast<int>(12.0 * 2.0 / (k * kTwoPi * c.cutoff / kRate)) + 500;
        SCOPED_TRACE(testing::Message() << "cutoff " << c.cutoff << " resonance " << c.resonance);
        for (int32_t mode : {kFilterLowPass, kFilterBandPass, kFilterHighPass}) {
            EXPECT_NEAR(measureGain(f, mode, c.cutoff, settle) * k, 1.0, 2e-3) << "mode " << mode;
        }
        EXPECT_LT(measureGain(f, kFilterNotch, c.cutoff, settle), 2e-3);
    }
}

TEST(Filter, PassAndStopBands)
{
    const Filter f = makeFilter(1000.0f, 0.0f);
    // Two octaves away a 12 dB/octave slope gives about 1/16.
    EXPECT_NEAR(measureGain(f, kFilterLowPass, 62.5, 4000), 1.0, 0.01);
    EXPECT_NEAR(measureGain(f, kFilterLowPass, 4000.0, 4000), 1.0 / 17.0, 0.01);
    EXPECT_NEAR(measureGain(f, kFilterHighPass, 62.5, 4000), 1.0 / 257.0, 0.002);
    EXPECT_NEAR(measureGain(f, kFilterHighPass, 12000.0, 4000), 1.0, 0.03);
    EXPECT_NEAR(measureGain(f, kFilterNotch, 62.5, 4000), 1.0, 0.01);
    EXPECT_NEAR(measureGain(f, kFilterNotch, 12000.0, 4000), 1.0, 0.01);
}

TEST(Filter, NotchIsInputMinusDampedBand)
{
    Filter notch = makeFilter(700.0f, 0.6f);
    Filter band = notch;
    std::mt19937 rng(7);
    std::uniform_real_distribution<float> dist(-1.0f, 1.0f);
    for (int i = 0; i < 2000; ++i) {
        const float x = dist(rng);
        const float n = process(notch, kFilterNotch, x);
        const float b = process(band, kFilterBandPass, x);
        ASSERT_NEAR(n, x - band.s.k[0] * b, 1e-5f) << i;
    }
}

TEST(Filter, DampingFromResonance)
{
    EXPECT_FLOAT_EQ(makeFilter(1000.0f, 0.0f).s.k[0], 2.0f);
    EXPECT_NEAR(makeFilter(1000.0f, 1.0f).s.k[0], 0.02f, 1e-7f);
    EXPECT_FLOAT_EQ(makeFilter(1000.0f, 0.0f).s.g[0], std::tan(3.1415927f * 1000.0f / kRate));
}

TEST(Filter, SetupRecomputesOnlyOnChangeInItsLanes)
{
    FilterState f;
    filterSetup(f, VI::all(-1), VF::all(2000.0f), 0.3f, kRate);
    EXPECT_EQ(f.cutoff[0], 2000.0f);
    EXPECT_EQ(f.resonance[0], 0.3f);

    // The same targets again: the coefficients are not made again (a marker
    // planted in g survives); a new resonance makes them again.
    f.g = VF::all(123.0f);
    filterSetup(f, VI::all(-1), VF::all(2000.0f), 0.3f, kRate);
    EXPECT_EQ(f.g[0], 123.0f);
    filterSetup(f, VI::all(-1), VF::all(2000.0f), 0.31f, kRate);
    EXPECT_NE(f.g[0], 123.0f);

    // Lanes outside the mask keep theirs.
    FilterState g;
    VI lane0 = VI::all(0);
    lane0.set(0, -1);
    filterSetup(g, lane0, VF::all(1000.0f), 0.5f, kRate);
    EXPECT_EQ(g.cutoff[0], 1000.0f);
    EXPECT_EQ(g.k[0], 2.0f - 1.98f * 0.5f);
    for (int32_t l = 1; l < kLanes; ++l) {
        EXPECT_EQ(g.cutoff[l], -1.0f) << l;
        EXPECT_EQ(g.k[l], 2.0f) << l;
        EXPECT_EQ(g.a1[l], 1.0f) << l;
    }
}

TEST(Filter, CutoffTargets)
{
    const float f = kMaxCutoffRatio * 32000.0f;
    const float f48 = kMaxCutoffRatio * kRate;
    struct Case {
        const char* what;
        float maxCutoff;
        float cutoff, expression, lfo, lfoFilter, env, envAmount, pitch, keyTrack;
        float expected;
    };
    const Case cases[] = {
        {"no modulation", f48, 4000, 0, 0, 0, 0, 0, 60, 0, 4000},
        {"limited to 0.49 fs", f, 18000, 0, 0, 0, 0, 0, 60, 0, 15680},
        {"never below 5 Hz", f48, 20, 0, -1, 1, 0, 0, 60, 0, 5},
        {"key track 100 % at 72: one octave", f48, 1000, 0, 0, 0, 0, 0, 72, 1, 2000},
        {"key track at 60: nothing", f48, 1000, 0, 0, 0, 0, 0, 60, 1, 1000},
        {"key track uses the pitch limited to 0..127", f48, 100, 0, 0, 0, 0, 0, 200, 1, 100 * std::exp2(67.0f / 12)},
        {"envelope -100 % at 1: down 8 octaves", f48, 12800, 0, 0, 0, 1, -1, 60, 0, 50},
        {"lfo +1 at 50 %: up 2 octaves", f48, 1000, 0, 1, 0.5f, 0, 0, 60, 0, 4000},
        {"expression octaves", f48, 1000, 1.5f, 0, 0, 0, 0, 60, 0, 1000 * std::exp2(1.5f)},
        {"sum limited to +10 octaves", f48, 20, 0, 1, 1, 1, 1, 60, 0, 20480},
        {"sum limited to -10 octaves", f48, 10000, 0, -1, 1, 1, -1, 60, 0, 10000.0f / 1024},
    };
    for (const Case& c : cases) {
        const VF pitch = VF::all(c.pitch);
        const VF cutoff = filterCutoff(c.cutoff, c.maxCutoff, c.expression, c.lfo, c.lfoFilter, VF::all(c.env),
                                       c.envAmount, pitch, c.keyTrack);
        EXPECT_NEAR(cutoff[0], c.expected, c.expected * 1e-5f) << c.what;
        // Per-lane expression octaves give the same.
        const VF perLane = filterCutoff(c.cutoff, c.maxCutoff, VF::all(c.expression), c.lfo, c.lfoFilter,
                                        VF::all(c.env), c.envAmount, pitch, c.keyTrack);
        EXPECT_EQ(perLane[0], cutoff[0]) << c.what;
    }
    EXPECT_EQ(filterResonance(0.2f), 0.2f);
    EXPECT_EQ(filterResonance(1.4f), 1.0f);
    EXPECT_EQ(filterResonance(-0.1f), 0.0f);
}

TEST(Filter, SoftClip)
{
    // Odd, monotonic, close to tanh for small inputs, and continuous where it saturates.
    float previous = -1.0f;
    for (int i = -5000; i <= 5000; ++i) {
        const float y = i * 0.001f;
        const float v = clip(y);
        ASSERT_EQ(v, -clip(-y)) << y;
        ASSERT_GE(v, previous) << y;
        ASSERT_LE(std::fabs(v), 1.0f) << y;
        previous = v;
        if (std::fabs(y) < 2.0f) {
            ASSERT_NEAR(v, std::tanh(y), 2e-4f) << y;
        }
    }
    EXPECT_NEAR(clip(4.97f), 1.0f, 1e-4f);
    EXPECT_NEAR(clip(std::nextafter(4.97f, 0.0f)), clip(std::nextafter(4.97f, 10.0f)), 1e-4f);
    EXPECT_EQ(clip(4.98f), 1.0f);
    EXPECT_EQ(clip(-4.98f), -1.0f);
    EXPECT_EQ(clip(1e30f), 1.0f);
    EXPECT_EQ(clip(10.0f), 1.0f);
}

TEST(Filter, DriveNormalisation)
{
    std::mt19937 rng(3);
    std::uniform_real_distribution<float> dist(-1.0f, 1.0f);

    // 0 %: factor 1, the input reaches the filter unchanged.
    Filter plain = makeFilter(3000.0f, 0.4f);
    Filter undriven = plain;
    undriven.drive = 1.0f;
    // 100 %: factor 10 and clip(10) = 1, so the filter sees clip(10 x).
    Filter driven = plain;
    driven.drive = 10.0f;
    Filter reference = plain;
    for (int i = 0; i < 1000; ++i) {
        const float x = dist(rng);
        ASSERT_EQ(process(undriven, kFilterLowPass, x), process(plain, kFilterLowPass, x));
        ASSERT_EQ(process(driven, kFilterLowPass, x), process(reference, kFilterLowPass, clip(10.0f * x)));
    }

    // Full scale stays full scale at any drive; small signals are raised.
    for (float drive : {1.5f, 3.0f, 10.0f}) {
        Filter f = makeFilter(1000.0f, 0.0f);
        f.drive = drive;
        float y = 0.0f;
        for (int i = 0; i < 4000; ++i) {
            y = process(f, kFilterLowPass, 1.0f);
        }
        EXPECT_NEAR(y, 1.0f, 1e-5f) << drive;
        Filter g = makeFilter(1000.0f, 0.0f);
        g.drive = drive;
        for (int i = 0; i < 4000; ++i) {
            y = process(g, kFilterLowPass, 0.1f);
        }
        EXPECT_NEAR(y, clip(0.1f * drive) / clip(drive), 1e-5f) << drive;
        EXPECT_GT(y, 0.1f) << drive;
    }
}

TEST(Filter, StaysFiniteAndDecaysToExactZero)
{
    std::mt19937 rng(11);
    std::uniform_real_distribution<float> dist(-50.0f, 50.0f);
    for (float cutoff : {5.0f, 0.49f * kRate}) {
        for (int32_t mode : {kFilterLowPass, kFilterBandPass, kFilterHighPass, kFilterNotch}) {
            Filter f = makeFilter(cutoff, 1.0f);
            for (int i = 0; i < 5000; ++i) {
                ASSERT_TRUE(std::isfinite(process(f, mode, dist(rng))));
            }
        }
    }
    // After the input stops the integrators reach exactly 0 instead of
    // lingering as denormals: flushed at the control steps, every 16 samples.
    Filter f = makeFilter(1000.0f, 0.0f);
    process(f, kFilterLowPass, 1.0f);
    for (int i = 0; i < 20000 && (f.s.integrators.ic1eq[0] != 0.0f || f.s.integrators.ic2eq[0] != 0.0f); ++i) {
        process(f, kFilterLowPass, 0.0f);
        if (i % 16 == 15) {
            filterFlush(f.s.integrators, VI::all(-1));
        }
    }
    EXPECT_EQ(f.s.integrators.ic1eq[0], 0.0f);
    EXPECT_EQ(f.s.integrators.ic2eq[0], 0.0f);
    EXPECT_EQ(process(f, kFilterLowPass, 0.0f), 0.0f);
}
