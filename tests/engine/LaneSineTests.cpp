// The four-lane sine against the library's double-precision sine over the
// arguments the voices give it (basic waves 0..2 pi, the fold's sums up to a
// few tens) and far beyond, with lanes of unlike sizes side by side.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <vector>

#include "engine/LaneSine.h"

using namespace qlume;

TEST(LaneSine, MatchesTheSineWithinRounding)
{
    struct Range {
        double from, to, bound;
    };
    for (const Range& r :
         {Range{-6.5, 6.5, 2e-7}, Range{-60.0, 60.0, 2e-7}, Range{-8000.0, 8000.0, 2e-7}, Range{-1e-6, 1e-6, 1e-12}}) {
        double worst = 0.0;
        const int steps = 200000;
        for (int i = 0; i < steps; i += kLanes) {
            float x[kLanes];
            for (int l = 0; l < kLanes; ++l) {
                // Alternate the ends of the range so the lanes differ in size.
                const double t = static_cast<double>(i + l) / steps;
                x[l] = static_cast<float>(l % 2 == 0 ? r.from + (r.to - r.from) * t : r.to - (r.to - r.from) * t);
            }
            const VF s = sinLanes(VF::load(x));
            for (int l = 0; l < kLanes; ++l) {
                worst = std::max(worst, std::fabs(static_cast<double>(s[l]) - std::sin(static_cast<double>(x[l]))));
            }
        }
        EXPECT_LE(worst, r.bound) << r.from << " .. " << r.to;
    }
    // Exact where the sine is exact.
    float special[kLanes] = {0.0f, -0.0f, 1e-30f, -1e-30f};
    const VF s = sinLanes(VF::load(special));
    EXPECT_EQ(s[0], 0.0f);
    EXPECT_EQ(s[2], 1e-30f);
    EXPECT_EQ(s[3], -1e-30f);
}

// sinPolynomialLanes against sinPolynomial lane by lane, bit for bit, over
// the arguments it takes (0 to 8000: the chorus gives 0 .. 2 pi), with the
// multiples of pi and the halfway points between them where n changes.
TEST(LaneSine, PolynomialLanesAreSinPolynomialLaneByLane)
{
    std::vector<float> xs = {0.0f, 1e-30f, 1.0f, 8000.0f};
    for (int k = 0; k < 2546; ++k) {
        const float atMultiple = static_cast<float>(k * 3.14159265358979);
        const float atHalf = static_cast<float>((k + 0.5) * 3.14159265358979);
        for (const float x : {atMultiple, atHalf}) {
            for (const float y : {std::nextafter(x, 0.0f), x, std::nextafter(x, 9000.0f)}) {
                if (y == 0.0f || std::isnormal(y)) {  // 32-bit ARM's NEON reads subnormals as 0
                    xs.push_back(y);
                }
            }
        }
    }
    for (int i = 0; i < 100000; ++i) {
        xs.push_back(6.28318530718f * static_cast<float>(i) / 100000.0f);
    }
    while (xs.size() % kLanes != 0) {
        xs.push_back(0.5f);
    }
    for (size_t i = 0; i < xs.size(); i += kLanes) {
        const VF s = sinPolynomialLanes(VF::load(&xs[i]));
        for (int l = 0; l < kLanes; ++l) {
            const float expected = sinPolynomial(xs[i + l]);
            const float got = s[l];
            ASSERT_EQ(std::memcmp(&got, &expected, sizeof got), 0)
                << "x = " << xs[i + l] << ": " << got << ", " << expected;
        }
    }
}
