// The block-rate control update: block values at the defaults, LFO rate and
// tempo lock, envelope and glide set-up only on change, shape choices
// reaching idle voices.
#include <gtest/gtest.h>

#include <cmath>

#include "tests/engine/EngineFixture.h"

using namespace qlume;
using namespace enginetest;

// One-frame blocks are enough in these tests, because the rig runs the control update once at the
// start of a block whatever its length. The expected numbers come from the default column of
// kCoreParams.
TEST(ControlUpdate, BlockValuesAtDefaultsAndRatios)
{
    EngineRig rig;
    rig.block(1);
    const EngineParams& p = rig.engine.params;
    EXPECT_FLOAT_EQ(p.osc2Ratio, 1.0f);
    // The default detune of 8 counts cents, so the ratio is 2^(8/1200), about 1.0046.
    EXPECT_FLOAT_EQ(p.osc2DetuneRatio, std::exp2(8.0f / 1200.0f));
    EXPECT_FLOAT_EQ(p.osc3Ratio, 0.5f);
    EXPECT_NEAR(p.cutoffHz, 4000.0f, 0.01f);
    EXPECT_NEAR(p.resonance, 0.2f, 1e-6f);
    // The default 47 times the 0.03 in fillRenderLoopValues; morph and motion below are 38 * 0.01
    // and 14 * 0.005 in the same way.
    EXPECT_NEAR(p.colour, 1.41f, 1e-5f);
    EXPECT_EQ(p.engine, 0);
    EXPECT_NEAR(p.morph, 0.38f, 1e-6f);
    EXPECT_NEAR(p.morphMotion, 0.07f, 1e-6f);
    EXPECT_NEAR(rig.outputGainTarget, std::pow(10.0f, -8.0f / 20.0f), 1e-5f);

    rig.set(kOsc2Oct, 1);
    rig.set(kOsc2Semi, -12);
    rig.block(1);
    // One octave up and twelve semitones down cancel: 2^(1 - 12/12) = 1.
    EXPECT_FLOAT_EQ(rig.engine.params.osc2Ratio, 1.0f);
}

TEST(ControlUpdate, HeldBendFollowsANewRangeAtTheNextBlock)
{
    EngineRig rig;
    // 0x60 holds the upper seven bits: 96 * 128 = 12288 is 4096 above the centre 8192, half of the
    // upward travel. Half of two semitones is one, hence 2^(1/12).
    rig.block(1, {midi(0xE0, 0, 0x60)});  // bend value +0.5 at the default range of 2
    EXPECT_FLOAT_EQ(rig.engine.pitchBend.bendRatio, std::exp2(1.0f / 12.0f));
    rig.set(kBend, 12);
    // No new bend message is sent, so the ratio can only follow if the held value is applied
    // again: 0.5 * 12 = 6 semitones, or 2^(6/12).
    rig.block(1);
    EXPECT_FLOAT_EQ(rig.engine.pitchBend.bendRange, 12.0f);
    EXPECT_FLOAT_EQ(rig.engine.pitchBend.bendRatio, std::exp2(0.5f));
}

TEST(ControlUpdate, TempoSyncedLfoRates)
{
    struct Case {
        int division;
        double tempo;
        float rate;
    };
    // Division 10 is one beat: 120 / 60 = 2 Hz, and 1 Hz at tempo 60. Division 16 spans eight
    // beats and division 0 a sixteenth of one. Tempos of 999, 1 and 0 must give the rate of 120.
    for (const Case& c : {Case{10, 120, 2.0f}, Case{16, 120, 0.25f}, Case{0, 120, 32.0f}, Case{10, 60, 1.0f},
                          Case{10, 999, 2.0f}, Case{10, 1, 2.0f}, Case{10, 0, 2.0f}}) {
        EngineRig rig;
        rig.set(kLfoSync, 1);
        rig.set(kLfoDiv, static_cast<float>(c.division));
        rig.context.tempo = c.tempo;
        rig.block(1);
        EXPECT_NEAR(rig.engine.lfo.rateHz, c.rate, c.rate * 1e-4f) << c.division << " at " << c.tempo;
        EXPECT_NEAR(rig.engine.lfo.increment, c.rate / 48000.0f, 1e-9f);
    }
}

TEST(ControlUpdate, SyncedLfoLocksToTheSongPositionOnlyWhilePlaying)
{
    EngineRig rig;
    rig.set(kLfoSync, 1);
    rig.set(kLfoDiv, 15);  // "1/1": four beats
    rig.context.ppqPos = 3.5;
    rig.context.ppqPosValid = true;
    rig.context.transportPlaying = false;
    rig.block(100);
    const float running = rig.engine.lfo.phase;
    EXPECT_NEAR(running, 100.0f * 0.5f / 48000.0f, 1e-6f);  // free from phase 0
    // While playing, the phase is the position within the cycle: 3.5 of 4 beats is 0.875.
    rig.context.transportPlaying = true;
    rig.block(1);
    // Locked at the block start, then one frame advanced.
    EXPECT_NEAR(rig.engine.lfo.phase, 0.875f + 0.5f / 48000.0f, 1e-6f);
    // A position before the song start must wrap into 0..1: -1 of 4 beats is -0.25, which reads as
    // 0.75.
    rig.context.ppqPos = -1.0;
    rig.block(1);
    EXPECT_NEAR(rig.engine.lfo.phase, 0.75f + 0.5f / 48000.0f, 1e-6f);
}

TEST(ControlUpdate, FreeLfoIncrementIsLimited)
{
    EngineRig rig(44100.0);
    rig.set(kLfoRate, 30);
    rig.block(1);
    EXPECT_NEAR(rig.engine.lfo.increment, 30.0f / 44100.0f, 1e-8f);
    EngineRig slow(50.0);  // an absurd rate: 30 Hz is more than half of it
    slow.set(kLfoRate, 30);
    slow.block(1);
    // 30 / 50 would be 0.6 cycles per frame; the limit holds it at half a cycle.
    EXPECT_EQ(slow.engine.lfo.increment, 0.5f);
}

TEST(ControlUpdate, EnvelopesAreSetUpOnlyWhenTheirParametersChange)
{
    EngineRig rig;
    rig.block(1);
    for (VoiceState& v : rig.engine.voices) {
        v.ampEnv.decayCoef = -7.0f;  // marker: survives unless set up again
        v.filterEnv.decayCoef = -7.0f;
    }
    rig.block(1);
    for (const VoiceState& v : rig.engine.voices) {
        EXPECT_EQ(v.ampEnv.decayCoef, -7.0f);
    }
    // A step of 0.01 from the default 80 must already count as a change, and both envelopes are
    // then set up together.
    rig.set(kSus, 80.01f);
    rig.block(1);
    for (const VoiceState& v : rig.engine.voices) {
        EXPECT_NE(v.ampEnv.decayCoef, -7.0f);
        EXPECT_NE(v.filterEnv.decayCoef, -7.0f);
        EXPECT_NEAR(v.ampEnv.sustain, 0.8001f, 1e-6f);
    }
    // prepare forgets the cache: the next block sets everything up again.
    rig.engine.voices[3].ampEnv.decayCoef = -7.0f;
    prepareEngine(rig.engine, 48000.0);
    // The marker is written again after prepareEngine, so that its loss can only come from the
    // following block.
    rig.engine.voices[3].ampEnv.decayCoef = -7.0f;
    rig.block(1);
    EXPECT_NE(rig.engine.voices[3].ampEnv.decayCoef, -7.0f);
}

TEST(ControlUpdate, GlideCoefficient)
{
    struct Case {
        float ms;
        float coef;
    };
    // 0.02 ms is 0.96 frames at 48 kHz, less than one frame, and must give 1 just like no glide.
    // 100 ms is 4800 frames and follows the exponential.
    for (const Case& c : {Case{0.0f, 1.0f}, Case{0.02f, 1.0f}, Case{100.0f, 1.0f - std::exp(-1.0f / 4800.0f)}}) {
        EngineRig rig;
        rig.set(kGlide, c.ms);
        rig.block(1);
        for (const VoiceState& v : rig.engine.voices) {
            EXPECT_NEAR(v.glideCoef, c.coef, 1e-7f) << c.ms;
        }
    }
}

TEST(ControlUpdate, ShapeChoicesReachIdleVoicesAndPulseWidthAndDrive)
{
    EngineRig rig;
    rig.set(kShape1Named, 15);
    rig.set(kShape3Named, 2);
    rig.set(kPw, 5);
    rig.set(kDrive, 100);
    rig.block(1);
    for (const VoiceState& v : rig.engine.voices) {
        // Choices from 5 upwards are bank tables, so 15 selects table 15 - 5 = 10. Both unison
        // copies must follow oscillator 1, while the untouched oscillator 2 keeps -1, meaning no
        // table.
        EXPECT_EQ(v.osc1.table, 10);
        EXPECT_EQ(v.unisonLow.table, 10);
        EXPECT_EQ(v.unisonHigh.table, 10);
        EXPECT_EQ(v.osc2.table, -1);
        EXPECT_EQ(v.osc3.wave, kWaveTriangle);
        EXPECT_NEAR(v.osc2.pulseWidth, 0.05f, 1e-6f);
        EXPECT_FLOAT_EQ(v.mainFilter.drive, 10.0f);
        EXPECT_FLOAT_EQ(v.sideFilter.drive, 10.0f);
    }
    // A note from silence plays the new choice at once, without a fade.
    rig.block(1, {noteOn(60)});
    EXPECT_EQ(rig.engine.voices[0].osc1.fadeProgress, 1.0f);
}
