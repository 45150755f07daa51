// The instrument's state as a host stores it: the chunk's entries, exact
// restoration of every parameter, and the descriptor's parameter objects.
#include <gtest/gtest.h>

#include <cstring>
#include <nlohmann/json.hpp>
#include <random>
#include <vector>

#include "LoadedPlugin.h"

using namespace hosttest;
using namespace vst2;

namespace {

// Walks an instance's state chunk entry by entry, carries random values from one instance to
// another through such a chunk, and compares the JSON descriptor with fixed text. The helpers wrap
// the dispatcher calls and raw reads and return copies, so the tests do not hold on to the
// plug-in's own memory. None of the helpers checks for a null effect or a short buffer; that is up
// to the caller. The parameter index ties the views together: chunk entries, descriptor objects
// and getParameter all follow the same order.
constexpr int32_t kMpcsIndex = fourCc('M', 'P', 'c', 's');

// Copies the bytes because the address effGetChunk hands back belongs to the plug-in. The copy
// stays usable after later calls and after the instance is closed.
std::vector<uint8_t> chunkOf(Plugin& plugin)
{
    void* address = nullptr;
    const intptr_t size = plugin.call(effGetChunk, 0, 0, &address);
    return std::vector<uint8_t>(static_cast<uint8_t*>(address), static_cast<uint8_t*>(address) + size);
}

// Ids vary in length, so the floats land on unaligned offsets such as 21 and have to be copied out
// with memcpy. The caller must keep offset + 4 within the vector.
float floatAt(const std::vector<uint8_t>& bytes, size_t offset)
{
    float value;
    std::memcpy(&value, &bytes[offset], 4);
    return value;
}

std::string descriptorOf(Plugin& plugin)
{
    const char* text = nullptr;
    const intptr_t length = plugin.call(effVendorSpecific, kMpcsIndex, 1, &text);
    // A zero or negative answer becomes an empty string, which json::parse rejects with an
    // exception, so the calling test still fails.
    return length > 0 ? std::string(text, static_cast<size_t>(length)) : std::string();
}

}  // namespace

TEST(InstrumentState, FreshChunkEntries)
{
    Library library;
    Plugin plugin(library);
    ASSERT_NE(plugin.effect, nullptr);
    const std::vector<uint8_t> chunk = chunkOf(plugin);
    ASSERT_GE(chunk.size(), 16u);
    size_t offset = 12;
    std::string firstId, lastId;
    float firstPlain = 0, firstNormalized = 0;
    for (int32_t i = 0; i < plugin.effect->numParams; ++i) {
        // An entry is a length byte, the id, then the plain and the normalized value at four bytes
        // each. For "osc1wave" n is 8: the id starts at 13, the plain value at 21, the normalized
        // one at 25, and the next entry at 12 + 8 + 9 = 29.
        const size_t n = chunk.at(offset);
        const std::string id(chunk.begin() + static_cast<ptrdiff_t>(offset + 1),
                             chunk.begin() + static_cast<ptrdiff_t>(offset + 1 + n));
        if (i == 0) {
            firstId = id;
            firstPlain = floatAt(chunk, offset + 1 + n);
            firstNormalized = floatAt(chunk, offset + 5 + n);
        }
        lastId = id;
        offset += n + 9;
    }
    EXPECT_EQ(firstId, "osc1wave");
    EXPECT_EQ(firstPlain, 2.0f);
    EXPECT_FLOAT_EQ(firstNormalized, 2.0f / 3.0f);
    EXPECT_EQ(lastId, "edit_knob_15");
    // Has to be an ASSERT, since floatAt below reads these last four bytes without a range check.
    ASSERT_EQ(offset + 4, chunk.size());  // an empty extra block ends it
    EXPECT_EQ(floatAt(chunk, offset), 0.0f);
}

TEST(InstrumentState, RandomValuesRestoreExactly)
{
    Library library;
    Plugin source(library), target(library);
    ASSERT_NE(source.effect, nullptr);
    const int32_t count = source.effect->numParams;

    // Random plain values for every parameter, the performance range
    // included, through the all-values exchange.
    std::vector<float> plain(static_cast<size_t>(count));
    ASSERT_EQ(source.call(effVendorSpecific, kMpcsIndex, 3, plain.data()), count);
    const nlohmann::json json = nlohmann::json::parse(descriptorOf(source));
    // The fixed seed repeats the same values on each run, so a failure can be reproduced.
    std::mt19937 random(5);
    for (int32_t i = 0; i < count; ++i) {
        const auto& p = json["params"][static_cast<size_t>(i)];
        // Choice parameters get fractional values too: the filter mode, with its range of 0 to 3,
        // may be set to something like 1.7.
        std::uniform_real_distribution<float> range(p["min"].get<float>(), p["max"].get<float>());
        plain[static_cast<size_t>(i)] = range(random);
    }
    // The block is an int32 count followed by that many floats: 4 + 4 * 145 = 584 bytes for 145
    // parameters.
    std::vector<uint8_t> block(4 + 4 * static_cast<size_t>(count));
    std::memcpy(block.data(), &count, 4);
    std::memcpy(block.data() + 4, plain.data(), 4 * static_cast<size_t>(count));
    ASSERT_EQ(source.call(effVendorSpecific, kMpcsIndex, 2, block.data()), count);

    std::vector<uint8_t> chunk = chunkOf(source);
    ASSERT_EQ(target.call(effSetChunk, 0, static_cast<intptr_t>(chunk.size()), chunk.data()), 1);
    int changedInPerformanceRange = 0;
    // An untouched instance supplies the defaults. Without this comparison the loop would also
    // pass if source and target had both kept their defaults in 64 to 124, the range setParameter
    // leaves alone.
    Plugin fresh(library);
    for (int32_t i = 0; i < count; ++i) {
        const float a = source.effect->getParameter(source.effect, i);
        const float b = target.effect->getParameter(target.effect, i);
        // Comparing the bytes is stricter than ==, which would accept -0.0 for 0.0.
        EXPECT_EQ(std::memcmp(&a, &b, 4), 0) << i;
        if (i >= 64 && i <= 124 && fresh.effect->getParameter(fresh.effect, i) != b)
            ++changedInPerformanceRange;
    }
    EXPECT_GT(changedInPerformanceRange, 0);
}

TEST(InstrumentState, DescriptorParameterObjects)
{
    Library library;
    Plugin plugin(library);
    ASSERT_NE(plugin.effect, nullptr);
    const std::string text = descriptorOf(plugin);
    // Searching the raw text pins what parsing would hide: key order, spacing and number format,
    // such as 20 rather than 20.0.
    EXPECT_NE(
        text.find(",{\"index\":11,\"id\":\"cutoff\",\"name\":\"Cutoff\",\"unit\":\"Hz\",\"kind\":\"float\",\"min\":20,"
                  "\"max\":18000,\"default\":4000,\"skew\":1,\"log\":true,\"decimals\":0,\"choices\":[]}"),
        std::string::npos);
    EXPECT_NE(text.find(",{\"index\":13,\"id\":\"fmode\",\"name\":\"Filter Mode\",\"unit\":\"\",\"kind\":\"choice\","
                        "\"min\":0,\"max\":3,\"default\":0,\"skew\":1,\"log\":false,\"decimals\":2,"
                        "\"choices\":[\"LP\",\"BP\",\"HP\",\"Notch\"]}"),
              std::string::npos);
    const nlohmann::json json = nlohmann::json::parse(text);
    ASSERT_EQ(json["params"].size(), static_cast<size_t>(plugin.effect->numParams));
    // RandomValuesRestoreExactly looks up ranges by array position, which is right only while
    // position and index agree.
    for (size_t i = 0; i < json["params"].size(); ++i)
        EXPECT_EQ(json["params"][i]["index"], i);
    EXPECT_EQ(json["programs"], nlohmann::json::array());
    EXPECT_EQ(json["mpe"], false);
    EXPECT_EQ(json["isInstrument"], true);
}
