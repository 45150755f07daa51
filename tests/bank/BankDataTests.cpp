// Properties of the embedded wavetable bank, measured on the stored samples:
// the band limits and gain rule of every level, the character of every table
// against its family's targets, and the counts the bank is designed to.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <complex>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>
#include <numbers>
#include <string>
#include <vector>

#include "engine/WavetableBank.h"

namespace {

using qlume::WavetableBank;
using Bins = std::vector<std::complex<double>>;

// Sums over a cycle stop here, short of the guard sample stored at index kN. levelBins masks
// indices with kN - 1, so this has to stay a power of two.
constexpr int kN = WavetableBank::kTableSamples;
constexpr double kRmsTarget = 0.38;
constexpr double kPeakLimit = 0.95;
// A ratio of amplitudes, not energies: 1e-5 is 100 dB below the strongest harmonic.
constexpr double kPresent = 1e-5;  // "present": above this share of the strongest harmonic

// One row covers eight consecutive tables: table t is checked against kFamilies[t / 8], column t %
// 8. Table 42, for example, is row 5, column 2, "Nordic Pipe" member 03, with brightness 4.3 and
// odd share 0.67. Reordering the rows therefore pairs tables with the wrong targets.
struct FamilyTargets {
    const char* name;
    // Given to one decimal and odd share to two; EveryTableMeetsItsFamilyTargets rounds the
    // measured values to the same places, so a figure with more digits could not match.
    double brightness[8];
    double oddShare[8];
};

// Brightness (sum k a_k^2 / sum a_k^2) and odd share of level 0, members 01..08.
const FamilyTargets kFamilies[32] = {
    {"Velvet Reed", {2.8, 4.5, 5.6, 6.2, 6.3, 5.9, 5.0, 4.1}, {1.00, 0.99, 0.99, 0.99, 0.99, 0.98, 0.99, 0.99}},
    {"Copper Edge", {2.8, 4.5, 6.1, 7.7, 9.1, 10.4, 11.4, 11.9}, {0.64, 0.51, 0.43, 0.46, 0.52, 0.56, 0.56, 0.58}},
    {"Hollow Glass", {2.9, 4.6, 6.2, 7.4, 8.2, 8.4, 7.9, 6.9}, {0.03, 0.04, 0.07, 0.12, 0.18, 0.26, 0.37, 0.48}},
    {"Silver Wire", {1.6, 2.0, 4.2, 5.5, 3.0, 2.1, 3.5, 1.8}, {0.72, 0.87, 0.79, 0.61, 0.82, 0.95, 0.92, 0.96}},
    {"Brass Ember", {3.0, 4.7, 6.3, 7.9, 9.5, 11.0, 12.4, 13.6}, {0.83, 0.57, 0.30, 0.31, 0.49, 0.63, 0.61, 0.53}},
    {"Nordic Pipe", {2.8, 3.8, 4.3, 3.0, 5.4, 1.9, 1.8, 2.1}, {0.55, 0.27, 0.67, 0.86, 0.99, 0.95, 0.94, 0.99}},
    {"Crystal Comb", {2.6, 2.6, 2.9, 3.1, 3.9, 4.3, 4.0, 3.1}, {1.00, 0.97, 0.91, 0.84, 0.94, 0.73, 0.90, 0.82}},
    {"Iron Choir", {4.0, 5.0, 6.4, 6.4, 5.8, 6.3, 7.1, 5.4}, {0.51, 0.55, 0.51, 0.60, 0.75, 0.74, 0.73, 0.80}},
    {"Vowel Amber", {4.9, 5.7, 5.9, 5.5, 4.7, 3.9, 3.1, 2.4}, {1.00, 0.99, 0.99, 0.99, 0.99, 0.99, 0.99, 0.99}},
    {"Vowel Ocean", {5.5, 7.0, 8.5, 9.8, 10.7, 11.2, 11.0, 10.1}, {0.50, 0.55, 0.55, 0.54, 0.55, 0.59, 0.64, 0.71}},
    {"Vowel Ether", {5.5, 6.8, 7.7, 8.0, 7.6, 6.7, 5.5, 4.3}, {0.05, 0.09, 0.15, 0.24, 0.34, 0.46, 0.58, 0.67}},
    {"Vowel Umber", {5.8, 6.0, 4.2, 4.0, 6.2, 3.1, 2.7, 2.5}, {0.48, 0.57, 0.78, 0.84, 0.71, 0.87, 0.92, 0.91}},
    {"Neon Prism", {5.7, 7.3, 8.9, 10.4, 11.7, 12.8, 13.5, 13.6}, {0.42, 0.64, 0.65, 0.54, 0.45, 0.48, 0.57, 0.64}},
    {"Digital Harp", {4.6, 4.2, 4.7, 3.2, 3.5, 2.5, 1.6, 1.4}, {0.54, 0.78, 0.54, 0.86, 0.99, 0.90, 0.98, 0.99}},
    {"Obsidian", {4.2, 4.9, 5.1, 4.2, 3.0, 2.1, 1.5, 1.3}, {0.56, 0.42, 0.97, 0.66, 0.96, 0.90, 0.96, 0.96}},
    {"Aurora Fold", {5.4, 4.5, 4.4, 5.1, 5.1, 3.2, 1.8, 1.7}, {0.55, 0.71, 0.80, 0.77, 0.79, 0.87, 0.93, 0.94}},
    {"Twin Peaks", {5.4, 5.1, 4.4, 3.6, 2.9, 2.3, 1.9, 1.6}, {1.00, 1.00, 0.99, 0.99, 0.99, 1.00, 1.00, 1.00}},
    {"Solar Pulse", {7.9, 9.1, 10.1, 10.5, 10.3, 9.3, 7.8, 6.2}, {0.50, 0.52, 0.56, 0.61, 0.66, 0.72, 0.79, 0.85}},
    {"Deep Wood", {7.1, 7.5, 7.3, 6.4, 5.3, 4.1, 3.2, 2.4}, {0.13, 0.21, 0.33, 0.45, 0.57, 0.67, 0.75, 0.81}},
    {"Arctic Air", {2.3, 3.0, 4.5, 2.2, 1.7, 1.8, 1.3, 1.3}, {0.83, 0.83, 0.78, 0.86, 0.89, 0.88, 0.90, 0.90}},
    {"Chrome Bell", {8.2, 9.7, 11.0, 12.1, 12.7, 12.6, 11.8, 10.2}, {0.43, 0.41, 0.51, 0.59, 0.62, 0.63, 0.67, 0.75}},
    {"Phosphor", {4.8, 4.0, 3.1, 2.5, 2.0, 1.6, 1.4, 1.3}, {0.82, 0.87, 0.89, 0.90, 0.99, 0.96, 0.99, 0.98}},
    {"Mirror Grid", {3.6, 2.5, 1.6, 1.3, 1.2, 1.1, 1.1, 1.1}, {1.00, 0.82, 0.99, 0.97, 0.99, 0.99, 0.99, 0.98}},
    {"Silk Spectrum", {4.8, 5.3, 4.4, 2.5, 1.5, 1.6, 1.6, 1.3}, {0.77, 0.77, 0.82, 0.91, 0.96, 0.96, 0.96, 0.97}},
    {"Liquid Reed", {4.1, 3.4, 2.7, 2.2, 1.8, 1.5, 1.3, 1.2}, {1.00, 1.00, 1.00, 1.00, 1.00, 1.00, 1.00, 1.00}},
    {"Carbon Keys", {9.4, 9.8, 9.5, 8.6, 7.2, 5.6, 4.2, 3.1}, {0.58, 0.61, 0.67, 0.73, 0.80, 0.86, 0.91, 0.94}},
    {"Magnetic Arc", {6.9, 6.1, 5.1, 4.0, 3.0, 2.4, 1.9, 1.6}, {0.32, 0.44, 0.56, 0.67, 0.75, 0.81, 0.85, 0.88}},
    {"Frozen Brass", {2.5, 1.4, 1.1, 1.3, 1.1, 1.1, 1.1, 1.0}, {0.91, 0.97, 0.98, 0.98, 0.99, 0.99, 0.99, 1.00}},
    {"Quartz Pluck", {10.3, 11.3, 11.8, 11.6, 10.7, 9.1, 7.1, 5.3}, {0.60, 0.58, 0.57, 0.62, 0.71, 0.78, 0.85, 0.90}},
    {"Electric Organ", {3.7, 2.9, 2.3, 1.8, 1.5, 1.3, 1.2, 1.1}, {0.80, 0.91, 0.96, 0.95, 0.99, 0.98, 0.99, 0.99}},
    {"Spectral Wing", {1.9, 1.3, 1.5, 1.3, 1.3, 1.2, 1.1, 1.1}, {0.99, 0.97, 0.97, 0.99, 0.99, 0.99, 0.99, 0.99}},
    {"Noir Ribbon", {4.7, 2.5, 1.6, 1.8, 1.8, 1.4, 1.1, 1.1}, {0.81, 0.93, 0.97, 0.97, 0.97, 0.98, 0.99, 0.99}},
};

// Bins 1..count of one stored level, by direct summation.
Bins levelBins(const float* s, int count)
{
    // Built on the first call and shared by all later ones, since the fixture calls this for every
    // level of every table.
    static const auto twiddles = [] {
        std::array<std::complex<double>, kN> w{};
        for (int n = 0; n < kN; ++n) {
            w[n] = std::polar(1.0, -2.0 * std::numbers::pi * n / kN);
        }
        return w;
    }();
    // One extra element, so that the index is the harmonic number; bins[0] stays 0 and the
    // callers' loops start at 1.
    Bins bins(count + 1);
    for (int k = 1; k <= count; ++k) {
        std::complex<double> sum = 0.0;
        for (int n = 0; n < kN; ++n) {
            // The twiddles repeat every kN steps, so the mask takes k * n modulo kN: k = 3, n =
            // 200 gives 600 & 511 = 88, the same angle as 600.
            sum += static_cast<double>(s[n]) * twiddles[(k * n) & (kN - 1)];
        }
        bins[k] = sum;
    }
    return bins;
}

// Measurements of one stored level. The zero initial values matter, because SetUpTestSuite
// accumulates into mean and peak directly.
struct LevelStats {
    Bins bins;  // bins[k] for k = 1 .. 128 >> L
    double rms = 0.0;
    double peak = 0.0;
    double mean = 0.0;
    double keptShare = 0.0;  // energy of the kept bins over the level's whole energy
};

// Measurements of one table. Everything besides levels is derived from level 0, the one level that
// holds all kTopHarmonic harmonics.
struct TableStats {
    LevelStats levels[WavetableBank::kLevelCount];
    // Indexed by harmonic number; element 0 is never written and stays 0, which cannot disturb a
    // maximum over these non-negative values.
    double amplitude[WavetableBank::kTopHarmonic + 1] = {};  // level 0, a_k
    double brightness = 0.0;
    double oddShare = 0.0;
    int lastPresent = 0;
};

// Holds the measurements that the TEST_F cases share. The direct transforms are costly, so they
// run once for the whole suite and the tests only read the results; a test that changed them would
// affect those run after it.
class BankData : public ::testing::Test {
protected:
    // GoogleTest calls this once, before the suite's first test. For each table the levels are
    // measured first, because the amplitudes, brightness and odd share are then computed from
    // level 0's bins.
    static void SetUpTestSuite()
    {
        stats_ = new std::vector<TableStats>(WavetableBank::kTableCount);
        for (int t = 0; t < WavetableBank::kTableCount; ++t) {
            TableStats& ts = (*stats_)[t];
            for (int l = 0; l < WavetableBank::kLevelCount; ++l) {
                const float* s = qlume::levelSamples(t, l);
                LevelStats& ls = ts.levels[l];
                double energy = 0.0;
                for (int n = 0; n < kN; ++n) {
                    // The cast makes the product and the sum double precision, which the 1e-9
                    // tolerance on keptShare needs.
                    energy += double(s[n]) * s[n];
                    ls.peak = std::max(ls.peak, std::fabs(double(s[n])));
                    ls.mean += s[n];
                }
                ls.mean /= kN;
                ls.rms = std::sqrt(energy / kN);
                // The harmonic count halves with each level: 128 at level 0, 64 at level 1, down
                // to 1 at level 7.
                ls.bins = levelBins(s, WavetableBank::kTopHarmonic >> l);
                double kept = 0.0;  // Parseval: a real cycle's bin k and N-k each carry |X_k|^2 / N
                for (size_t k = 1; k < ls.bins.size(); ++k) {
                    kept += 2.0 * std::norm(ls.bins[k]) / kN;
                }
                // Bin 0 is not among the kept bins but its energy is in the divisor, so an offset
                // lowers this share just as a harmonic above the level's limit does.
                ls.keptShare = kept / energy;
            }
            double e = 0.0, m = 0.0, odd = 0.0, strongest = 0.0;
            for (int k = 1; k <= WavetableBank::kTopHarmonic; ++k) {
                // Turns a bin into the amplitude of its sinusoid: amplitude 0.5 gives a bin of
                // magnitude 0.5 * 512 / 2 = 128, and 2 * 128 / 512 is 0.5 again.
                const double a = 2.0 * std::abs(ts.levels[0].bins[k]) / kN;
                ts.amplitude[k] = a;
                e += a * a;
                m += k * a * a;
                odd += (k % 2) ? a * a : 0.0;
                strongest = std::max(strongest, a);
            }
            // The energy-weighted mean harmonic number. With amplitudes 1 at k = 1 and 0.5 at k =
            // 3, e = 1.25 and m = 1 + 0.75 = 1.75, so brightness is 1.4 and the odd share 1.
            ts.brightness = m / e;
            ts.oddShare = odd / e;
            // A second pass, because the threshold depends on the strongest harmonic, known only
            // after the first. As k rises, the last assignment leaves the highest harmonic
            // present; gaps below it do not matter.
            for (int k = 1; k <= WavetableBank::kTopHarmonic; ++k) {
                if (ts.amplitude[k] > kPresent * strongest)
                    ts.lastPresent = k;
            }
        }
    }
    static void TearDownTestSuite()
    {
        delete stats_;
        stats_ = nullptr;
    }
    static double strongest(const TableStats& ts)
    {
        return *std::max_element(std::begin(ts.amplitude), std::end(ts.amplitude));
    }
    // The label used in failure messages: table 42 becomes "Nordic Pipe 03".
    static std::string name(int t)
    {
        char text[32];
        std::snprintf(text, sizeof text, "%s %02d", kFamilies[t / 8].name, t % 8 + 1);
        return text;
    }
    // Static because GoogleTest creates a new fixture object for each test, while the measurements
    // have to outlive them all.
    static std::vector<TableStats>* stats_;
};

std::vector<TableStats>* BankData::stats_ = nullptr;

// The generated file holds the bank's floats, then 32 floats of table harmonics, then 32 doubles
// of fold harmonics, with no gaps, and each part is compared byte for byte with its embedded copy.
TEST(BankEmbedding, EmbeddedBytesAreTheGeneratedFile)
{
    std::ifstream in(QLUME_BINARY_DIR "/generated/wavetable_bank.bin", std::ios::binary);
    ASSERT_TRUE(in) << "generated bank not found";
    const std::vector<char> file((std::istreambuf_iterator<char>(in)), {});
    const size_t bankBytes = sizeof(float) * WavetableBank::kTotalSamples;
    // Fatal on a mismatch, since the comparisons below would read past the end of a shorter file.
    ASSERT_EQ(file.size(), bankBytes + sizeof(float) * 32 + sizeof(double) * 32);
    EXPECT_EQ(std::memcmp(file.data(), qlume::bankSamples(), bankBytes), 0);
    // 128 bytes are the 32 floats; the 256 below are the 32 doubles.
    EXPECT_EQ(std::memcmp(file.data() + bankBytes, qlume::tableHarmonics(), 128), 0);
    EXPECT_EQ(std::memcmp(file.data() + bankBytes + 128, qlume::foldHarmonics(), 256), 0);
}

// Levels lie table by table, eight to a table and 513 floats each (512 samples and the guard).
// Table 3, level 5 thus starts at float 29 * 513 = 14877, and the last level ends exactly at
// kTotalSamples.
TEST(BankEmbedding, LevelAddressing)
{
    EXPECT_EQ(qlume::levelSamples(0, 0), qlume::bankSamples());
    EXPECT_EQ(qlume::levelSamples(3, 5), qlume::bankSamples() + (3 * 8 + 5) * 513);
    EXPECT_EQ(qlume::levelSamples(255, 7), qlume::bankSamples() + WavetableBank::kTotalSamples - 513);
}

TEST(BankEmbedding, SpectralOscillatorTables)
{
    // Corners and a few inner entries of each table: catches a shifted or
    // mistyped embedding as well as a wrong row order.
    const auto& th = qlume::tableHarmonics();
    EXPECT_EQ(th[0][0], 1.0f);
    EXPECT_EQ(th[0][1], 0.18f);
    EXPECT_EQ(th[1][2], 0.33f);
    EXPECT_EQ(th[2][6], 0.15f);
    EXPECT_EQ(th[2][7], 0.0f);
    EXPECT_EQ(th[3][5], 0.22f);
    EXPECT_EQ(th[3][7], 0.14f);
    const auto& fh = qlume::foldHarmonics();
    // These entries are doubles, so the literals carry no f suffix: one rounded to float would
    // fail the exact comparison.
    EXPECT_EQ(fh[0][0], 1.0);
    EXPECT_EQ(fh[0][7], 0.0);
    EXPECT_EQ(fh[1][0], 0.43599098);
    EXPECT_EQ(fh[1][3], -0.03938049);
    EXPECT_EQ(fh[2][0], -0.5014971);
    EXPECT_EQ(fh[2][6], -0.040687222);
    EXPECT_EQ(fh[3][2], 0.606321991);
    EXPECT_EQ(fh[3][7], -0.028376591);
}

// An interpolated read in the last segment takes sample 512 as its right neighbour, so any
// difference from sample 0 would put a step at the cycle's wrap.
TEST_F(BankData, GuardSampleRepeatsSampleZero)
{
    for (int t = 0; t < WavetableBank::kTableCount; ++t) {
        for (int l = 0; l < WavetableBank::kLevelCount; ++l) {
            const float* s = qlume::levelSamples(t, l);
            ASSERT_EQ(s[512], s[0]) << name(t) << " level " << l;
        }
    }
}

TEST_F(BankData, EachLevelKeepsExactlyItsHarmonicsOfLevelZero)
{
    for (int t = 0; t < WavetableBank::kTableCount; ++t) {
        const TableStats& ts = (*stats_)[t];
        const Bins& top = ts.levels[0].bins;
        for (int l = 0; l < WavetableBank::kLevelCount; ++l) {
            const LevelStats& ls = ts.levels[l];
            SCOPED_TRACE(name(t) + " level " + std::to_string(l));
            EXPECT_LT(std::fabs(ls.mean), 1e-6);  // no DC
            // All of the level's energy is in bins 1 .. 128 >> L.
            EXPECT_NEAR(ls.keptShare, 1.0, 1e-9);
            // Those bins are level 0's, scaled by one real positive gain:
            // same relative amplitudes, same phases.
            double cross = 0.0, norm = 0.0, largest = 0.0;
            for (size_t k = 1; k < ls.bins.size(); ++k) {
                // Together with norm this gives the least-squares real gain from level 0's bins to
                // this level's: if every bin is twice level 0's, cross is 2 * norm and the gain 2.
                cross += (ls.bins[k] * std::conj(top[k])).real();
                norm += std::norm(top[k]);
                largest = std::max(largest, std::abs(ls.bins[k]));
            }
            const double gain = cross / norm;
            // A level with inverted polarity would fit with a negative gain and leave no residual
            // below, so the sign is checked separately.
            ASSERT_GT(gain, 0.0);
            double worst = 0.0;
            for (size_t k = 1; k < ls.bins.size(); ++k) {
                // The difference is taken between complex numbers, so a shifted phase shows up
                // here even where the magnitudes agree.
                worst = std::max(worst, std::abs(ls.bins[k] - gain * top[k]));
            }
            EXPECT_LT(worst, 1e-5 * largest);
        }
    }
}

TEST_F(BankData, GainRuleOnEveryLevel)
{
    for (int t = 0; t < WavetableBank::kTableCount; ++t) {
        for (int l = 0; l < WavetableBank::kLevelCount; ++l) {
            const LevelStats& ls = (*stats_)[t].levels[l];
            SCOPED_TRACE(name(t) + " level " + std::to_string(l));
            // RMS 0.38, unless that would put the peak above 0.95: then peak 0.95.
            EXPECT_LE(ls.rms, kRmsTarget * (1.0 + 1e-6));
            EXPECT_LE(ls.peak, kPeakLimit * (1.0 + 1e-6));
            // The larger ratio has to be 1, so a level that is too quiet fails as well. RMS 0.38
            // with peak 0.80 gives 1 and 0.84; a peak-limited level with RMS 0.30 and peak 0.95
            // gives 0.79 and 1.
            EXPECT_NEAR(std::max(ls.rms / kRmsTarget, ls.peak / kPeakLimit), 1.0, 1e-6);
        }
    }
}

// Level 7 keeps 128 >> 7 = 1 harmonic, a pure sine whose peak is sqrt(2) times its RMS. At RMS
// 0.38 that is about 0.537, far below 0.95, so the peak limit never applies here.
TEST_F(BankData, TopLevelIsTheSameSineInEveryTable)
{
    for (int t = 0; t < WavetableBank::kTableCount; ++t) {
        const LevelStats& ls = (*stats_)[t].levels[7];
        SCOPED_TRACE(name(t));
        EXPECT_NEAR(ls.rms, kRmsTarget, 1e-6);
        // 512 samples of a sine catch its crest to within cos(pi / 512).
        EXPECT_NEAR(ls.peak, kRmsTarget * std::sqrt(2.0), 2e-5);
    }
}

TEST_F(BankData, EveryTableMeetsItsFamilyTargets)
{
    double worstBrightness = 0.0, worstOdd = 0.0;
    for (int t = 0; t < WavetableBank::kTableCount; ++t) {
        const TableStats& ts = (*stats_)[t];
        const double b = kFamilies[t / 8].brightness[t % 8];
        const double o = kFamilies[t / 8].oddShare[t % 8];
        SCOPED_TRACE(name(t));
        EXPECT_NEAR(ts.brightness, b, 0.05);
        EXPECT_NEAR(ts.oddShare, o, 0.005);
        // Each rounds to the figure of the family table.
        EXPECT_NEAR(std::round(ts.brightness * 10.0) / 10.0, b, 1e-9);
        EXPECT_NEAR(std::round(ts.oddShare * 100.0) / 100.0, o, 1e-9);
        // The largest deviations only go into the test report, through RecordProperty; they do not
        // decide whether the test passes.
        worstBrightness = std::max(worstBrightness, std::fabs(ts.brightness - b));
        worstOdd = std::max(worstOdd, std::fabs(ts.oddShare - o));
    }
    RecordProperty("largest_brightness_deviation", std::to_string(worstBrightness));
    RecordProperty("largest_odd_share_deviation", std::to_string(worstOdd));
}

// Pins how many tables fall into each class, so a change to the bank that moves even one table
// across a boundary has to come with new figures here.
TEST_F(BankData, DesignCounts)
{
    int peakLimited = 0, fundamental = 0, withTop = 0, endingEarly = 0;
    for (int t = 0; t < WavetableBank::kTableCount; ++t) {
        const TableStats& ts = (*stats_)[t];
        const LevelStats& l0 = ts.levels[0];
        SCOPED_TRACE(name(t));
        // Either clearly at the peak limit or clearly at RMS 0.38.
        const bool limited = l0.peak > kPeakLimit * (1.0 - 1e-6);
        // Keeps a 1 % margin between the two classes, so rounding cannot tip a table from one to
        // the other: a limited table needs RMS below 0.3762, any other a peak below 0.9405.
        EXPECT_TRUE(limited ? l0.rms < kRmsTarget * 0.99 : l0.peak < kPeakLimit * 0.99);
        peakLimited += limited;
        // A real fundamental, not just one above the noise.
        fundamental += ts.amplitude[1] > 1e-3 * strongest(ts);
        if (ts.lastPresent == WavetableBank::kTopHarmonic) {
            ++withTop;
        } else {
            // A table without harmonic 128 must still reach at least harmonic 88.
            EXPECT_GE(ts.lastPresent, 88);
            EXPECT_LE(ts.lastPresent, 127);
            ++endingEarly;
        }
    }
    EXPECT_EQ(peakLimited, 81);
    // 256 is the whole bank: no table may lack its fundamental.
    EXPECT_EQ(fundamental, 256);
    // This and the next count add up to 256, as each table falls into exactly one of the two
    // branches above.
    EXPECT_EQ(withTop, 238);
    EXPECT_EQ(endingEarly, 18);
}

}  // namespace
