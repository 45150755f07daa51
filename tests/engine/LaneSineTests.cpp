// The four-lane sine against the library's double-precision sine over the
// arguments the voices give it (basic waves 0..2 pi, the fold's sums up to a
// few tens) and far beyond, with lanes of unlike sizes side by side.
#include <gtest/gtest.h>

#include <cmath>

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
