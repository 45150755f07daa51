// The JSON descriptor and the 'MPcs' value exchange.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <cstring>
#include <nlohmann/json.hpp>

#include "CommaLocale.h"
#include "TestInstrument.h"

using namespace testing_fw;
using namespace vst2;

namespace {

// Sends vendor-specific requests to the plugin as a host would, and checks the JSON text and the
// blocks of plain values that come back. Every request carries this index, and the value argument
// picks the operation: 1 hands out the descriptor text, 2 writes a block made of a count and
// floats, 3 fills a float array. Tests compare raw text where member order and number spelling
// matter, and parse it where only the content does. Several edit records or values straight
// through instance.plugin() and then look at what the next request gives.
constexpr int32_t kMpcsIndex = fourCc('M', 'P', 'c', 's');

// The request returns the length without the terminating zero, which strlen confirms. The text is
// copied into a string, so two descriptors can be compared even after a later request.
std::string descriptor(Instance& instance)
{
    const char* text = nullptr;
    const intptr_t length = instance.call(effVendorSpecific, kMpcsIndex, 1, &text);
    EXPECT_GT(length, 0);
    EXPECT_EQ(static_cast<size_t>(length), std::strlen(text));
    return std::string(text, static_cast<size_t>(length));
}

}  // namespace

TEST(Descriptor, TopLevelMembersInOrder)
{
    // The unary plus turns the lambda into a plain function pointer; that works only because it
    // captures nothing.
    Instance instance(+[]() -> mpc::Plugin* { return new TestInstrument(false); });
    const std::string text = descriptor(instance);
    // rfind with position 0 can match only at the very start, so this is a prefix test that pins
    // the member order.
    EXPECT_EQ(text.rfind("{\"sdkTools\":1,\"name\":\"Test Synth\",\"vendor\":\"Test Vendor\",\"uniqueId\":1416852529,"
                         "\"version\":7,\"isInstrument\":false,\"mpe\":false,\"numInputs\":2,\"numOutputs\":2,"
                         "\"params\":[{\"index\":0,",
                         0),
              0u)
        << text.substr(0, 200);
    EXPECT_EQ(text.back(), '}');

    // parse throws on malformed text, which fails the test. The size assertions below must stop
    // the test on a mismatch, because indexing a const json array past its end is undefined.
    const nlohmann::json json = nlohmann::json::parse(text);
    ASSERT_EQ(json["params"].size(), static_cast<size_t>(kParamCount));
    for (int32_t i = 0; i < kParamCount; ++i)
        EXPECT_EQ(json["params"][static_cast<size_t>(i)]["index"], i);
    ASSERT_EQ(json["programs"].size(), 3u);
    EXPECT_EQ(json["programs"][1]["name"], "Bright");
    EXPECT_EQ(json["programs"][1]["values"].size(), 5u);
    EXPECT_EQ(json["programs"][1]["values"][0], 12000);

    // The default Instance reports mpe as true, so the member follows the instrument and is not a
    // constant.
    Instance linked;
    EXPECT_EQ(nlohmann::json::parse(descriptor(linked))["mpe"], true);
}

TEST(Descriptor, ParameterObjectsExactly)
{
    Instance instance;
    const std::string text = descriptor(instance);
    // The first object is compared up to its closing brace, so an added, missing or moved member
    // breaks the match. A float still carries an empty choices array.
    EXPECT_NE(
        text.find("\"params\":[{\"index\":0,\"id\":\"cutoff\",\"name\":\"Cutoff\",\"unit\":\"Hz\",\"kind\":\"float\","
                  "\"min\":20,\"max\":18000,\"default\":4000,\"skew\":1,\"log\":true,\"decimals\":0,"
                  "\"choices\":[]},{\"index\":1,"),
        std::string::npos);
    // A choice's max is its last index: four labels give 3.
    EXPECT_NE(text.find(",{\"index\":3,\"id\":\"shape\",\"name\":\"Shape\",\"unit\":\"\",\"kind\":\"choice\",\"min\":0,"
                        "\"max\":3,\"default\":1,\"skew\":1,\"log\":false,\"decimals\":2,"
                        "\"choices\":[\"Sine\",\"Saw\",\"Pulse\",\"Noise\"]}"),
              std::string::npos);
    EXPECT_NE(
        text.find("\"id\":\"semis\",\"name\":\"Semitones\",\"unit\":\"\",\"kind\":\"int\",\"min\":-24,\"max\":24"),
        std::string::npos);
    EXPECT_NE(text.find("\"id\":\"hold\",\"name\":\"Hold\",\"unit\":\"\",\"kind\":\"bool\""), std::string::npos);
    EXPECT_NE(text.find("\"id\":\"drive\",\"name\":\"Drive\",\"unit\":\"\",\"kind\":\"float\",\"min\":0,\"max\":1,"
                        "\"default\":0.25,\"skew\":2,"),
              std::string::npos);
}

TEST(Descriptor, NumbersAndEscapes)
{
    Instance instance;
    mpc::ParamInfo& odd = instance.plugin().params[kFirstFiller];
    // The space after \x7f is needed: a hex escape takes every hex digit that follows, so "caf"
    // would otherwise become part of it.
    odd.name = std::string("Say \"hi\"\t\\ \x01\x1f\x7f caf\xc3\xa9");
    odd.min = 0.05f;
    odd.max = 3.8f;
    odd.defaultValue = 0.2f;
    const std::string text = descriptor(instance);
    EXPECT_NE(text.find("\"name\":\"Say \\\"hi\\\"\\u0009\\\\ \\u0001\\u001f\x7f caf\xc3\xa9\""), std::string::npos);
    // Nine significant digits are enough to identify a float, so 0.05f shows its stored value,
    // 0.0500000007.
    EXPECT_NE(text.find("\"min\":0.0500000007,\"max\":3.79999995,\"default\":0.200000003,"), std::string::npos);
    const nlohmann::json json = nlohmann::json::parse(text);
    EXPECT_EQ(json["params"][kFirstFiller]["name"], odd.name);

    // Whole numbers print as %.9g prints them, also where it switches to an
    // exponent, and a negative zero keeps its sign.
    odd.min = -16777216.0f;
    // 1e9 has ten digits and so gets an exponent, while the nine-digit 123456792 stays whole.
    odd.max = 1e9f;
    odd.defaultValue = -0.0f;
    odd.skew = 123456792.0f;
    const std::string whole = descriptor(instance);
    EXPECT_NE(whole.find("\"min\":-16777216,\"max\":1e+09,\"default\":-0,\"skew\":123456792,"), std::string::npos);
    // The four values go back to what they were for the first text, so the comparison with it
    // below can be exact.
    odd.min = 0.05f;
    odd.max = 3.8f;
    odd.defaultValue = 0.2f;
    odd.skew = 1.0f;

    // Two requests in a row give the same text.
    EXPECT_EQ(descriptor(instance), text);
    // A marker address that is never dereferenced; it shows that a refused request leaves the
    // host's variable alone.
    const char* untouched = reinterpret_cast<const char*>(0x1);
    EXPECT_EQ(instance.call(effVendorSpecific, kMpcsIndex, 1, nullptr), 0);
    EXPECT_EQ(instance.call(effVendorSpecific, kMpcsIndex, 4, &untouched), 0);
    EXPECT_EQ(untouched, reinterpret_cast<const char*>(0x1));
}

TEST(Descriptor, NumbersKeepTheirPointInACommaLocale)
{
    Instance instance;
    mpc::ParamInfo& odd = instance.plugin().params[kFirstFiller];
    odd.min = 0.05f;
    odd.max = 3.8f;
    odd.defaultValue = 0.2f;
    // The reference text must be taken before the locale changes.
    const std::string text = descriptor(instance);
    const CommaLocale comma;
    if (!comma.available())
        FAIL() << "no locale with a decimal comma could be built (localedef comes with the Debian package locales)";
    // Proves that printf really writes a comma now; without this the comparison below could pass
    // without testing anything.
    char probe[8];
    std::snprintf(probe, sizeof probe, "%.1f", 0.5);
    ASSERT_STREQ(probe, "0,5");
    const std::string local = descriptor(instance);
    EXPECT_EQ(local, text);
    EXPECT_TRUE(nlohmann::json::accept(local));
}

TEST(ValueExchange, ReadAndWriteAllPlainValues)
{
    Instance instance;
    TestInstrument& plugin = instance.plugin();
    // One element more than there are parameters, filled with -7, reveals a write past the end.
    std::vector<float> plain(kParamCount + 1, -7.0f);
    EXPECT_EQ(instance.call(effVendorSpecific, kMpcsIndex, 3, plain.data()), kParamCount);
    EXPECT_NEAR(plain[kCutoff], 4000.0f, 0.1f);
    EXPECT_EQ(plain[kShape], 1.0f);
    EXPECT_EQ(plain[kParamCount], -7.0f);  // nothing past the last parameter

    // Count first, then the values; every index is written, 64..124 too.
    const std::vector<uint32_t> before = [&] {
        std::vector<uint32_t> w;
        for (int32_t i = 0; i < kParamCount; ++i) {
            const float v = plugin.normalizedValue(i);
            uint32_t x;
            // Copies the float's bits unchanged, so the value from before the write can be
            // restored exactly.
            std::memcpy(&x, &v, 4);
            w.push_back(x);
        }
        return w;
    }();
    // Parameter i sits at byte 4 + 4 * i, after the count; parameter 100 is at byte 404.
    std::vector<uint8_t> block(4 + 4 * kParamCount);
    const int32_t count = kParamCount;
    std::memcpy(block.data(), &count, 4);
    std::memcpy(block.data() + 4, plain.data(), 4 * kParamCount);
    // Cleared so that the size counts this write alone: one notice per parameter, even though the
    // values barely move.
    plugin.notices.clear();
    EXPECT_EQ(instance.call(effVendorSpecific, kMpcsIndex, 2, block.data()), kParamCount);
    EXPECT_EQ(plugin.notices.size(), static_cast<size_t>(kParamCount));
    EXPECT_EQ(plugin.resetPending.load(), 1);
    for (int32_t i = 0; i < kParamCount; ++i) {
        float v = plugin.normalizedValue(i), was;
        std::memcpy(&was, &before[static_cast<size_t>(i)], 4);
        EXPECT_NEAR(v, was, 1e-5f) << i;
    }

    // Above the maximum for parameters 100 and kSemis, and not a number for kDrive. The first two
    // are clamped, and the skipped NaN does not lower the returned count.
    const float changed[] = {5000.0f, 99.0f, NAN};
    std::memcpy(block.data() + 4 + 4 * 100, &changed[0], 4);
    std::memcpy(block.data() + 4 + 4 * kSemis, &changed[1], 4);
    std::memcpy(block.data() + 4 + 4 * kDrive, &changed[2], 4);
    EXPECT_EQ(instance.call(effVendorSpecific, kMpcsIndex, 2, block.data()), kParamCount);
    EXPECT_EQ(plugin.normalizedValue(100), 1.0f);
    EXPECT_EQ(plugin.plainValue(kSemis), 24.0f);
    EXPECT_FLOAT_EQ(plugin.plainValue(kDrive), 0.25f);  // NaN leaves the value alone

    plugin.resetPending.store(0);
    plugin.notices.clear();
    // A count off by one refuses the whole block before any value is stored, so there is no notice
    // and no pending reset.
    const int32_t wrong = kParamCount - 1;
    std::memcpy(block.data(), &wrong, 4);
    EXPECT_EQ(instance.call(effVendorSpecific, kMpcsIndex, 2, block.data()), 0);
    EXPECT_TRUE(plugin.notices.empty());
    EXPECT_EQ(plugin.resetPending.load(), 0);
    EXPECT_EQ(instance.call(effVendorSpecific, kMpcsIndex, 3, nullptr), 0);
    EXPECT_EQ(instance.call(effVendorSpecific, kMpcsIndex, 0, block.data()), 0);
}
