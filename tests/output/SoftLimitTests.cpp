// The block limiter against the double-precision tanh rounded to float: equal
// wherever that tanh is not within a hair of the midpoint between two floats,
// never more than 1 ulp away, within 2 ulp of the library's float tanh; and
// the output stage's rules for zeros, tiny results, NaN and infinities.
#include <gtest/gtest.h>

#include <algorithm>
#include <bit>
#include <cfloat>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <limits>
#include <numbers>
#include <vector>

#include "output/DelayLine.h"
#include "output/SoftLimit.h"

namespace qlume::test {
namespace {

// Under qemu the sweeps take a quarter of the values.
#if defined(__x86_64__)
constexpr uint32_t kSweepScale = 1;
#else
constexpr uint32_t kSweepScale = 4;
#endif

// Floats in order as integers: the difference is the distance in ulp.
int64_t ordered(float x)
{
    const auto i = std::bit_cast<int32_t>(x);
    return i < 0 ? -static_cast<int64_t>(i & 0x7fffffff) : i;
}

int64_t ulpDistance(float a, float b) { return std::llabs(ordered(a) - ordered(b)); }

// The reference: tanh in double rounded once, with the output stage's flush.
float reference(float x) { return flushTiny(static_cast<float>(std::tanh(static_cast<double>(x)))); }

// True when tanh(x) lies within a few 1e-12 (relative) of the midpoint between
// the float it rounds to and a neighbour: there either neighbour may be right.
bool nearMidpoint(float x)
{
    const double d = std::tanh(static_cast<double>(x));
    const auto f = static_cast<float>(d);
    const float other = std::nextafter(f, d > f ? 2.0f : -2.0f);
    const double midpoint = 0.5 * (static_cast<double>(f) + static_cast<double>(other));
    return std::fabs(d - midpoint) <= 4e-12 * std::fabs(d);
}

struct Sweep {
    int64_t values = 0;
    int64_t nearBoundary = 0;   // rounding-boundary cases where the result differed
    int64_t differing = 0;      // differing elsewhere: a fault
    int64_t maxUlp = 0;         // against the double reference
    int64_t maxUlpLibrary = 0;  // against std::tanh(float)
    float worst = 0.0f;

    void check(const std::vector<float>& in)
    {
        std::vector<float> out = in;
        softLimitBlock(out.data(), static_cast<int32_t>(out.size()));
        for (size_t i = 0; i < in.size(); ++i) {
            const float x = in[i];
            if (std::isnan(x))
                continue;
            const float want = reference(x);
            const int64_t ulp = ulpDistance(out[i], want);
            if (ulp != 0)
                (nearMidpoint(x) ? nearBoundary : differing) += 1;
            if (ulp > maxUlp) {
                maxUlp = ulp;
                worst = x;
            }
            const int64_t lib = ulpDistance(out[i], flushTiny(std::tanh(x)));
            maxUlpLibrary = std::max(maxUlpLibrary, lib);
        }
        values += static_cast<int64_t>(in.size());
    }

    void expectGood() const
    {
        EXPECT_EQ(differing, 0) << "worst input " << worst;
        EXPECT_LE(maxUlp, 1) << "worst input " << worst;
        EXPECT_LE(maxUlpLibrary, 2);
        EXPECT_LE(nearBoundary, values / 100000 + 2);
    }
};

TEST(SoftLimit, BitPatternSweepOfBothSigns)
{
    const uint32_t stride = 4096 * kSweepScale;
    Sweep sweep;
    std::vector<float> in;
    for (uint64_t bits = 0; bits <= 0xffffffffu; bits += stride) {
        // An odd offset so the sweep is not only round mantissas.
        in.push_back(std::bit_cast<float>(static_cast<uint32_t>(bits + 0x5a5u)));
        if (in.size() == 4096) {
            sweep.check(in);
            in.clear();
        }
    }
    sweep.check(in);
    sweep.expectGood();
}

TEST(SoftLimit, SmallValuesAndTheSwitchPointsOfTheFormula)
{
    Sweep sweep;
    std::vector<float> in;
    // [-0.01, 0.01] in steps of 1e-7 (4e-7 under qemu).
    const int32_t steps = 100000 / static_cast<int32_t>(kSweepScale);
    for (int32_t k = -steps; k <= steps; ++k)
        in.push_back(static_cast<float>(0.01 * k / steps));
    // Consecutive floats around every change of the power of two in the
    // range reduction (2|x| at an odd multiple of ln 2 / 2), around 9.0109
    // where tanh starts rounding to 1, and around the clamp at 9.1.
    std::vector<double> centres = {9.0109133472, 9.1};
    for (int k = 0; k <= 26; ++k)
        centres.push_back((k + 0.5) * std::numbers::ln2 / 2.0);
    const int32_t half = 1024 / static_cast<int32_t>(kSweepScale);
    for (const double c : centres) {
        for (const float sign : {1.0f, -1.0f}) {
            float x = static_cast<float>(c) * sign;
            for (int32_t k = 0; k < half; ++k)
                x = std::nextafter(x, 0.0f);
            for (int32_t k = 0; k < 2 * half; ++k, x = std::nextafter(x, 100.0f * sign))
                in.push_back(x);
        }
    }
    sweep.check(in);
    sweep.expectGood();
}

// Inputs whose tanh lies so near the midpoint between two floats that a
// shorter series than the full one rounds them to the other neighbour (as the
// 32-bit ARM build's first try does): the results of the full form, which are
// the correctly rounded tanh, for both signs. From the small range where tanh
// is x less a fraction of an ulp to where the table's steps matter.
TEST(SoftLimit, ResultsNearTheMidpointsOfFloatsAreTheFullFormsRounding)
{
    const struct {
        uint32_t in, out;
    } cases[] = {
        {0x39b89618u, 0x39b89618u}, {0x3a27b3c0u, 0x3a27b3bfu}, {0x3a46d9beu, 0x3a46d9bcu},
        {0x3a71e707u, 0x3a71e703u}, {0x3b0dcb1au, 0x3b0dcb0cu}, {0x3c129ecdu, 0x3c129dcdu},
        {0x3bc8b605u, 0x3bc8b561u}, {0x3c96ae2eu, 0x3c96a9d5u}, {0x3cd41b91u, 0x3cd40f70u},
    };
    for (const auto& c : cases) {
        for (const uint32_t sign : {0u, 0x80000000u}) {
            float x = std::bit_cast<float>(c.in | sign);
            softLimitBlock(&x, 1);
            EXPECT_EQ(std::bit_cast<uint32_t>(x), c.out | sign) << std::hex << (c.in | sign);
        }
    }
}

TEST(SoftLimit, ZerosTinyValuesInfinitiesAndSaturation)
{
    const float inf = std::numeric_limits<float>::infinity();
    const float denormal = std::numeric_limits<float>::denorm_min();
    const float belowFlush = std::nextafter(kFlushThreshold, 0.0f);
    const float below1 = std::nextafter(1.0f, 0.0f);
    struct Case {
        float in;
        float out;
    };
    const Case cases[] = {
        {0.0f, 0.0f},
        {-0.0f, 0.0f},  // both zeros give +0
        {denormal, 0.0f},
        {-denormal, 0.0f},
        {-FLT_MIN, 0.0f},  // tiny results flushed
        {belowFlush, 0.0f},
        {-belowFlush, 0.0f},
        {kFlushThreshold, kFlushThreshold},
        {-kFlushThreshold, -kFlushThreshold},
        {1e-4f, reference(1e-4f)},
        {0.5f, reference(0.5f)},
        {-2.0f, reference(-2.0f)},
        {9.01f, below1},
        {-9.01f, -below1},
        {9.02f, 1.0f},
        {9.1f, 1.0f},
        {-9.2f, -1.0f},
        {FLT_MAX, 1.0f},
        {-FLT_MAX, -1.0f},
        {inf, 1.0f},
        {-inf, -1.0f},
    };
    for (const Case& c : cases) {
        float x = c.in;
        softLimitBlock(&x, 1);
        EXPECT_EQ(std::bit_cast<uint32_t>(x), std::bit_cast<uint32_t>(c.out)) << c.in << " gave " << x;
    }
}

TEST(SoftLimit, NanStaysNanAndBlocksOfAnyLengthMatchSingleSamples)
{
    const float nan = std::numeric_limits<float>::quiet_NaN();
    std::vector<float> block;
    for (int i = 0; i < 37; ++i)
        block.push_back(i % 7 == 3 ? (i % 2 ? nan : -nan) : 0.37f * static_cast<float>(i - 18));
    std::vector<float> whole = block;
    softLimitBlock(whole.data(), static_cast<int32_t>(whole.size()));
    for (size_t i = 0; i < block.size(); ++i) {
        float one = block[i];
        softLimitBlock(&one, 1);
        EXPECT_EQ(std::bit_cast<uint32_t>(whole[i]), std::bit_cast<uint32_t>(one)) << i;
        if (std::isnan(block[i])) {
            EXPECT_EQ(std::bit_cast<uint32_t>(whole[i]), std::bit_cast<uint32_t>(block[i])) << i;
        }
    }
    float untouched = 0.5f;
    softLimitBlock(&untouched, 0);
    EXPECT_EQ(untouched, 0.5f);
}

}  // namespace
}  // namespace qlume::test
