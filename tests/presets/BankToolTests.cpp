// The factory bank from the outside: the generator's refusals, the files it
// writes (program files, LV2 presets), and the tool's presets command,
// --preset and install.
#include <gtest/gtest.h>
#include <serd/serd.h>

#include <filesystem>
#include <fstream>
#include <regex>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "tests/tool/ToolTestSupport.h"
#include "tools/qlume/AudioFile.h"

namespace {

using tooltest::quote;
using tooltest::readBytes;
using tooltest::runShell;
using tooltest::runTool;
using tooltest::TempDir;

// A program file holds the program name at byte 28 and the chunk from byte 60.
constexpr size_t kNameOffset = 28, kChunkOffset = 60;

// Takes the slug without folder or extension, so "acid-line" becomes QLUME_BANK_DIR/acid-line.fxp.
// Whether the file exists is left to the caller.
std::string bankFile(const std::string& slug) { return std::string(QLUME_BANK_DIR) + "/" + slug + ".fxp"; }

// An ofstream does not create folders, and opening a path in a missing one fails without throwing,
// so the parents are made first. The temporary stream closes at the end of its statement, so the
// text is on disk before the next command runs.
void writeText(const std::string& path, const std::string& text)
{
    std::filesystem::create_directories(std::filesystem::path(path).parent_path());
    std::ofstream(path) << text;
}

// Both output folders lie under out, which lets a test look for out/bank to learn whether the
// generator wrote anything. The arguments are quoted one by one because the command goes through a
// shell.
tooltest::RunResult runGenerator(const std::string& sources, const std::string& out)
{
    return runShell(quote(QLUME_PRESETGEN_PATH) + " " + quote(QLUME_PLUGIN_PATH) + " " + quote(sources) + " " +
                    quote(out + "/bank") + " " + quote(out + "/phrases"));
}

// A valid patch with two jobs: it sits beside each faulty one and already holds the name that the
// "name taken" case repeats in lower case, and on its own it has to generate without error.
const char* const kGoodPatch = "name: Good One\ncategory: Bass\ndescription: Fine.\ntags: a, b\ncutoff = 900\n";

// Each case builds a fresh source tree with one valid and one faulty patch, so the refusal can be
// traced to the fault under test. The closing run with the valid patch alone shows that the
// neighbour was not what got refused.
TEST(PresetGenerator, RefusesEveryFaultWithItsFileAndLine)
{
    struct Case {
        const char* what;
        std::string file;
        const char* message;
    };
    const std::string head = "name: Bad One\ncategory: Lead\ndescription: Faulty.\n";
    // The messages are fragments searched for in the output, so wording around them may change.
    // The long name has 25 characters, one over the limit of 24. A missing category is reported
    // with the file alone, as there is no line to point at.
    const std::vector<Case> cases = {
        {"unknown id", head + "cutof = 900\n", "bad-one.patch:4: unknown parameter id 'cutof' (nearest: cutoff"},
        {"out of range", head + "cutoff = 30000\n", "bad-one.patch:4: --set cutoff=30000: 30000 is outside the range"},
        {"text --set refuses", head + "fmode = Lowpass\n", "bad-one.patch:4: --set fmode=Lowpass: no choice"},
        {"control surface", head + "perf_mod = 3\n", "'perf_mod' is a control-surface parameter"},
        {"set twice", head + "cutoff = 900\ncutoff = 800\n", "bad-one.patch:5: 'cutoff' is set twice"},
        {"the default", head + "time = 1/8 D\n", "'time' repeats the default"},
        {"long name", "name: A Name Of Twenty-Five Chr\ncategory: Lead\ndescription: x\n", "longer than 24 characters"},
        {"no category", "name: Bad One\ndescription: x\n", "bad-one.patch: no category line"},
        {"unknown category", "name: Bad One\ncategory: Drums\ndescription: x\n", "category 'Drums' is not one"},
        {"name taken", "name: good one\ncategory: Lead\ndescription: x\n", "the name 'good one' is taken by"},
        {"malformed line", head + "cutoff 900\n", "bad-one.patch:4: neither 'key: text' nor 'id = value'"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        TempDir dir;
        writeText(dir.file("src/bass/good-one.patch"), kGoodPatch);
        writeText(dir.file("src/lead/bad-one.patch"), c.file);
        const tooltest::RunResult run = runGenerator(dir.file("src"), dir.path());
        EXPECT_EQ(run.exitCode, 1) << run.output;
        EXPECT_NE(run.output.find(c.message), std::string::npos) << run.output;
        // The valid patch is in the same tree, so a generator that wrote files as it went could
        // already have made the folder. Its absence shows that the sources are checked as a whole
        // before any output.
        EXPECT_FALSE(std::filesystem::exists(dir.file("bank"))) << "nothing is written from faulty sources";
    }
    TempDir dir;
    writeText(dir.file("src/bass/good-one.patch"), kGoodPatch);
    const tooltest::RunResult run = runGenerator(dir.file("src"), dir.path());
    ASSERT_EQ(run.exitCode, 0) << run.output;
    EXPECT_TRUE(std::filesystem::exists(dir.file("bank/good-one.fxp")));
    EXPECT_TRUE(std::filesystem::exists(dir.file("phrases/bass.mid")));
}

// Reads the index anew on each call. A file that cannot be opened or parsed makes parse throw,
// which fails the calling test rather than giving it an empty list to loop over.
nlohmann::json bankIndex()
{
    std::ifstream in(std::string(QLUME_BANK_DIR) + "/index.json");
    return nlohmann::json::parse(in);
}

TEST(PresetFiles, ProgramFilesCarryTheNameAndTheStateQlumeSaves)
{
    // The bank's file is what state save makes from the same patch, with
    // the patch's name as the program name.
    TempDir dir;
    // "ACID" is neither the slug nor the full name: it has to match Acid Line as a prefix and
    // regardless of case, the same lookup that the PresetOption tests cover in detail.
    const tooltest::RunResult run = runTool({"state", "save", "--preset", "ACID", dir.file("acid.fxp")});
    ASSERT_EQ(run.exitCode, 0) << run.output;
    const std::vector<uint8_t> saved = readBytes(dir.file("acid.fxp"));
    const std::vector<uint8_t> bank = readBytes(bankFile("acid-line"));
    // The size has to be known before the name is read through a raw pointer and the chunk
    // iterators are formed; with a shorter file both would run past the end of the vector.
    ASSERT_GT(bank.size(), kChunkOffset);
    // The string is built from a plain char pointer, so it ends at the first zero byte: the name
    // must be terminated inside its field, or the bytes after it would join the comparison.
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(bank.data() + kNameOffset)), "Acid Line");
    // Equality is asked of the bytes from offset 60 on. The header before them is left out, apart
    // from the name checked above.
    EXPECT_EQ(std::vector<uint8_t>(saved.begin() + kChunkOffset, saved.end()),
              std::vector<uint8_t>(bank.begin() + kChunkOffset, bank.end()));
    for (const auto& patch : bankIndex())
        EXPECT_TRUE(std::filesystem::exists(std::string(QLUME_BANK_DIR) + "/" + patch["file"].get<std::string>()))
            << patch["name"];
}

// Lets sordi parse the Turtle and searches the triples it prints, so the test depends on what the
// files mean and not on how they are laid out. A syntax error shows up as a non-zero exit code.
TEST(PresetFiles, LvTwoPresetsParseAndHoldTheSameChunk)
{
    const nlohmann::json index = bankIndex();
    const std::string lv2 = std::string(QLUME_BANK_DIR) + "/lv2";
    const tooltest::RunResult manifest =
        runShell(quote(QLUME_SORDI) + " " + quote(lv2 + "/manifest.ttl") + " file://" + lv2 + "/manifest.ttl");
    ASSERT_EQ(manifest.exitCode, 0) << manifest.output;
    for (const auto& patch : index) {
        const std::string slug = patch["slug"];
        SCOPED_TRACE(slug);
        EXPECT_NE(manifest.output.find("<urn:qlume:synth:preset:" + slug +
                                       "> <http://www.w3.org/2000/01/rdf-schema#"
                                       "seeAlso> <file://" +
                                       lv2 + "/" + slug + ".ttl>"),
                  std::string::npos);
        const std::string ttl = lv2 + "/" + slug + ".ttl";
        const tooltest::RunResult triples = runShell(quote(QLUME_SORDI) + " " + quote(ttl) + " file://" + ttl);
        ASSERT_EQ(triples.exitCode, 0) << triples.output;
        EXPECT_NE(triples.output.find("<http://lv2plug.in/ns/lv2core#appliesTo> <urn:qlume:synth>"), std::string::npos);
        // 64 synthesis parameters and the three shape selectors, by symbol.
        const std::regex symbol("lv2core#symbol> \"([a-z0-9_]+)\"");
        // Counts the matches by walking a regex iterator to its end: 64 + 3 = 67. A symbol missing
        // from a preset or written twice changes the count.
        EXPECT_EQ(std::distance(std::sregex_iterator(triples.output.begin(), triples.output.end(), symbol),
                                std::sregex_iterator()),
                  67);
        std::smatch chunk;
        // Group 1 captures the base64 text without its quotes and datatype. An assertion is needed
        // because chunk[1] would hold no match if the search failed. The match refers into
        // triples.output, which therefore has to stay unchanged until the text is copied.
        ASSERT_TRUE(std::regex_search(triples.output, chunk,
                                      std::regex("<urn:qlume:synth#chunk> \"([A-Za-z0-9+/=]+)\"\\^\\^<http://www.w3"
                                                 ".org/2001/XMLSchema#base64Binary>")));
        size_t size = 0;
        const std::string text = chunk[1];
        // Serd allocates the decoded buffer and reports its length through size. The bytes are
        // copied into a vector, and the buffer is then released with serd_free, the counterpart of
        // Serd's allocator.
        void* bytes = serd_base64_decode(reinterpret_cast<const uint8_t*>(text.data()), text.size(), &size);
        const std::vector<uint8_t> decoded(static_cast<uint8_t*>(bytes), static_cast<uint8_t*>(bytes) + size);
        serd_free(bytes);
        const std::vector<uint8_t> fxp = readBytes(bankFile(slug));
        EXPECT_EQ(decoded, std::vector<uint8_t>(fxp.begin() + kChunkOffset, fxp.end()));
    }
}

// Checks the same listing as JSON and as text, then the category filter: a word that fits one
// category selects it, an ambiguous one is refused.
TEST(PresetsCommand, ListsTheBankByCategoryAndAsJson)
{
    const tooltest::RunResult json = runTool({"presets", "--json"});
    ASSERT_EQ(json.exitCode, 0) << json.output;
    const nlohmann::json listed = nlohmann::json::parse(json.output);
    EXPECT_EQ(listed.size(), bankIndex().size());
    // The file entries are opened as given, without the bank folder in front, unlike those of
    // index.json, which are relative to it.
    for (const auto& patch : listed)
        EXPECT_TRUE(std::filesystem::exists(patch["file"].get<std::string>())) << patch["name"];

    const tooltest::RunResult bells = runTool({"presets", "--category", "bell", "--json"});
    ASSERT_EQ(bells.exitCode, 0) << bells.output;
    const nlohmann::json bellList = nlohmann::json::parse(bells.output);
    EXPECT_GE(bellList.size(), 6u);
    for (const auto& patch : bellList)
        EXPECT_EQ(patch["category"], "Bell & Mallet");

    const tooltest::RunResult text = runTool({"presets", "--category", "Effects"});
    ASSERT_EQ(text.exitCode, 0) << text.output;
    // The heading must be followed directly by an indented patch, which pins the grouping by
    // category. Acid Line's absence below shows that the filter reaches the text form too.
    EXPECT_NE(text.output.find("Effects & Textures\n  Alien Chatter"), std::string::npos) << text.output;
    EXPECT_EQ(text.output.find("Acid Line"), std::string::npos);

    // The letter b begins both Bass and Bell & Mallet, so it cannot pick one. Exit code 2 marks a
    // usage error here, and the message lists the choices.
    const tooltest::RunResult unknown = runTool({"presets", "--category", "b"});
    EXPECT_EQ(unknown.exitCode, 2);
    EXPECT_NE(unknown.output.find("no single category 'b' (bass, lead,"), std::string::npos) << unknown.output;
}

TEST(PresetOption, FindsAPatchByNameSlugOrUniquePrefixAndNamesTheChoices)
{
    struct Case {
        const char* given;
        int exitCode;
        const char* message;
    };
    // "orbit d" succeeds because one patch begins so, while "orbit" fits four and is refused
    // instead of resolved to the first. A misspelt name is not corrected silently either: the
    // closest patch is only suggested.
    const std::vector<Case> cases = {
        {"sub foundation", 0, ""},
        {"REESE-GROWL", 0, ""},
        {"orbit d", 0, ""},
        {"orbit", 2, "factory patch 'orbit' is ambiguous: 4 patches begin so ('Orbit Bass'"},
        {"orbt bass", 2, "no factory patch 'orbt bass' (closest: 'Orbit Bass'"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.given);
        TempDir dir;
        const tooltest::RunResult run = runTool({"state", "save", "--preset", c.given, dir.file("out.fxp")});
        EXPECT_EQ(run.exitCode, c.exitCode) << run.output;
        EXPECT_NE(run.output.find(c.message), std::string::npos) << run.output;
    }
    TempDir dir;
    // Both options name the same patch here, yet the call is refused: the conflict lies in giving
    // two sources for the state, not in their contents.
    const tooltest::RunResult both =
        runTool({"state", "save", "--preset", "acid", "--state", bankFile("acid-line"), dir.file("out.fxp")});
    EXPECT_EQ(both.exitCode, 2);
    EXPECT_NE(both.output.find("give --state or --preset, not both"), std::string::npos) << both.output;
}

// Three routes to one patch, the name, the program file and a batch job, must give identical
// samples. The same rel=100 goes with each, so the override has to be applied on top of the loaded
// patch in every route.
TEST(PresetOption, RendersAndBatchesLikeTheStateFile)
{
    TempDir dir;
    const std::string phrase = std::string(QLUME_PHRASE_DIR) + "/pluck.mid";
    const tooltest::RunResult byName =
        runTool({"render", phrase, "--preset", "quartz", "--set", "rel=100", "-o", dir.file("name.wav"), "-q"});
    ASSERT_EQ(byName.exitCode, 0) << byName.output;
    const tooltest::RunResult byFile = runTool(
        {"render", phrase, "--state", bankFile("quartz-pluck"), "--set", "rel=100", "-o", dir.file("file.wav"), "-q"});
    ASSERT_EQ(byFile.exitCode, 0) << byFile.output;
    // The samples, not the files: a WAV file's peak chunk carries the time it was written.
    const std::vector<std::vector<float>> expected = qlume::readAudioFile(dir.file("file.wav")).channels;
    EXPECT_EQ(qlume::readAudioFile(dir.file("name.wav")).channels, expected);

    writeText(dir.file("jobs.jsonl"), "{\"midi\": \"" + phrase +
                                          "\", \"preset\": \"Quartz Pluck\", \"set\": "
                                          "[\"rel=100\"], \"output\": \"" +
                                          dir.file("batch.wav") + "\"}\n");
    const tooltest::RunResult batch = runTool({"batch", dir.file("jobs.jsonl"), "--jobs", "1", "--quiet"});
    ASSERT_EQ(batch.exitCode, 0) << batch.output;
    EXPECT_EQ(qlume::readAudioFile(dir.file("batch.wav")).channels, expected);
}

TEST(InstallCommand, PutsTheBankWhereTheToolFindsItForTheUser)
{
    TempDir home;
    // HOME points into a temporary folder, so the install neither touches nor finds the real
    // user's bank.
    const tooltest::RunResult run = runTool({"install"}, "HOME=" + quote(home.path()));
    ASSERT_EQ(run.exitCode, 0) << run.output;
    const std::string installed = home.file(".local/share/qlume/presets");
    EXPECT_NE(run.output.find("installed " + std::to_string(bankIndex().size()) + " factory patches in " + installed),
              std::string::npos)
        << run.output;
    // Walks the index of the build's bank, so a patch file that was not copied, or was copied
    // incompletely, fails the byte comparison.
    for (const auto& patch : bankIndex())
        EXPECT_EQ(readBytes(installed + "/" + patch["file"].get<std::string>()),
                  readBytes(std::string(QLUME_BANK_DIR) + "/" + patch["file"].get<std::string>()));
    EXPECT_EQ(readBytes(installed + "/index.json"), readBytes(std::string(QLUME_BANK_DIR) + "/index.json"));
}

TEST(InstallCommand, ACopyOfTheToolAwayFromTheBuildFindsTheUsersBank)
{
    // A tool outside the build tree and its prefix finds the bank qlume install made.
    TempDir dir;
    const std::string tool = dir.file("bin/qlume");
    std::filesystem::create_directories(dir.file("bin"));
    std::filesystem::copy_file(QLUME_TOOL_PATH, tool);
    // The tool in the build tree does the installing, and the copy then runs with the same HOME.
    // That shared folder is the link between them, so the path printed by the copy shows which
    // bank it found.
    ASSERT_EQ(runTool({"install"}, "HOME=" + quote(dir.file("home"))).exitCode, 0);
    const tooltest::RunResult listed = runShell("HOME=" + quote(dir.file("home")) + " " + quote(tool) + " presets");
    ASSERT_EQ(listed.exitCode, 0) << listed.output;
    EXPECT_NE(listed.output.find(std::to_string(bankIndex().size()) + " patches in " +
                                 dir.file("home/.local/share/qlume/presets")),
              std::string::npos)
        << listed.output;

    // A damaged index is an error naming the file, not an empty bank.
    writeText(dir.file("home/.local/share/qlume/presets/index.json"), "{\"name\": \"Acid Line\"}");
    // The damaged index is a lone object: valid JSON of the wrong shape. It passes the parser and
    // has to be caught by the check for an array, with exit code 3.
    const tooltest::RunResult damaged = runShell("HOME=" + quote(dir.file("home")) + " " + quote(tool) + " presets");
    EXPECT_EQ(damaged.exitCode, 3);
    EXPECT_NE(damaged.output.find(dir.file("home/.local/share/qlume/presets/index.json") +
                                  ": not a JSON array of patches (rebuild or reinstall the bank)"),
              std::string::npos)
        << damaged.output;
}

}  // namespace
