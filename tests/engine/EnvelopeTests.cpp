// Envelope segments measured sample by sample at 48 kHz, every lane of the
// envelope given the same start (lane 0 is read; the lane-width tests hold
// the lanes to each other).
#include <gtest/gtest.h>

#include <cmath>

#include "engine/Envelope.h"

using namespace qlume;

namespace {

constexpr float kRate = 48000.0f;

EnvState makeEnv(float a, float d, float s, float r)
{
    EnvState env;
    env.sampleRate = kRate;
    envSetup(env, a, d, s, r);
    return env;
}

// One step of every lane; lane 0's new value.
float step(EnvState& env) { return envStep(env)[0]; }

void start(EnvState& env)
{
    for (int32_t l = 0; l < kLanes; ++l) {
        envStart(env, l);
    }
}

void release(EnvState& env)
{
    for (int32_t l = 0; l < kLanes; ++l) {
        envRelease(env, l);
    }
}

// Steps until the stage changes (or `limit` steps); returns the number of steps taken.
int stepsInStage(EnvState& env, int limit = 1000000)
{
    const int32_t stage = env.stage[0];
    int n = 0;
    while (env.stage[0] == stage && n < limit) {
        step(env);
        ++n;
    }
    return n;
}

}  // namespace

TEST(Envelope, ConstructionValuesBeforeSetup)
{
    const EnvState env;
    EXPECT_EQ(env.sampleRate, 44100.0f);
    EXPECT_EQ(env.attackMs, 5.0f);
    EXPECT_EQ(env.decayMs, 100.0f);
    EXPECT_EQ(env.sustain[0], 0.8f);
    EXPECT_EQ(env.releaseMs, 100.0f);
    EXPECT_EQ(env.stage[0], kEnvIdle);
    EXPECT_EQ(env.value[0], 0.0f);
}

TEST(Envelope, FiveMsAttackCrossesOneOnSample240)
{
    EnvState env = makeEnv(5.0f, 100.0f, 0.5f, 100.0f);
    start(env);
    for (int i = 1; i < 240; ++i) {
        ASSERT_LT(step(env), 1.0f) << "sample " << i;
        ASSERT_EQ(env.stage[0], kEnvAttack);
    }
    EXPECT_EQ(step(env), 1.0f);
    EXPECT_EQ(env.stage[0], kEnvDecay);
}

TEST(Envelope, AttackFollowsExponentialTowardOnePointThree)
{
    // value(n) = 1.3 (1 - (0.3/1.3)^(n/N)) for attack time N samples.
    EnvState env = makeEnv(20.0f, 100.0f, 0.5f, 100.0f);
    const double n = 20.0 * 48.0;
    start(env);
    for (int i = 1; i <= 900; ++i) {
        const float v = step(env);
        if (i % 100 == 0) {
            const double expected = 1.3 * (1.0 - std::pow(0.3 / 1.3, i / n));
            EXPECT_NEAR(v, expected, 2e-4) << "sample " << i;
        }
    }
}

TEST(Envelope, DecayAndReleaseCurves)
{
    // Decay: the distance to (sustain - 0.0001) shrinks by e^(-9.210441 / Nd) per sample.
    EnvState env = makeEnv(0.0f, 100.0f, 0.5f, 50.0f);
    start(env);
    step(env);  // sub-sample attack: 1 at once
    ASSERT_EQ(env.stage[0], kEnvDecay);
    const double nd = 4800.0;
    const double target = 0.5 - 0.0001;
    for (int i = 1; env.stage[0] == kEnvDecay; ++i) {
        const float v = step(env);
        if (env.stage[0] == kEnvDecay && i % 500 == 0) {
            EXPECT_NEAR(v, target + (1.0 - target) * std::exp(-9.210441 * i / nd), 1e-4) << i;
        }
        ASSERT_LT(i, 10000);
    }
    EXPECT_EQ(env.value[0], 0.5f);

    // Half way through the decay time the curve is within 1 % of the sustain level.
    EnvState half = makeEnv(0.0f, 100.0f, 0.5f, 50.0f);
    start(half);
    step(half);
    for (int i = 0; i < 2400; ++i) {
        step(half);
    }
    EXPECT_NEAR(half.value[0], 0.5f, 0.005f);

    // Expected ends: decay after Nd * ln(0.5001/0.0001) / ln(10000) samples,
    // release from 0.5 after Nr * ln(0.5001/0.0006) / ln(10000).
    EnvState timed = makeEnv(0.0f, 100.0f, 0.5f, 50.0f);
    start(timed);
    step(timed);
    const int decaySteps = stepsInStage(timed);
    // The last samples creep toward the end point in steps of a few float ulps,
    // so rounding (and fused multiply-adds on ARM) moves the end by a few
    // samples; 10 samples is 0.25 % of the decay time.
    EXPECT_NEAR(decaySteps, nd * std::log(0.5001 / 0.0001) / 9.210441, 10.0);
    for (int i = 0; i < 100; ++i) {
        EXPECT_EQ(step(timed), 0.5f);
    }
    release(timed);
    const int releaseSteps = stepsInStage(timed);
    EXPECT_NEAR(releaseSteps, 2400.0 * std::log(0.5001 / 0.0006) / 9.210441, 10.0);
    EXPECT_EQ(timed.stage[0], kEnvIdle);
    EXPECT_EQ(timed.value[0], 0.0f);
}

TEST(Envelope, RetriggerDuringReleaseRisesFromPresentValue)
{
    EnvState fresh = makeEnv(10.0f, 100.0f, 0.8f, 200.0f);
    start(fresh);
    const int fromSilence = stepsInStage(fresh);

    EnvState env = makeEnv(10.0f, 100.0f, 0.8f, 200.0f);
    env.stage = VI::all(kEnvSustain);
    env.value = VF::all(0.8f);
    release(env);
    for (int i = 0; i < 1000; ++i) {
        step(env);
    }
    const float present = env.value[0];
    ASSERT_GT(present, 0.1f);
    start(env);
    EXPECT_EQ(env.value[0], present);  // the start itself does not touch the value
    EXPECT_GT(step(env), present);
    const int fromRelease = 1 + stepsInStage(env);
    EXPECT_LT(fromRelease, fromSilence);
    EXPECT_EQ(env.value[0], 1.0f);
}

TEST(Envelope, SustainExtremes)
{
    // Sustain 100 %: the first decay step lands below 1, so sustain at 1 at once.
    EnvState full = makeEnv(1.0f, 500.0f, 1.0f, 100.0f);
    full.stage = VI::all(kEnvDecay);
    full.value = VF::all(1.0f);
    EXPECT_EQ(step(full), 1.0f);
    EXPECT_EQ(full.stage[0], kEnvSustain);

    // Sustain 0 %: the decay ends at exactly 0 in the sustain stage; the voice
    // keeps sounding silently and the first release step ends it.
    EnvState zero = makeEnv(1.0f, 20.0f, 0.0f, 100.0f);
    start(zero);
    stepsInStage(zero);
    stepsInStage(zero);
    EXPECT_EQ(zero.stage[0], kEnvSustain);
    EXPECT_EQ(zero.value[0], 0.0f);
    EXPECT_EQ(step(zero), 0.0f);
    EXPECT_EQ(zero.stage[0], kEnvSustain);
    release(zero);
    step(zero);
    EXPECT_EQ(zero.stage[0], kEnvIdle);
}

TEST(Envelope, TimesBelowOneSampleCompleteInOneStep)
{
    EnvState env = makeEnv(0.01f, 0.01f, 0.3f, 0.01f);
    EXPECT_EQ(env.attackCoef[0], 0.0f);
    start(env);
    EXPECT_EQ(step(env), 1.0f);
    EXPECT_EQ(step(env), 0.3f);
    EXPECT_EQ(env.stage[0], kEnvSustain);
    release(env);
    EXPECT_EQ(step(env), 0.0f);
    EXPECT_EQ(env.stage[0], kEnvIdle);
}

TEST(Envelope, ReleaseBelowEndLevelEndsOnFirstStep)
{
    EnvState env = makeEnv(5.0f, 100.0f, 0.0004f, 1000.0f);
    env.stage = VI::all(kEnvSustain);
    env.value = VF::all(0.0004f);
    release(env);
    EXPECT_EQ(step(env), 0.0f);
    EXPECT_EQ(env.stage[0], kEnvIdle);
}

TEST(Envelope, ReleaseAndStartOperations)
{
    EnvState env = makeEnv(5.0f, 100.0f, 0.5f, 100.0f);
    release(env);  // an idle envelope stays idle
    EXPECT_EQ(env.stage[0], kEnvIdle);
    for (int32_t stage : {kEnvAttack, kEnvDecay, kEnvSustain, kEnvRelease}) {
        env.stage = VI::all(stage);
        env.value = VF::all(0.25f);
        release(env);
        EXPECT_EQ(env.stage[0], kEnvRelease);
        start(env);
        EXPECT_EQ(env.stage[0], kEnvAttack);
        EXPECT_EQ(env.value[0], 0.25f);
    }
    // An idle envelope does not move.
    env.stage = VI::all(kEnvIdle);
    env.value = VF::all(0.0f);
    EXPECT_EQ(step(env), 0.0f);
}

TEST(Envelope, SetupOnRunningEnvelopeKeepsValue)
{
    EnvState env = makeEnv(5.0f, 100.0f, 0.6f, 100.0f);
    env.stage = VI::all(kEnvSustain);
    env.value = VF::all(0.6f);
    envSetup(env, 5.0f, 100.0f, 0.2f, 100.0f);
    EXPECT_EQ(env.value[0], 0.6f);
    EXPECT_EQ(step(env), 0.2f);  // a changed sustain level applies at once
    envSetup(env, 5.0f, 100.0f, 1.7f, 100.0f);
    EXPECT_EQ(env.sustain[0], 1.0f);
    envSetup(env, 5.0f, 100.0f, -0.5f, 100.0f);
    EXPECT_EQ(env.sustain[0], 0.0f);
}
