// The master chain's per-sample steps against plain line-by-line forms of the
// same arithmetic: the gate clock at any position (negative ones included,
// as a host may report before the song start), the reverb's lines across
// their wrap points and block ends, and the chorus oscillator's sine and
// the delays of its runs.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <vector>

#include "output/Chorus.h"
#include "output/Gate.h"
#include "output/Reverb.h"

namespace qlume::test {
namespace {

// The step level with the library's remainders, computed from the pattern
// table on every call.
float referenceLevel(const GateBlock& b, double phase)
{
    const double x = b.stepsPerBeat * phase;
    const double q = std::floor(x / 2.0);
    const int32_t e = static_cast<int32_t>(std::fmod(2.0 * q, 16.0));
    const double u = x - 2.0 * q;
    const int32_t n = (e + b.rotation + (u >= b.pairSplit ? 1 : 0)) % 16;
    const double within = u < b.pairSplit ? u / b.pairSplit : (u - b.pairSplit) / (2.0 - b.pairSplit);
    if (std::fmod(within * b.repeats, 1.0) >= b.openFraction)
        return 0.0f;
    const auto& row = GatePatternTable[static_cast<size_t>(b.patternRow)];
    const float accent = n == 15 ? 0.65f : 1.0f;
    return accent *
           ((1.0f - b.morph) * row[static_cast<size_t>(n % 8)] + b.morph * row[static_cast<size_t>((n + 3) % 8)]);
}

TEST(ChainSteps, GateLevelMatchesTheLibraryRemaindersAtEveryClockPosition)
{
    // pattern, rate, depth, open, swing, ab, smooth, rotate, repeat
    const GateSettings settings[] = {
        {2.0f, 3.0f, 100.0f, 65.0f, 56.0f, 0.0f, 6.0f, 0.0f, 1.0f},
        {8.0f, 5.0f, 40.0f, 30.0f, 75.0f, 35.0f, 1.0f, 15.0f, 4.0f},
        {5.0f, 2.0f, 100.0f, 99.0f, 50.0f, 100.0f, 6.0f, 7.0f, 3.0f},
        {1.0f, 0.0f, 70.0f, 1.0f, 61.0f, 50.0f, 6.0f, 1.0f, 2.0f},
    };
    for (const GateSettings& s : settings) {
        const GateBlock b = gateSetup(s, 48000.0, 133.0);
        // A prime step walks through every part of every step and both
        // halves of each pair, before and after the song start; the exact
        // quarter-beat positions land on step edges.
        for (double phase = -37.0; phase < 37.0; phase += 0.0137)
            ASSERT_EQ(gateLevel(b, phase), referenceLevel(b, phase)) << phase << " pattern " << s.pattern;
        for (int quarter = -64; quarter <= 64; ++quarter)
            ASSERT_EQ(gateLevel(b, quarter * 0.25), referenceLevel(b, quarter * 0.25)) << quarter;
    }
}

TEST(ChainSteps, SkippedGateAndChorusLandWhereTheirStepsWould)
{
    const struct {
        float depth, gain;
    } cases[] = {{0.0f, 1.0f}, {0.0f, 0.25f}, {60.0f, 1.0f}};
    for (const auto& c : cases) {
        GateSettings s;
        s.depth = c.depth;
        const GateBlock b = gateSetup(s, 48000.0, 97.0);
        GateState stepped{3.1, c.gain};
        GateState skipped = stepped;
        for (int32_t i = 0; i < 5000; ++i)
            gateStep(stepped, b);
        gateSkip(skipped, b, 5000);
        EXPECT_EQ(skipped.gatePhase, stepped.gatePhase) << c.depth << " " << c.gain;
        EXPECT_EQ(skipped.gateGain, stepped.gateGain) << c.depth << " " << c.gain;
    }
    const ChorusBlock b = chorusSetup(30.0f, 44100.0);
    ChorusState stepped{0.999f};
    ChorusState skipped = stepped;
    for (int32_t i = 0; i < 20000; ++i)
        chorusAdvance(stepped, b);
    chorusSkip(skipped, b, 20000);
    EXPECT_EQ(skipped.chorusPhase, stepped.chorusPhase);
}

// The network line by line, with a position per line that wraps on its own.
struct ReferenceReverb {
    ReverbState st;
    float step(const ReverbBlock& b, float r, float& right)
    {
        const float h = flushTiny(st.reverbHighpass + b.highpassCoef * (r - st.reverbHighpass));
        st.reverbHighpass = h;
        const float x = (r - h) * kHadamardScale;
        float s[kReverbLineCount];
        for (int k = 0; k < kReverbLineCount; ++k) {
            ReverbLine& line = st.reverbLines[k];
            line.damped = flushTiny(line.damped + b.dampCoef * (line.buffer[line.index] - line.damped));
            s[k] = line.damped;
        }
        const float a0 = s[0] + s[1], a1 = s[0] - s[1], a2 = s[2] + s[3], a3 = s[2] - s[3];
        const float a4 = s[4] + s[5], a5 = s[4] - s[5], a6 = s[6] + s[7], a7 = s[6] - s[7];
        const float b0 = a0 + a2, b1 = a1 + a3, b2 = a0 - a2, b3 = a1 - a3;
        const float b4 = a4 + a6, b5 = a5 + a7, b6 = a4 - a6, b7 = a5 - a7;
        const float y[kReverbLineCount] = {b0 + b4, b1 + b5, b2 + b6, b3 + b7, b0 - b4, b1 - b5, b2 - b6, b3 - b7};
        for (int k = 0; k < kReverbLineCount; ++k) {
            ReverbLine& line = st.reverbLines[k];
            line.buffer[line.index] = line.feedback * kHadamardScale * y[k] + x;
            if (++line.index == static_cast<int32_t>(line.buffer.size()))
                line.index = 0;
        }
        right = y[2];
        return y[1];
    }
};

TEST(ChainSteps, ReverbLinesWrapLikeEightSeparateLines)
{
    // At 2 kHz the lines are 59 to 143 samples long: every block crosses
    // several wrap points, and the block lengths end runs anywhere.
    constexpr double kRate = 2000.0;
    ReverbState state;
    for (int k = 0; k < kReverbLineCount; ++k)
        state.reverbLines[k].buffer.assign(static_cast<size_t>(reverbLineLength(k, kRate)), 0.0f);
    ReferenceReverb reference{state};

    uint32_t seed = 11;
    auto noise = [&seed] {
        seed = seed * 1664525u + 1013904223u;
        return static_cast<float>(seed >> 8) * (1.0f / 8388608.0f) - 1.0f;
    };
    const int32_t blocks[] = {1, 58, 59, 7, 143, 300, 2, 128, 1000};
    int64_t differing = 0;
    for (const int32_t frames : blocks) {
        const ReverbBlock b = reverbSetup(state, 50.0f, 1.5f, 40.0f, 0.0f, kRate);
        const ReverbBlock rb = reverbSetup(reference.st, 50.0f, 1.5f, 40.0f, 0.0f, kRate);
        ReverbRun run = reverbBegin(state);
        for (int32_t i = 0; i < frames; ++i) {
            // Silence at the end of the last block lets the tail die out.
            const float r = frames == 1000 && i > 100 ? 0.0f : noise();
            float right = 0.0f;
            const float left = reference.step(rb, r, right);
            const ReverbOut out = reverbStep(run, b, r);
            differing += (out.left != left) + (out.right != right);
        }
        reverbEnd(state, run);
        for (int k = 0; k < kReverbLineCount; ++k) {
            const ReverbLine& a = state.reverbLines[k];
            const ReverbLine& e = reference.st.reverbLines[k];
            ASSERT_EQ(a.index, e.index) << "line " << k << " after " << frames;
            ASSERT_EQ(a.damped, e.damped) << "line " << k << " after " << frames;
            ASSERT_EQ(a.buffer, e.buffer) << "line " << k << " after " << frames;
        }
    }
    EXPECT_EQ(differing, 0);
}

// `still` (what lets the chain come to rest) holds only while the input, the
// high-pass and every one of the eight lines' damping states are 0: a state
// left in any one line, in either lane value of a four-lane build, keeps the
// network running.
TEST(ChainSteps, ReverbIsStillOnlyWhenEveryLineIs)
{
    for (int busy = -1; busy < kReverbLineCount; ++busy) {
        ReverbState state;
        for (int k = 0; k < kReverbLineCount; ++k) {
            state.reverbLines[k].buffer.assign(static_cast<size_t>(reverbLineLength(k, 2000.0)), 0.0f);
            state.reverbLines[k].damped = k == busy ? 0.5f : 0.0f;
        }
        const ReverbBlock b = reverbSetup(state, 50.0f, 1.5f, 40.0f, 0.0f, 2000.0);
        ReverbRun run = reverbBegin(state);
        EXPECT_EQ(reverbStep(run, b, 0.0f).still, busy < 0) << "line " << busy;
        // A signal at the input keeps it running with the lines at rest.
        if (busy < 0) {
            EXPECT_FALSE(reverbStep(run, b, 1e-3f).still);
        }
        reverbEnd(state, run);
    }
}

TEST(ChainSteps, ChorusSineStaysWithinTwoTenthsOfAMillionthOfTheSine)
{
    float worst = 0.0f;
    for (int32_t i = 0; i < 100000; ++i) {
        const float x = kTwoPi * (static_cast<float>(i) / 100000.0f);
        worst = std::max(worst, std::fabs(chorusSine(x) - static_cast<float>(std::sin(static_cast<double>(x)))));
    }
    EXPECT_LT(worst, 2e-7f);
    // The quadrants' ends: exact signs and full swings.
    EXPECT_EQ(chorusSine(0.0f), 0.0f);
    EXPECT_NEAR(chorusSine(kTwoPi * 0.25f), 1.0f, 1e-7f);
    EXPECT_NEAR(chorusSine(kTwoPi * 0.75f), -1.0f, 1e-7f);
    EXPECT_LT(chorusSine(kTwoPi * 0.999999f), 0.0f);
}

// The run's delays, worked out four or more samples at a time, against the
// oscillator stepped sample by sample and each delay split as chorusTap splits
// it: a whole cycle and more at a high and a low rate (the phase's wrap, every
// quadrant of the sine), in runs down to one sample and not multiples of four.
TEST(ChainSteps, ChorusRunsGiveTheDelaysOfSingleSteps)
{
    const double rates[] = {48000.0, 8000.0};
    const int32_t runLengths[] = {kChorusRunFrames, 1, 3, 77};
    for (const double rate : rates) {
        const ChorusBlock b = chorusSetup(70.0f, rate);
        for (const int32_t length : runLengths) {
            ChorusState stepped{0.99f};
            ChorusState run = stepped;
            ChorusTaps taps;
            const auto cycle = static_cast<int32_t>(1.1 * rate / kChorusRateHz);
            for (int32_t done = 0; done < cycle; done += length) {
                chorusRun(run, b, taps, length);
                for (int32_t i = 0; i < length; ++i) {
                    const float s = chorusAdvance(stepped, b);
                    const float left = chorusLeftDelay(b, s);
                    const float right = chorusRightDelay(b, s);
                    const auto leftWhole = static_cast<int32_t>(left);
                    const auto rightWhole = static_cast<int32_t>(right);
                    ASSERT_EQ(taps.leftWhole[i], leftWhole) << rate << " " << length << " " << done + i;
                    ASSERT_EQ(taps.rightWhole[i], rightWhole) << rate << " " << length << " " << done + i;
                    ASSERT_EQ(taps.leftFraction[i], left - static_cast<float>(leftWhole)) << done + i;
                    ASSERT_EQ(taps.rightFraction[i], right - static_cast<float>(rightWhole)) << done + i;
                }
                ASSERT_EQ(run.chorusPhase, stepped.chorusPhase);
            }
        }
    }
}

}  // namespace
}  // namespace qlume::test
