// Choosing the band-limited level for a pitch, and reading a table: the
// oscillators' lane functions, every lane given the same values (lane 0 is
// read back).
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>

#include "engine/Oscillator.h"
#include "engine/WavetableBank.h"

namespace {

struct MipChoice {
    int32_t level;
    float fraction;
};

MipChoice selectMipLevel(float sampleRate, float frequency)
{
    qlume::VI level;
    qlume::VF fraction;
    qlume::selectMipLevel(sampleRate, qlume::VF::all(frequency), level, fraction);
    return {level[0], fraction[0]};
}

// Table `table` at level `level` (both limited to the bank) as an oscillator
// reads it.
float tableRead(int32_t table, int32_t level, float fraction, float phase)
{
    using qlume::WavetableBank;
    const int32_t l = std::clamp(level, 0, WavetableBank::kLevelCount - 1);
    const int32_t start = qlume::tableStart(table) + l * WavetableBank::kTableStride;
    const int32_t next = l < WavetableBank::kLevelCount - 1 ? WavetableBank::kTableStride : 0;
    return qlume::tableRead(qlume::VI::all(start), qlume::VI::all(next), qlume::VF::all(fraction),
                            qlume::VF::all(phase))[0];
}

struct MipCase {
    float sampleRate;
    float frequency;
    int level;
    float fraction;
    const char* what;
};

TEST(SelectMipLevel, Cases)
{
    const float nan = std::numeric_limits<float>::quiet_NaN();
    const float inf = std::numeric_limits<float>::infinity();
    const MipCase cases[] = {
        {44100.0f, 77.5f, 0, 1.0f, "H = 256.06: level 0 alone"},
        {44100.0f, 155.0f, 0, 0.000252f, "H = 128.03: level 1 nearly alone"},
        {44100.0f, 9922.5f, 6, 0.0f, "H = 2 exactly: level 7 alone"},
        {44100.0f, 20000.0f, 7, 0.0f, "H < 1: level 7"},
        {44100.0f, 0.0f, 0, 1.0f, "0 Hz counts as 1 Hz"},
        {44100.0f, -440.0f, 0, 1.0f, "negative counts as 1 Hz"},
        {44100.0f, nan, 0, 1.0f, "NaN counts as 1 Hz"},
        {48000.0f, 337.5f, 1, 0.0f, "H = 64 exactly"},
        {48000.0f, 216.0f, 1, 0.5625f, "H = 100"},
        {48000.0f, 5400.0f, 5, 0.0f, "H = 4 exactly"},
        {48000.0f, 7200.0f, 6, 0.5f, "H = 3"},
        {96000.0f, 43200.0f, 7, 0.0f, "H = 1"},
        {44100.0f, inf, 7, 0.0f, "infinite frequency"},
        {0.0f, 440.0f, 7, 0.0f, "no sample rate"},
    };
    for (const MipCase& c : cases) {
        const MipChoice m = selectMipLevel(c.sampleRate, c.frequency);
        EXPECT_EQ(m.level, c.level) << c.what;
        EXPECT_NEAR(m.fraction, c.fraction, 2e-6f) << c.what;
    }
}

// The crossfade must never let a harmonic at or above 0.45 fs sound, and the
// amount of each level heard must change continuously with pitch.
TEST(SelectMipLevel, BandLimitAndContinuity)
{
    const float fs = 44100.0f;
    float previousEffective = -1.0f;  // effective harmonic count at the previous pitch
    for (float f = 20.0f; f < 20000.0f; f *= 1.001f) {
        const MipChoice m = selectMipLevel(fs, f);
        ASSERT_GE(m.level, 0);
        ASSERT_LE(m.level, 7);
        ASSERT_GE(m.fraction, 0.0f);
        ASSERT_LE(m.fraction, 1.0f);
        // Harmonics heard: the chosen level's when it has any weight, else the next one's.
        const int heard = m.fraction > 0.0f || m.level == 7 ? (128 >> m.level) : (64 >> m.level);
        if (m.level < 7) {
            EXPECT_LT(heard * f, 0.45f * fs * 1.0001f) << f;
        }
        // Effective harmonic count 2^(7 - level) * (1 + fraction) moves smoothly.
        const float effective = float(128 >> m.level) * (1.0f + m.fraction);
        if (previousEffective > 0.0f && m.level < 7) {
            EXPECT_NEAR(effective / previousEffective, 1.0f, 0.01f) << f;
        }
        previousEffective = m.level < 7 ? effective : -1.0f;
    }
}

TEST(TableRead, PhaseZeroAndWrapToGuard)
{
    for (int t : {0, 77, 255}) {
        for (int l = 0; l < 8; ++l) {
            const float* s = qlume::levelSamples(t, l);
            // Level alone (fraction 1) at phase 0 is sample 0.
            EXPECT_FLOAT_EQ(tableRead(t, l, 1.0f, 0.0f), s[0]);
            // Just below 1 it is all but the guard sample, which repeats sample 0.
            const float below = std::nextafter(1.0f, 0.0f);
            EXPECT_NEAR(tableRead(t, l, 1.0f, below), s[0], 1e-4f);
        }
        EXPECT_EQ(tableRead(t, 7, 0.3f, 0.0f), qlume::levelSamples(t, 7)[0]);
    }
}

TEST(TableRead, InterpolatesAndCrossfades)
{
    const int t = 42;
    const int l = 2;
    const float* a = qlume::levelSamples(t, l);
    const float* b = qlume::levelSamples(t, l + 1);
    const int i = 300;
    const float d = 0.25f;
    const float phase = (i + d) / 512.0f;
    const float va = a[i] + d * (a[i + 1] - a[i]);
    const float vb = b[i] + d * (b[i + 1] - b[i]);
    EXPECT_FLOAT_EQ(tableRead(t, l, 1.0f, phase), va);
    EXPECT_FLOAT_EQ(tableRead(t, l, 0.0f, phase), vb);
    EXPECT_FLOAT_EQ(tableRead(t, l, 0.6f, phase), vb + 0.6f * (va - vb));
    // Level 7 has nothing to fade to: the fraction is ignored.
    EXPECT_EQ(tableRead(t, 7, 0.0f, phase), tableRead(t, 7, 1.0f, phase));
}

TEST(TableRead, NeverLeavesTheTable)
{
    // Indices outside the bank read its nearest table and level.
    EXPECT_EQ(tableRead(-1, 3, 0.5f, 0.3f), tableRead(0, 3, 0.5f, 0.3f));
    EXPECT_EQ(tableRead(256, 3, 0.5f, 0.3f), tableRead(255, 3, 0.5f, 0.3f));
    EXPECT_EQ(tableRead(100000, 3, 0.5f, 0.3f), tableRead(255, 3, 0.5f, 0.3f));
    EXPECT_EQ(tableRead(9, 12, 0.5f, 0.3f), tableRead(9, 7, 0.5f, 0.3f));
    EXPECT_EQ(tableRead(9, -3, 0.5f, 0.3f), tableRead(9, 0, 0.5f, 0.3f));
    // Positions outside 0..1 use the first or last segment of the cycle
    // (extending its line), NaN the first one: no read leaves the 513 samples.
    const float* s = qlume::levelSamples(20, 7);
    EXPECT_FLOAT_EQ(tableRead(20, 7, 0.0f, -1.0f / 512.0f), s[0] - (s[1] - s[0]));
    EXPECT_FLOAT_EQ(tableRead(20, 7, 0.0f, 1.0f + 1.0f / 512.0f), s[511] + 2.0f * (s[512] - s[511]));
    EXPECT_TRUE(std::isfinite(tableRead(20, 7, 0.0f, 1e9f)));
    EXPECT_TRUE(std::isnan(tableRead(20, 7, 0.0f, std::numeric_limits<float>::quiet_NaN())));
    // Every position of 0..1 reads a value of the cycle's range.
    for (int t : {0, 128, 255}) {
        for (int l = 0; l < 8; ++l) {
            for (int n = 0; n <= 4096; ++n) {
                const float v = tableRead(t, l, 0.5f, n / 4096.0f);
                ASSERT_LE(std::fabs(v), 0.95f + 1e-6f) << t << " " << l << " " << n;
            }
        }
    }
    // Phase 1 reads the guard sample, the same as phase 0.
    EXPECT_NEAR(tableRead(10, 0, 1.0f, 1.0f), tableRead(10, 0, 1.0f, 0.0f), 1e-6f);
}

}  // namespace
