// Parameter values, display texts, lifecycle and the log of mpc::Plugin.
#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstdint>
#include <new>

#include "TestInstrument.h"

using namespace testing_fw;

// Exercises mpc::Plugin through a TestInstrument directly, without the host's dispatcher. Values
// are stored normalized: setters convert and clamp the input, store it and report the plain value
// read back, which the instrument collects in notices. Tests clear or count that list to see
// exactly which writes were reported. The default drive of 0.25 with a skew of 2, for example, is
// stored as 0.25 squared, 0.0625. The lifecycle test relies on the prepared flag, which activate
// sets and a new sample rate or block size clears.
TEST(PluginValues, DefaultsAreStoredNormalized)
{
    TestInstrument plugin;
    ASSERT_EQ(plugin.parameterCount(), kParamCount);
    ASSERT_EQ(plugin.normalizedValues.size(), plugin.params.size());
    EXPECT_NEAR(plugin.plainValue(kCutoff), 4000.0f, 0.1f);
    EXPECT_EQ(plugin.plainValue(kShape), 1.0f);
    EXPECT_FLOAT_EQ(plugin.normalizedValue(kShape), 1.0f / 3.0f);
    EXPECT_FLOAT_EQ(plugin.normalizedValue(kDrive), 0.0625f);
    EXPECT_EQ(plugin.plainValue(kMpeMembers), 15.0f);
    EXPECT_EQ(TestInstrument(false).mpeLinks[mpc::kMpeEnableLink], -1);
}

TEST(PluginValues, SettersClampAndNotify)
{
    TestInstrument plugin;
    plugin.setPlain(kCutoff, 50000.0f);
    EXPECT_EQ(plugin.normalizedValue(kCutoff), 1.0f);
    ASSERT_EQ(plugin.notices.size(), 1u);
    EXPECT_EQ(plugin.notices[0].index, kCutoff);
    EXPECT_NEAR(plugin.notices[0].plain, 18000.0f, 0.01f);  // the converted-back value

    // The notice carries the value rounded to a whole step, 3, not the 3.4 passed in.
    plugin.setPlain(kSemis, 3.4f);
    EXPECT_EQ(plugin.notices.back().plain, 3.0f);
    plugin.setNormalized(kDrive, 1.7f);
    EXPECT_EQ(plugin.normalizedValue(kDrive), 1.0f);
    plugin.setNormalized(kDrive, -0.2f);
    EXPECT_EQ(plugin.normalizedValue(kDrive), 0.0f);

    // None of the next five calls may add a notice: indices past either end and NaN are ignored,
    // and drive keeps the 0 stored just before.
    const size_t before = plugin.notices.size();
    plugin.setPlain(-1, 1.0f);
    plugin.setPlain(kParamCount, 1.0f);
    plugin.setNormalized(kParamCount, 1.0f);
    plugin.setNormalized(kDrive, NAN);
    plugin.setPlain(kDrive, NAN);
    EXPECT_EQ(plugin.notices.size(), before);
    EXPECT_EQ(plugin.normalizedValue(kDrive), 0.0f);

    plugin.setPlain(kCutoff, INFINITY);  // merely out of range: clamped
    EXPECT_EQ(plugin.normalizedValue(kCutoff), 1.0f);
}

TEST(PluginValues, ResetToDefaultsAndStableCells)
{
    TestInstrument plugin;
    // The cell's address is remembered to show that a reset writes into the existing cell and does
    // not replace it, so pointers to cells stay valid.
    const mpc::ParamCell* cell = plugin.normalizedValues[kHold].get();
    plugin.setPlain(kHold, 1.0f);
    plugin.setPlain(kCutoff, 100.0f);
    plugin.notices.clear();
    plugin.resetToDefaults();
    EXPECT_EQ(plugin.plainValue(kHold), 0.0f);
    EXPECT_NEAR(plugin.plainValue(kCutoff), 4000.0f, 0.1f);
    // Every parameter is reported, in index order, including those already at their default.
    ASSERT_EQ(plugin.notices.size(), static_cast<size_t>(kParamCount));
    for (int32_t i = 0; i < kParamCount; ++i)
        EXPECT_EQ(plugin.notices[static_cast<size_t>(i)].index, i);
    EXPECT_EQ(plugin.normalizedValues[kHold].get(), cell);
}

// The block reads' memos: after every kind of write between two blocks (a
// value, a program, the defaults, a value written back to an earlier one) a
// block read gives what plainValue gives, bit for bit, for every kind of
// parameter.
TEST(PluginValues, BlockReadsFollowEveryWrite)
{
    TestInstrument plugin;
    // Comparing bits is stricter than comparing floats, where -0 and 0 count as equal.
    const auto blockMatches = [&plugin](const char* step) {
        for (int32_t i = 0; i < kFirstFiller; ++i)
            EXPECT_EQ(std::bit_cast<uint32_t>(plugin.blockPlainValue(i)), std::bit_cast<uint32_t>(plugin.plainValue(i)))
                << step << ", parameter " << i;
    };
    blockMatches("defaults");
    blockMatches("nothing moved");
    plugin.setNormalized(kCutoff, 0.3f);
    plugin.setPlain(kDrive, 0.5f);
    plugin.setPlain(kShape, 3.0f);
    blockMatches("values");
    plugin.setProgram(1);
    blockMatches("program");
    // Cutoff had this same value before the program change, so a memo left over from the program's
    // value would show here.
    plugin.setNormalized(kCutoff, 0.3f);
    plugin.setNormalized(kDrive, -0.0f);  // kept as -0, another key than the default's bits
    blockMatches("back to earlier values");
    plugin.resetToDefaults();
    blockMatches("defaults again");
}

TEST(PluginValues, DisplayTextUsesHookThenDefault)
{
    TestInstrument plugin;
    EXPECT_EQ(plugin.displayText(kCutoff), "4000");
    EXPECT_EQ(plugin.displayText(kShape), "Saw");
    // The leading word is not part of the default number format, so this text comes from the hook;
    // only its start is compared.
    EXPECT_EQ(plugin.displayText(kDrive).rfind("drive 0.25", 0), 0u);
}

TEST(PluginLifecycle, ActivatePreparesOnceAndResetsEveryTime)
{
    TestInstrument plugin;
    // A non-zero count makes the clearing by activate visible.
    plugin.midiInCount = 3;
    plugin.activate();
    // The second call finds the plugin prepared and skips that step, but still resets.
    plugin.activate();
    EXPECT_EQ(plugin.prepareCount, 1);
    EXPECT_EQ(plugin.resetCount, 2);
    EXPECT_EQ(plugin.midiInCount, 0);
    EXPECT_EQ(plugin.preparedRate, 44100.0);
    EXPECT_EQ(plugin.preparedBlockSize, 128);

    // A new rate only clears the flag; the preparing itself waits for the next activate.
    plugin.setSampleRate(48000.0);
    EXPECT_FALSE(plugin.prepared);
    plugin.activate();
    EXPECT_EQ(plugin.prepareCount, 2);
    EXPECT_EQ(plugin.preparedRate, 48000.0);
    plugin.setBlockSize(512);
    EXPECT_FALSE(plugin.prepared);
    plugin.activate();
    EXPECT_EQ(plugin.preparedBlockSize, 512);
}

TEST(PluginLog, WritesPrefixMessageAndLineFeed)
{
    // Capturing has to start before the message is written. The format string has no line feed, so
    // logMessage adds it.
    testing::internal::CaptureStderr();
    mpc::Plugin::logMessage("count mismatch (%d vs %d)", 144, 145);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "[plugin] count mismatch (144 vs 145)\n");
}
