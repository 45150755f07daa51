// The factory bank's level and quality, patch by patch, with the measures
// printed as one table (see BankMeasures.h for how each is taken).
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <set>

#include "tests/presets/BankMeasures.h"
#include "tools/qlume/FactoryBank.h"

namespace banktest {
namespace {

constexpr double kTargetLoudness = -18.0;
constexpr double kLoudnessTolerance = 2.0;         // LU
constexpr double kTextureLoudnessTolerance = 4.0;  // effects and textures vary more by nature
constexpr double kMaxTruePeak = -1.0;              // dBTP
constexpr double kMaxDcOffset = 1e-3;              // -60 dBFS
// A note edge may step at most this much more than the note does around it:
// an envelope that starts or stops a wave without a ramp steps many times
// further than the wave ever does.
constexpr double kMaxEdgeJump = 2.0;
// Patches closer than this in parameters (one choice differing counts 1) or
// in sound (dB of band levels plus dB of envelope) are the same patch.
constexpr double kMinParameterDistance = 0.5;
constexpr double kMinSoundDistance = 3.0;
constexpr size_t kMinPatches = 64;

TEST(FactoryBank, HoldsAtLeast64PatchesInEveryCategory)
{
    const BankMeasures& bank = bankMeasures();
    EXPECT_GE(bank.patches.size(), kMinPatches);
    for (const qlume::BankCategory& c : qlume::kBankCategories) {
        const auto count = std::count_if(bank.patches.begin(), bank.patches.end(),
                                         [&](const PatchMeasures& m) { return m.category == c.name; });
        EXPECT_GE(count, 6) << c.name;
    }
}

TEST(FactoryBank, EveryPatchIsLevelledAndCleanWithItsPhrase)
{
    for (const PatchMeasures& m : bankMeasures().patches) {
        SCOPED_TRACE(m.name + " (" + m.category + ")");
        const double tolerance = m.category == "Effects & Textures" ? kTextureLoudnessTolerance : kLoudnessTolerance;
        EXPECT_NEAR(m.loudness, kTargetLoudness, tolerance);
        EXPECT_LE(m.truePeak, kMaxTruePeak);
        EXPECT_LE(m.dcOffset, kMaxDcOffset);
        EXPECT_EQ(m.badSamples, 0) << "NaN, infinite or denormal samples";
    }
}

TEST(FactoryBank, EveryPatchFallsSilentWithinItsOwnTails)
{
    for (const PatchMeasures& m : bankMeasures().patches) {
        SCOPED_TRACE(m.name);
        EXPECT_FALSE(m.tailCut);
        EXPECT_LE(m.tail, m.tailBound) << "still above -90 dBFS after the release, reverb and echo tails";
        EXPECT_LE(m.tail, 30.0);
    }
}

TEST(FactoryBank, NoPatchClicksAtANoteStartOrEnd)
{
    for (const PatchMeasures& m : bankMeasures().patches) {
        SCOPED_TRACE(m.name);
        EXPECT_LE(m.onsetJump, kMaxEdgeJump);
        EXPECT_LE(m.releaseJump, kMaxEdgeJump);
    }
}

TEST(FactoryBank, NoTwoPatchesAreAlike)
{
    const std::vector<PatchMeasures>& patches = bankMeasures().patches;
    struct Pair {
        double distance;
        size_t a, b;
    };
    std::vector<Pair> byParameters, bySound;
    for (size_t a = 0; a < patches.size(); ++a)
        for (size_t b = a + 1; b < patches.size(); ++b) {
            byParameters.push_back({parameterDistance(patches[a], patches[b]), a, b});
            bySound.push_back({soundDistance(patches[a], patches[b]), a, b});
        }
    for (auto* pairs : {&byParameters, &bySound}) {
        std::sort(pairs->begin(), pairs->end(), [](const Pair& x, const Pair& y) { return x.distance < y.distance; });
        std::printf("closest pairs by %s:\n", pairs == &byParameters ? "parameters" : "sound (dB)");
        for (size_t k = 0; k < 5 && k < pairs->size(); ++k)
            std::printf("  %6.2f  %s / %s\n", (*pairs)[k].distance, patches[(*pairs)[k].a].name.c_str(),
                        patches[(*pairs)[k].b].name.c_str());
    }
    for (const Pair& p : byParameters)
        EXPECT_GE(p.distance, kMinParameterDistance) << patches[p.a].name << " / " << patches[p.b].name;
    for (const Pair& p : bySound)
        EXPECT_GE(p.distance, kMinSoundDistance) << patches[p.a].name << " / " << patches[p.b].name;
}

TEST(FactoryBank, NoPatchWorksHarderThanTheHeavyScenario)
{
    const BankMeasures& bank = bankMeasures();
    ASSERT_GT(bank.heavyInsnsPerFrame, 0.0);
    for (const PatchMeasures& m : bank.patches)
        EXPECT_LE(m.insnsPerFrame, bank.heavyInsnsPerFrame) << m.name << ": instructions per frame";
}

}  // namespace
}  // namespace banktest

namespace banktest {
namespace {

// The click measure itself: a tone started or stopped without a ramp is
// flagged, the same tone with a short envelope is not.
TEST(ClickMeasure, FlagsAToneCutWithoutARampAndPassesARampedOne)
{
    constexpr int kRate = 48000;
    constexpr int64_t kOn = 4800, kOff = 4800 + 24000;
    struct Case {
        const char* what;
        double rampMs;  // linear fade in and out at the note's edges
        bool clicks;
    };
    const Case cases[] = {{"no ramp", 0.0, true}, {"1 ms ramp", 1.0, false}, {"5 ms ramp", 5.0, false}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        std::vector<float> tone(kOff + 9600, 0.0f);
        const double ramp = c.rampMs * kRate / 1000.0;
        for (int64_t i = kOn; i < kOff; ++i) {
            // A cosine starts at its peak, the worst case for a hard edge.
            const double gain = ramp > 0.0 ? std::min({1.0, (i - kOn) / ramp, (kOff - i) / ramp}) : 1.0;
            tone[static_cast<size_t>(i)] =
                static_cast<float>(0.5 * gain * std::cos(2.0 * M_PI * 220.0 * (i - kOn) / kRate));
        }
        EXPECT_EQ(onsetJump(tone, tone, kOn) > kMaxEdgeJump, c.clicks) << onsetJump(tone, tone, kOn);
        EXPECT_EQ(releaseJump(tone, tone, kOff) > kMaxEdgeJump, c.clicks) << releaseJump(tone, tone, kOff);
    }
}

}  // namespace
}  // namespace banktest
