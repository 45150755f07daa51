// The dispatcher's argument checks and opcode answers.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>

#include "tests/framework/TestInstrument.h"

using namespace testing_fw;
using namespace vst2;

namespace {

// Fills a buffer with a marker so untouched bytes are visible.
struct TextBuffer {
    // Longer than the texts asked for in these tests, so a write past a limit lands in bytes that
    // can still be checked.
    char bytes[128];
    TextBuffer() { std::memset(bytes, 'x', sizeof bytes); }
    // The bounded length stops at 128 bytes if no terminator was written, instead of running past
    // the buffer.
    std::string text() const { return std::string(bytes, strnlen(bytes, sizeof bytes)); }
    bool untouched() const { return bytes[0] == 'x'; }
};

}  // namespace

TEST(Dispatcher, NullEffectOrObjectAnswersZero)
{
    Instance instance;
    for (int32_t opcode : {effGetVstVersion, effGetVendorVersion, effCanDo, effGetEffectName, effClose})
        EXPECT_EQ(mpc::dispatcher(nullptr, opcode, 0, 0, nullptr, 0.0f), 0);
    void* object = instance.effect->object;
    instance.effect->object = nullptr;
    // With an object effGetVstVersion answers 2400, so the 0 here shows that the missing object is
    // noticed before the opcode is answered.
    for (int32_t opcode : {effGetVstVersion, effGetVendorVersion, effGetEffectName, effSetChunk})
        EXPECT_EQ(instance.call(opcode), 0) << opcode;
    instance.effect->object = object;
    EXPECT_EQ(instance.call(effOpen), 0);
    EXPECT_EQ(instance.call(9999), 0);
}

TEST(Dispatcher, SampleRateLimits)
{
    Instance instance;
    TestInstrument& plugin = instance.plugin();
    // Both limits are accepted. The return value is 0 for good and bad rates alike, so the stored
    // rate and the cleared prepared flag tell them apart; 96000 comes last because the refused
    // rates below are compared with it.
    for (float rate : {8000.0f, 384000.0f, 96000.0f}) {
        plugin.prepared = true;
        EXPECT_EQ(instance.call(effSetSampleRate, 0, 0, nullptr, rate), 0);
        EXPECT_EQ(plugin.sampleRate, static_cast<double>(rate));
        EXPECT_FALSE(plugin.prepared);
    }
    plugin.prepared = true;
    // A refused rate leaves prepared set, so a bad value from the host does not cause a new
    // preparation. NaN needs care because its comparisons are false: a test for rate < 8000 or
    // rate > 384000 would let it through.
    for (float rate : {7999.0f, 384001.0f, 1e9f, NAN, INFINITY, -INFINITY, 0.0f}) {
        EXPECT_EQ(instance.call(effSetSampleRate, 0, 0, nullptr, rate), 0);
        EXPECT_EQ(plugin.sampleRate, 96000.0);
        EXPECT_TRUE(plugin.prepared);
    }
}

TEST(Dispatcher, BlockSizeLimits)
{
    Instance instance;
    TestInstrument& plugin = instance.plugin();
    // 1048576 is 2^20, the largest size accepted; 1048577 and sizes below 1 leave both the stored
    // size and the prepared flag alone.
    for (intptr_t size : {intptr_t{1}, intptr_t{1048576}}) {
        plugin.prepared = true;
        instance.call(effSetBlockSize, 0, size);
        EXPECT_EQ(plugin.maxBlockSize, size);
        EXPECT_FALSE(plugin.prepared);
    }
    plugin.prepared = true;
    for (intptr_t size : {intptr_t{0}, intptr_t{-1}, intptr_t{1048577}}) {
        EXPECT_EQ(instance.call(effSetBlockSize, 0, size), 0);
        EXPECT_EQ(plugin.maxBlockSize, 1048576);
        EXPECT_TRUE(plugin.prepared);
    }
}

TEST(Dispatcher, MainsChangedActivatesOnlyWhenSwitchedOn)
{
    Instance instance;
    TestInstrument& plugin = instance.plugin();
    instance.call(effMainsChanged, 0, 0);
    EXPECT_EQ(plugin.prepareCount + plugin.resetCount, 0);
    instance.call(effMainsChanged, 0, 1);
    // Switching on twice prepares once, since nothing has changed, but resets both times.
    instance.call(effMainsChanged, 0, 1);
    EXPECT_EQ(plugin.prepareCount, 1);
    EXPECT_EQ(plugin.resetCount, 2);
    instance.call(effSetSampleRate, 0, 0, nullptr, 48000.0f);
    instance.call(effMainsChanged, 0, 1);
    EXPECT_EQ(plugin.prepareCount, 2);
    // Switching off does not undo the preparation; a new sample rate does.
    instance.call(effMainsChanged, 0, 0);
    EXPECT_TRUE(plugin.prepared);
}

TEST(Dispatcher, EventListChecks)
{
    Instance instance;
    // A list of 8192 null pointers: accepted, nothing queued.
    struct {
        // Laid out like the host's list header, with room for the full 8192 pointers that the
        // dispatcher accepts.
        int32_t numEvents;
        intptr_t reserved;
        VstEvent* events[8192];
    } list{};
    list.numEvents = 8192;
    EXPECT_EQ(instance.call(effProcessEvents, 0, 0, &list), 1);
    list.numEvents = 0;
    EXPECT_EQ(instance.call(effProcessEvents, 0, 0, &list), 1);
    // The array ends at 8192 entries, so 8193 has to be refused before the pointers are read;
    // negative counts are refused too.
    for (int32_t count : {8193, -1, INT32_MIN}) {
        list.numEvents = count;
        EXPECT_EQ(instance.call(effProcessEvents, 0, 0, &list), 0) << count;
    }
    EXPECT_EQ(instance.call(effProcessEvents), 0);
    EXPECT_EQ(instance.plugin().midiInCount, 0);
}

TEST(Dispatcher, TypedInValues)
{
    Instance instance;
    TestInstrument& plugin = instance.plugin();
    char text[32];
    const auto type = [&](int32_t index, const char* value) {
        std::snprintf(text, sizeof text, "%s", value);
        return instance.call(effString2Parameter, index, 0, text);
    };
    // strtof and its relatives accept these spellings as numbers, so parsing alone would let a
    // non-finite value into a parameter. The four ids cover different kinds: continuous,
    // whole-number, switch and choice.
    for (int32_t index : {kCutoff, kSemis, kHold, kShape})
        for (const char* bad : {"inf", "nan", "-inf", "INFINITY"})
            EXPECT_EQ(type(index, bad), 0) << bad;
    // Choices are matched by their exact text and stored as an index: "1/16" gives 1 and "Pulse"
    // gives 2, while "pulse" matches nothing.
    EXPECT_EQ(type(kDivision, "1/16"), 1);
    EXPECT_EQ(plugin.plainValue(kDivision), 1.0f);
    EXPECT_EQ(type(kShape, "Pulse"), 1);
    EXPECT_EQ(plugin.plainValue(kShape), 2.0f);
    EXPECT_EQ(type(kShape, "pulse"), 0);
    EXPECT_EQ(type(kHold, "on"), 1);
    EXPECT_EQ(plugin.plainValue(kHold), 1.0f);
    EXPECT_EQ(type(kSemis, "30"), 1);  // clamped into range
    EXPECT_EQ(plugin.plainValue(kSemis), 24.0f);
    EXPECT_EQ(type(100, "0.25"), 1);  // host-locked range is open to typed text
    EXPECT_FLOAT_EQ(plugin.normalizedValue(100), 0.25f);
    EXPECT_EQ(type(kCutoff, "loud"), 0);
    EXPECT_EQ(type(-1, "1"), 0);
    EXPECT_EQ(type(kParamCount, "1"), 0);
    EXPECT_EQ(instance.call(effString2Parameter, kCutoff, 0, nullptr), 0);
}

TEST(Dispatcher, ParameterTexts)
{
    Instance instance;
    TextBuffer buffer;
    instance.call(effGetParamName, kCutoff, 0, buffer.bytes);
    EXPECT_EQ(buffer.text(), "Cutoff");
    instance.call(effGetParamLabel, kCutoff, 0, buffer.bytes);
    EXPECT_EQ(buffer.text(), "Hz");
    instance.call(effGetParamDisplay, kCutoff, 0, buffer.bytes);
    EXPECT_EQ(buffer.text(), "4000");
    TextBuffer longText;
    instance.call(effGetParamDisplay, kDrive, 0, longText.bytes);
    // The drive text is cut to 31 characters: the terminator goes to index 31 and index 32 still
    // holds the marker, so the write stays within 32 bytes.
    EXPECT_EQ(longText.text().size(), 31u);
    EXPECT_EQ(longText.bytes[31], '\0');
    EXPECT_EQ(longText.bytes[32], 'x');
    EXPECT_EQ(instance.call(effGetParamDisplay, kDrive, 0, nullptr), 0);

    TextBuffer outside;
    for (int32_t opcode : {effGetParamName, effGetParamLabel, effGetParamDisplay}) {
        EXPECT_EQ(instance.call(opcode, -1, 0, outside.bytes), 0);
        EXPECT_EQ(instance.call(opcode, kParamCount, 0, outside.bytes), 0);
    }
    EXPECT_TRUE(outside.untouched());
    EXPECT_EQ(instance.call(effCanBeAutomated, kFirstFiller), 1);
    EXPECT_EQ(instance.call(effCanBeAutomated, kFirstFiller + 1), 0);
    EXPECT_EQ(instance.call(effCanBeAutomated, -1), 0);
}

TEST(Dispatcher, IdentityTexts)
{
    Instance instance;
    TestInstrument& plugin = instance.plugin();
    TextBuffer buffer;
    EXPECT_EQ(instance.call(effGetEffectName, 0, 0, buffer.bytes), 1);
    EXPECT_EQ(buffer.text(), "Test Synth");
    EXPECT_EQ(instance.call(effGetVendorString, 0, 0, buffer.bytes), 1);
    EXPECT_EQ(buffer.text(), "Test Vendor");
    EXPECT_EQ(instance.call(effGetProductString, 0, 0, buffer.bytes), 1);
    EXPECT_EQ(buffer.text(), "Test Synth");
    for (int32_t opcode : {effGetEffectName, effGetVendorString, effGetProductString})
        EXPECT_EQ(instance.call(opcode), 1);

    const std::string longName(100, 'n');
    // plugin.name keeps a bare pointer into longName, which is destroyed before instance, so the
    // fixed names are put back further down.
    plugin.name = longName.c_str();
    plugin.vendor = nullptr;
    TextBuffer name, product, vendor;
    instance.call(effGetEffectName, 0, 0, name.bytes);
    instance.call(effGetProductString, 0, 0, product.bytes);
    instance.call(effGetVendorString, 0, 0, vendor.bytes);
    // The limits differ by opcode: the same 100-character name gives 32 characters as the effect
    // name and 64 as the product. A null vendor gives an empty text.
    EXPECT_EQ(name.text().size(), 32u);
    EXPECT_EQ(product.text().size(), 64u);
    EXPECT_EQ(vendor.text(), "");
    plugin.name = "Test Synth";
    plugin.vendor = "Test Vendor";

    EXPECT_EQ(instance.call(effGetVendorVersion), 7);
    EXPECT_EQ(instance.call(effGetVstVersion), 2400);
    EXPECT_EQ(instance.call(effGetPlugCategory), kPlugCategEffect);
    EXPECT_EQ(instance.call(effGetTailSize), 9);
    EXPECT_EQ(instance.call(effSetProcessPrecision, 0, kVstProcessPrecision32), 1);
    EXPECT_EQ(instance.call(effSetProcessPrecision, 0, kVstProcessPrecision64), 0);
    EXPECT_EQ(instance.call(effGetNumMidiInputChannels), 0);
    EXPECT_EQ(instance.call(effGetNumMidiOutputChannels), 16);
    // Input channels are 16 if either midiInput or isInstrument is set, which is why the later
    // case clears midiInput and still gets 16. Output channels follow midiOutput, instrument or
    // not.
    plugin.midiInput = true;
    EXPECT_EQ(instance.call(effGetNumMidiInputChannels), 16);
    plugin.isInstrument = true;
    plugin.midiInput = false;
    plugin.midiOutput = false;
    EXPECT_EQ(instance.call(effGetNumMidiInputChannels), 16);
    EXPECT_EQ(instance.call(effGetNumMidiOutputChannels), 0);
    EXPECT_EQ(instance.call(effGetPlugCategory), kPlugCategSynth);
}

TEST(Dispatcher, Capabilities)
{
    Instance linked;
    Instance unlinked(+[]() -> mpc::Plugin* { return new TestInstrument(false); });
    struct Case {
        const char* text;
        intptr_t linkedEffect;  // not an instrument, MIDI out, MPE linked
        intptr_t plainSynth;    // an instrument without MIDI out or MPE
    };
    // 1 means yes, -1 no and 0 unknown. Receiving events depends on being an instrument and
    // sending them on MIDI output; MPE drops to 0, not -1, when it is not linked. Names must match
    // exactly, so "Bypass" and the plural "receiveVstMidiEvents" give 0.
    const Case cases[] = {
        {"receiveVstEvents", -1, 1},
        {"receiveVstMidiEvent", -1, 1},
        {"sendVstEvents", 1, -1},
        {"sendVstMidiEvent", 1, -1},
        {"receiveVstTimeInfo", 1, 1},
        {"MPE", 1, 0},
        {"mpcMPESettings", 1, 0},
        {"bypass", -1, -1},
        {"offline", -1, -1},
        {"Bypass", 0, 0},
        {"receiveVstMidiEvents", 0, 0},
        {"", 0, 0},
    };
    TestInstrument& synth = unlinked.plugin();
    synth.isInstrument = true;
    synth.midiOutput = false;
    for (const Case& c : cases) {
        char text[64];
        std::snprintf(text, sizeof text, "%s", c.text);
        EXPECT_EQ(linked.call(effCanDo, 0, 0, text), c.linkedEffect) << c.text;
        EXPECT_EQ(unlinked.call(effCanDo, 0, 0, text), c.plainSynth) << c.text;
    }
    EXPECT_EQ(linked.call(effCanDo), 0);
}

TEST(Dispatcher, PinProperties)
{
    Instance instance;
    VstPinProperties pin;
    // Filled with a nonzero pattern so that the zeros checked below must have been written by the
    // call.
    std::memset(&pin, 0x7F, sizeof pin);
    ASSERT_EQ(instance.call(effGetOutputProperties, 0, 0, &pin), 1);
    EXPECT_STREQ(pin.label, "Out 1");
    EXPECT_STREQ(pin.shortLabel, "Out1");
    // Stereo is marked on the first channel of a pair: index 0 has index 1 as its partner, and
    // index 1 itself carries just the active flag.
    EXPECT_EQ(pin.flags, kVstPinIsActive | kVstPinIsStereo);
    EXPECT_EQ(pin.arrangementType, 0);
    EXPECT_EQ(pin.future[47], 0);
    ASSERT_EQ(instance.call(effGetOutputProperties, 1, 0, &pin), 1);
    EXPECT_STREQ(pin.label, "Out 2");
    EXPECT_EQ(pin.flags, kVstPinIsActive);
    ASSERT_EQ(instance.call(effGetInputProperties, 1, 0, &pin), 1);
    EXPECT_STREQ(pin.shortLabel, "In2");
    EXPECT_EQ(instance.call(effGetOutputProperties, 2, 0, &pin), 0);
    EXPECT_EQ(instance.call(effGetInputProperties, -1, 0, &pin), 0);
    EXPECT_EQ(instance.call(effGetOutputProperties, 0, 0, nullptr), 0);

    instance.plugin().numOutputs = 3;  // an odd channel has no partner
    ASSERT_EQ(instance.call(effGetOutputProperties, 2, 0, &pin), 1);
    EXPECT_EQ(pin.flags, kVstPinIsActive);
}

TEST(Dispatcher, ParameterProperties)
{
    Instance instance;
    VstParameterProperties props;
    std::memset(&props, 0x7F, sizeof props);
    ASSERT_EQ(instance.call(effGetParameterProperties, kSemis, 0, &props), 1);
    EXPECT_STREQ(props.label, "Semitones");
    // The short label holds 7 characters plus the terminator, so "Semitones" is cut to "Semiton".
    EXPECT_STREQ(props.shortLabel, "Semiton");
    EXPECT_EQ(props.flags, kVstParameterUsesIntegerMinMax | kVstParameterUsesIntStep);
    EXPECT_EQ(props.minInteger, -24);
    EXPECT_EQ(props.maxInteger, 24);
    EXPECT_EQ(props.stepInteger, 1);
    EXPECT_EQ(props.largeStepInteger, 1);
    EXPECT_EQ(props.stepFloat, 0.0f);
    EXPECT_EQ(props.displayIndex, 0);

    ASSERT_EQ(instance.call(effGetParameterProperties, kShape, 0, &props), 1);
    EXPECT_EQ(props.maxInteger, 3);
    ASSERT_EQ(instance.call(effGetParameterProperties, kHold, 0, &props), 1);
    EXPECT_EQ(props.flags, kVstParameterIsSwitch);
    ASSERT_EQ(instance.call(effGetParameterProperties, kCutoff, 0, &props), 1);
    EXPECT_EQ(props.flags, 0);
    // props is reused from the calls above, so this 0 shows that the shape's maximum of 3 is not
    // left behind.
    EXPECT_EQ(props.maxInteger, 0);
    EXPECT_STREQ(props.label, "Cutoff");
    EXPECT_EQ(instance.call(effGetParameterProperties, kParamCount, 0, &props), 0);
    EXPECT_EQ(instance.call(effGetParameterProperties, 0, 0, nullptr), 0);
}

TEST(Dispatcher, VendorSpecificOtherIndexAnswersZero)
{
    Instance instance;
    int32_t block[16] = {64};
    // Neither index is one the dispatcher answers, so both calls give 0 although a value and a
    // block are supplied.
    EXPECT_EQ(instance.call(effVendorSpecific, fourCc('a', 'b', 'c', 'd'), 1, block), 0);
    EXPECT_EQ(instance.call(effVendorSpecific, 0, 1, block), 0);
}
