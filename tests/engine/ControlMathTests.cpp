// The control step's 2^x, tan(x) and turn sine/cosine: accuracy against the
// double-precision library over dense sweeps of the ranges the control step
// uses, exact values where they matter, and the lanes giving the same bits
// as a single value.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <vector>

#include "engine/ControlMath.h"

namespace qlume {
namespace {

int32_t bitsOfFloat(float x)
{
    int32_t b;
    std::memcpy(&b, &x, sizeof b);
    return b;
}

// Units in the last place between two positive finite floats.
int32_t ulpsApart(float a, float b) { return std::abs(bitsOfFloat(a) - bitsOfFloat(b)); }

// Every float lane result must equal the single-value result bit for bit.
template <typename Function>
void expectLanesMatchScalar(const std::vector<float>& xs, Function function)
{
    for (size_t i = 0; i + kLanes <= xs.size(); i += kLanes) {
        const VF lanes = function(VF::load(&xs[i]));
        for (int32_t l = 0; l < kLanes; ++l) {
            ASSERT_EQ(bitsOfFloat(lanes[l]), bitsOfFloat(function(xs[i + l]))) << "x = " << xs[i + l];
        }
    }
}

// Evenly spaced floats over [lo, hi) plus the listed edges.
std::vector<float> sweep(float lo, float hi, int32_t count, std::initializer_list<float> edges)
{
    std::vector<float> xs(edges);
    for (int32_t i = 0; i < count; ++i) {
        xs.push_back(lo + (hi - lo) * static_cast<float>(i) / static_cast<float>(count));
    }
    while (xs.size() % kLanes != 0) {
        xs.push_back(lo);
    }
    return xs;
}

struct Range {
    const char* what;
    float lo;
    float hi;
    int32_t count;
};

TEST(ControlMath, Exp2WithinOneUlpOverTheControlRanges)
{
    const Range ranges[] = {
        {"filter octaves", -10.0f, 10.0f, 120000},
        {"pitch octaves (note - 69) / 12", -5.75f, 58.0f / 12.0f, 40000},
        {"near zero", -1e-3f, 1e-3f, 20000},
        {"whole domain", -125.0f, 125.0f, 20000},
    };
    for (const Range& range : ranges) {
        SCOPED_TRACE(range.what);
        const std::vector<float> xs = sweep(range.lo, range.hi, range.count, {range.lo, range.hi, 0.5f, -0.5f});
        for (float x : xs) {
            const float expected = static_cast<float>(std::exp2(static_cast<double>(x)));
            ASSERT_LE(ulpsApart(exp2Of(x), expected), 1) << "x = " << x;
        }
        expectLanesMatchScalar(xs, [](auto x) { return exp2Of(x); });
    }
}

TEST(ControlMath, Exp2OfIntegersIsExact)
{
    for (int32_t k = -125; k <= 125; ++k) {
        EXPECT_EQ(exp2Of(static_cast<float>(k)), std::ldexp(1.0f, k)) << k;
    }
    // The pitch factor of the A above middle C, and one octave either side.
    EXPECT_EQ(exp2Of((69.0f - 69.0f) / 12.0f), 1.0f);
    EXPECT_EQ(exp2Of((81.0f - 69.0f) / 12.0f), 2.0f);
    EXPECT_EQ(exp2Of((57.0f - 69.0f) / 12.0f), 0.5f);
}

TEST(ControlMath, TanWithinOneUlpBelowHalfPi)
{
    const float lastBelowHalfPi = std::nextafter(static_cast<float>(M_PI / 2), 0.0f);
    const float quarterPi = static_cast<float>(M_PI / 4);
    const Range ranges[] = {
        {"cutoff up to 0.49 of the rate", 0.0f, 0.49f * static_cast<float>(M_PI), 150000},
        {"around the reflection at pi/4", quarterPi - 1e-4f, quarterPi + 1e-4f, 20000},
        {"close to the pole", lastBelowHalfPi - 1e-3f, lastBelowHalfPi, 20000},
        {"lowest cutoffs (5 Hz at 192 kHz and up)", 1e-5f, 1e-3f, 20000},
    };
    for (const Range& range : ranges) {
        SCOPED_TRACE(range.what);
        const std::vector<float> xs = sweep(range.lo, range.hi, range.count,
                                            {range.lo, range.hi, quarterPi, std::nextafter(quarterPi, 1.0f),
                                             std::nextafter(quarterPi, 0.0f), lastBelowHalfPi});
        for (float x : xs) {
            const float expected = static_cast<float>(std::tan(static_cast<double>(x)));
            ASSERT_LE(ulpsApart(tanOf(x), expected), 1) << "x = " << x;
        }
        expectLanesMatchScalar(xs, [](auto x) { return tanOf(x); });
    }
    EXPECT_EQ(tanOf(0.0f), 0.0f);
}

// Against long double where it is wider than double (x86_64, AArch64); the
// arithmetic is the same IEEE double everywhere, so those targets vouch for
// the others.
TEST(ControlMath, TurnWithin2e16OfTheExactSineAndCosine)
{
    if (std::numeric_limits<long double>::digits < 64) {
        GTEST_SKIP() << "long double is no wider than double here";
    }
    constexpr long double kTwoPiLong = 6.283185307179586476925286766559005768L;
    constexpr double kBound = 2e-16;
    const struct {
        const char* what;
        double lo;
        double hi;
        int32_t count;
    } ranges[] = {
        {"increments below 0.49", 0.0, 0.49, 30000},
        {"either side of the quarter turns", 0.125 - 1e-9, 0.375 + 1e-9, 3},
        {"negative and beyond one cycle", -3.7, 5.3, 5000},
    };
    for (const auto& range : ranges) {
        SCOPED_TRACE(range.what);
        for (int32_t i = 0; i <= range.count; ++i) {
            const double t = range.lo + (range.hi - range.lo) * i / range.count;
            double s, c;
            turnOf(t, s, c);
            const long double angle = kTwoPiLong * static_cast<long double>(t);
            ASSERT_LE(std::fabs(static_cast<long double>(s) - std::sin(angle)), kBound) << "t = " << t;
            ASSERT_LE(std::fabs(static_cast<long double>(c) - std::cos(angle)), kBound) << "t = " << t;
        }
    }
}

TEST(ControlMath, TurnExactAtQuarterTurnsAndLanesMatchScalar)
{
    const struct {
        double t, sine, cosine;
    } exact[] = {{0.0, 0.0, 1.0}, {0.25, 1.0, 0.0}, {0.5, 0.0, -1.0}, {-0.25, -1.0, 0.0}, {3.75, -1.0, 0.0}};
    for (const auto& e : exact) {
        double s, c;
        turnOf(e.t, s, c);
        EXPECT_EQ(s, e.sine) << e.t;
        EXPECT_EQ(c, e.cosine) << e.t;
    }

    for (int32_t block = 0; block < 64; ++block) {
        double t[kLanes];
        for (int32_t l = 0; l < kLanes; ++l) {
            t[l] = 0.49 * (block * kLanes + l) / (64.0 * kLanes) - 0.03 * l;
        }
        VD s, c;
        turnOf(VD::load(t), s, c);
        for (int32_t l = 0; l < kLanes; ++l) {
            double s1, c1;
            turnOf(t[l], s1, c1);
            ASSERT_EQ(s[l], s1) << t[l];
            ASSERT_EQ(c[l], c1) << t[l];
        }
    }
}

}  // namespace
}  // namespace qlume
