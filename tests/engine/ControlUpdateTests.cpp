// The block-rate control update from the engine's settings: bend range, LFO
// rate and tempo lock, envelope and glide set-up only on change, shape
// choices reaching idle voices.
#include <gtest/gtest.h>

#include <cmath>

#include "tests/engine/EngineRig.h"

using namespace qlume;
using namespace enginetest;

TEST(ControlUpdate, BlockValuesAreTakenAsTheyAre)
{
    // The values below are exactly representable in float, so they can be compared without a
    // tolerance. One frame is enough, since the control update runs once at the head of a block.
    EngineRig rig;
    rig.params.cutoffHz = 812.5f;
    rig.params.osc3Ratio = 4.0f;
    rig.params.morphMotion = 0.25f;
    rig.block(1);
    EXPECT_EQ(rig.engine.params.cutoffHz, 812.5f);
    EXPECT_EQ(rig.engine.params.osc3Ratio, 4.0f);
    EXPECT_EQ(rig.engine.params.morphMotion, 0.25f);
}

TEST(ControlUpdate, HeldBendFollowsANewRangeAtTheNextBlock)
{
    EngineRig rig;
    rig.block(1, {midi(0xE0, 0, 0x60)});  // bend value +0.5 at the default range of 2
    // The data bytes 0 and 0x60 make 96 x 128 = 12288, which is 4096 above the centre of 8192, or
    // half of full travel. Half of 2 semitones is one semitone, hence 2^(1/12).
    EXPECT_FLOAT_EQ(rig.engine.pitchBend.bendRatio, std::exp2(1.0f / 12.0f));
    // No new bend message is sent, so the ratio can only change if the held wheel value is applied
    // again to the new range: 0.5 x 12 = 6 semitones, or 2^0.5.
    rig.settings.bendRange = 12.0f;
    rig.block(1);
    EXPECT_FLOAT_EQ(rig.engine.pitchBend.bendRange, 12.0f);
    EXPECT_FLOAT_EQ(rig.engine.pitchBend.bendRatio, std::exp2(0.5f));
}

TEST(ControlUpdate, TempoSyncedLfoRates)
{
    struct Case {
        float beats;
        double tempo;
        float rate;
    };
    // One cycle lasts `beats` beats, so the rate is tempo / 60 / beats: 8 beats at 120 give 2 / 8
    // = 0.25 Hz. The tempos 999, 1 and 0 are expected to give the same 2 Hz as 120.
    for (const Case& c : {Case{1, 120, 2.0f}, Case{8, 120, 0.25f}, Case{0.0625f, 120, 32.0f}, Case{1, 60, 1.0f},
                          Case{1, 999, 2.0f}, Case{1, 1, 2.0f}, Case{1, 0, 2.0f}}) {
        EngineRig rig;
        rig.settings.lfo.sync = true;
        rig.settings.lfo.beats = c.beats;
        rig.context.tempo = c.tempo;
        rig.block(1);
        EXPECT_NEAR(rig.engine.lfo.rateHz, c.rate, c.rate * 1e-4f) << c.beats << " beats at " << c.tempo;
        // The increment is in cycles per frame, so 2 Hz at 48000 frames a second is about
        // 0.0000417.
        EXPECT_NEAR(rig.engine.lfo.increment, c.rate / 48000.0f, 1e-9f);
    }
}

TEST(ControlUpdate, SyncedLfoLocksToTheSongPositionOnlyWhilePlaying)
{
    EngineRig rig;
    rig.settings.lfo.sync = true;
    rig.settings.lfo.beats = 4.0f;
    rig.context.ppqPos = 3.5;
    rig.context.ppqPosValid = true;
    // The position is marked valid throughout, so the stopped transport alone has to keep it from
    // being used.
    rig.context.transportPlaying = false;
    rig.block(100);
    const float running = rig.engine.lfo.phase;
    EXPECT_NEAR(running, 100.0f * 0.5f / 48000.0f, 1e-6f);  // free from phase 0
    // The phase is the position divided by the cycle length: 3.5 / 4 = 0.875.
    rig.context.transportPlaying = true;
    rig.block(1);
    // Locked at the block start, then one frame advanced.
    EXPECT_NEAR(rig.engine.lfo.phase, 0.875f + 0.5f / 48000.0f, 1e-6f);
    // A negative position has to wrap into 0..1 and not stay below zero: -1 / 4 = -0.25 becomes
    // 0.75.
    rig.context.ppqPos = -1.0;
    rig.block(1);
    EXPECT_NEAR(rig.engine.lfo.phase, 0.75f + 0.5f / 48000.0f, 1e-6f);
}

TEST(ControlUpdate, FreeLfoIncrementIsLimited)
{
    EngineRig rig(44100.0);
    rig.settings.lfo.rateHz = 30.0f;
    rig.block(1);
    EXPECT_NEAR(rig.engine.lfo.increment, 30.0f / 44100.0f, 1e-8f);
    EngineRig slow(50.0);  // an absurd rate: 30 Hz is more than half of it
    slow.settings.lfo.rateHz = 30.0f;
    slow.block(1);
    // 30 Hz at 50 frames a second would be 0.6 cycles per frame, so the limit of 0.5 is met
    // exactly.
    EXPECT_EQ(slow.engine.lfo.increment, 0.5f);
}

TEST(ControlUpdate, EnvelopesAreSetUpOnlyWhenTheirParametersChange)
{
    EngineRig rig;
    rig.block(1);
    for (VoiceState& g : voiceGroups(rig.engine)) {
        g.ampEnv.decayCoef = VF::all(-7.0f);  // marker: survives unless set up again
        g.filterEnv.decayCoef = VF::all(-7.0f);
    }
    rig.block(1);
    for (const VoiceState& g : voiceGroups(rig.engine)) {
        EXPECT_EQ(g.ampEnv.decayCoef[0], -7.0f);
    }
    // Only one amplitude value changes, yet both envelopes are expected to lose the marker, in
    // every voice.
    rig.settings.ampEnv.sustain = 0.8001f;
    rig.block(1);
    for (int32_t v = 0; v < kVoiceCount; ++v) {
        const VoiceState& g = groupOf(rig.engine, v);
        EXPECT_NE(g.ampEnv.decayCoef[laneOf(v)], -7.0f);
        EXPECT_NE(g.filterEnv.decayCoef[laneOf(v)], -7.0f);
        EXPECT_NEAR(g.ampEnv.sustain[laneOf(v)], 0.8001f, 1e-6f);
    }
    // prepare forgets the cache: the next block sets everything up again.
    prepareEngine(rig.engine, 48000.0);
    // The marker is written after the prepare call, so only the block that follows can remove it.
    groupOf(rig.engine, 3).ampEnv.decayCoef = VF::all(-7.0f);
    rig.block(1);
    EXPECT_NE(groupOf(rig.engine, 3).ampEnv.decayCoef[laneOf(3)], -7.0f);
}

TEST(ControlUpdate, GlideCoefficient)
{
    struct Case {
        float ms;
        float coef;
    };
    // 100 ms is 4800 frames at 48 kHz, giving a coefficient of about 0.000208. 0.02 ms is 0.96 of
    // a frame, and a glide shorter than one frame is expected to jump straight to its target with
    // a coefficient of 1.
    for (const Case& c : {Case{0.0f, 1.0f}, Case{0.02f, 1.0f}, Case{100.0f, 1.0f - std::exp(-1.0f / 4800.0f)}}) {
        EngineRig rig;
        rig.params.glideMs = c.ms;
        rig.block(1);
        for (int32_t v = 0; v < kVoiceCount; ++v) {
            EXPECT_NEAR(groupOf(rig.engine, v).glideCoef[laneOf(v)], c.coef, 1e-7f) << c.ms;
        }
    }
}

TEST(ControlUpdate, ShapeChoicesReachIdleVoicesAndPulseWidthAndDrive)
{
    EngineRig rig;
    rig.settings.shape1 = 15;
    rig.settings.shape3 = 2;
    rig.params.pulseWidth = 0.0f;  // limited to 0.05
    rig.params.drive = 1.0f;
    rig.block(1);
    for (const VoiceState& g : voiceGroups(rig.engine)) {
        // Choices from 5 up are bank tables, so 15 is table 15 - 5 = 10. Both unison oscillators
        // have to follow the first oscillator, while the second keeps -1, meaning no table.
        EXPECT_EQ(g.osc[kOsc1].table, 10);
        EXPECT_EQ(g.osc[kUnisonLow].table, 10);
        EXPECT_EQ(g.osc[kUnisonHigh].table, 10);
        EXPECT_EQ(g.osc[kOsc2].table, -1);
        EXPECT_EQ(g.osc[kOsc3].wave, kWaveTriangle);
        EXPECT_NEAR(g.osc[kOsc2].pulseWidth, 0.05f, 1e-6f);
        EXPECT_FLOAT_EQ(g.drive, 10.0f);
        EXPECT_FLOAT_EQ(g.driveNormal, 1.0f);  // softClip(10) = 1
    }
    // A note from silence plays the new choice at once, without a fade.
    rig.block(1, {noteOn(60)});
    // The first note lands in voice 0, which took its table while idle. A progress of 1 is a
    // finished fade, so no old shape is mixed in.
    EXPECT_EQ(groupOf(rig.engine, 0).osc[kOsc1].fadeProgress[laneOf(0)], 1.0f);
}
