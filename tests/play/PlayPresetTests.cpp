// play's prompt walks the factory bank: preset NAME, next and prev load the
// patches in the bank's order, and the state play ends with is the patch's.
#include <gtest/gtest.h>

#include <fstream>

#include <nlohmann/json.hpp>

#include "tests/play/JackTestSupport.h"
#include "tests/tool/ToolTestSupport.h"

using namespace playtest;

namespace {

// A program file holds the state chunk from byte 60.
constexpr size_t kChunkOffset = 60;

std::vector<uint8_t> chunkOf(const std::string& programFile)
{
    const std::vector<uint8_t> bytes = tooltest::readBytes(programFile);
    // A file of 60 bytes or fewer gives an empty chunk, which keeps the begin iterator from
    // passing the end.
    return bytes.size() > kChunkOffset ? std::vector<uint8_t>(bytes.begin() + kChunkOffset, bytes.end())
                                       : std::vector<uint8_t>{};
}

TEST(PlayPresets, ThePromptLoadsFactoryPatchesByNameAndInTheBanksOrder)
{
    const std::string bankDir = std::string(QLUME_BINARY_DIR) + "/presets";
    std::ifstream in(bankDir + "/index.json");
    ASSERT_TRUE(in) << "no factory bank in " << bankDir;
    const nlohmann::json bank = nlohmann::json::parse(in);
    // The walk below uses indexes 0, 1, 2 and the last one.
    ASSERT_GE(bank.size(), 3u);
    // Takes a zero-based index but prints a one-based position: label(2) in a bank of 40 ends in
    // "3 of 40)".
    auto label = [&](size_t i) {
        return "preset " + bank[i]["name"].get<std::string>() + " (" + bank[i]["category"].get<std::string>() + ", " +
               std::to_string(i + 1) + " of " + std::to_string(bank.size()) + ")";
    };

    tooltest::TempDir dir;
    const std::string saved = dir.file("end.fxp");
    {
        // Declared before the child, so the server is destroyed after it.
        JackServer server(dir.path(), 256);
        Child play({QLUME_TOOL_PATH, "play", "--name", "qp", "--preset", bank[1]["name"], "--save-on-exit", saved},
                   {server.environment()}, dir.file("play.log"));
        // Play started on bank[1], so one step forward lands on index 2.
        play.send("preset next");
        ASSERT_TRUE(play.waitForOutput(label(2))) << play.output();
        // Two steps back, from index 2 through 1 to 0; only the second reply is awaited.
        play.send("preset prev");
        play.send("preset prev");
        ASSERT_TRUE(play.waitForOutput(label(0))) << play.output();
        play.send("preset prev");  // round to the last
        ASSERT_TRUE(play.waitForOutput(label(bank.size() - 1))) << play.output();
        play.send("preset zzzz");
        ASSERT_TRUE(play.waitForOutput("no factory patch 'zzzz'")) << play.output();
        // Selects by slug, while the reply still shows the name. This is the last patch loaded, so
        // the saved state must match it.
        play.send("preset " + bank[2]["slug"].get<std::string>());
        ASSERT_TRUE(play.waitForOutput(label(2) + "\n")) << play.output();
        play.send("quit");
        EXPECT_EQ(play.waitExit(), 0) << play.output();
    }
    // Only the chunks are compared; differences in the first 60 bytes do not count.
    EXPECT_EQ(chunkOf(saved), chunkOf(bankDir + "/" + bank[2]["file"].get<std::string>()));
}

}  // namespace
