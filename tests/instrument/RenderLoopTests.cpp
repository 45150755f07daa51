// QLume::process as a whole: the guards, sanitising, event splitting, mono
// output, prepare failures, reset, and the gate following the host's position.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <vector>

#include "InstrumentFixture.h"

namespace qlume::test {
namespace {

bool anyVoiceSounding(const QLume& q) { return soundingVoices(q.engine) > 0; }

// Envelope stage of the sounding voice playing `note` (idle when none does),
// read through the slots and the engine's entry points: the instance runs at
// the width of the processor, which need not be the one this file is built for.
int32_t stageOf(const QLume& q, int32_t note)
{
    for (int32_t v = 0; v < kVoiceCount; ++v) {
        if (q.engine.allocator.slots[v].note == note && voiceSounds(q.engine, v)) {
            return voiceStage(q.engine, v);
        }
    }
    return kEnvIdle;
}

TEST(RenderLoop, EmptyOrUnusableBlocksAndStateLoadsChangeNothing)
{
    Instrument in;
    in.noteOn(0, 60);
    in.block(64);  // something sounding and clocks moved
    const int32_t writeIndex = in.q->master.writeIndex;
    const double gatePhase = in.q->master.gate.gatePhase;
    const float chorusPhase = in.q->master.chorus.chorusPhase;
    const float lfoPhase = in.q->engine.lfo.phase;

    in.block(0);  // no frames
    in.context.numFrames = 64;
    in.context.outputs = nullptr;  // no buffer list
    in.q->process(in.context);
    float* noFirst[2] = {nullptr, in.right.data()};
    in.context.outputs = noFirst;  // no first buffer
    in.q->process(in.context);
    in.context.outputs = in.outputs;
    in.context.numOutputs = 0;
    in.q->process(in.context);
    EXPECT_EQ(in.q->master.writeIndex, writeIndex);
    EXPECT_EQ(in.q->master.gate.gatePhase, gatePhase);
    EXPECT_EQ(in.q->master.chorus.chorusPhase, chorusPhase);
    EXPECT_EQ(in.q->engine.lfo.phase, lfoPhase);

    // While a state chunk is being applied: silence, events lost, no clock moves.
    in.q->reset();
    in.q->loadingState.store(1);
    in.noteOn(0, 64);
    in.block(128);
    EXPECT_TRUE(silent(in.left));
    EXPECT_TRUE(silent(in.right));
    EXPECT_EQ(in.q->master.gate.gatePhase, 0.0);
    EXPECT_EQ(in.q->master.chorus.chorusPhase, 0.0f);
    in.q->loadingState.store(0);
    in.block(128);
    EXPECT_FALSE(anyVoiceSounding(*in.q));
    EXPECT_TRUE(silent(in.left));
}

TEST(RenderLoop, AMissingOrBadTempoMeans120ForTheEcho)
{
    for (double tempo : {0.0, -90.0, std::nan(""), std::numeric_limits<double>::infinity()}) {
        Instrument in;
        in.effectsOff();
        in.q->setPlain(kEcho, 100.0f);
        in.q->setPlain(kFeed, 0.0f);  // "1/8 D" at 120 BPM: 18000 samples
        in.context.tempo = tempo;
        std::vector<float> input(18200, 0.0f), left, right;
        input[0] = 0.5f;
        in.run(18200, left, right, 128, &input);
        size_t first = 1;
        while (first < left.size() && left[first] == 0.0f)
            ++first;
        EXPECT_EQ(first, 18000u) << tempo;
    }
}

TEST(RenderLoop, EventsTakeEffectAtTheirFrame)
{
    Instrument in;
    in.noteOn(10, 60);
    in.block(128);
    EXPECT_TRUE(silent(in.left, 0, 10));
    EXPECT_FALSE(silent(in.left, 10, 14));

    // Two events at one frame are handled in list order with nothing rendered
    // between them: on then off leaves the note released (or already ended),
    // off then on leaves it sounding.
    Instrument onOff, offOn;
    onOff.noteOn(5, 60);
    onOff.events.push_back({5, 0x80, 60, 0, 3});
    onOff.block(128);
    offOn.events.push_back({5, 0x80, 60, 0, 3});
    offOn.noteOn(5, 60);
    offOn.block(128);
    const int32_t released = stageOf(*onOff.q, 60);
    EXPECT_TRUE(released == kEnvRelease || released == kEnvIdle) << released;
    const int32_t sounding = stageOf(*offOn.q, 60);
    EXPECT_TRUE(sounding == kEnvAttack || sounding == kEnvDecay || sounding == kEnvSustain) << sounding;

    // Beyond the block's end: handled after the last frame, heard from the next block.
    Instrument late;
    late.noteOn(500, 60);
    late.block(128);
    EXPECT_TRUE(silent(late.left));
    EXPECT_TRUE(anyVoiceSounding(*late.q));
    late.block(128);
    EXPECT_FALSE(silent(late.left, 0, 4));
}

TEST(RenderLoop, OneOutputChannelGetsTheMonoMixAndTheSecondBufferIsUntouched)
{
    Instrument stereo, mono;
    for (Instrument* in : {&stereo, &mono}) {
        in->q->setPlain(kUni, 100.0f);  // a real side signal
        in->noteOn(0, 57);
    }
    stereo.block(256);
    mono.left.assign(256, 0.0f);
    mono.right.assign(256, 7.0f);  // would show any write
    mono.outputs[0] = mono.left.data();
    mono.outputs[1] = mono.right.data();
    mono.context.outputs = mono.outputs;
    mono.context.numOutputs = 1;
    mono.context.numFrames = 256;
    mono.context.events = mono.events.data();
    mono.context.numEvents = 1;
    mono.q->process(mono.context);
    for (float v : mono.right)
        ASSERT_EQ(v, 7.0f);
    // Within the first 256 frames no effect has answered yet (the shortest
    // delay is the chorus's 9.7 ms), so stereo is tanh(mid +- side) and mono
    // must be tanh(mid): the side signal is dropped, the mid kept.
    double sideSum = 0.0;
    for (size_t i = 0; i < 256; ++i) {
        const float mid = 0.5f * (std::atanh(stereo.left[i]) + std::atanh(stereo.right[i]));
        sideSum += std::fabs(std::atanh(stereo.left[i]) - mid);
        ASSERT_NEAR(mono.left[i], std::tanh(mid), 1e-5f) << i;
    }
    EXPECT_GT(sideSum, 1.0);  // there was a side signal to drop
}

TEST(RenderLoop, GateFollowsTheHostPositionWhilePlayingAndFreeRunsOtherwise)
{
    // Pattern 1 at "1/16", no swing, full width and depth: open on even steps.
    auto gated = [](bool playing) {
        Instrument in;
        in.effectsOff();
        in.q->setPlain(kDepth009, 100.0f);
        in.q->setPlain(kPattern, 1.0f);
        in.q->setPlain(kRate009, 3.0f);
        in.q->setPlain(kSwing009, 50.0f);
        in.q->setPlain(kOpen009, 100.0f);
        in.q->setPlain(kSmooth009, 0.2f);
        std::vector<float> out;
        const std::vector<float> dc(128, 0.5f);
        for (int32_t at = 0; at < 18000; at += 128) {
            in.context.transportPlaying = playing;
            in.context.ppqPosValid = true;
            in.context.ppqPos = 0.125 + at / 24000.0;  // the host starts half a step in
            in.block(128, &dc);
            out.insert(out.end(), in.left.begin(), in.left.end());
        }
        return out;
    };
    const float open = std::tanh(0.5f);
    const std::vector<float> synced = gated(true), free = gated(false);
    // Synced: step 0 ends 3000 frames in, step 2 starts at 9000.
    EXPECT_NEAR(synced[2900], open, 1e-6f);
    EXPECT_TRUE(silent(synced, 4000, 9000));
    EXPECT_NEAR(synced[9500], open, 1e-6f);
    // Free-running from beat 0 after reset: the steps are 6000 frames long from frame 0.
    EXPECT_NEAR(free[5900], open, 1e-6f);
    EXPECT_TRUE(silent(free, 7000, 12000));
    EXPECT_NEAR(free[12500], open, 1e-6f);
}

TEST(RenderLoop, ResetSilencesEverythingAtOnceAndPrepareAloneKeepsTheVoices)
{
    Instrument in;
    in.q->setPlain(kEcho, 100.0f);
    in.q->setPlain(kHall, 100.0f);
    in.noteOn(0, 60);
    std::vector<float> left, right;
    in.run(4096, left, right);
    ASSERT_FALSE(silent(left));

    in.q->prepare(48000.0, 128);
    EXPECT_TRUE(anyVoiceSounding(*in.q));

    in.q->reset();
    EXPECT_FALSE(anyVoiceSounding(*in.q));
    in.run(2048, left, right);
    EXPECT_TRUE(silent(left));
    EXPECT_TRUE(silent(right));
}

TEST(RenderLoop, TwoResetsGiveTheLfoDifferentSampleAndHoldValues)
{
    Instrument in;
    in.q->reset();
    const float first = in.q->engine.lfo.heldValue;
    in.q->reset();
    const float second = in.q->engine.lfo.heldValue;
    EXPECT_NE(first, second);
    EXPECT_GE(first, -1.0f);
    EXPECT_LT(first, 1.0f);
}

TEST(RenderLoop, WithoutMemoryForTheLinesTheInstrumentIsSilentUntilAPrepareSucceeds)
{
    Instrument in;
    in.q->master.storageLimit = 0;
    in.q->prepare(96000.0, 128);  // cannot have the longer lines
    in.q->reset();
    in.noteOn(0, 60);
    std::vector<float> left, right;
    in.run(1024, left, right);
    EXPECT_TRUE(silent(left));
    EXPECT_TRUE(silent(right));

    in.q->master.storageLimit = std::numeric_limits<size_t>::max();
    in.q->prepare(96000.0, 128);
    in.run(1024, left, right);
    EXPECT_FALSE(silent(left));  // the held note is heard again
}

}  // namespace
}  // namespace qlume::test
