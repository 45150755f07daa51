// Programs under the lock rule, program names, and the MPE settings with
// their 'MPEs' exchange.
#include <gtest/gtest.h>

#include <cstring>

#include "TestInstrument.h"
#include "framework/ByteOrder.h"

using namespace testing_fw;
using namespace vst2;

namespace {

// Every MPE exchange passes this tag as the index of effVendorSpecific. The value then picks the
// operation: 1 reads the settings into the block, 2 stores them from it, and 3 is refused.
constexpr int32_t kMpeIndex = fourCc('M', 'P', 'E', 's');

// The block is a row of little-endian int32 fields: size at 0, a result word at 4 that reads 1
// after a successful get, then enabled at 8, zone at 12, first channel at 16, last channel at 20
// and bend range at 24.
struct MpeBlock {
    uint8_t bytes[64] = {};
    // Only the size written into the block changes; the storage stays 64 bytes. That lets a test
    // announce 63 without handing over a short buffer.
    explicit MpeBlock(int32_t size = 64) { mpc::writeLeI32(bytes, size); }
    int32_t at(size_t offset) const { return mpc::readLeI32(bytes + offset); }
    void set(size_t offset, int32_t v) { mpc::writeLeI32(bytes + offset, v); }
};

}  // namespace

TEST(Programs, SelectionAppliesValuesAndRequestsReset)
{
    Instance instance;
    TestInstrument& plugin = instance.plugin();
    // Three programs exist, so 0 to 2 are valid. A refused index must leave the selection, the
    // reset request and the parameters as they were.
    for (intptr_t bad : {intptr_t{3}, intptr_t{-1}, intptr_t{1000}}) {
        instance.call(effSetProgram, 0, bad);
        EXPECT_EQ(instance.call(effGetProgram), 0);
        EXPECT_EQ(plugin.resetPending.load(), 0);
        EXPECT_TRUE(plugin.notices.empty());
    }
    // "Bright" carries five values, for parameters 0 to 4. This one lies beyond them and has to
    // survive the change.
    plugin.setPlain(kFirstFiller, 0.9f);
    instance.call(effSetProgram, 0, 1);
    EXPECT_EQ(instance.call(effGetProgram), 1);
    EXPECT_EQ(plugin.resetPending.load(), 1);
    // The cutoff range is logarithmic, so the value passes through a normalized float and back;
    // hence the tolerance.
    EXPECT_NEAR(plugin.plainValue(kCutoff), 12000.0f, 0.5f);
    EXPECT_EQ(plugin.plainValue(kSemis), 12.0f);
    EXPECT_EQ(plugin.plainValue(kHold), 1.0f);
    EXPECT_EQ(plugin.plainValue(kShape), 2.0f);
    EXPECT_FLOAT_EQ(plugin.plainValue(kDrive), 0.75f);
    EXPECT_FLOAT_EQ(plugin.plainValue(kFirstFiller), 0.9f);  // beyond the program's values

    instance.call(effSetProgram, 0, 2);  // values outside the ranges are clamped
    // Program 2 holds 100000 and -99, which end at the upper cutoff limit and the lower semitone
    // limit.
    EXPECT_NEAR(plugin.plainValue(kCutoff), 18000.0f, 0.5f);
    EXPECT_EQ(plugin.plainValue(kSemis), -24.0f);
}

TEST(Programs, LocksFollowTheSwitchesAndTheEnableLink)
{
    struct Case {
        bool linked;
        float lockA, lockB;
        bool cutoffKept, semisKept, holdKept, shapeKept;  // lock bytes 1, 3, 2, 0
    };
    // The masks are 1, 3, 2 and 0 for cutoff, semis, hold and shape; lock A stands for bit 0 and
    // lock B for bit 1. A parameter is kept when a switch in its mask is on. With only B on, 3 and
    // 2 contain bit 1, so semis and hold stay, while cutoff with mask 1 is overwritten.
    const Case cases[] = {
        {true, 0, 0, false, false, false, false},  {true, 1, 0, true, true, false, false},
        {true, 0, 1, false, true, true, false},    {true, 1, 1, true, true, true, false},
        {false, 1, 1, false, false, false, false},  // no enable link: no locks
    };
    for (const Case& c : cases) {
        TestInstrument plugin(c.linked);
        plugin.setPlain(kLockA, c.lockA);
        plugin.setPlain(kLockB, c.lockB);
        // All four values differ from those of Init, so a kept parameter cannot be mistaken for an
        // overwritten one.
        plugin.setPlain(kCutoff, 100.0f);
        plugin.setPlain(kSemis, -5.0f);
        plugin.setPlain(kHold, 1.0f);
        plugin.setPlain(kShape, 3.0f);
        plugin.setProgram(0);  // Init: 4000, 0, off, Saw
        EXPECT_EQ(std::abs(plugin.plainValue(kCutoff) - 100.0f) < 0.1f, c.cutoffKept);
        EXPECT_EQ(plugin.plainValue(kSemis) == -5.0f, c.semisKept);
        EXPECT_EQ(plugin.plainValue(kHold) == 1.0f, c.holdKept);
        EXPECT_EQ(plugin.plainValue(kShape) == 3.0f, c.shapeKept);
        // An index past the last parameter has no mask and must read as unlocked, even with both
        // switch bits passed.
        EXPECT_EQ(plugin.isLocked(kParamCount + 5, 3), false);
    }
}

TEST(Programs, Names)
{
    Instance instance;
    char text[64];
    // The buffer is filled with x so that the terminating zero must come from the call itself.
    std::memset(text, 'x', sizeof text);
    EXPECT_EQ(instance.call(effGetProgramName, 0, 0, text), 0);
    EXPECT_STREQ(text, "Init");
    instance.call(effSetProgram, 0, 2);
    std::memset(text, 'x', sizeof text);
    instance.call(effGetProgramName, 0, 0, text);
    // The stored name has 38 characters; the cut leaves "A Very Long Program Name".
    EXPECT_EQ(std::strlen(text), 24u);  // limit 24
    // The indexed query ignores the selection: program 2 is current, yet index 1 gives the second
    // name.
    EXPECT_EQ(instance.call(effGetProgramNameIndexed, 1, 0, text), 1);
    EXPECT_STREQ(text, "Bright");
    // Without a buffer the answer still tells whether the program exists.
    EXPECT_EQ(instance.call(effGetProgramNameIndexed, 2, 0, nullptr), 1);
    EXPECT_EQ(instance.call(effGetProgramNameIndexed, 3, 0, text), 0);
    EXPECT_EQ(instance.call(effGetProgramNameIndexed, -1, 0, text), 0);
    // The field is set directly, past the three programs, because effSetProgram would refuse 7.
    // The name must then come back empty.
    instance.plugin().currentProgram = 7;
    instance.call(effGetProgramName, 0, 0, text);
    EXPECT_STREQ(text, "");
    EXPECT_EQ(instance.call(effSetProgramName, 0, 0, text), 0);

    instance.plugin().programs.clear();  // as an instrument without programs
    instance.plugin().resetPending.store(0);
    // With an empty list the framework presents a single program called "Default", so index 0
    // exists and index 1 does not.
    instance.call(effGetProgramName, 0, 0, text);
    EXPECT_STREQ(text, "Default");
    EXPECT_EQ(instance.call(effGetProgramNameIndexed, 0, 0, text), 1);
    EXPECT_STREQ(text, "Default");
    EXPECT_EQ(instance.call(effGetProgramNameIndexed, 0, 0, nullptr), 1);
    EXPECT_EQ(instance.call(effGetProgramNameIndexed, 1, 0, text), 0);
    // There is nothing to apply, so no reset is requested. The flag was cleared above because
    // selecting program 2 had raised it.
    instance.call(effSetProgram, 0, 0);
    EXPECT_EQ(instance.plugin().resetPending.load(), 0);
}

TEST(Mpe, UnlinkedInstrumentHasDefaultsAndRefusesTheExchange)
{
    // The unary plus turns the captureless lambda into a plain function pointer, the same kind as
    // makeTestInstrument.
    Instance instance(+[]() -> mpc::Plugin* { return new TestInstrument(false); });
    const mpc::MpeSettings s = instance.plugin().mpeSettings();
    EXPECT_FALSE(s.enabled);
    EXPECT_FALSE(s.upperZone);
    EXPECT_EQ(s.memberCount, 15);
    EXPECT_EQ(s.perNoteBendRange, 48);
    const mpc::MpeRouting r = instance.plugin().mpeRouting();
    EXPECT_FALSE(r.pressureRouted || r.slideRouted);
    // Reading and storing are both refused without links, and the result word stays 0.
    for (intptr_t op : {1, 2}) {
        MpeBlock block;
        EXPECT_EQ(instance.call(effVendorSpecific, kMpeIndex, op, block.bytes), 0);
        EXPECT_EQ(block.at(4), 0);
    }
}

TEST(Mpe, SettingsAndRoutingFromLinkedParameters)
{
    TestInstrument plugin;
    plugin.setPlain(kMpeOn, 1.0f);
    plugin.setPlain(kMpeZone, 1.0f);
    plugin.setPlain(kMpeMembers, 7.0f);
    plugin.setPlain(kMpeBend, 24.0f);
    // Slide is switched on and pressure left off, which shows that each routing follows its own
    // parameter.
    plugin.setPlain(kSlide, 1.0f);
    const mpc::MpeSettings s = plugin.mpeSettings();
    EXPECT_TRUE(s.enabled);
    EXPECT_TRUE(s.upperZone);
    EXPECT_EQ(s.memberCount, 7);
    EXPECT_EQ(s.perNoteBendRange, 24);
    EXPECT_FALSE(plugin.mpeRouting().pressureRouted);
    EXPECT_TRUE(plugin.mpeRouting().slideRouted);
}

TEST(Mpe, GetReportsTheZoneLayout)
{
    struct Case {
        float zone, members;
        int32_t first, last;
    };
    // Channels count from 0. The lower zone starts at 1 and ends at the member count; the upper
    // zone ends at 14 and starts at 15 minus the count, so 7 members give 8 to 14. A count of 0 is
    // reported as one member, 1 to 1 or 14 to 14.
    const Case cases[] = {{0, 15, 1, 15}, {1, 7, 8, 14}, {0, 0, 1, 1}, {1, 0, 14, 14}};
    for (const Case& c : cases) {
        Instance instance;
        TestInstrument& plugin = instance.plugin();
        plugin.setPlain(kMpeZone, c.zone);
        plugin.setPlain(kMpeMembers, c.members);
        MpeBlock block;
        // The tail is filled beforehand to prove that a get clears bytes 28 to 63 instead of
        // leaving the caller's data there.
        std::memset(block.bytes + 28, 0x55, 36);
        ASSERT_EQ(instance.call(effVendorSpecific, kMpeIndex, 1, block.bytes), 1);
        EXPECT_EQ(block.at(0), 64);
        EXPECT_EQ(block.at(4), 1);
        EXPECT_EQ(block.at(8), 0);
        EXPECT_EQ(block.at(12), c.zone == 1 ? 1 : 0);
        EXPECT_EQ(block.at(16), c.first);
        EXPECT_EQ(block.at(20), c.last);
        EXPECT_EQ(block.at(24), 48);
        for (size_t i = 28; i < 64; ++i)
            EXPECT_EQ(block.bytes[i], 0);
    }
    Instance instance;
    MpeBlock small(63);
    EXPECT_EQ(instance.call(effVendorSpecific, kMpeIndex, 1, small.bytes), 0);
    EXPECT_EQ(small.at(4), 0);
    MpeBlock block;
    EXPECT_EQ(instance.call(effVendorSpecific, kMpeIndex, 3, block.bytes), 0);
    EXPECT_EQ(instance.call(effVendorSpecific, kMpeIndex, 1, nullptr), 0);
}

TEST(Mpe, SetLimitsAndStoresTheSettings)
{
    struct Case {
        int32_t zone, first, last, range;
        float members, bend, zonePlain;
    };
    // The lower zone takes its member count from the last channel, the upper zone from 15 minus
    // the first, so first 3 gives 12. The count is held to 1..15 and the range to 0..96: last 20
    // becomes 15 and range -5 becomes 0. INT32_MIN must be limited before the subtraction, which
    // would otherwise overflow.
    const Case cases[] = {
        {1, 3, 0, 48, 12, 48, 1},
        {0, 0, 20, 200, 15, 96, 0},
        {0, 0, 0, -5, 1, 0, 0},
        {2, 1, 5, 12, 5, 12, 0},  // only exactly 1 means the upper zone
        {1, INT32_MIN, 0, INT32_MAX, 15, 96, 1},
    };
    for (const Case& c : cases) {
        Instance instance;
        TestInstrument& plugin = instance.plugin();
        MpeBlock block;
        block.set(8, 1);
        block.set(12, c.zone);
        block.set(16, c.first);
        block.set(20, c.last);
        block.set(24, c.range);
        ASSERT_EQ(instance.call(effVendorSpecific, kMpeIndex, 2, block.bytes), 1);
        EXPECT_EQ(plugin.plainValue(kMpeMembers), c.members);
        EXPECT_EQ(plugin.plainValue(kMpeBend), c.bend);
        EXPECT_EQ(plugin.plainValue(kMpeZone), c.zonePlain);
        EXPECT_EQ(plugin.plainValue(kMpeOn), 1.0f);
        EXPECT_EQ(plugin.plainValue(kLockA), 1.0f);  // the lock switch follows
        // Storing MPE settings does not request a reset, unlike a program change.
        EXPECT_EQ(plugin.resetPending.load(), 0);
    }
}

TEST(Mpe, SetAnnouncesOnlyChanges)
{
    Instance instance;
    TestInstrument& plugin = instance.plugin();
    MpeBlock block;
    // These fields repeat the defaults: off, lower zone, 15 members, range 48. The first channel
    // stays 0 because the lower zone does not use it.
    block.set(8, 0);
    block.set(12, 0);
    block.set(20, 15);
    block.set(24, 48);
    ASSERT_EQ(instance.call(effVendorSpecific, kMpeIndex, 2, block.bytes), 1);
    EXPECT_TRUE(instance.host.automated.empty());
    EXPECT_TRUE(plugin.notices.empty());

    block.set(8, 1);
    ASSERT_EQ(instance.call(effVendorSpecific, kMpeIndex, 2, block.bytes), 1);
    // Enabling changes two parameters, the switch first and then its lock. Zone, members and range
    // keep their values and are not announced.
    ASSERT_EQ(instance.host.automated.size(), 2u);
    EXPECT_EQ(instance.host.automated[0].index, kMpeOn);
    EXPECT_EQ(instance.host.automated[0].plain, 1.0f);  // the stored normalized value
    EXPECT_EQ(instance.host.automated[1].index, kLockA);

    // Without a host the settings are still stored.
    Instance silent(&makeTestInstrument, false);
    ASSERT_EQ(silent.call(effVendorSpecific, kMpeIndex, 2, block.bytes), 1);
    EXPECT_EQ(silent.plugin().plainValue(kMpeOn), 1.0f);
}
