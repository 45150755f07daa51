// The plug-in as a host sees it: the record, the identity answers, state
// round trips and blocks, with only VSTPluginMain and the AEffect.
#include <gtest/gtest.h>

#include <cfenv>
#include <cmath>
#include <cstring>
#include <vector>

#include "LoadedPlugin.h"
#include "framework/FloatMode.h"

using namespace hosttest;
using namespace vst2;

namespace {

// Loads the library anew for each test, creates instances through its entry point and checks their
// answers against fixed values. Most calls go through the Plugin wrapper's dispatcher helpers,
// while parameters and audio use the function pointers in the AEffect. State tests share one
// pattern: record the parameters, perform an operation that must not change them, then compare
// exactly. Two pieces of process-wide state, the host's version answer and the rounding mode, are
// changed along the way and have to be put back.
constexpr int32_t kQLumeParams = 145;  // 64 synth, 61 performance, 16 edit-page parameters
// With effVendorSpecific, the index selects the group of requests and the value selects the
// request within it.
constexpr int32_t kMpeIndex = fourCc('M', 'P', 'E', 's');
constexpr int32_t kMpcsIndex = fourCc('M', 'P', 'c', 's');

// GoogleTest builds a new fixture for each test, so the library is opened and closed around every
// one. Plugin objects are locals of the test body and are therefore closed before the library
// member unloads the code they run.
class LoadedPlugin : public testing::Test {
protected:
    Library library;
    void SetUp() override
    {
        // When loading fails, Library makes no further dl call, so dlerror() still holds the
        // reason from dlopen. A fatal failure here also keeps the test body from running.
        ASSERT_NE(library.handle, nullptr) << dlerror();
        ASSERT_NE(library.entry, nullptr);
    }
};

}  // namespace

TEST_F(LoadedPlugin, RecordDescribesTheInstrument)
{
    Plugin plugin(library);
    const AEffect* e = plugin.effect;
    ASSERT_NE(e, nullptr);
    EXPECT_EQ(e->magic, fourCc('V', 's', 't', 'P'));
    EXPECT_EQ(e->numPrograms, 1);
    EXPECT_EQ(e->numParams, kQLumeParams);
    EXPECT_EQ(e->numInputs, 0);
    EXPECT_EQ(e->numOutputs, 2);
    // The whole word is compared, so an extra bit fails just as a missing one does: 304 is 256 +
    // 32 + 16.
    EXPECT_EQ(e->flags, 304);
    EXPECT_EQ(e->initialDelay, 0);
    EXPECT_EQ(e->ioRatio, 1.0f);
    // With the first character in the highest byte this is 0x514C3130, or 1363947824, the uniqueId
    // expected in the descriptor text below.
    EXPECT_EQ(e->uniqueID, fourCc('Q', 'L', '1', '0'));
    EXPECT_EQ(e->version, 1600);
    EXPECT_EQ(e->process, nullptr);
    EXPECT_EQ(e->processDoubleReplacing, nullptr);
    EXPECT_NE(e->processReplacing, nullptr);
    EXPECT_NE(e->setParameter, nullptr);
    EXPECT_NE(e->getParameter, nullptr);
    EXPECT_NE(e->object, nullptr);
}

TEST_F(LoadedPlugin, CreationNeedsAWillingHostOrNone)
{
    // hostAnswer is shared by every instance in the process. It must return to 2400 before the
    // next Plugin is made with the default callback, and the check in between is an EXPECT so that
    // a failure does not skip the reset.
    hostAnswer = 0;
    EXPECT_EQ(library.entry(&hostCallback), nullptr);
    hostAnswer = 2400;
    Plugin withoutHost(library, nullptr);
    ASSERT_NE(withoutHost.effect, nullptr);
    EXPECT_EQ(withoutHost.text(effGetEffectName), "Q-LUME");
    Plugin first(library), second(library);
    ASSERT_NE(first.effect, nullptr);
    // Two instances from one library must share neither the record nor the object behind it.
    EXPECT_NE(first.effect, second.effect);
    EXPECT_NE(first.effect->object, second.effect->object);
}

TEST_F(LoadedPlugin, IdentityAndCapabilities)
{
    Plugin plugin(library);
    ASSERT_NE(plugin.effect, nullptr);
    EXPECT_EQ(plugin.text(effGetEffectName), "Q-LUME");
    EXPECT_EQ(plugin.text(effGetProductString), "Q-LUME");
    EXPECT_EQ(plugin.text(effGetVendorString), "Veltrik");
    EXPECT_EQ(plugin.call(effGetVendorVersion), 1600);
    EXPECT_EQ(plugin.call(effGetVstVersion), 2400);
    EXPECT_EQ(plugin.call(effGetPlugCategory), kPlugCategSynth);
    EXPECT_EQ(plugin.call(effGetTailSize), 0);
    EXPECT_EQ(plugin.call(effGetNumMidiInputChannels), 16);
    EXPECT_EQ(plugin.call(effGetNumMidiOutputChannels), 0);
    // The refusal of 64-bit processing goes with the null processDoubleReplacing pointer in the
    // record.
    EXPECT_EQ(plugin.call(effSetProcessPrecision, 0, kVstProcessPrecision64), 0);
    struct Case {
        const char* text;
        intptr_t answer;
    };
    // The answers are 1 for yes, -1 for no and 0 for unknown. "bypass" and "Bypass" differ, so the
    // match is case-sensitive.
    for (const Case& c : {Case{"receiveVstMidiEvent", 1}, Case{"receiveVstEvents", 1}, Case{"sendVstMidiEvent", -1},
                          Case{"receiveVstTimeInfo", 1}, Case{"MPE", 0}, Case{"mpcMPESettings", 0}, Case{"bypass", -1},
                          Case{"Bypass", 0}}) {
        // The dispatcher takes a non-const void*, so the literal is copied to a writable buffer.
        // The longest text has 19 characters and fits with its terminator.
        char text[32];
        std::snprintf(text, sizeof text, "%s", c.text);
        EXPECT_EQ(plugin.call(effCanDo, 0, 0, text), c.answer) << c.text;
    }
    int32_t block[16] = {64};
    EXPECT_EQ(plugin.call(effVendorSpecific, kMpeIndex, 1, block), 0);
    EXPECT_EQ(block[1], 0);

    VstPinProperties pin{};
    ASSERT_EQ(plugin.call(effGetOutputProperties, 0, 0, &pin), 1);
    EXPECT_STREQ(pin.label, "Out 1");
    EXPECT_STREQ(pin.shortLabel, "Out1");
    EXPECT_EQ(pin.flags, 3);
    // The same pin is reused, so the second label also shows that the call overwrote the first.
    ASSERT_EQ(plugin.call(effGetOutputProperties, 1, 0, &pin), 1);
    EXPECT_STREQ(pin.label, "Out 2");
    EXPECT_EQ(pin.flags, 1);
    EXPECT_EQ(plugin.call(effGetInputProperties, 0, 0, &pin), 0);
}

TEST_F(LoadedPlugin, SingleDefaultProgram)
{
    Plugin plugin(library);
    ASSERT_NE(plugin.effect, nullptr);
    EXPECT_EQ(plugin.text(effGetProgramName), "Default");
    char name[32] = {};
    EXPECT_EQ(plugin.call(effGetProgramNameIndexed, 0, 0, name), 1);
    EXPECT_STREQ(name, "Default");
    EXPECT_EQ(plugin.call(effGetProgramNameIndexed, 1, 0, name), 0);
    std::vector<float> before;
    for (int32_t i = 0; i < plugin.effect->numParams; ++i)
        before.push_back(plugin.effect->getParameter(plugin.effect, i));
    // With a single program, 1 and -1 are the nearest indices outside the range on either side.
    // Both must leave the program and the parameter values as they were.
    plugin.call(effSetProgram, 0, 1);
    plugin.call(effSetProgram, 0, -1);
    EXPECT_EQ(plugin.call(effGetProgram), 0);
    for (int32_t i = 0; i < plugin.effect->numParams; ++i)
        EXPECT_EQ(plugin.effect->getParameter(plugin.effect, i), before[static_cast<size_t>(i)]);
}

TEST_F(LoadedPlugin, HostAutomationSkipsThePerformanceSurface)
{
    Plugin plugin(library);
    AEffect* e = plugin.effect;
    ASSERT_NE(e, nullptr);
    // 64 and 124 are the two ends of the performance range and 100 lies inside it.
    for (int32_t index : {64, 100, 124}) {
        const float before = e->getParameter(e, index);
        // Writes a value that must differ from the current one, so an accepted write would show:
        // 0.3 is answered with 1.0, and 0.5 with 0.0.
        e->setParameter(e, index, before < 0.5f ? 1.0f : 0.0f);
        EXPECT_EQ(e->getParameter(e, index), before) << index;
    }
    // 63 and 125 sit directly outside the protected range, so a boundary off by one fails here or
    // in the loop above.
    for (int32_t index : {0, 63, 125, e->numParams - 1}) {
        e->setParameter(e, index, 0.0f);
        EXPECT_EQ(e->getParameter(e, index), 0.0f) << index;
    }
    // Indices just below and just past the valid range must read as 0.0.
    EXPECT_EQ(e->getParameter(e, -1), 0.0f);
    EXPECT_EQ(e->getParameter(e, e->numParams), 0.0f);
}

TEST_F(LoadedPlugin, ChunkAndDescriptorRoundTrip)
{
    Plugin plugin(library);
    AEffect* e = plugin.effect;
    ASSERT_NE(e, nullptr);
    void* address = nullptr;
    const intptr_t size = plugin.call(effGetChunk, 0, 0, &address);
    // Twelve header bytes and the four closing ones make 16, so a larger size means there is entry
    // data between them.
    ASSERT_GT(size, 16);
    ASSERT_EQ(std::memcmp(address, "MPCP", 4), 0);
    uint32_t count;
    std::memcpy(&count, static_cast<uint8_t*>(address) + 8, 4);
    EXPECT_EQ(count, static_cast<uint32_t>(e->numParams));
    // Restoring from a copy keeps the input separate from the buffer the plug-in handed out.
    const std::vector<uint8_t> chunk(static_cast<uint8_t*>(address), static_cast<uint8_t*>(address) + size);

    std::vector<float> before;
    for (int32_t i = 0; i < e->numParams; ++i)
        before.push_back(e->getParameter(e, i));
    EXPECT_EQ(plugin.call(effSetChunk, 0, size, const_cast<uint8_t*>(chunk.data())), 1);
    for (int32_t i = 0; i < e->numParams; ++i)
        EXPECT_EQ(e->getParameter(e, i), before[static_cast<size_t>(i)]) << i;

    const char* text = nullptr;
    const intptr_t length = plugin.call(effVendorSpecific, kMpcsIndex, 1, &text);
    ASSERT_GT(length, 0);
    const std::string descriptor(text, static_cast<size_t>(length));
    // rfind with position 0 tries only the start of the string, so a result of 0 means the
    // descriptor begins with this text.
    EXPECT_EQ(descriptor.rfind("{\"sdkTools\":1,\"name\":\"Q-LUME\",\"vendor\":\"Veltrik\",\"uniqueId\":1363947824,"
                               "\"version\":1600,\"isInstrument\":true,\"mpe\":false,\"numInputs\":0,\"numOutputs\":2,",
                               0),
              0u);
    EXPECT_NE(descriptor.find(",\"programs\":[]}"), std::string::npos);
}

TEST_F(LoadedPlugin, BlocksLeaveTheCallersFloatModeAlone)
{
    Plugin plugin(library);
    AEffect* e = plugin.effect;
    ASSERT_NE(e, nullptr);
    // Rate and block size are set before processing is switched on, the order a VST2 host follows.
    plugin.call(effSetSampleRate, 0, 0, nullptr, 48000.0f);
    plugin.call(effSetBlockSize, 0, 256);
    plugin.call(effMainsChanged, 0, 1);
    std::vector<float> left(256, 9.0f), right(256, 9.0f);
    float* outputs[] = {left.data(), right.data()};
    // A mode other than the default is needed here: a block that reset the mode to the default,
    // rather than restoring the caller's, would otherwise go unnoticed.
    std::fesetround(FE_DOWNWARD);
    const mpc::FloatControlWord before = mpc::readFloatControl();
    e->processReplacing(e, nullptr, outputs, 256);
    const mpc::FloatControlWord after = mpc::readFloatControl();
    // Restored before the checks, so that they and later tests on this thread run with normal
    // rounding.
    std::fesetround(FE_TONEAREST);
    EXPECT_EQ(after, before);
    for (size_t i = 0; i < left.size(); ++i)
        ASSERT_TRUE(std::isfinite(left[i]) && std::isfinite(right[i])) << i;
    e->processReplacing(e, nullptr, outputs, 0);  // nothing to do, nothing touched
}
