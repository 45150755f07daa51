// The oscillator mix and the wavefold, measured against oscillators rendered
// on their own.
#include <gtest/gtest.h>

#include <cmath>

#include "engine/MixFold.h"

using namespace qlume;

namespace {

// The oscillators get unrelated frequencies and different phases, so a weight or level applied to
// the wrong one shows in the output. The unison copies sit 2 Hz either side of oscillator 1.
VoiceState makeVoice()
{
    VoiceState voice;
    initVoice(voice);
    for (OscState* osc : {&voice.osc1, &voice.osc2, &voice.osc3, &voice.unisonLow, &voice.unisonHigh}) {
        prepareOsc(*osc, 48000.0f);
    }
    selectShape(voice.osc3, 0, kWaveSine);
    setOscFrequency(voice.osc1, 220.0f);
    setOscFrequency(voice.osc2, 331.0f);
    setOscFrequency(voice.osc3, 97.0f);
    setOscFrequency(voice.unisonLow, 218.0f);
    setOscFrequency(voice.unisonHigh, 222.0f);
    voice.osc2.phase = 0.25f;
    voice.osc3.phase = 0.13f;
    // Same pitch as oscillator 2, in cycles per frame.
    voice.engineIncrement = 331.0 / 48000.0;
    return voice;
}

// Blend and motion are off, leaving a plain weighted sum. The three levels differ so that swapped
// ones cannot cancel out.
EngineParams plainMix(float morph)
{
    EngineParams p;
    p.spectralBlend = 0.0f;
    p.morph = morph;
    p.morphMotion = 0.0f;
    p.osc1Level = 0.9f;
    p.osc2Level = 0.7f;
    p.osc3Level = 0.5f;
    return p;
}

}  // namespace

TEST(MixFold, XMorphPositionsWeighTheOscillators)
{
    struct Case {
        float morph;
        float w1, w2, w3;
    };
    // Each weight is 0.3 plus 0.85 times the oscillator's share. Positions 0, 0.5 and 1 give the
    // full share to oscillators 1, 2 and 3; at 0.25 the first two share equally, 0.3 + 0.425 =
    // 0.725.
    const Case cases[] = {
        {0.0f, 1.15f, 0.3f, 0.3f},
        {0.25f, 0.725f, 0.725f, 0.3f},
        {0.5f, 0.3f, 1.15f, 0.3f},
        {1.0f, 0.3f, 0.3f, 1.15f},
    };
    for (const Case& c : cases) {
        VoiceState voice = makeVoice();
        // Copied before the first sample, so both voices start from the same phases and then
        // advance separately in step.
        VoiceState reference = voice;
        const EngineParams p = plainMix(c.morph);
        for (int i = 0; i < 500; ++i) {
            const MidSide out = mixOscillators(voice, p, 0.0f);
            const float o1 = p.osc1Level * oscSample(reference.osc1);
            const float o2 = p.osc2Level * oscSample(reference.osc2);
            const float o3 = p.osc3Level * oscSample(reference.osc3);
            ASSERT_NEAR(out.mid, c.w1 * o1 + c.w2 * o2 + c.w3 * o3, 1e-5f) << c.morph << " at " << i;
            ASSERT_EQ(out.side, 0.0f);
        }
    }
}

TEST(MixFold, LfoMovesTheMorphAndIsLimited)
{
    // morph 0.9 plus a full LFO swing of 0.5 would pass 1; it stays at osc3.
    VoiceState voice = makeVoice();
    VoiceState reference = voice;
    EngineParams p = plainMix(0.9f);
    p.morphMotion = 0.5f;
    const MidSide out = mixOscillators(voice, p, 1.0f);
    const float o1 = p.osc1Level * oscSample(reference.osc1);
    const float o2 = p.osc2Level * oscSample(reference.osc2);
    const float o3 = p.osc3Level * oscSample(reference.osc3);
    // Without the limit the position would be 0.9 + 0.5 * 1 = 1.4; these are the weights of
    // position 1.
    EXPECT_NEAR(out.mid, 0.3f * (o1 + o2) + 1.15f * o3, 1e-5f);
}

TEST(MixFold, FullSpectralBlendReplacesOscillatorTwo)
{
    // Position 0.5 gives oscillator 2 its greatest weight, so any remainder of its own wave would
    // be plain to see.
    EngineParams p = plainMix(0.5f);
    p.spectralBlend = 1.0f;
    VoiceState saw = makeVoice();
    VoiceState sine = makeVoice();
    // The two voices differ in oscillator 2 alone, and equal output therefore proves that its wave
    // no longer counts.
    selectShape(sine.osc2, 1, kWaveSaw);
    double energy = 0.0;
    for (int i = 0; i < 1000; ++i) {
        const float a = mixOscillators(saw, p, 0.0f).mid;
        const float b = mixOscillators(sine, p, 0.0f).mid;
        ASSERT_NEAR(a, b, 1e-6f) << i;
        energy += a * a;
    }
    // Guards against passing because both voices are silent.
    EXPECT_GT(energy, 1.0);
}

TEST(MixFold, SideSignalOnlyWithUnisonAndStereo)
{
    struct Case {
        float unison, stereo;
        bool sounds;
    };
    // Unison without stereo still runs the copies but must leave the side at exactly zero, not
    // merely small.
    for (const Case& c : {Case{0.0f, 100.0f, false}, Case{0.7f, 0.0f, false}, Case{0.7f, 100.0f, true}}) {
        VoiceState voice = makeVoice();
        EngineParams p = plainMix(0.3f);
        p.unison = c.unison;
        p.stereo = c.stereo;
        double energy = 0.0;
        for (int i = 0; i < 2000; ++i) {
            const float side = mixOscillators(voice, p, 0.0f).side;
            if (!c.sounds) {
                ASSERT_EQ(side, 0.0f);
            }
            energy += side * side;
        }
        EXPECT_EQ(energy > 1e-3, c.sounds) << c.unison << " " << c.stereo;
        // Without unison the copies are not advanced.
        EXPECT_EQ(voice.unisonLow.phase == 0.0f, c.unison == 0.0f);
    }
}

TEST(MixFold, FullFoldOfAConstantIsSineOfEightTimesIt)
{
    EngineParams p;
    p.fold = 100.0f;
    p.foldMotion = 0.0f;
    for (float x : {-1.3f, -0.4f, 0.0f, 0.1f, 0.5f, 2.0f}) {
        VoiceState voice = makeVoice();
        // With the history equal to the input, all four interpolated points coincide and their
        // mean is one sine. Full fold is a gain of 8, so 0.1 gives sin(0.8) / sqrt(8), about
        // 0.254.
        voice.foldLastMid = x;
        voice.foldLastSide = x;
        const MidSide out = wavefold(voice, p, 0.0f, x, x);
        EXPECT_NEAR(out.mid, std::sin(8.0f * x) / std::sqrt(8.0f), 1e-6f) << x;
        EXPECT_NEAR(out.side, std::sin(8.0f * x) / std::sqrt(8.0f), 1e-6f) << x;
    }
}

TEST(MixFold, FoldInterpolatesFourSinesBetweenPreviousAndPresentInput)
{
    for (float gain : {1.0f, 4.5f, 8.0f}) {
        for (float y = -2.0f; y <= 2.0f; y += 0.37f) {
            // The unequal steps make x and y meet only at -2, which covers the case of no change
            // between samples.
            for (float x = -2.0f; x <= 2.0f; x += 0.29f) {
                const float d = x - y;
                // The points lie at a quarter, half, three quarters and the whole of the way from
                // y to x. For y = 0, x = 1 and gain 1 the mean of sin 0.25, 0.5, 0.75 and 1 is
                // about 0.562.
                const float direct = (std::sin(gain * (y + d / 4)) + std::sin(gain * (y + d / 2)) +
                                      std::sin(gain * (y + 3 * d / 4)) + std::sin(gain * x)) /
                                     4 / std::sqrt(gain);
                ASSERT_NEAR(foldSample(x, y, gain), direct, 2e-6f) << x << " after " << y << " gain " << gain;
            }
        }
    }
}

TEST(MixFold, FoldOffPassesThroughAndSilentSideStaysSilent)
{
    VoiceState voice = makeVoice();
    EngineParams p;
    p.fold = 40.0f;
    // The amount would be 40 - 100 = -60 percent.
    p.foldMotion = 100.0f;
    // LFO at -1 pulls the amount below 0: no fold, history still kept.
    MidSide out = wavefold(voice, p, -1.0f, 0.8f, 0.3f);
    EXPECT_EQ(out.mid, 0.8f);
    EXPECT_EQ(out.side, 0.3f);
    // The history must follow the input even while the fold is off, or the first folded sample
    // later would interpolate from an old value.
    EXPECT_EQ(voice.foldLastMid, 0.8f);
    // The side needs both a zero input and a zero history to stay silent, as a leftover history
    // would be folded into the next sample. The LFO at 0 leaves the fold at 40 percent, so the mid
    // does change.
    voice.foldLastSide = 0.0f;
    out = wavefold(voice, p, 0.0f, 0.5f, 0.0f);
    EXPECT_EQ(out.side, 0.0f);
    EXPECT_NE(out.mid, 0.5f);
}
