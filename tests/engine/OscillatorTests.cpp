// Wave oscillators measured on their output: pitch, aliasing of the
// corrected saw against a naive one, pulse symmetry, and the 20 ms fade
// between shape choices. Every lane plays the same; lane 0 is read (the
// lane-width tests hold the lanes to each other).
#include <gtest/gtest.h>

#include <cmath>
#include <vector>

#include "engine/Oscillator.h"
#include "engine/WavetableBank.h"
#include "tests/engine/Analysis.h"

using namespace qlume;
using enginetest::componentAmplitude;
using enginetest::decibels;
using enginetest::zeroCrossingFrequency;

namespace {

OscState makeOsc(float sampleRate, int32_t shape, int32_t wave, float frequency)
{
    OscState osc;
    prepareOsc(osc, sampleRate);
    selectShape(osc, shape, wave);
    for (int32_t l = 0; l < kLanes; ++l) {
        restartOsc(osc, l, 0.0f, 0.0f);  // phase 0, without a fade
    }
    setOscFrequency(osc, VF::all(frequency), VI::all(-1));
    return osc;
}

std::vector<float> render(OscState& osc, size_t n)
{
    std::vector<float> out(n);
    for (float& x : out) {
        x = oscSample(osc)[0];
    }
    return out;
}

// Strongest component at a multiple of 1 kHz that is not a true harmonic of
// a 5 kHz tone at 48 kHz, relative to the fundamental. Every partial of such
// a tone, aliased or not, lands on a multiple of 1 kHz.
double strongestAliasDb(const std::vector<float>& x)
{
    const double fundamental = componentAmplitude(x, 48000.0, 5000.0, 0, x.size(), false);
    double worst = 0.0;
    for (int f = 1000; f < 24000; f += 1000) {
        if (f % 5000 == 0) {
            continue;
        }
        worst = std::max(worst, componentAmplitude(x, 48000.0, f, 0, x.size(), false));
    }
    return decibels(worst / fundamental);
}

}  // namespace

TEST(Oscillator, BasicWavesPlayAtTheirFrequency)
{
    const int32_t waves[] = {kWaveSine, kWaveTriangle, kWaveSaw, kWavePulse};
    const float frequencies[] = {55.0f, 440.0f, 2345.6f};
    for (int32_t wave : waves) {
        for (float f : frequencies) {
            OscState osc = makeOsc(48000.0f, 0, wave, f);
            const std::vector<float> x = render(osc, 48000);
            // Skip the first half second: the triangle's leaky integrator settles.
            EXPECT_NEAR(zeroCrossingFrequency(x, 48000.0, 24000), f, f * 2e-4) << "wave " << wave;
        }
    }
}

TEST(Oscillator, CorrectedSawAliasesFarLessThanNaiveSaw)
{
    OscState osc = makeOsc(48000.0f, 0, kWaveSaw, 5000.0f);
    const std::vector<float> corrected = render(osc, 4800);
    std::vector<float> naive(4800);
    float t = 0.0f;
    for (float& x : naive) {
        x = 2.0f * t - 1.0f;
        t += 5000.0f / 48000.0f;
        if (t >= 1.0f) {
            t -= 1.0f;
        }
    }
    const double correctedDb = strongestAliasDb(corrected);
    const double naiveDb = strongestAliasDb(naive);
    EXPECT_LT(correctedDb, -19.0);
    EXPECT_GT(naiveDb, -17.0);
    EXPECT_LT(correctedDb, naiveDb - 5.0);
}

TEST(Oscillator, ZeroIncrementGivesTheUncorrectedWave)
{
    for (int32_t wave : {kWaveSaw, kWavePulse}) {
        OscState osc = makeOsc(48000.0f, 0, wave, 0.0f);
        for (float phase : {0.0f, 0.2f, 0.5f, 0.9999f}) {
            osc.phase = VF::all(phase);
            const float expected = wave == kWaveSaw ? 2.0f * phase - 1.0f : (phase < 0.5f ? 1.0f : -1.0f);
            EXPECT_EQ(basicWave(osc)[0], expected);
            EXPECT_EQ(osc.phase[0], phase);  // no advance at frequency 0
        }
    }
}

TEST(Oscillator, HalfPulseWidthIsASymmetricSquare)
{
    OscState osc = makeOsc(48000.0f, 0, kWavePulse, 480.0f);  // 100 samples per cycle
    const std::vector<float> x = render(osc, 1000);
    double sum = 0.0;
    for (size_t i = 0; i + 50 < x.size(); ++i) {
        EXPECT_NEAR(x[i], -x[i + 50], 1e-3) << i;
    }
    for (float v : x) {
        sum += v;
    }
    EXPECT_NEAR(sum / x.size(), 0.0, 1e-4);
}

TEST(Oscillator, SquareWaveParameterAndPulseShapeSoundTheSame)
{
    OscState a = makeOsc(44100.0f, 0, kWavePulse, 311.0f);  // shape "Original", wave "Square"
    OscState b = makeOsc(44100.0f, 4, kWaveSaw, 311.0f);    // shape "Pulse"
    a.pulseWidth = b.pulseWidth = 0.3f;
    EXPECT_EQ(render(a, 2000), render(b, 2000));
}

TEST(Oscillator, TableSwitchFadesToTheNewChoiceIn20ms)
{
    const float fs = 48000.0f;
    OscState fading = makeOsc(fs, kShapeFirstTable + 10, kWaveSaw, 440.0f);
    render(fading, 100);
    OscState sine = fading;
    selectShape(fading, 1, kWaveSaw);  // table -> "Sine"
    selectShape(sine, 1, kWaveSaw);
    sine.fadeProgress = VF::all(1.0f);
    sine.previousIsTable = VI::all(0);
    OscState table = makeOsc(fs, kShapeFirstTable + 10, kWaveSaw, 440.0f);
    table.phase = fading.phase;

    const std::vector<float> out = render(fading, 2000);
    const std::vector<float> target = render(sine, 2000);
    const std::vector<float> source = render(table, 2000);
    size_t settled = 0;
    for (size_t i = 0; i < out.size(); ++i) {
        if (out[i] != target[i]) {
            settled = i + 1;
        }
    }
    EXPECT_NEAR(static_cast<double>(settled), 0.02 * fs, 2.0);
    // Halfway through, the output is the mean of the two.
    const size_t half = 480;
    EXPECT_NEAR(out[half - 1], 0.5f * (source[half - 1] + target[half - 1]), 2e-3);
}

TEST(Oscillator, NewChoiceDuringAFadeRestartsFromTheLastSelectedTable)
{
    OscState osc = makeOsc(48000.0f, kShapeFirstTable + 3, kWaveSaw, 220.0f);
    selectShape(osc, kShapeFirstTable + 200, kWaveSaw);  // fade 3 -> 200 starts
    render(osc, 300);
    const VF phase = osc.phase;
    selectShape(osc, 1, kWaveSaw);  // -> "Sine" while the first fade runs
    EXPECT_EQ(osc.previousOffset[0], tableStart(200));
    EXPECT_EQ(osc.previousIsTable[0], -1);
    const float first = oscSample(osc)[0];
    const float fromTable =
        tableRead(VI::all(tableStart(200)) + osc.levelOffset, osc.nextLevelStep, osc.mipFraction, phase)[0];
    EXPECT_NEAR(first, fromTable, 0.01f);
}

TEST(Oscillator, SampleRateChangeRemakesTheMipLevelsAtOnce)
{
    // A control step leaves an oscillator whose frequency did not move as it
    // is, so a held note's levels must follow a new rate without one.
    OscState osc = makeOsc(48000.0f, kShapeFirstTable + 3, kWaveSaw, 3000.0f);
    const VI before = osc.levelOffset;
    prepareOsc(osc, 12000.0f);
    const OscState fresh = makeOsc(12000.0f, kShapeFirstTable + 3, kWaveSaw, 3000.0f);
    EXPECT_NE(before[0], fresh.levelOffset[0]);
    for (int32_t l = 0; l < kLanes; ++l) {
        EXPECT_EQ(osc.levelOffset[l], fresh.levelOffset[l]);
        EXPECT_EQ(osc.nextLevelStep[l], fresh.nextLevelStep[l]);
        EXPECT_EQ(osc.readBytes[l], fresh.readBytes[l]);
        EXPECT_EQ(osc.nextBytes[l], fresh.nextBytes[l]);
        EXPECT_EQ(osc.mipFraction[l], fresh.mipFraction[l]);
        EXPECT_EQ(osc.increment[l], fresh.increment[l]);
    }
}

TEST(Oscillator, SwitchBetweenBasicWavesIsImmediate)
{
    OscState osc = makeOsc(48000.0f, 1, kWaveSaw, 700.0f);  // "Sine"
    render(osc, 123);
    OscState saw = osc;
    selectShape(osc, 3, kWaveSaw);  // "Saw": a fade from basic wave to basic wave
    saw.wave = kWaveSaw;
    EXPECT_EQ(render(osc, 1000), render(saw, 1000));
}

TEST(Oscillator, SubBlockPathsRenderAsTheGeneralPath)
{
    // The paths chosen at a sub-block's start (a table, the saw or another
    // basic wave alone) must give the bits and state of the path that looks
    // at the lanes every sample, for read and skipped samples alike; a fade
    // keeps that path. Lanes play different pitches (and mip levels) and
    // phases, so each lane's own step and level are checked; control steps
    // within the sub-block take a lane to the top level and back, which moves
    // a table between its two paths.
    struct Case {
        int32_t shape;
        int32_t wave;
        bool fade;  // a shape change just before the sub-block
    };
    const Case cases[] = {{0, kWaveSaw, false},
                          {0, kWaveSine, false},
                          {0, kWaveTriangle, false},
                          {0, kWavePulse, false},
                          {kShapeFirstTable + 7, kWaveSaw, false},
                          {kShapeFirstTable + 7, kWaveTriangle, false},
                          {kShapeFirstTable + 7, kWaveSaw, true},
                          {0, kWaveSaw, true}};
    for (const Case& c : cases) {
        for (const bool skip : {false, true}) {
            OscState general = makeOsc(48000.0f, c.shape, c.wave, 220.0f);
            float frequency[kLanes];
            for (int32_t l = 0; l < kLanes; ++l) {
                frequency[l] = 180.0f * static_cast<float>(l + 1) + 2900.0f * static_cast<float>(l % 2);
                restartOsc(general, l, 0.1f + 0.2f * static_cast<float>(l), 0.0f);
            }
            setOscFrequency(general, VF::load(frequency), VI::all(-1));
            if (c.fade) {
                selectShape(general, c.shape == 0 ? kShapeFirstTable + 40 : 0, c.wave);
            }
            OscState chosen = general;
            startOscSubBlock(chosen);
            EXPECT_EQ(chosen.path == kPathAny, c.fade || (c.shape != 0 && c.wave == kWaveTriangle)) << c.shape;
            for (int32_t i = 0; i < 128; ++i) {
                if (i == 48 || i == 96) {
                    float moved[kLanes];
                    for (int32_t l = 0; l < kLanes; ++l) {
                        moved[l] = frequency[l] * (i == 48 && l == 2 ? 40.0f : 1.0f);
                    }
                    setOscFrequency(general, VF::load(moved), VI::all(-1));
                    setOscFrequency(chosen, VF::load(moved), VI::all(-1));
                    if (c.shape != 0 && !c.fade && c.wave != kWaveTriangle) {
                        EXPECT_EQ(chosen.path, i == 48 ? kPathTable : kPathTableBelowTop);
                    }
                }
                if (skip && i % 3 == 1) {
                    skipOscSample(general);
                    skipOscSample(chosen);
                    continue;
                }
                const VF a = oscSample(general);
                const VF b = oscSample(chosen);
                for (int32_t l = 0; l < kLanes; ++l) {
                    ASSERT_EQ(bitsOf(a)[l], bitsOf(b)[l]) << c.shape << " " << c.wave << " " << i << " " << l;
                }
            }
            for (int32_t l = 0; l < kLanes; ++l) {
                EXPECT_EQ(general.phase[l], chosen.phase[l]);
                EXPECT_EQ(general.triangleState[l], chosen.triangleState[l]);
                EXPECT_EQ(general.fadeProgress[l], chosen.fadeProgress[l]);
            }
        }
    }
}
