// The output section's prepare and reset: line sizes against the rate, storage
// reuse, what each of them clears, and a prepare whose memory cannot be had.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <vector>

#include "ChainFixture.h"

namespace qlume::test {
namespace {

// The order is fixed (dry, echo left, echo right, then the reverb lines), so a list taken before a
// prepare can be compared index by index with one taken after it. The pointers refer to vectors
// inside m and must not outlive it.
std::vector<const std::vector<float>*> linesOf(const MasterChain& m)
{
    std::vector<const std::vector<float>*> lines{&m.dryLine, &m.echo.echoLineLeft, &m.echo.echoLineRight};
    for (const ReverbLine& line : m.reverb.reverbLines)
        lines.push_back(&line.buffer);
    return lines;
}

// Works the sizes out again from the rate, so it also shows which rate the lines still belong to
// after a refused prepare. At 44100: n = 92610 + 8 = 92618, guard = trunc(837.9) + 2 = 839, and
// the dry line holds 93457 samples.
void expectSizedFor(const MasterChain& m, double rate)
{
    const size_t n = static_cast<size_t>(std::trunc(rate * 2.1)) + 8;
    EXPECT_EQ(m.delayLength, static_cast<int32_t>(n));
    // The dry line: its mirror of the last 19 ms and 2 samples, then the ring.
    const auto guard = static_cast<size_t>(std::trunc(rate * 0.019)) + 2;
    EXPECT_EQ(m.dryGuard, static_cast<int32_t>(guard));
    EXPECT_EQ(m.dryLine.size(), guard + n);
    EXPECT_EQ(m.echo.echoLineLeft.size(), n);
    EXPECT_EQ(m.echo.echoLineRight.size(), n);
    for (int k = 0; k < kReverbLineCount; ++k)
        EXPECT_EQ(static_cast<int64_t>(m.reverb.reverbLines[k].buffer.size()), reverbLineLength(k, rate));
    EXPECT_EQ(m.preparedRate, rate);
}

// firstNonZero returns the size when it finds nothing, so any other result means a sample is left.
// The dry line is searched whole, its mirror included.
bool allZero(const MasterChain& m)
{
    for (const auto* line : linesOf(m))
        if (firstNonZero(*line) != line->size())
            return false;
    return true;
}

// Leaves sound in every line, the taps and the clocks.
void ring(Chain& chain)
{
    chain.settings = MasterSettings{};
    // Full depth lets the gate gain move away from 1, the value a reset puts back.
    chain.settings.gate.depth = 100.0f;
    std::vector<float> left, right;
    // The echo tap closes 0.32 of its gap per frame, so 49 frames after the echo arrives it still
    // holds about 0.32 * 0.68^49, or 2e-9 of it. That is small but far above the 1e-22 flush
    // level, so the tap is not zero.
    chain.impulse(left, right, 18050, 0.5f);  // the first echo (18000) is sounding
}

TEST(PrepareReset, LowerRateReusesTheStorageAndHigherRateGrowsIt)
{
    Chain chain(48000.0);
    expectSizedFor(chain.master, 48000.0);
    ring(chain);
    std::vector<const float*> storage;
    std::vector<size_t> capacity;
    for (const auto* line : linesOf(chain.master)) {
        storage.push_back(line->data());
        capacity.push_back(line->capacity());
    }

    ASSERT_TRUE(prepareMaster(chain.master, 44100.0, 36.0f, 0.0f));
    expectSizedFor(chain.master, 44100.0);
    EXPECT_TRUE(allZero(chain.master));
    const auto lines = linesOf(chain.master);
    for (size_t i = 0; i < lines.size(); ++i) {
        // The same address means nothing was reallocated, and the same capacity means nothing was
        // shrunk.
        EXPECT_EQ(lines[i]->data(), storage[i]) << i;
        EXPECT_EQ(lines[i]->capacity(), capacity[i]) << i;
    }

    ASSERT_TRUE(prepareMaster(chain.master, 96000.0, 36.0f, 0.0f));
    expectSizedFor(chain.master, 96000.0);
    EXPECT_TRUE(allZero(chain.master));
    EXPECT_EQ(chain.master.writeIndex, 0);
}

TEST(PrepareReset, PrepareEmptiesTheLinesButLeavesGateChorusAndTapsAlone)
{
    Chain chain;
    ring(chain);
    // A copy, not a reference: the prepare below changes the chain in place.
    const MasterChain before = chain.master;
    ASSERT_TRUE(prepareMaster(chain.master, 48000.0, 50.0f, -6.0f));
    const MasterChain& m = chain.master;
    EXPECT_TRUE(allZero(m));
    EXPECT_EQ(m.gate.gatePhase, before.gate.gatePhase);
    EXPECT_EQ(m.gate.gateGain, before.gate.gateGain);
    EXPECT_EQ(m.chorus.chorusPhase, before.chorus.chorusPhase);
    EXPECT_EQ(m.echo.echoTapLeft, before.echo.echoTapLeft);
    EXPECT_EQ(m.reverb.reverbHighpass, before.reverb.reverbHighpass);
    // Levels sit at their targets with no ramp.
    EXPECT_EQ(m.reverb.reverbMix, 0.5f);
    EXPECT_EQ(m.reverb.reverbMixTarget, 0.5f);
    EXPECT_EQ(m.outputGain, m.outputGainTarget);
    EXPECT_FLOAT_EQ(m.outputGain, std::pow(10.0f, -0.3f));
    // One-pole coefficients: 480 frames at 48 kHz is a time constant of 10 ms for the output gain,
    // and 960 frames is 20 ms for the reverb mix.
    EXPECT_FLOAT_EQ(m.outputGainCoef, 1.0f - std::exp(-1.0f / 480.0f));
    EXPECT_FLOAT_EQ(m.reverb.reverbMixCoef, 1.0f - std::exp(-1.0f / 960.0f));
}

TEST(PrepareReset, ResetSilencesRingingEchoAndReverbAtOnce)
{
    Chain chain;
    ring(chain);
    // Without a sounding tap here, the zero checks after the reset would prove nothing.
    ASSERT_NE(chain.master.echo.echoTapLeft, 0.0f);
    const int32_t writeIndex = chain.master.writeIndex;
    resetMaster(chain.master, -8.0f);
    const MasterChain& m = chain.master;
    EXPECT_TRUE(allZero(m));
    // Unlike a prepare, which returns the write position to 0, a reset leaves it where it was.
    EXPECT_EQ(m.writeIndex, writeIndex);
    EXPECT_EQ(m.gate.gateGain, 1.0f);
    EXPECT_EQ(m.gate.gatePhase, 0.0);
    EXPECT_EQ(m.chorus.chorusPhase, 0.0f);
    EXPECT_EQ(m.echo.echoTapLeft, 0.0f);
    EXPECT_EQ(m.echo.echoTapRight, 0.0f);
    EXPECT_EQ(m.reverb.reverbHighpass, 0.0f);
    EXPECT_EQ(m.outputGain, m.outputGainTarget);
    EXPECT_FLOAT_EQ(m.outputGain, std::pow(10.0f, -0.4f));

    std::vector<float> left(4000, 0.0f), right(4000, 0.0f);
    chain.run(left, right);
    EXPECT_EQ(firstNonZero(left), left.size());
    EXPECT_EQ(firstNonZero(right), right.size());
}

TEST(PrepareReset, WithoutMemoryForTheLinesThePreviousOnesStayAndTheChainIsNotReady)
{
    Chain chain(48000.0);
    // The limit counts samples of capacity summed over the lines, not bytes.
    size_t held = 0;
    for (const auto* line : linesOf(chain.master))
        held += line->capacity();
    chain.master.storageLimit = held;  // no more than what 48 kHz needs

    EXPECT_FALSE(prepareMaster(chain.master, 96000.0, 36.0f, 0.0f));
    // The old lines keep their sizes, so this flag is what tells a caller that the prepare failed.
    EXPECT_FALSE(chain.master.linesReady);
    expectSizedFor(chain.master, 48000.0);  // the old lines, still consistent

    // A lower rate fits in the storage already held.
    EXPECT_TRUE(prepareMaster(chain.master, 44100.0, 36.0f, 0.0f));
    EXPECT_TRUE(chain.master.linesReady);

    // With the limit lifted, the same request succeeds: an earlier failure leaves nothing behind
    // that blocks it.
    chain.master.storageLimit = std::numeric_limits<size_t>::max();
    EXPECT_TRUE(prepareMaster(chain.master, 96000.0, 36.0f, 0.0f));
    EXPECT_TRUE(chain.master.linesReady);
    expectSizedFor(chain.master, 96000.0);
}

TEST(PrepareReset, ImpossibleRatesAreRefusedWithoutTouchingTheLines)
{
    Chain chain(48000.0);
    // The last rate is finite and positive, but its lines would need about 4.2e9 samples, more
    // than the int32_t delayLength can hold.
    for (double rate : {0.0, -48000.0, std::nan(""), std::numeric_limits<double>::infinity(), 1e300, 2e9}) {
        EXPECT_FALSE(prepareMaster(chain.master, rate, 36.0f, 0.0f)) << rate;
        EXPECT_FALSE(chain.master.linesReady);
        expectSizedFor(chain.master, 48000.0);
    }
}

}  // namespace
}  // namespace qlume::test
