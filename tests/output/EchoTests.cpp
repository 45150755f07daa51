// The ping-pong echo as heard in the rendered output: delay in samples,
// left-only single repeat, alternation and darkening with feedback.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <vector>

#include "ChainFixture.h"
#include "output/Echo.h"

namespace qlume::test {
namespace {

TEST(Echo, DelayIsTheTruncatedNoteLengthAtTheLimitedTempo)
{
    const struct {
        double rate, tempo;
        float time;
        int32_t delay;
    } cases[] = {
        {48000.0, 120.0, 2.0f, 18000},  // "1/8 D": 0.375 s
        {48000.0, 120.0, 0.0f, 6000},   // "1/16"
        {44100.0, 133.0, 3.0f, 19894},  // trunc(44100 * 60 / 133)
        {48000.0, 20.0, 3.0f, 96000},   // 20 BPM is limited to 30: two seconds
        {48000.0, 1000.0, 0.0f, 2400},  // limited to 300 BPM
        {96000.0, 140.0, 1.0f, 20571},  // trunc(96000 * 30 / 140)
    };
    for (const auto& c : cases) {
        const int32_t length = static_cast<int32_t>(std::trunc(c.rate * 2.1)) + 8;
        const EchoBlock b = echoSetup(c.time, 0.0f, 50.0f, c.tempo, c.rate, length);
        EXPECT_EQ(b.delay, c.delay) << c.rate << " Hz, " << c.tempo << " BPM";
        EXPECT_LT(b.delay, length);
    }
}

TEST(Echo, WithoutFeedbackOneRepeatOnTheLeftExactlyDLater)
{
    Chain chain;
    chain.settings.echo = 100.0f;  // level 0.6
    chain.settings.feed = 0.0f;
    std::vector<float> left, right;
    chain.impulse(left, right, 60000, 0.5f);
    const size_t d = 18000;
    EXPECT_FLOAT_EQ(left[0], std::tanh(0.5f));
    EXPECT_EQ(firstNonZero(left, 1), d);
    EXPECT_FLOAT_EQ(left[d], std::tanh(0.6f * 0.32f * 0.5f));
    EXPECT_LT(left[d + 1], left[d]);  // the low-passed tap decays
    EXPECT_EQ(firstNonZero(left, d + 200), left.size());
    // The right side hears only the dry impulse (mid), never an echo.
    EXPECT_EQ(firstNonZero(right, 1), right.size());
}

TEST(Echo, FeedbackAlternatesSidesEachRepeatQuieterAndDuller)
{
    Chain chain;
    chain.settings.echo = 100.0f;
    chain.settings.feed = 50.0f;
    chain.settings.time = 1.0f;  // "1/8": 12000 samples
    std::vector<float> left, right;
    chain.impulse(left, right, 40000, 0.1f);
    const size_t d = 12000;
    EXPECT_EQ(firstNonZero(left, 1), d);
    EXPECT_EQ(firstNonZero(right, 1), 2 * d);
    EXPECT_EQ(firstNonZero(left, d + 1000), 3 * d);
    const double first = energy(left, d, d + 1000);
    const double second = energy(right, 2 * d, 2 * d + 1000);
    const double third = energy(left, 3 * d, 3 * d + 1000);
    EXPECT_LT(second, 0.25 * first);  // half the gain, and filtered once more
    EXPECT_LT(third, 0.25 * second);
    // Duller: each pass through the low-pass spreads the repeat, so its peak
    // holds less of its energy.
    auto peakShare = [](const std::vector<float>& x, size_t from) {
        float peak = 0.0f;
        for (size_t i = from; i < from + 1000; ++i)
            peak = std::max(peak, std::fabs(x[i]));
        return peak * peak / energy(x, from, from + 1000);
    };
    EXPECT_LT(peakShare(right, 2 * d), 0.9 * peakShare(left, d));
    EXPECT_LT(peakShare(left, 3 * d), 0.9 * peakShare(right, 2 * d));
}

TEST(Echo, LevelZeroIsSilentButTheLinesKeepRunning)
{
    Chain chain;
    chain.settings.echo = 0.0f;
    chain.settings.feed = 50.0f;
    chain.settings.time = 0.0f;
    std::vector<float> left, right;
    chain.impulse(left, right, 6010);
    EXPECT_EQ(firstNonZero(left, 1), left.size());
    EXPECT_NE(chain.master.echo.echoTapLeft, 0.0f);  // the echo is in flight
}

}  // namespace
}  // namespace qlume::test
