// The per-sample master chain as a whole: the output stage's identity case,
// mono output, the chorus taps, and a quiet tail that ends in exact zeros.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <vector>

#include "ChainFixture.h"

namespace qlume::test {
namespace {

std::vector<float> noise(size_t n, float scale, uint32_t seed)
{
    std::vector<float> x(n);
    for (float& v : x) {
        seed = seed * 1664525u + 1013904223u;
        v = scale * (static_cast<float>(seed >> 8) * (1.0f / 8388608.0f) - 1.0f);
    }
    return x;
}

TEST(MasterChain, WithEveryEffectOffTheOutputIsTanhOfGainTimesMidPlusMinusSide)
{
    Chain chain(48000.0, -8.0f);
    const float g = std::pow(10.0f, -0.4f);
    const std::vector<float> mid = noise(4000, 2.0f, 1), side = noise(4000, 1.0f, 2);
    std::vector<float> left = mid, right = side;
    chain.run(left, right);
    for (size_t i = 0; i < mid.size(); ++i) {
        ASSERT_NEAR(left[i], std::tanh(g * (mid[i] + side[i])), 1e-6f) << i;
        ASSERT_NEAR(right[i], std::tanh(g * (mid[i] - side[i])), 1e-6f) << i;
    }
}

TEST(MasterChain, OneOutputChannelGivesTheMonoSumOnly)
{
    Chain chain;
    const std::vector<float> mid = noise(1000, 1.0f, 3);
    std::vector<float> left = mid, none;
    chain.run(left, none);
    for (size_t i = 0; i < mid.size(); ++i)
        ASSERT_FLOAT_EQ(left[i], std::tanh(mid[i])) << i;
}

TEST(MasterChain, ChorusTapsSitAtTwelveAndSixteenMillisecondsAtPhaseZero)
{
    const ChorusBlock b = chorusSetup(100.0f, 48000.0);
    // Whole samples, up to the single-precision rounding of the products.
    EXPECT_EQ(chorusLeftDelay(b, 0.0f), 576.0f);
    const float right = chorusRightDelay(b, 0.0f);
    EXPECT_EQ(std::trunc(right), 768.0f);
    EXPECT_LT(right - 768.0f, 1e-4f);
    // An impulse written at index 100: read 576 back from 676, and a quarter of
    // the way toward one sample older.
    std::vector<float> line(1000, 0.0f);
    line[100] = 1.0f;
    EXPECT_EQ(chorusTap(line, 676, 1000, 576.0f), 1.0f);
    EXPECT_FLOAT_EQ(chorusTap(line, 676, 1000, 576.25f), 0.75f);
    EXPECT_FLOAT_EQ(chorusTap(line, 677, 1000, 576.25f), 0.25f);
    EXPECT_EQ(chorusTap(line, 678, 1000, 576.25f), 0.0f);
}

// Where the chorus returns an impulse in one output, and how much of it.
struct Arrival {
    size_t first;
    size_t last;
    float weight;  // sum of the tap's interpolation weights
};

Arrival arrival(const std::vector<float>& x, float amount)
{
    Arrival a{x.size(), 0, 0.0f};
    for (size_t i = 1; i < x.size(); ++i)
        if (x[i] != 0.0f) {
            a.first = std::min(a.first, i);
            a.last = i;
            a.weight += std::atanh(x[i]) / amount;
        }
    return a;
}

TEST(MasterChain, ChorusReturnsAMonoImpulseOnEachSideAtItsOwnDelay)
{
    Chain chain;
    chain.settings.width = 100.0f;  // amount 0.45
    std::vector<float> left, right;
    chain.impulse(left, right, 1000);
    // The oscillator starts at phase 0 and moves the left tap later and the
    // right one earlier: they meet the impulse about 578 and 765 frames on.
    const Arrival l = arrival(left, 0.45f), r = arrival(right, 0.45f);
    EXPECT_EQ(l.first, 578u);
    EXPECT_EQ(l.last, 579u);
    EXPECT_NEAR(l.weight, 1.0f, 0.01f);
    EXPECT_EQ(r.first, 765u);
    EXPECT_EQ(r.last, 766u);
    EXPECT_NEAR(r.weight, 1.0f, 0.01f);
    EXPECT_NEAR(chain.master.chorus.chorusPhase, 1000.0 * 0.24 / 48000.0, 1e-6);
}

TEST(MasterChain, AQuietTailEndsInExactZerosWithoutSubnormals)
{
    Chain chain(8000.0, 0.0f);
    chain.settings = MasterSettings{};  // every effect at its default
    chain.settings.gate.depth = 50.0f;
    chain.settings.rt = 0.4f;
    std::vector<float> left = noise(120000, 1e-3f, 4), right = noise(120000, 1e-3f, 5);
    for (size_t i = 800; i < left.size(); ++i)
        left[i] = right[i] = 0.0f;
    chain.run(left, right);
    for (size_t i = 0; i < left.size(); ++i) {
        ASSERT_NE(std::fpclassify(left[i]), FP_SUBNORMAL) << i;
        ASSERT_NE(std::fpclassify(right[i]), FP_SUBNORMAL) << i;
    }
    EXPECT_EQ(firstNonZero(left, 112000), left.size());
    EXPECT_EQ(firstNonZero(right, 112000), right.size());
    const MasterChain& m = chain.master;
    EXPECT_EQ(m.echo.echoTapLeft, 0.0f);
    EXPECT_EQ(m.echo.echoTapRight, 0.0f);
    EXPECT_EQ(m.reverb.reverbHighpass, 0.0f);
    for (const ReverbLine& line : m.reverb.reverbLines) {
        EXPECT_EQ(line.damped, 0.0f);
        EXPECT_EQ(firstNonZero(line.buffer), line.buffer.size());
    }
    EXPECT_EQ(firstNonZero(m.echo.echoLineLeft), m.echo.echoLineLeft.size());
    EXPECT_EQ(firstNonZero(m.echo.echoLineRight), m.echo.echoLineRight.size());
}

}  // namespace
}  // namespace qlume::test
