// The global LFO's shapes, rates, sample-and-hold sequence, and the mod-wheel glide.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <vector>

#include "engine/Lfo.h"

using namespace qlume;

namespace {

LfoState makeLfo(int32_t shape, float increment)
{
    LfoState lfo;
    lfo.shape = shape;
    lfo.increment = increment;
    return lfo;
}

}  // namespace

TEST(Lfo, ConstructionValues)
{
    const LfoState lfo;
    EXPECT_EQ(lfo.shape, 0);
    EXPECT_EQ(lfo.sampleRate, 44100.0f);
    EXPECT_EQ(lfo.rateHz, 1.0f);
    EXPECT_EQ(lfo.increment, 1.0f / 44100.0f);
    EXPECT_EQ(lfo.phase, 0.0f);
    EXPECT_EQ(lfo.heldValue, 0.0f);
    EXPECT_EQ(lfo.generatorState, 12648430u);
}

TEST(Lfo, ShapesOverOneCycle)
{
    // Eight frames per cycle: phases 0, 1/8, ..., 7/8.
    struct Case {
        int32_t shape;
        float values[8];
    };
    const Case cases[] = {
        {kLfoSine, {0.0f, 0.75f, 1.0f, 0.75f, 0.0f, -0.75f, -1.0f, -0.75f}},
        {kLfoTriangle, {-1.0f, -0.5f, 0.0f, 0.5f, 1.0f, 0.5f, 0.0f, -0.5f}},
        {kLfoSaw, {1.0f, 0.75f, 0.5f, 0.25f, 0.0f, -0.25f, -0.5f, -0.75f}},
        {kLfoSquare, {1.0f, 1.0f, 1.0f, 1.0f, -1.0f, -1.0f, -1.0f, -1.0f}},
    };
    for (const Case& c : cases) {
        LfoState lfo = makeLfo(c.shape, 0.125f);
        for (int cycle = 0; cycle < 2; ++cycle) {
            for (int i = 0; i < 8; ++i) {
                const float y = lfoTick(lfo);
                EXPECT_FLOAT_EQ(y, c.values[i]) << "shape " << c.shape << " frame " << i;
                EXPECT_EQ(lfo.output, y);
            }
        }
        EXPECT_EQ(lfo.phase, 0.0f);
    }
}

TEST(Lfo, RunsOfAnyLengthGiveTheSampleBySampleValuesAndState)
{
    // Every shape, over several wraps (sample-and-hold draws at each), in
    // runs of uneven lengths, the first of none, against one sample at a time.
    const int32_t shapes[] = {kLfoSine, kLfoTriangle, kLfoSaw, kLfoSquare, kLfoSampleHold};
    const int32_t runs[] = {0, 1, 7, 64, 33};
    for (const int32_t shape : shapes) {
        LfoState ticked = makeLfo(shape, 0.037f);
        LfoState run = ticked;
        for (const int32_t n : runs) {
            float out[64];
            lfoRun(run, out, n);
            for (int32_t i = 0; i < n; ++i) {
                ASSERT_EQ(out[i], lfoTick(ticked)) << "shape " << shape << " frame " << i;
            }
            EXPECT_EQ(run.phase, ticked.phase) << "shape " << shape;
            EXPECT_EQ(run.output, ticked.output) << "shape " << shape;
            EXPECT_EQ(run.heldValue, ticked.heldValue) << "shape " << shape;
            EXPECT_EQ(run.generatorState, ticked.generatorState) << "shape " << shape;
        }
    }
}

TEST(Lfo, HalfSampleRateAlternates)
{
    LfoState lfo = makeLfo(kLfoSquare, 0.5f);
    for (int i = 0; i < 16; ++i) {
        EXPECT_EQ(lfo.phase, (i % 2 == 0) ? 0.0f : 0.5f);
        EXPECT_EQ(lfoTick(lfo), (i % 2 == 0) ? 1.0f : -1.0f);
    }
}

TEST(Lfo, PrepareLimitsIncrement)
{
    LfoState lfo;
    lfo.rateHz = 5.0f;
    lfoPrepare(lfo, 48000.0f);
    EXPECT_EQ(lfo.sampleRate, 48000.0f);
    EXPECT_FLOAT_EQ(lfo.increment, 5.0f / 48000.0f);
    lfo.rateHz = 40000.0f;
    lfoPrepare(lfo, 48000.0f);
    EXPECT_EQ(lfo.increment, 0.5f);
    lfo.rateHz = 0.0f;
    lfoPrepare(lfo, 48000.0f);
    EXPECT_EQ(lfo.increment, 0.0f);
}

TEST(Lfo, SampleAndHoldChangesOncePerCycleAndIsDeterministic)
{
    // 100 frames per cycle: the value changes on the frame after each wrap only.
    LfoState a = makeLfo(kLfoSampleHold, 0.01f);
    LfoState b = makeLfo(kLfoSampleHold, 0.01f);
    float previous = lfoTick(a);
    lfoTick(b);
    EXPECT_EQ(previous, 0.0f);  // nothing drawn yet
    int changes = 0;
    std::vector<int> changeFrames;
    double sum = 0.0;
    float lowest = 1.0f;
    float highest = -1.0f;
    const int frames = 100 * 400;
    for (int i = 1; i < frames; ++i) {
        const float y = lfoTick(a);
        ASSERT_EQ(y, lfoTick(b)) << i;
        ASSERT_GE(y, -1.0f);
        ASSERT_LT(y, 1.0f);
        if (y != previous) {
            ++changes;
            changeFrames.push_back(i);
            sum += y;
            lowest = std::fmin(lowest, y);
            highest = std::fmax(highest, y);
        }
        previous = y;
    }
    // Float phase steps of 0.01 wrap every 100 frames (give or take one).
    EXPECT_NEAR(changes, frames / 100 - 1, 1);
    for (size_t i = 1; i < changeFrames.size(); ++i) {
        ASSERT_NEAR(changeFrames[i] - changeFrames[i - 1], 100, 1) << i;
    }
    // The draws spread over the whole range around 0.
    EXPECT_NEAR(sum / changes, 0.0, 0.1);
    EXPECT_LT(lowest, -0.95f);
    EXPECT_GT(highest, 0.95f);
}

TEST(Lfo, ResetRestartsPhaseAndDrawsFirstValue)
{
    // The generator is a 32-bit xorshift (13, 17, 5) seeded with C0FFEE.
    uint32_t s = 0xC0FFEEu;
    s ^= s << 13;
    s ^= s >> 17;
    s ^= s << 5;
    const float firstDraw = static_cast<float>(s >> 8) / 8388608.0f - 1.0f;

    LfoState hold = makeLfo(kLfoSampleHold, 0.001f);
    lfoReset(hold);
    EXPECT_EQ(hold.output, 0.0f);
    EXPECT_EQ(lfoTick(hold), firstDraw);

    LfoState sine = makeLfo(kLfoSine, 0.01f);
    for (int i = 0; i < 37; ++i) {
        lfoTick(sine);
    }
    lfoReset(sine);
    EXPECT_EQ(sine.phase, 0.0f);
    EXPECT_EQ(lfoTick(sine), 0.0f);
    const float second = lfoTick(sine);
    EXPECT_GT(second, 0.0f);
    EXPECT_GT(lfoTick(sine), second);
}

TEST(Lfo, ModWheelGlide)
{
    // 10 ms one-pole glide at 48 kHz from 0 to 1.
    const float coef = 1.0f - std::exp(-1.0f / 480.0f);
    float wheel = 0.0f;
    for (int i = 0; i < 480; ++i) {
        wheel = modWheelStep(wheel, 1.0f, coef);
    }
    EXPECT_NEAR(wheel, 1.0f - std::exp(-1.0f), 1e-3f);
    int steps = 480;
    while (wheel != 1.0f && steps < 48000) {
        wheel = modWheelStep(wheel, 1.0f, coef);
        ++steps;
    }
    // Arrives exactly: near 1 a float step of coef * distance rounds away long
    // before the distance is below 1e-6, so a stalled step must snap too.
    EXPECT_EQ(wheel, 1.0f);
    EXPECT_LT(steps, 480 * 15);
    EXPECT_EQ(modWheelStep(0.3f, 0.7f, 1.0f), 0.7f);
    EXPECT_EQ(modWheelStep(0.5f, 0.5f, coef), 0.5f);
    // Downward toward 0 as well.
    wheel = 1.0f;
    for (steps = 0; wheel != 0.0f && steps < 48000; ++steps) {
        wheel = modWheelStep(wheel, 0.0f, coef);
    }
    EXPECT_EQ(wheel, 0.0f);
}
