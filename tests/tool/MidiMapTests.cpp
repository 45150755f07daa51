// The file of --midi-map: what is read from it, and what is refused before
// the player starts.
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

#include "tools/qlume/MidiMap.h"
#include "tools/qlume/ToolError.h"

namespace {

// Each test starts with an empty folder and a path to a map.json that is not there until write()
// is called.
class MidiMapFile : public ::testing::Test {
protected:
    void SetUp() override
    {
        // The process id keeps test programs running at the same time out of each other's folder.
        // The folder is emptied first because an earlier process with the same id may have ended
        // without reaching TearDown.
        folder = std::filesystem::temp_directory_path() / ("qlume-midimap-" + std::to_string(getpid()));
        std::filesystem::remove_all(folder);
        std::filesystem::create_directories(folder);
        path = (folder / "map.json").string();
    }
    void TearDown() override { std::filesystem::remove_all(folder); }
    // Replaces the whole text on each call. The temporary stream closes at the end of the
    // statement, so the text is in the file before the map is read.
    void write(const std::string& text) { std::ofstream(path, std::ios::trunc) << text; }

    std::filesystem::path folder;
    std::string path;
};

TEST_F(MidiMapFile, AMissingFileIsAnEmptyMapAndEntriesAreReadByIdOrIndex)
{
    // Has to come before the first write(), while map.json does not exist yet.
    EXPECT_TRUE(qlume::readMidiMap(path).empty());
    write(R"({"controllers": [{"channel": 16, "cc": 74, "plugin": 2, "parameter": "cutoff", "name": "Cutoff"},
                              {"channel": 1, "cc": 0, "plugin": 1, "parameter": 7}]})");
    const std::vector<qlume::MidiMapEntry> entries = qlume::readMidiMap(path);
    ASSERT_EQ(entries.size(), 2u);
    // The file counts channels and plug-ins from 1 and the entries count from 0, so 16 becomes 15
    // and plug-in 2 becomes 1, while cc 74 stays as it is.
    EXPECT_EQ(entries[0].channel, 15);
    EXPECT_EQ(entries[0].cc, 74);
    EXPECT_EQ(entries[0].plugin, 1);
    EXPECT_EQ(entries[0].parameter, "cutoff");
    // A parameter given as a number is kept as its decimal text, so one string field holds both
    // ids and indexes.
    EXPECT_EQ(entries[1].parameter, "7");
}

TEST_F(MidiMapFile, MalformedMapsAreFileErrorsNamingWhatIsWrong)
{
    const struct {
        const char* text;
        const char* named;  // a part of the message
    } cases[] = {
        {"not json", "is not a MIDI map"},
        {R"({"controllers": {}})", "is not a MIDI map"},
        {R"({"controllers": [3]})", "entry 1"},
        {R"({"controllers": [{"channel": 0, "cc": 1, "plugin": 1, "parameter": "x"}]})", "channel from 1 to 16"},
        {R"({"controllers": [{"channel": 1, "cc": 128, "plugin": 1, "parameter": "x"}]})", "cc from 0 to 127"},
        {R"({"controllers": [{"channel": 1, "cc": 1, "plugin": 0, "parameter": "x"}]})", "plugin from 1"},
        {R"({"controllers": [{"channel": 1, "cc": 1, "plugin": 1}]})", "no parameter"},
        {R"({"controllers": [{"channel": 1, "cc": 1, "plugin": 1, "parameter": -2}]})", "no parameter"},
    };
    for (const auto& c : cases) {
        write(c.text);
        try {
            qlume::readMidiMap(path);
            // Reached only when nothing was thrown. ADD_FAILURE records the failure and lets the
            // loop go on to the remaining texts.
            ADD_FAILURE() << "accepted: " << c.text;
        } catch (const qlume::ToolError& error) {
            EXPECT_EQ(error.code(), qlume::kExitFile) << c.text;
            EXPECT_NE(std::string(error.what()).find(c.named), std::string::npos) << error.what();
        }
    }
    EXPECT_THROW(qlume::readMidiMap(folder.string()), qlume::ToolError) << "a directory";
    EXPECT_THROW(qlume::readMidiMap((folder / "missing" / "map.json").string()), qlume::ToolError)
        << "a new map in a folder that is not there could not be written at the end";
}

}  // namespace
