// The reverb: line lengths and gains, its decay time, DC rejection, the two
// output sign patterns, the pre-delay and the echo send, measured in the output.
#include <gtest/gtest.h>

#include <cmath>
#include <vector>

#include "ChainFixture.h"
#include "output/Reverb.h"

namespace qlume::test {
namespace {

TEST(Reverb, LinesAreOddTruncatedProductsOfTheirNominalSeconds)
{
    const int64_t at44k[kReverbLineCount] = {1293, 1397, 1637, 1847, 2113, 2351, 2721, 3171};
    const int64_t at48k[kReverbLineCount] = {1407, 1521, 1781, 2011, 2299, 2559, 2961, 3451};
    Chain chain(44100.0);
    EXPECT_EQ(chain.master.delayLength, 92618);  // trunc(44100 * 2.1) + 8
    for (int k = 0; k < kReverbLineCount; ++k) {
        EXPECT_EQ(reverbLineLength(k, 44100.0), at44k[k]) << k;
        EXPECT_EQ(reverbLineLength(k, 48000.0), at48k[k]) << k;
        EXPECT_EQ(static_cast<int64_t>(chain.master.reverb.reverbLines[k].buffer.size()), at44k[k]) << k;
    }
}

TEST(Reverb, EveryLineLosesSixtyDecibelsInTheTail)
{
    Chain chain;
    reverbSetup(chain.master.reverb, 100.0f, 10.0f, 0.0f, 24.0f, 48000.0);
    for (const ReverbLine& line : chain.master.reverb.reverbLines) {
        const double length = static_cast<double>(line.buffer.size());
        EXPECT_FLOAT_EQ(line.feedback, static_cast<float>(std::exp(-6.907755 * length / (10.0 * 48000.0))));
        // Per second every line loses the same 6 dB.
        EXPECT_NEAR(20.0 * std::log10(line.feedback) * 48000.0 / length, -6.0, 1e-3);
    }
}

// The block set-up keeps what it worked out while the decay time, damping
// and rate stay: every change, and a prepare at another rate, must give what
// a fresh chain gives.
TEST(Reverb, SetUpFollowsEveryChangeOfItsInputs)
{
    Chain chain(44100.0);
    ReverbState& st = chain.master.reverb;
    const auto matchesFresh = [&st](float rt, float damp, double rate, const char* step) {
        const ReverbBlock b = reverbSetup(st, 50.0f, rt, damp, 24.0f, rate);
        Chain fresh(rate);
        const ReverbBlock f = reverbSetup(fresh.master.reverb, 50.0f, rt, damp, 24.0f, rate);
        EXPECT_EQ(b.dampCoef, f.dampCoef) << step;
        EXPECT_EQ(b.highpassCoef, f.highpassCoef) << step;
        for (int k = 0; k < kReverbLineCount; ++k)
            EXPECT_EQ(st.reverbLines[k].feedback, fresh.master.reverb.reverbLines[k].feedback)
                << step << ", line " << k;
    };
    matchesFresh(3.8f, 46.0f, 44100.0, "first");
    matchesFresh(3.8f, 46.0f, 44100.0, "unchanged");
    matchesFresh(1.2f, 46.0f, 44100.0, "decay time");
    matchesFresh(1.2f, 90.0f, 44100.0, "damping");
    EXPECT_TRUE(prepareMaster(chain.master, 96000.0, 50.0f, 0.0f));
    matchesFresh(1.2f, 90.0f, 96000.0, "rate");
}

// Energy of the reverb's part of the output over a window (the dry impulse is at frame 0).
double windowDb(const std::vector<float>& x, double from, double to, double rate)
{
    return 10.0 * std::log10(energy(x, static_cast<size_t>(from * rate), static_cast<size_t>(to * rate)));
}

Chain tailChain()
{
    Chain chain;
    chain.settings.hall = 100.0f;
    chain.settings.rt = 1.0f;
    chain.settings.damp = 0.0f;
    chain.settings.pre = 1.0f;
    return chain;
}

TEST(Reverb, TailFallsSixtyDecibelsInTheTailTime)
{
    Chain chain = tailChain();
    // A short 300 Hz burst: low enough that the damping takes almost nothing.
    std::vector<float> left(48000, 0.0f), right(48000, 0.0f);
    for (size_t i = 0; i < 480; ++i)
        left[i] = 0.05f * std::sin(6.2831853f * 300.0f * static_cast<float>(i) / 48000.0f) *
                  (0.5f - 0.5f * std::cos(6.2831853f * static_cast<float>(i) / 480.0f));
    chain.run(left, right);
    // rt 1 s: over half a second the level falls by 30 dB.
    EXPECT_NEAR(windowDb(left, 0.2, 0.3, 48000) - windowDb(left, 0.7, 0.8, 48000), 30.0, 1.5);
    EXPECT_NEAR(windowDb(right, 0.2, 0.3, 48000) - windowDb(right, 0.7, 0.8, 48000), 30.0, 1.5);
}

TEST(Reverb, LeftAndRightDifferInSignButDecayAlike)
{
    Chain chain = tailChain();
    std::vector<float> left, right;
    chain.impulse(left, right, 48000, 0.05f);
    for (size_t from = 4800; from < 43200; from += 4800) {
        const size_t to = from + 4800;
        const double l = energy(left, from, to);
        const double r = energy(right, from, to);
        EXPECT_NEAR(10.0 * std::log10(l / r), 0.0, 1.0) << from;
        // The two sign patterns are orthogonal rows of the matrix: the sides
        // are nearly uncorrelated.
        double cross = 0.0;
        for (size_t i = from; i < to; ++i)
            cross += static_cast<double>(left[i]) * right[i];
        EXPECT_LT(std::fabs(cross) / std::sqrt(l * r), 0.3) << from;
    }
}

TEST(Reverb, ConstantInputLeavesNoLastingReverb)
{
    Chain chain;
    chain.settings.hall = 100.0f;
    chain.settings.rt = 0.4f;
    std::vector<float> left(96000, 0.5f), right(96000, 0.0f);
    chain.run(left, right);
    // What is left on top of the dry signal after two seconds is the network's
    // answer to the DC step alone: gone below 155 Hz.
    EXPECT_NEAR(std::atanh(left.back()), 0.5f, 1e-6f);
    EXPECT_NEAR(std::atanh(right.back()), 0.5f, 1e-6f);
    EXPECT_LT(std::fabs(chain.master.reverb.reverbHighpass - 0.5f), 1e-6f);
}

TEST(Reverb, PreDelayPutsTheFirstReflectionAfterPreDelayPlusTheShortestLine)
{
    const struct {
        double rate;
        float pre;
        size_t preSamples;
    } cases[] = {{48000.0, 1.0f, 48}, {48000.0, 95.0f, 4560}, {44100.0, 24.0f, 1058}};
    for (const auto& c : cases) {
        Chain chain(c.rate);
        chain.settings.hall = 100.0f;
        chain.settings.pre = c.pre;
        std::vector<float> left, right;
        chain.impulse(left, right, 8000);
        const size_t shortest = chain.master.reverb.reverbLines[0].buffer.size();
        EXPECT_EQ(firstNonZero(left, 1), c.preSamples + shortest) << c.pre;
        EXPECT_EQ(firstNonZero(right, 1), c.preSamples + shortest) << c.pre;
    }
}

TEST(Reverb, EchoTapsAreSentIntoTheReverb)
{
    // Feedback 0: the right side hears no echo directly, so any difference the
    // echo level makes on the right comes through the reverb send.
    std::vector<float> leftA, rightA, leftB, rightB;
    Chain withEcho, withoutEcho;
    for (Chain* c : {&withEcho, &withoutEcho}) {
        c->settings.hall = 100.0f;
        c->settings.time = 0.0f;  // 6000 samples
    }
    withEcho.settings.echo = 100.0f;
    withEcho.impulse(leftA, rightA, 9000);
    withoutEcho.impulse(leftB, rightB, 9000);
    size_t firstDifference = rightA.size();
    for (size_t i = 0; i < rightA.size(); ++i)
        if (rightA[i] != rightB[i]) {
            firstDifference = i;
            break;
        }
    EXPECT_EQ(firstDifference, 6000 + withEcho.master.reverb.reverbLines[0].buffer.size());
}

}  // namespace
}  // namespace qlume::test
