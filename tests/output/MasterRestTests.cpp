// The master chain at rest: once its tails have decayed to exact zeros, a
// block of silence only moves its clocks and smoothers on. The same input
// through a chain that is never allowed to rest must give the same samples
// and leave the same state, bit for bit, through the way into rest and out
// of it again.
#include <gtest/gtest.h>

#include <bit>
#include <cstdint>
#include <vector>

#include "tests/output/ChainFixture.h"

namespace qlume::test {
namespace {

TEST(MasterRest, SilenceIntoARestingChainSoundsAsTheFullChain)
{
    const double rate = 22050.0;
    Chain resting(rate, -3.0f);
    Chain full(rate, -3.0f);
    for (Chain* c : {&resting, &full}) {
        MasterSettings& s = c->settings;
        s.gate.depth = 60.0f;  // the gate clock and its smoothing keep moving in silence
        s.echo = 40.0f;
        s.feed = 0.0f;  // one repeat, so the tails end within seconds
        s.hall = 70.0f;
        s.rt = 0.4f;
        s.width = 80.0f;
        c->context.tempo = 133.0;
    }

    uint32_t seed = 11;
    auto noise = [&seed] {
        seed = seed * 1664525u + 1013904223u;
        return static_cast<float>(seed >> 8) * (1.0f / 8388608.0f) - 1.0f;
    };
    // Bursts of noise with long silences after them; block lengths vary.
    const int64_t burst = static_cast<int64_t>(0.2 * rate);
    const int64_t pause = static_cast<int64_t>(7.0 * rate);
    const int64_t total = 2 * (burst + pause);
    int64_t restingBlocks = 0;
    int64_t differing = 0;
    int64_t frame = 0;
    for (int32_t b = 0; frame < total; ++b) {
        const int32_t n = 64 + (b * 37) % 190;
        std::vector<float> left(static_cast<size_t>(n)), right(static_cast<size_t>(n));
        for (int32_t i = 0; i < n; ++i) {
            const bool sounding = (frame + i) % (burst + pause) < burst;
            left[static_cast<size_t>(i)] = sounding ? 0.6f * noise() : 0.0f;
            right[static_cast<size_t>(i)] = sounding ? 0.2f * noise() : 0.0f;
        }
        std::vector<float> fullLeft = left, fullRight = right;
        restingBlocks += resting.master.quietFrames >= resting.master.delayLength ? 1 : 0;
        const MasterBlock rb = masterSetup(resting.master, resting.settings, resting.context);
        renderMaster(resting.master, rb, left.data(), right.data(), n);
        full.master.quietFrames = 0;  // never at rest
        const MasterBlock fb = masterSetup(full.master, full.settings, full.context);
        renderMaster(full.master, fb, fullLeft.data(), fullRight.data(), n);
        for (int32_t i = 0; i < n; ++i) {
            differing += (left[static_cast<size_t>(i)] != fullLeft[static_cast<size_t>(i)]) +
                         (right[static_cast<size_t>(i)] != fullRight[static_cast<size_t>(i)]);
        }
        frame += n;
    }
    EXPECT_GT(restingBlocks, 100) << "the chain must have come to rest in both pauses";
    EXPECT_EQ(differing, 0);
    const MasterChain& a = resting.master;
    const MasterChain& f = full.master;
    EXPECT_EQ(a.writeIndex, f.writeIndex);
    for (int k = 0; k < kReverbLineCount; ++k) {
        EXPECT_EQ(a.reverb.reverbLines[k].index, f.reverb.reverbLines[k].index) << k;
    }
    EXPECT_EQ(a.gate.gatePhase, f.gate.gatePhase);
    EXPECT_EQ(a.gate.gateGain, f.gate.gateGain);
    EXPECT_EQ(a.chorus.chorusPhase, f.chorus.chorusPhase);
    EXPECT_EQ(a.outputGain, f.outputGain);
    EXPECT_EQ(a.reverb.reverbMix, f.reverb.reverbMix);
}

TEST(MasterRest, AnyInputWakesTheChain)
{
    Chain c(22050.0);
    c.settings.hall = 50.0f;
    EXPECT_GE(c.master.quietFrames, c.master.delayLength);  // reset leaves it at rest
    std::vector<float> left(128, 0.0f), right(128, 0.0f);
    left[127] = 1e-20f;  // above the flush level: must be heard through the chain
    c.run(left, right);
    EXPECT_EQ(c.master.quietFrames, 0);
    EXPECT_NE(left[127], 0.0f);
    // The value now in the lines keeps the chain awake for a whole line length.
    std::vector<float> quiet(128, 0.0f), quietSide(128, 0.0f);
    c.run(quiet, quietSide);
    EXPECT_EQ(c.master.quietFrames, 128);
}

// Where the lines allow, the network may run several frames at once (on some
// targets); a chain fed one frame per block never does. Both must give the
// same samples and the same count of quiet frames, checked every 128 frames:
// through loud and barely audible impulses at every position within a group
// of four frames, the tails' decay to exact zeros and the lines' wraps.
TEST(MasterRest, QuietCountAndSamplesDoNotDependOnBlockSplitting)
{
    const double rate = 8000.0;  // short lines: many wraps
    Chain grouped(rate, -3.0f);
    Chain single(rate, -3.0f);
    for (Chain* c : {&grouped, &single}) {
        MasterSettings& s = c->settings;
        s.echo = 40.0f;
        s.feed = 0.0f;
        s.hall = 70.0f;
        s.rt = 0.3f;
        s.width = 50.0f;
    }
    const int32_t chunk = 128;
    const int32_t total = 8 * static_cast<int32_t>(rate);
    for (int32_t at = 0; at < total; at += chunk) {
        std::vector<float> mid(chunk, 0.0f), side(chunk, 0.0f);
        for (int32_t i = 0; i < chunk; ++i) {
            const int32_t frame = at + i;
            if (frame == 400 || frame == 2001 || frame == 2002 || frame == 9003)
                mid[static_cast<size_t>(i)] = 0.5f;
            if (frame == 20005 || frame == 20131 || frame == 27006 || frame == 27135)
                mid[static_cast<size_t>(i)] = 1e-20f;  // just above the flush level
        }
        std::vector<float> singleMid = mid, singleSide = side;
        grouped.run(mid, side);
        single.run(singleMid, singleSide, 1);
        for (int32_t i = 0; i < chunk; ++i) {
            ASSERT_EQ(std::bit_cast<uint32_t>(mid[static_cast<size_t>(i)]),
                      std::bit_cast<uint32_t>(singleMid[static_cast<size_t>(i)]))
                << "frame " << at + i;
            ASSERT_EQ(std::bit_cast<uint32_t>(side[static_cast<size_t>(i)]),
                      std::bit_cast<uint32_t>(singleSide[static_cast<size_t>(i)]))
                << "frame " << at + i;
        }
        ASSERT_EQ(grouped.master.quietFrames, single.master.quietFrames) << "after frame " << at + chunk;
    }
    EXPECT_GE(grouped.master.quietFrames, grouped.master.delayLength) << "the tails must have ended";
}

}  // namespace
}  // namespace qlume::test
