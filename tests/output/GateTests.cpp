// The rhythmic gate: step levels over the clock (rates, swing, repeats,
// rotation, accent, A-B morph, negative song positions) and its gain dynamics.
#include <gtest/gtest.h>

#include <cmath>
#include <vector>

#include "output/Gate.h"

namespace qlume {
namespace {

// Checks the gate at two levels. The static tests turn settings into a block with gateSetup and
// ask gateLevel for the step level at a chosen beat, with no state involved. The dynamic tests
// call gateStep sample by sample on a GateState, whose phase and gain carry over between calls,
// and look at when and how the gain moves. Where a host position matters, gateSync runs before
// each block's steps, since it may move the clock they continue from.
constexpr double kRate = 48000.0;

// Baseline for the tests: steps of equal length, open from end to end, no rotation or morph, so a
// test that changes one field sees that field's effect alone.
GateSettings plainGate()
{
    GateSettings s;
    // Patterns count from 1 while table rows count from 0, so this selects row 0 and pattern 2 in
    // the cases below reads P[1].
    s.pattern = 1.0f;
    s.rate = 3.0f;  // "1/16": 4 steps per beat
    s.depth = 100.0f;
    s.open = 100.0f;
    s.swing = 50.0f;
    s.ab = 0.0f;
    s.smooth = 0.2f;
    s.rotate = 0.0f;
    s.repeat = 1.0f;
    return s;
}

struct LevelCase {
    const char* what;
    float pattern, rate, swing, open, repeat, rotate, ab;
    double phase;  // beats
    float level;
};

// Levels are compared before depth and smoothing act, so a case depends only on its settings and
// phase.
TEST(Gate, StepLevelsFollowPatternSwingRepeatsRotationAndAccent)
{
    const auto& P = GatePatternTable;
    // A phase times the steps per beat gives the clock step: 4.51 * 4 = 18.04, which wraps at 16
    // to step 2. Most phases sit slightly past an edge so rounding cannot pick the neighbouring
    // step. Rotation moves the accent with the pattern, as clock step 14 rotated by 1 becomes step
    // 15. The morph wraps at 8: step 6 plus 3 reads entry 1.
    const LevelCase cases[] = {
        {"pattern 2, step 2", 2, 3, 50, 100, 1, 0, 0, 0.51, P[1][2]},
        {"pattern 2, step 7", 2, 3, 50, 100, 1, 0, 0, 1.76, P[1][7]},
        {"16 steps cover the pattern twice", 2, 3, 50, 100, 1, 0, 0, 2.51, P[1][2]},
        {"the cycle wraps after 16 steps", 2, 3, 50, 100, 1, 0, 0, 4.51, P[1][2]},
        {"clock step 15 is accented", 8, 3, 50, 100, 1, 0, 0, 3.76, 0.65f * P[7][7]},
        {"1/8T: step 2 at 2/3 beat", 2, 2, 50, 100, 1, 0, 0, 2.0 / 3.0 + 0.01, P[1][2]},
        {"1/4: one step per beat", 2, 0, 50, 100, 1, 0, 0, 2.5, P[1][2]},
        {"1/32: eight steps per beat", 2, 5, 50, 100, 1, 0, 0, 0.26, P[1][2]},
        {"swing 50: x = 1.4 is step 1", 1, 3, 50, 100, 1, 0, 0, 0.35, 0.0f},
        {"swing 75: x = 1.4 is still step 0", 1, 3, 75, 100, 1, 0, 0, 0.35, 1.0f},
        {"swing 75: x = 1.6 is step 1", 1, 3, 75, 100, 1, 0, 0, 0.40, 0.0f},
        {"2 repeats at 50 %: first quarter open", 1, 3, 50, 50, 2, 0, 0, 0.1 / 4, 1.0f},
        {"2 repeats at 50 %: second quarter shut", 1, 3, 50, 50, 2, 0, 0, 0.3 / 4, 0.0f},
        {"2 repeats at 50 %: third quarter open", 1, 3, 50, 50, 2, 0, 0, 0.6 / 4, 1.0f},
        {"2 repeats at 50 %: last quarter shut", 1, 3, 50, 50, 2, 0, 0, 0.8 / 4, 0.0f},
        {"open 65 %: 0.6 of the step open", 1, 3, 50, 65, 1, 0, 0, 0.6 / 4, 1.0f},
        {"open 65 %: 0.7 of the step shut", 1, 3, 50, 65, 1, 0, 0, 0.7 / 4, 0.0f},
        {"rotate 1: clock step 0 plays step 1", 2, 3, 50, 100, 1, 1, 0, 0.01, P[1][1]},
        {"rotate 1: clock step 1 plays step 2", 2, 3, 50, 100, 1, 1, 0, 0.26, P[1][2]},
        {"rotate 1: accent on clock step 14", 8, 3, 50, 100, 1, 1, 0, 3.51, 0.65f * P[7][7]},
        {"rotate 1: clock step 15 not accented", 8, 3, 50, 100, 1, 1, 0, 3.76, P[7][0]},
        {"song position -0.25 is the accented step 15", 8, 3, 50, 100, 1, 0, 0, -0.25, 0.65f * P[7][7]},
        {"song position -0.2 is still step 15", 8, 3, 50, 100, 1, 0, 0, -0.2, 0.65f * P[7][7]},
        {"song position -0.3 is step 14", 8, 3, 50, 100, 1, 0, 0, -0.3, P[7][6]},
        {"A-B 100 %: step 0 plays step 3", 2, 3, 50, 100, 1, 0, 100, 0.01, P[1][3]},
        {"A-B 100 %: step 1 plays step 4", 2, 3, 50, 100, 1, 0, 100, 0.26, P[1][4]},
        {"A-B 50 %: halfway between steps 0 and 3", 2, 3, 50, 100, 1, 0, 50, 0.01, 0.5f * P[1][0] + 0.5f * P[1][3]},
        {"A-B wraps within the pattern", 3, 3, 50, 100, 1, 0, 100, 1.51, P[2][1]},
    };
    for (const LevelCase& c : cases) {
        GateSettings s = plainGate();
        s.pattern = c.pattern;
        s.rate = c.rate;
        s.swing = c.swing;
        s.open = c.open;
        s.repeat = c.repeat;
        s.rotate = c.rotate;
        s.ab = c.ab;
        const GateBlock b = gateSetup(s, kRate, 120.0);
        EXPECT_FLOAT_EQ(gateLevel(b, c.phase), c.level) << c.what;
    }
}

// Frames at which the gain starts to fall and then starts to rise again.
struct Edges {
    // Stays -1 when no such edge occurs within the frames run.
    int32_t closing = -1;
    int32_t opening = -1;
};

Edges gateEdges(const GateBlock& b, int32_t frames)
{
    GateState st;
    Edges e;
    float previous = st.gateGain;
    for (int32_t i = 0; i < frames; ++i) {
        const float g = gateStep(st, b);
        // A rise counts only after a fall has been seen, so a gain climbing at the start is not
        // taken for the reopening.
        if (e.closing < 0 && g < previous)
            e.closing = i;
        else if (e.closing >= 0 && e.opening < 0 && g > previous)
            e.opening = i;
        previous = g;
    }
    return e;
}

TEST(Gate, ClockRoundingIsTheLibrarysFloorAndTrunc)
{
    // Halves, both sides of integers and of zero, the ends of the range
    // rounded by the 2^52 constant, and what lies beyond it.
    const double cases[] = {0.0,
                            0.3,
                            -0.3,
                            0.5,
                            -0.5,
                            1.5,
                            -1.5,
                            2.5,
                            -2.5,
                            7.0,
                            -7.0,
                            std::nextafter(8.0, 0.0),
                            -std::nextafter(8.0, 0.0),
                            123456.75,
                            -123456.75,
                            4503599627370495.5,
                            -4503599627370495.5,
                            4503599627370496.0,
                            -9007199254740994.0,
                            1e300,
                            -1e300,
                            INFINITY,
                            -INFINITY};
    for (const double x : cases) {
        EXPECT_EQ(gateclock::floorOf(x), std::floor(x)) << x;
        EXPECT_EQ(gateclock::truncOf(x), std::trunc(x)) << x;
    }
    EXPECT_TRUE(std::isnan(gateclock::floorOf(NAN)));
    EXPECT_TRUE(std::isnan(gateclock::truncOf(NAN)));
}

TEST(Gate, StepLengthsInSamplesAtTheTempo)
{
    // 120 BPM at 48 kHz: a sixteenth is 6000 samples. Pattern 1 alternates open and shut.
    GateSettings s = plainGate();
    Edges e = gateEdges(gateSetup(s, kRate, 120.0), 24000);
    EXPECT_NEAR(e.closing, 6000, 1);
    EXPECT_NEAR(e.opening, 12000, 1);

    // Swing 75: even steps last 9000 samples, odd ones 3000.
    s.swing = 75.0f;
    // Swing divides a pair of steps, 12000 samples here, at 75 percent: 9000 and 3000. The
    // reopening therefore stays at 12000, as without swing.
    e = gateEdges(gateSetup(s, kRate, 120.0), 24000);
    EXPECT_NEAR(e.closing, 9000, 1);
    EXPECT_NEAR(e.opening, 12000, 1);

    // 1/8T: three steps per beat, 8000 samples each.
    s.swing = 50.0f;
    s.rate = 2.0f;
    e = gateEdges(gateSetup(s, kRate, 120.0), 24000);
    EXPECT_NEAR(e.closing, 8000, 1);
    EXPECT_NEAR(e.opening, 16000, 1);
}

TEST(Gate, AlternatesFullyOpenAndShutEverySixteenth)
{
    GateBlock b = gateSetup(plainGate(), kRate, 120.0);
    GateState st;
    std::vector<float> gain;
    for (int i = 0; i < 16 * 6000; ++i)
        gain.push_back(gateStep(st, b));
    for (int step = 0; step < 16; ++step) {
        // Read 100 samples before the step ends, long after the 0.2 smoothing has settled.
        const float settled = gain[static_cast<size_t>(step * 6000 + 5900)];
        if (step % 2 == 0)
            EXPECT_NEAR(settled, 1.0f, 1e-6f) << step;
        else
            EXPECT_EQ(settled, 0.0f) << step;  // the tail is flushed to an exact zero
    }
}

// Exact equality matters here: a smoother that rounded even slightly off one would colour the
// sound with the gate off.
TEST(Gate, DepthZeroKeepsTheGainAtExactlyOne)
{
    GateSettings s = plainGate();
    s.depth = 0.0f;
    const GateBlock b = gateSetup(s, kRate, 120.0);
    GateState st;
    for (int i = 0; i < 30000; ++i)
        ASSERT_EQ(gateStep(st, b), 1.0f) << i;
}

TEST(Gate, OpensFasterThanItCloses)
{
    GateSettings s = plainGate();
    s.smooth = 10.0f;  // 480 samples to open, 720 to close
    const GateBlock b = gateSetup(s, kRate, 120.0);
    GateState st;
    // A quarter beat at four steps per beat is the start of step 1, which leaves 6000 samples for
    // the fall to finish before the gate reopens.
    st.gatePhase = 0.25;  // step 1: shut
    int32_t close = 0;
    // One time constant covers 1 - 1/e, about 0.632 of the way, so the count at which the gain
    // passes 0.368 is the closing time itself.
    while (gateStep(st, b) > 1.0f - 0.632f)
        ++close;
    // The closing loop has moved both phase and gain, so both are set again before the opening is
    // timed.
    st.gatePhase = 0.0;  // step 0: open
    st.gateGain = 0.0f;
    int32_t open = 0;
    while (gateStep(st, b) < 0.632f)
        ++open;
    EXPECT_NEAR(open, 480, 3);
    EXPECT_NEAR(close, 720, 3);
}

// A run of gains whose clock arithmetic is done only where the place changes
// must be gateStep's, sample for sample: at changes of step, of repeat and of
// the open part, in either half of a swung pair, across negative positions
// and the cycle's wrap, at a fast rate and tempo (a change every few samples),
// for run lengths down to one sample and an off setting.
TEST(Gate, RunsGiveTheGainsOfSingleSteps)
{
    struct RunCase {
        const char* what;
        float rate, swing, open, repeat, depth, smooth;
        double tempo, start;
        float gain = 0.25f;  // at the start
    };
    const RunCase cases[] = {
        {"sixteenths, default shape", 3, 56, 65, 1, 100, 6, 120, 0.0},
        {"swung pairs with repeats", 3, 75, 30, 4, 100, 0.2, 120, 3.9},
        {"thirty-seconds at the fastest tempo", 5, 62, 50, 3, 80, 0.2, 1000, -0.51},
        {"negative positions through zero", 4, 50, 90, 2, 100, 1, 300, -0.02},
        {"fully open steps", 0, 50, 100, 1, 100, 6, 60, 7.99},
        {"off: target 1 from a closed gain", 3, 56, 65, 1, 0, 6, 120, 0.0},
        {"off and settled at exactly 1", 3, 56, 65, 1, 0, 6, 120, 1.7, 1.0f},
    };
    const int32_t runLengths[] = {kGateRunFrames, 1, 7, 100};
    for (const RunCase& c : cases) {
        GateSettings s = plainGate();
        s.pattern = 7.0f;
        s.rate = c.rate;
        s.swing = c.swing;
        s.open = c.open;
        s.repeat = c.repeat;
        s.depth = c.depth;
        s.smooth = c.smooth;
        s.rotate = 5.0f;
        const GateBlock b = gateSetup(s, kRate, c.tempo);
        for (const int32_t length : runLengths) {
            GateState single;
            single.gatePhase = c.start;
            single.gateGain = c.gain;
            GateState run = single;
            float gains[kGateRunFrames];
            for (int32_t done = 0; done < 24000; done += length) {
                gateRun(run, b, gains, length);
                for (int32_t i = 0; i < length; ++i)
                    ASSERT_EQ(gains[i], gateStep(single, b))
                        << c.what << ", runs of " << length << ", frame " << done + i;
                ASSERT_EQ(run.gatePhase, single.gatePhase) << c.what;
            }
        }
    }
}

TEST(Gate, ClockFreeRunsAtTheTempoAndFollowsThePlayingHost)
{
    GateSettings s = plainGate();
    GateState st;
    const struct {
        // The expected values show the tempo limits: 10 BPM runs as 20 and 1000 as 400.
        double tempo, beatsPerSample;
    } tempos[] = {{120.0, 120.0 / 60.0 / kRate}, {10.0, 20.0 / 60.0 / kRate}, {1000.0, 400.0 / 60.0 / kRate}};
    for (const auto& t : tempos) {
        const GateBlock b = gateSetup(s, kRate, t.tempo);
        EXPECT_DOUBLE_EQ(b.beatsPerSample, t.beatsPerSample) << t.tempo;
    }

    // Stopped transport: two blocks continue one clock.
    const GateBlock b = gateSetup(s, kRate, 120.0);
    for (int block = 0; block < 2; ++block) {
        // The position 7.0 is marked valid but the transport is stopped, so it must be ignored;
        // were it used, the phase would end near 7 instead of 256 / 24000 beats.
        gateSync(st, false, true, 7.0);
        for (int i = 0; i < 128; ++i)
            gateStep(st, b);
    }
    EXPECT_NEAR(st.gatePhase, 256.0 / 24000.0, 1e-12);
    // Playing without a valid position: still free-running.
    gateSync(st, true, false, 7.0);
    EXPECT_NEAR(st.gatePhase, 256.0 / 24000.0, 1e-12);
    // Playing with a position: the clock jumps there.
    gateSync(st, true, true, 7.0);
    EXPECT_EQ(st.gatePhase, 7.0);
}

}  // namespace
}  // namespace qlume
