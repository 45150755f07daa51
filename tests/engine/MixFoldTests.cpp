// The oscillator mix and the wavefold: the mix's weights, the frame values
// that move them, the fold against its direct definition, and in whole
// renders what reaches the side signal. Every lane gets the same input; lane
// 0 is read (the lane-width tests hold the lanes to each other).
#include <gtest/gtest.h>

#include <cmath>
#include <random>
#include <vector>

#include "engine/MixFold.h"
#include "tests/engine/EngineRig.h"

using namespace qlume;
using namespace enginetest;

namespace {

EngineParams plainMix(float morph)
{
    EngineParams p;
    p.spectralBlend = 0.0f;
    p.morph = morph;
    p.morphMotion = 0.0f;
    return p;
}

float mixOf(float o1, float o2, float o3, float m) { return morphMix(VF::all(o1), VF::all(o2), VF::all(o3), m)[0]; }

// The fold at gain `gain`, as a frame with that fold amount makes it.
FrameValues foldFrame(float gain)
{
    FrameValues f;
    f.foldAmount = (gain - 1.0f) / kFoldGainRange;
    f.foldGain = gain;
    f.foldScale = 1.0f / std::sqrt(gain);
    f.halfStepGain = 0.125f * gain;
    return f;
}

}  // namespace

TEST(MixFold, XMorphPositionsWeighTheOscillators)
{
    struct Case {
        float morph;
        float w1, w2, w3;
    };
    const Case cases[] = {
        {0.0f, 1.15f, 0.3f, 0.3f},
        {0.25f, 0.725f, 0.725f, 0.3f},
        {0.5f, 0.3f, 1.15f, 0.3f},
        {1.0f, 0.3f, 0.3f, 1.15f},
    };
    std::mt19937 rng(5);
    std::uniform_real_distribution<float> dist(-1.0f, 1.0f);
    for (const Case& c : cases) {
        for (int i = 0; i < 500; ++i) {
            const float o1 = dist(rng), o2 = dist(rng), o3 = dist(rng);
            ASSERT_NEAR(mixOf(o1, o2, o3, c.morph), c.w1 * o1 + c.w2 * o2 + c.w3 * o3, 1e-5f) << c.morph;
        }
    }
}

TEST(MixFold, LfoMovesTheMorphAndIsLimited)
{
    // morph 0.9 plus a full LFO swing of 0.5 would pass 1; it stays at osc3.
    EngineParams p = plainMix(0.9f);
    p.morphMotion = 0.5f;
    EXPECT_EQ(frameValues(p, 1.0f).morph, 1.0f);
    EXPECT_FLOAT_EQ(frameValues(p, -1.0f).morph, 0.4f);
    EXPECT_NEAR(mixOf(0.2f, -0.5f, 0.7f, frameValues(p, 1.0f).morph), 0.3f * (0.2f - 0.5f) + 1.15f * 0.7f, 1e-6f);
}

TEST(MixFold, UnisonAddsThePairAndItsDifferenceGoesToTheSide)
{
    VF side;
    const float mix = unisonMix(VF::all(0.4f), VF::all(0.3f), VF::all(-0.1f), unisonGains(0.5f, 80.0f), side)[0];
    const float n = 1.0f / (1.0f + 0.85f * 0.5f);
    EXPECT_NEAR(mix, n * (0.4f + 0.25f * 0.2f), 1e-6f);
    EXPECT_NEAR(side[0], 0.8f * n * 0.25f * 0.4f, 1e-6f);
}

TEST(MixFold, FullSpectralBlendReplacesOscillatorTwo)
{
    EngineRig saw;
    EngineRig sine;
    for (EngineRig* rig : {&saw, &sine}) {
        rig->params.spectralBlend = 1.0f;
        rig->params.osc2Wave = rig == &saw ? kWaveSaw : kWaveSine;
        rig->block(1024, {noteOn(57), noteOn(64)});
    }
    double energy = 0.0;
    for (size_t i = 0; i < saw.mid.size(); ++i) {
        ASSERT_EQ(saw.mid[i], sine.mid[i]) << i;
        energy += saw.mid[i] * saw.mid[i];
    }
    EXPECT_GT(energy, 1.0);
}

TEST(MixFold, SideSignalOnlyWithUnisonAndStereo)
{
    struct Case {
        float unison, stereo;
        bool sounds;
    };
    for (const Case& c : {Case{0.0f, 100.0f, false}, Case{0.7f, 0.0f, false}, Case{0.7f, 100.0f, true}}) {
        EngineRig rig;
        rig.params.unison = c.unison;
        rig.params.stereo = c.stereo;
        rig.block(2000, {noteOn(60)});
        double energy = 0.0;
        for (float s : rig.side) {
            energy += s * s;
        }
        EXPECT_EQ(energy > 1e-3, c.sounds) << c.unison << " " << c.stereo;
        if (!c.sounds) {
            EXPECT_EQ(energy, 0.0) << c.unison << " " << c.stereo;
        }
        // Without unison the copies are not advanced: they keep their start phase.
        const VoiceState& g = groupOf(rig.engine, 0);
        EXPECT_EQ(g.osc[kUnisonLow].phase[laneOf(0)] == 0.31f, c.unison == 0.0f);
    }
}

TEST(MixFold, FullFoldOfAConstantIsSineOfEightTimesIt)
{
    EngineParams p;
    p.fold = 100.0f;
    p.foldMotion = 0.0f;
    p.unison = 100.0f;  // with its stereo side, which is folded too
    const FrameValues f = frameValues(p, 0.0f);
    EXPECT_EQ(f.foldAmount, 1.0f);
    EXPECT_EQ(f.foldGain, 8.0f);
    for (float x : {-1.3f, -0.4f, 0.0f, 0.1f, 0.5f, 2.0f}) {
        VF lastMid = VF::all(x);
        VF lastSide = VF::all(x);
        VF mid = VF::all(x);
        VF side = VF::all(x);
        wavefold<true>(lastMid, lastSide, f, mid, side);
        EXPECT_NEAR(mid[0], std::sin(8.0f * x) / std::sqrt(8.0f), 1e-6f) << x;
        EXPECT_NEAR(side[0], std::sin(8.0f * x) / std::sqrt(8.0f), 1e-6f) << x;
    }
}

TEST(MixFold, FoldInterpolatesFourSinesBetweenPreviousAndPresentInput)
{
    for (float gain : {1.0f, 4.5f, 8.0f}) {
        const FrameValues f = foldFrame(gain);
        for (float y = -2.0f; y <= 2.0f; y += 0.37f) {
            for (float x = -2.0f; x <= 2.0f; x += 0.29f) {
                const float d = x - y;
                const float direct = (std::sin(gain * (y + d / 4)) + std::sin(gain * (y + d / 2)) +
                                      std::sin(gain * (y + 3 * d / 4)) + std::sin(gain * x)) /
                                     4 / std::sqrt(gain);
                ASSERT_NEAR(foldSample(VF::all(x), VF::all(y), f)[0], direct, 2e-6f)
                    << x << " after " << y << " gain " << gain;
            }
        }
    }
}

TEST(MixFold, NearStepsFoldAsTheFullReductionDoes)
{
    // Up to the near limit the cosine's sine is the polynomial alone; it must
    // give the bits of the reduced sine, the limit itself and both zeros
    // included. Beyond it foldSample takes the full reduction (the test
    // above reaches half steps of 4).
    using namespace foldlanes;
    const FrameValues f = foldFrame(8.0f);
    std::mt19937 rng(7);
    std::uniform_real_distribution<float> input(-2.0f, 2.0f);
    std::vector<float> steps = {0.0f, -0.0f, kNearHalfStep, -kNearHalfStep, 1e-30f, 0.5f, -0.5f};
    for (float h = 1e-8f; h <= kNearHalfStep; h *= 1.0001f) {
        steps.push_back(h);
        steps.push_back(-h);
    }
    for (float h : steps) {
        const VF y = VF::all(input(rng));
        const VF near = foldOf<true>(y, VF::all(h), foldFactors(f));
        const VF reduced = foldOf<false>(y, VF::all(h), foldFactors(f));
        ASSERT_EQ(bitsOf(near)[0], bitsOf(reduced)[0]) << "half step " << h;
    }
}

TEST(MixFold, FoldOffPassesThroughAndSilentSideStaysSilent)
{
    EngineParams p;
    p.fold = 40.0f;
    p.foldMotion = 100.0f;
    p.unison = 100.0f;  // the side is made and folded
    // LFO at -1 pulls the amount below 0: no fold, history still kept.
    VF lastMid = VF::all(0.0f);
    VF lastSide = VF::all(0.0f);
    VF mid = VF::all(0.8f);
    VF side = VF::all(0.3f);
    wavefold<true>(lastMid, lastSide, frameValues(p, -1.0f), mid, side);
    EXPECT_EQ(mid[0], 0.8f);
    EXPECT_EQ(side[0], 0.3f);
    EXPECT_EQ(lastMid[0], 0.8f);
    lastSide = VF::all(0.0f);
    mid = VF::all(0.5f);
    side = VF::all(0.0f);
    wavefold<true>(lastMid, lastSide, frameValues(p, 0.0f), mid, side);
    EXPECT_EQ(side[0], 0.0f);
    EXPECT_NE(mid[0], 0.5f);
}
