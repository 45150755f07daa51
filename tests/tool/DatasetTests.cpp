// Datasets with the qlume tool: qlume sample's seeded job lines, batch's
// checks before the first job, its persistent workers against a process per
// job, the manifest, rejection, the packed array, shards, interruption, a
// full disk, and qlume manifest merge.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <fstream>
#include <map>
#include <set>
#include <sstream>

#include <nlohmann/json.hpp>

#include "tests/tool/ToolTestSupport.h"
#include "tools/qlume/AudioFile.h"
#include "tools/qlume/Philox.h"

using namespace tooltest;

namespace {

// Empty lines are dropped, so the result counts records: "a\n\nb\n" gives two entries, and the
// newline that ends a file adds none.
std::vector<std::string> lines(const std::string& text)
{
    std::vector<std::string> out;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);)
        if (!line.empty())
            out.push_back(line);
    return out;
}

// The braces call the string's iterator-pair constructor, which copies the bytes unchanged, so
// sizes and comparisons made on the text hold for the file itself.
std::string readText(const std::string& path)
{
    const std::vector<uint8_t> bytes = readBytes(path);
    return {bytes.begin(), bytes.end()};
}

// Replaces a file that is already there, but expects its folder to exist. The temporary stream
// closes with the statement, so a tool started next sees the full text.
void writeText(const std::string& path, const std::string& text) { std::ofstream(path) << text; }

// Indexes the records by job number, because workers may finish in any order. A later line for the
// same job replaces an earlier one, so a retry's result counts. A cut line makes parse throw, and
// callers that use at() also fail when a job has no record.
std::map<uint64_t, nlohmann::json> manifestByJob(const std::string& path)
{
    std::map<uint64_t, nlohmann::json> out;
    for (const std::string& line : lines(readText(path))) {
        const nlohmann::json record = nlohmann::json::parse(line);
        out[record["job"].get<uint64_t>()] = record;
    }
    return out;
}

// The sample data of a WAV file, past its header (whose PEAK chunk may carry a time).
std::vector<float> samples(const std::string& path) { return qlume::readAudioFile(path).channels[0]; }

// Saves the generated lines as jobs.jsonl in dir and returns that path; a second call with the
// same dir would overwrite it. The exit code is checked with EXPECT because GoogleTest's ASSERT
// macros need a function that returns void.
std::string sampled(const TempDir& dir, const std::vector<std::string>& options)
{
    std::vector<std::string> args = {"sample"};
    args.insert(args.end(), options.begin(), options.end());
    const RunResult run = runTool(args);
    EXPECT_EQ(run.exitCode, 0) << run.output;
    const std::string path = dir.file("jobs.jsonl");
    writeText(path, run.output);
    return path;
}

}  // namespace

// Compares whole output blocks bit for bit. A wrong round constant or word order would still give
// numbers that look random, so statistics on the draws would not reveal it, while seeds would stop
// reproducing their results.
TEST(Sample, PhiloxGivesThePublishedAnswers)
{
    // The generator's known answers (counter, key) -> four words.
    const struct {
        qlume::PhiloxBlock counter;
        uint64_t key;
        qlume::PhiloxBlock expected;
    } cases[] = {
        {{0, 0, 0, 0}, 0, {0x6627e8d5, 0xe169c58d, 0xbc57ac4c, 0x9b00dbd8}},
        {{0xffffffff, 0xffffffff, 0xffffffff, 0xffffffff},
         0xffffffffffffffffull,
         {0x408f276d, 0x41c83b0e, 0xa20bc7c6, 0x6d5451fd}},
        {{0x243f6a88, 0x85a308d3, 0x13198a2e, 0x03707344},
         0x299f31d0a4093822ull,
         {0xd16cfe09, 0x94fdcceb, 0x5001e420, 0x24126ea1}},
    };
    for (const auto& c : cases)
        EXPECT_EQ(qlume::philox4x32(c.counter, c.key), c.expected);
}

// Runs two lengths with one seed and a third run with another seed. Were the draws taken from one
// running stream whose use depended on the count, the first three lines of the long file could
// differ from the short one.
TEST(Sample, ItemsDependOnlyOnSeedAndIndex)
{
    // Item k is the same line in a short and a long file, another seed changes it.
    const RunResult few = runTool({"sample", "--count", "3", "--seed", "11"});
    const RunResult many = runTool({"sample", "--count", "40", "--seed", "11"});
    const RunResult other = runTool({"sample", "--count", "3", "--seed", "12"});
    ASSERT_EQ(few.exitCode, 0) << few.output;
    ASSERT_EQ(many.exitCode, 0) << many.output;
    const std::vector<std::string> a = lines(few.output), b = lines(many.output), c = lines(other.output);
    ASSERT_EQ(a.size(), 3u);
    ASSERT_EQ(b.size(), 40u);
    for (size_t k = 0; k < a.size(); ++k) {
        EXPECT_EQ(a[k], b[k]);
        // Compares the drawn values alone. Whole lines could differ just because a line records
        // its seed, which would prove nothing about the draws.
        EXPECT_NE(nlohmann::json::parse(a[k])["set"], nlohmann::json::parse(c[k])["set"]);
    }

    // Q-LUME: the 67 sound parameters are drawn, the 78 that change nothing are not;
    // a float drawn uniformly over its normalized range lands on both sides of a
    // logarithmic cutoff's geometric middle (600 Hz for 20..18000) about equally.
    std::set<std::string> drawn;
    // The middle follows from the range: the square root of 20 x 18000 = 360000 is 600. On a
    // logarithmic scale half of the draws should fall below it, whereas a draw linear in hertz
    // would put about 3 % there.
    size_t below = 0;
    for (const std::string& line : b) {
        const nlohmann::json job = nlohmann::json::parse(line);
        EXPECT_EQ(job["note"], nlohmann::json::array({"60:100:1"}));
        EXPECT_EQ(job["length"], 2);
        for (const auto& [id, value] : job["set"].items())
            drawn.insert(id);
        // The comparison adds 0 or 1 to the count.
        below += job["set"]["cutoff"].get<double>() < 600.0;
    }
    // The set gathers ids over all 40 items, so 67 rules out both a parameter that is missing
    // throughout and one drawn by mistake in a single item.
    EXPECT_EQ(drawn.size(), 67u);
    EXPECT_TRUE(drawn.count("shape1_named"));
    EXPECT_FALSE(drawn.count("perf_pitch"));
    // Of 40 items about 20 are expected below the middle, and 9 to 31 are accepted, roughly three
    // and a half standard deviations either way. With a fixed seed the count is the same on each
    // run, so this does not fail by chance.
    EXPECT_GT(below, 8u);
    EXPECT_LT(below, 32u);
}

// Covers the options that shape a draw in three parts: a grid with restricted parameters, draws
// around an existing patch, and the refusals with their messages.
TEST(Sample, OptionsShapeTheDraws)
{
    TempDir dir;
    RunResult run = runTool({"sample",
                             "--count",
                             "20",
                             "--seed",
                             "3",
                             "--only",
                             "cutoff,fmode,osc1oct,lfosync",
                             "--param",
                             "cutoff=log:100..200",
                             "--param",
                             "fmode=LP,Notch",
                             "--fix",
                             "reso=40",
                             "-o",
                             dir.file("x/{patch:03}-{pitch}-{velocity}.wav"),
                             "--pitches",
                             "40..42",
                             "--velocities",
                             "64,127",
                             "--hold",
                             "0.25",
                             "--length",
                             "0.5"});
    ASSERT_EQ(run.exitCode, 0) << run.output;
    const std::vector<std::string> items = lines(run.output);
    // 20 patches, pitches 40, 41 and 42, and two velocities make 120 items.
    ASSERT_EQ(items.size(), 20u * 3 * 2);  // every patch x pitch x velocity
    std::set<nlohmann::json> octaves, modes;
    for (size_t k = 0; k < items.size(); ++k) {
        const nlohmann::json job = nlohmann::json::parse(items[k]);
        const nlohmann::json& set = job["set"];
        // The four parameters of --only plus reso: a fixed parameter is written into the job
        // although --only does not list it.
        EXPECT_EQ(set.size(), 5u) << items[k];
        EXPECT_GE(set["cutoff"].get<double>(), 100.0);
        EXPECT_LE(set["cutoff"].get<double>(), 200.0);
        // A fixed value is passed on as the text that was given, so it is compared with a string,
        // while the drawn cutoff above is a number.
        EXPECT_EQ(set["reso"], "40");
        octaves.insert(set["osc1oct"]);
        modes.insert(set["fmode"]);
        EXPECT_TRUE(set["lfosync"] == "On" || set["lfosync"] == "Off");
        // Velocity changes fastest, then pitch, then patch. For k = 9, 9 / 2 % 3 = 1 gives pitch
        // 41, the odd index gives velocity 127, and 9 / 6 = 1 is the patch, so the file is
        // x/001-41-127.wav.
        const int pitch = 40 + static_cast<int>(k / 2 % 3), velocity = k % 2 ? 127 : 64;
        EXPECT_EQ(job["note"][0], std::to_string(pitch) + ":" + std::to_string(velocity) + ":0.25");
        EXPECT_EQ(job["index"], k);
        char name[64];
        std::snprintf(name, sizeof name, "x/%03zu-%d-%d.wav", k / 6, pitch, velocity);
        EXPECT_EQ(job["output"], dir.file(name));
        // Item k belongs to the grid that starts at k - k % 6, so item 9 is compared with item 6.
        // Drawing anew for each note would break this.
        if (k % 6) {  // one patch for its whole grid
            EXPECT_EQ(set, nlohmann::json::parse(items[k - k % 6])["set"]);
        }
    }
    // Twenty patches are enough for the five octaves to turn up with this seed. A size above five
    // would mean that fractions or values out of range were drawn.
    EXPECT_EQ(octaves.size(), 5u);  // -2 .. 2, whole numbers
    EXPECT_EQ(modes, (std::set<nlohmann::json>{"LP", "Notch"}));

    // --around with no spread gives the patch itself.
    run = runTool({"state", "save", "--set", "cutoff=1234", "--set", "fmode=HP", dir.file("p.fxp")});
    ASSERT_EQ(run.exitCode, 0) << run.output;
    run = runTool({"sample", "--count", "2", "--around", dir.file("p.fxp"), "--spread", "0"});
    ASSERT_EQ(run.exitCode, 0) << run.output;
    for (const std::string& line : lines(run.output)) {
        const nlohmann::json set = nlohmann::json::parse(line)["set"];
        // The cutoff has been through a saved state file and back, so a small rounding difference
        // is allowed.
        EXPECT_NEAR(set["cutoff"].get<double>(), 1234.0, 0.01);
        // A value taken from a patch appears as the position of the choice, here 2 for HP. In the
        // runs above, where the choices were listed by label, labels came out.
        EXPECT_EQ(set["fmode"], 2);
    }

    // ... and a factory patch by name is its program file.
    nlohmann::json index = nlohmann::json::parse(readText(QLUME_BINARY_DIR "/presets/index.json"));
    // index[0] is read next, which needs a non-empty array.
    ASSERT_FALSE(index.empty());
    // Whichever patch comes first in the index will do, so the test does not depend on a
    // particular name staying in the bank.
    const std::string name = index[0]["name"],
                      file = QLUME_BINARY_DIR "/presets/" + index[0]["file"].get<std::string>();
    // Neither run names a seed, so equal output needs the same default seed in both, as well as
    // the same starting patch behind the name and the file. The spread is above zero to make the
    // draws matter.
    const RunResult byName = runTool({"sample", "--count", "2", "--around", name, "--spread", "0.3"});
    const RunResult byFile = runTool({"sample", "--count", "2", "--around", file, "--spread", "0.3"});
    ASSERT_EQ(byName.exitCode, 0) << byName.output;
    EXPECT_EQ(byName.output, byFile.output);

    // Pitches 21..108 are 88 notes, so 200000 patches make 17600000 items, over the default limit;
    // 11 items against a limit of 10 test the same rule at its edge. The other rows cover ranges,
    // choices, misspelt ids and names, and output fields that do not exist.
    const struct {
        std::vector<std::string> args;
        const char* message;
    } refused[] = {
        {{"--count", "200000", "--pitches", "21..108"}, "would make 17600000 items, above --max-items 10000000"},
        {{"--count", "11", "--max-items", "10"}, "would make 11 items"},
        {{"--count", "1", "--param", "cutoff=lin:5..100"}, "outside the range 20 .. 18000"},
        {{"--count", "1", "--param", "fmode=lin:0..1"}, "has positions, not a range"},
        {{"--count", "1", "--param", "fmode=LP,Nothc"}, "no choice is called 'Nothc'"},
        {{"--count", "1", "--fix", "cutof=300"}, "unknown parameter 'cutof'"},
        {{"--count", "1", "--only", "cutof"}, "nearest: cutoff"},
        {{"--count", "1", "--pitches", "100..130"}, "--pitches wants A..B"},
        {{"--count", "1", "-o", "{nope}.wav"}, "no field {nope}"},
        {{"--count", "0"}, "--count wants a whole number from 1"},
        {{"--count", "1", "--around", "No Such Patch"}, "no factory patch 'No Such Patch'"},
    };
    for (const auto& r : refused) {
        std::vector<std::string> args = {"sample"};
        args.insert(args.end(), r.args.begin(), r.args.end());
        run = runTool(args);
        EXPECT_EQ(run.exitCode, 2) << r.message << "\n" << run.output;
        EXPECT_NE(run.output.find(r.message), std::string::npos) << run.output;
    }
}

// Samples a third-party plug-in for which the tool has no parameter names or ranges to go by, then
// renders the jobs and follows one drawn value through to the manifest.
TEST(Sample, APlugInWithoutADescriptorGetsNormalizedPositions)
{
    // amsynth answers no to effCanBeAutomated for every parameter (it does not
    // implement the question): all 41 are drawn, as positions, and render.
    TempDir dir;
    std::filesystem::create_directories(dir.file("home"));
    // A private HOME keeps the user's own plug-in settings from influencing the result and keeps
    // the run from changing them.
    const std::string env = "HOME=" + quote(dir.file("home"));
    RunResult run = runTool({"sample", "--count", "2", "--seed", "5", "-p", "/usr/lib/vst/amsynth_vst.so", "--length",
                             "0.5", "-o", dir.file("{index}.wav")},
                            env);
    ASSERT_EQ(run.exitCode, 0) << run.output;
    // Text may come before the first job line in the captured output, so reading starts at the
    // first brace. If there is no brace, substr throws and the test fails.
    const std::vector<std::string> items = lines(run.output.substr(run.output.find('{')));
    ASSERT_EQ(items.size(), 2u);
    const nlohmann::json set = nlohmann::json::parse(items[0])["set"];
    EXPECT_EQ(set.size(), 41u);
    // The @ marks a normalized position, as opposed to a plain value in the parameter's own unit.
    for (const auto& [key, value] : set.items())
        EXPECT_TRUE(value.get<std::string>().starts_with("@")) << key << "=" << value;
    // Writes the two cleaned lines and not the raw output, so text printed before them cannot
    // reach batch as a job.
    writeText(dir.file("jobs.jsonl"), items[0] + "\n" + items[1] + "\n");
    run = runTool({"batch", dir.file("jobs.jsonl"), "--manifest", dir.file("m.jsonl")}, env);
    ASSERT_EQ(run.exitCode, 0) << run.output;
    const auto manifest = manifestByJob(dir.file("m.jsonl"));
    // A JSON object of this library keeps its keys sorted, so the first entry here and the first
    // one in the manifest belong to the same parameter. substr(1) removes the @ before the
    // conversion.
    const double drawn = std::stod(set.begin().value().get<std::string>().substr(1));
    // Element 1 of a manifest entry is the normalized value, the one comparable with a drawn
    // position.
    EXPECT_NEAR(manifest.at(0)["plugins"][0]["params"].begin().value()[1].get<double>(), drawn, 1e-6);
}

// Each file starts with a job that could run and ends with a faulty one. If batch began work
// before it had read the whole file, first.wav would exist, so its absence is the proof.
TEST(Batch, EveryJobIsCheckedBeforeTheFirstRuns)
{
    TempDir dir;
    writeBytes(dir.file("song.mid"), smf(0, 1, 96, {kEndOfTrack}));
    // Paths go through the JSON library's dump, which adds the quotes and escapes any character
    // that needs it.
    const std::string good =
        "{\"note\": \"60:100:0.1\", \"length\": 0.2, \"output\": " + nlohmann::json(dir.file("first.wav")).dump() +
        "}\n";
    const std::string out = nlohmann::json(dir.file("b.wav")).dump();
    // 1100000 filler characters exceed the limit of 1048576 bytes for one line, whatever the path
    // adds.
    const std::string longLine = "{\"output\": " + out + ", \"set\": [\"" + std::string(1100000, 'x') + "\"]}";
    std::string manyValues = "{\"output\": " + out + ", \"note\": [";
    // 25000 notes at about 9 bytes each make some 225 KB, well below the line limit, so it is the
    // limit of 20000 values that has to stop this line.
    for (int i = 0; i < 25000; ++i)
        manyValues += (i ? ",\"60:1:1\"" : "\"60:1:1\"");
    manyValues += "]}";
    // The exit code depends on the kind of fault: 2 for a line that is wrong in itself, 3 for a
    // missing file or folder, 4 for a plug-in that cannot be found. The "/./" row spells the first
    // job's path differently, so finding the clash takes normalized paths and not a plain text
    // comparison.
    const struct {
        std::string line;
        int code;
        std::string message;
    } cases[] = {
        {"{\"output\": " + out + ",}", 2, "line 3: not valid JSON: column"},
        {"{\"output\": " + out + ",}", 2, "expected string literal"},
        {"{\"output\": " + out, 2, "unexpected end of input"},
        {"{\"output\": " + out + ", \"tail\": 1e400}", 2, "number overflow parsing '1e400'"},
        {"{\"output\": " + out + ", \"tail\": 1, \"tail\": 2}", 2, "line 3: the key \"tail\" is given twice"},
        {"{\"note\": \"60:100:1\"}", 2, "line 3: no \"output\""},
        {"{\"midi\": \"nosuch.mid\", \"output\": " + out + "}", 3, "line 3: nosuch.mid"},
        {"{\"note\": \"60:100:1\", \"output\": " + out + ", \"set\": {\"cutoff\": \"2k\"}}", 2,
         "line 3: --set cutoff=2k: '2k' is not a number"},
        {"{\"note\": \"60:100:1\", \"output\": " + nlohmann::json(dir.file("none/b.wav")).dump() + "}", 3,
         "the folder " + dir.file("none") + " does not exist"},
        {"{\"note\": \"60:100:1\", \"output\": " + nlohmann::json(dir.path() + "/./first.wav").dump() + "}", 2,
         "lines 1 and 3 both write"},
        {"{\"note\": \"60:100:1\", \"output\": " + out + ", \"plugin\": \"nosuchplugin\"}", 4, "line 3: "},
        {longLine, 2, "line 3 of " + dir.file("jobs.jsonl") + " is longer than 1048576 bytes"},
        {manyValues, 2, "line 3: more than 20000 values in one job"},
    };
    for (const auto& c : cases) {
        writeText(dir.file("jobs.jsonl"), good + "\n" + c.line + "\n");
        // The blank line counts as a line, not as a job.
        const RunResult run = runTool({"batch", dir.file("jobs.jsonl"), "--jobs", "2"});
        // The output is cut to 2000 characters in the failure message, as two of the cases have
        // very long lines that might be echoed.
        EXPECT_EQ(run.exitCode, c.code) << c.message << "\n" << run.output.substr(0, 2000);
        EXPECT_NE(run.output.find(c.message), std::string::npos) << run.output.substr(0, 2000);
        EXPECT_FALSE(fileExists(dir.file("first.wav"))) << c.message;
    }
}

// One job file goes through four uses in turn: a dry run, a full run from a pipe, a damaged
// manifest, and a rerun that fills the gap. Each step relies on the files left by the one before.
TEST(Batch, SetObjectsStandardInputDryRunAndSkipExisting)
{
    TempDir dir;
    std::string jobs;
    for (int i = 0; i < 3; ++i)
        jobs += "{\"note\": \"6" + std::to_string(i) + ":100:0.1\", \"length\": 0.5, \"output\": " +
                nlohmann::json(dir.file("o" + std::to_string(i) + ".wav")).dump() +
                ", \"set\": {\"cutoff\": " + std::to_string(300 + 100 * i) +
                ", \"fmode\": \"BP\", \"lfosync\": true}}\n";
    writeText(dir.file("jobs.jsonl"), jobs);
    const std::string tool = quote(QLUME_TOOL_PATH);
    // Standard input is a redirected file here and a pipe in the next run. A pipe cannot be
    // rewound, so the jobs have to be checked and run from a single reading.
    RunResult run = runShell(tool + " batch - --dry-run < " + quote(dir.file("jobs.jsonl")));
    EXPECT_EQ(run.exitCode, 0) << run.output;
    EXPECT_NE(run.output.find("standard input: 3 jobs checked, none run (--dry-run)"), std::string::npos) << run.output;
    EXPECT_FALSE(fileExists(dir.file("o0.wav")));

    run = runShell("cat " + quote(dir.file("jobs.jsonl")) + " | " + tool + " batch - --manifest " +
                   quote(dir.file("m.jsonl")));
    ASSERT_EQ(run.exitCode, 0) << run.output;
    EXPECT_NE(run.output.find("3 of 3 jobs succeeded"), std::string::npos) << run.output;
    auto manifest = manifestByJob(dir.file("m.jsonl"));
    ASSERT_EQ(manifest.size(), 3u);
    // Job 1 has the cutoff 300 + 100 * 1 = 400. The labels BP and On show that a choice given by
    // name and a JSON true both reached the plug-in as intended.
    const nlohmann::json& params = manifest[1]["plugins"][0]["params"];
    EXPECT_NEAR(params["cutoff"][0].get<double>(), 400.0, 0.01);  // plain, normalized, display
    EXPECT_EQ(params["fmode"][2], "BP");
    EXPECT_EQ(params["lfosync"][2], "On");
    EXPECT_EQ(manifest[1]["status"], "done");
    // Half a second at 48000 frames per second.
    EXPECT_EQ(manifest[1]["frames"], 24000);
    EXPECT_LT(manifest[1]["lufs"].get<double>(), 0.0);

    // A rerun with --skip-existing renders only what is missing; a manifest
    // line cut short by a killed run is dropped and its job redone.
    std::filesystem::remove(dir.file("o2.wav"));
    std::string text = readText(dir.file("m.jsonl"));
    // Appends the start of a record with no closing brace or newline, as a process killed in the
    // middle of a write would leave it.
    writeText(dir.file("m.jsonl"), text + "{\"job\": 2, \"status\": \"do");
    run = runTool({"batch", dir.file("jobs.jsonl"), "--skip-existing", "--manifest", dir.file("m.jsonl")});
    ASSERT_EQ(run.exitCode, 0) << run.output;
    // Jobs 0 and 1 have both their file and their record and are skipped. Job 2 lost its file, so
    // its complete earlier record does not count as done.
    EXPECT_NE(run.output.find("1 of 3 jobs succeeded, 0 failed, 2 skipped (done before)"), std::string::npos)
        << run.output;
    EXPECT_TRUE(fileExists(dir.file("o2.wav")));
    // Had the broken fragment stayed, the new record would have been glued onto it or a fifth line
    // would appear, and the parse check below would fail.
    EXPECT_EQ(lines(readText(dir.file("m.jsonl"))).size(), 4u);  // the first run's three and job 2 again
    for (const std::string& line : lines(readText(dir.file("m.jsonl"))))
        EXPECT_NO_THROW(nlohmann::json::parse(line)) << line;
}

// Runs the same jobs with persistent workers, with a process per job and with instance reuse
// requested, and expects the same results from them. A second part mixes in a plug-in that hangs,
// to see that the damage stays with its own job.
TEST(Batch, PersistentWorkersSoundAsAProcessPerJob)
{
    TempDir dir;
    const std::string jobs = sampled(
        dir, {"--count", "16", "--seed", "21", "--length", "0.4", "--hold", "0.2", "-o", dir.file("{index}.wav")});
    RunResult run = runTool({"batch", jobs, "--jobs", "2", "--manifest", dir.file("a.jsonl")});
    ASSERT_EQ(run.exitCode, 0) << run.output;
    // Float WAVs, byte for byte: the files carry no time.
    std::map<std::string, std::vector<uint8_t>> persistent;
    // Kept in memory because the later runs write to the same paths.
    for (int k = 0; k < 16; ++k)
        persistent[std::to_string(k)] = readBytes(dir.file(std::to_string(k) + ".wav"));
    run = runTool({"batch", jobs, "--jobs", "2", "--fresh-instance", "--manifest", dir.file("b.jsonl")});
    ASSERT_EQ(run.exitCode, 0) << run.output;
    // Q-LUME's LFO generator runs on across resets, so --reuse-instance's check
    // against new instances fails for it and every job still gets a new one.
    run = runTool({"batch", jobs, "--jobs", "2", "--reuse-instance", "--manifest", dir.file("c.jsonl")});
    ASSERT_EQ(run.exitCode, 0) << run.output;
    // By now the files on disk come from the last run, so this compares the run that asked for
    // reuse with the first one.
    for (int k = 0; k < 16; ++k)
        EXPECT_EQ(readBytes(dir.file(std::to_string(k) + ".wav")), persistent[std::to_string(k)]) << k;
    const auto a = manifestByJob(dir.file("a.jsonl")), b = manifestByJob(dir.file("b.jsonl")),
               c = manifestByJob(dir.file("c.jsonl"));
    for (uint64_t k = 0; k < 16; ++k) {
        EXPECT_EQ(a.at(k)["instance"], "new");
        EXPECT_EQ(b.at(k)["instance"], "process");
        EXPECT_EQ(c.at(k)["instance"], "new");
        // These fields describe the sound and the job, so they have to agree across the two ways
        // of working. The instance field is left out, as it is meant to differ.
        for (const char* field : {"plugins", "peak_dbfs", "rms_dbfs", "lufs", "index", "seed", "notes", "length"})
            EXPECT_EQ(a.at(k)[field], b.at(k)[field]) << field;
    }

    // A plug-in that returns to its starting state is reused; one that hangs
    // fails its job alone, and its worker is replaced.
    const std::string probe = QLUME_PROBE_PATH, hostile = QLUME_HOSTILE_PATH;
    std::string mixed;
    // Job 3 gets the hanging plug-in and the others the probe. One worker takes them in order,
    // which makes it certain which jobs come before the hang and which after. The timeout of 1 s
    // keeps the wait short.
    for (int k = 0; k < 6; ++k)
        mixed += "{\"note\": \"60:100:0.1\", \"length\": 0.2, \"timeout\": 1, \"output\": " +
                 nlohmann::json(dir.file("p" + std::to_string(k) + ".wav")).dump() +
                 ", \"plugin\": " + nlohmann::json(k == 3 ? hostile : probe).dump() + "}\n";
    writeText(dir.file("mixed.jsonl"), mixed);
    run = runTool(
        {"batch", dir.file("mixed.jsonl"), "--jobs", "1", "--reuse-instance", "--manifest", dir.file("m.jsonl")},
        "QLUME_HOSTILE=hang-process");
    EXPECT_EQ(run.exitCode, 5) << run.output;
    EXPECT_NE(run.output.find("line 4 (" + dir.file("p3.wav") + ") failed with exit code 6"), std::string::npos)
        << run.output;
    EXPECT_NE(run.output.find("did not return within 1 s"), std::string::npos) << run.output;
    const auto m = manifestByJob(dir.file("m.jsonl"));
    EXPECT_EQ(m.at(3)["status"], "failed");
    // An instance can be reused once an earlier job has loaded it: job 1 follows job 0 in the same
    // worker, and job 5 follows job 4 in the replacement.
    EXPECT_EQ(m.at(1)["instance"], "reused");
    EXPECT_EQ(m.at(5)["instance"], "reused");
    EXPECT_EQ(m.at(4)["instance"], "new");  // after the hang: a new worker
    EXPECT_TRUE(fileExists(dir.file("p5.wav")));
}

// Renders one silent and two sounding jobs, first as WAV files, then as a packed array, then
// resumes the array after one record is removed. The WAV of job 0 serves as the reference for the
// array's first row.
TEST(Batch, RejectedItemsAndThePackedArray)
{
    TempDir dir;
    // Job 1 is silent: every oscillator at level 0.
    std::string jobs;
    for (int k = 0; k < 3; ++k)
        jobs += "{\"note\": \"60:100:0.2\", \"length\": 0.5, \"output\": " +
                nlohmann::json(dir.file("w" + std::to_string(k) + ".wav")).dump() +
                (k == 1 ? ", \"set\": {\"osc1lvl\": 0, \"osc2lvl\": 0, \"levelc\": 0}" : "") + "}\n";
    writeText(dir.file("jobs.jsonl"), jobs);
    RunResult run =
        runTool({"batch", dir.file("jobs.jsonl"), "--manifest", dir.file("m.jsonl"), "--reject-below", "-70"});
    // A rejected item is a regular outcome, not a failure, so the exit code stays 0 even though
    // one job leaves no file.
    ASSERT_EQ(run.exitCode, 0) << run.output;
    EXPECT_NE(run.output.find("2 of 3 jobs succeeded, 0 failed, 1 rejected"), std::string::npos) << run.output;
    EXPECT_FALSE(fileExists(dir.file("w1.wav")));
    EXPECT_EQ(manifestByJob(dir.file("m.jsonl")).at(1)["status"], "rejected");
    const std::vector<float> first = samples(dir.file("w0.wav"));

    run = runTool({"batch", dir.file("jobs.jsonl"), "--manifest", dir.file("pack.jsonl"), "--reject-below", "-70",
                   "--pack", "npy"});
    ASSERT_EQ(run.exitCode, 0) << run.output;
    // No name is given for the array: it is taken from the manifest, so pack.jsonl leads to
    // pack.npy.
    const std::vector<uint8_t> npy = readBytes(dir.file("pack.npy"));
    ASSERT_GT(npy.size(), 128u);
    // The first byte of the NumPy magic is not a printable character, so the comparison starts at
    // the second.
    EXPECT_EQ(std::string(npy.begin() + 1, npy.begin() + 6), "NUMPY");
    // Ten bytes come before the header text: six of magic, two of version and two for the text's
    // length, low byte first. A length of 118, for example, gives 10 + 118 = 128, a multiple of 64
    // as the format's alignment asks.
    const size_t headerSize = 10 + npy[8] + 256u * npy[9];
    EXPECT_EQ(headerSize % 64, 0u);
    const std::string header(npy.begin() + 10, npy.begin() + static_cast<long>(headerSize));
    // The shape reads items, channels, frames. The three items include the rejected one.
    EXPECT_NE(header.find("'descr': '<f4', 'fortran_order': False, 'shape': (3, 2, 24000), }"), std::string::npos)
        << header;
    ASSERT_EQ(npy.size(), headerSize + 3u * 2 * 24000 * 4);
    std::vector<float> data((npy.size() - headerSize) / 4);
    // memcpy avoids reading floats through a byte pointer that may not be aligned for them. The
    // array is stored as little-endian floats, so this expects a little-endian machine.
    std::memcpy(data.data(), npy.data() + headerSize, data.size() * 4);
    const std::vector<float> row0(data.begin(), data.begin() + 24000);
    EXPECT_EQ(row0, first);  // channel 0 of item 0, as the WAV holds it
    // A row is 2 x 24000 values, so item 1 covers values 48000 to 95999. Its row stays in place as
    // zeros, which keeps row numbers equal to item numbers.
    EXPECT_TRUE(std::all_of(data.begin() + 2 * 24000, data.begin() + 4 * 24000, [](float x) { return x == 0.0f; }));
    EXPECT_FALSE(fileExists(dir.file("pack.npy.parts")));

    // A resumed shard renders what its manifest lacks and keeps the other rows.
    std::string kept;
    // Removes the record of job 2 and keeps the rejected one. Two jobs are then skipped below, so
    // a rejection counts as finished and is not rendered again.
    for (const std::string& line : lines(readText(dir.file("pack.jsonl"))))
        if (nlohmann::json::parse(line)["job"] != 2)
            kept += line + "\n";
    writeText(dir.file("pack.jsonl"), kept);
    run = runTool({"batch", dir.file("jobs.jsonl"), "--manifest", dir.file("pack.jsonl"), "--reject-below", "-70",
                   "--pack", "npy", "--skip-existing"});
    ASSERT_EQ(run.exitCode, 0) << run.output;
    EXPECT_NE(run.output.find("1 of 3 jobs succeeded, 0 failed, 2 skipped"), std::string::npos) << run.output;
    // Whole-file equality shows both that the missing row was rendered to the same bytes and that
    // the two kept rows were not disturbed.
    EXPECT_EQ(readBytes(dir.file("pack.npy")), npy);
}

// Checks that rows land by their position in the shard and not by the order in which workers
// finish, then that a job of the wrong length does not shift or spoil its neighbours.
TEST(Batch, PackedRowsGoStraightToTheirPlaceInTheShardsArray)
{
    TempDir dir;
    // The pitch rises by five semitones per job, so rows that changed places would differ in
    // content.
    const auto job = [&](int k, const char* length) {
        return "{\"note\": \"" + std::to_string(48 + 5 * k) + ":100:0.1\", \"length\": " + length +
               ", \"output\": " + nlohmann::json(dir.file("w" + std::to_string(k) + ".wav")).dump() + "}\n";
    };
    std::string jobs;
    for (int k = 0; k < 6; ++k)
        jobs += job(k, "0.25");
    writeText(dir.file("jobs.jsonl"), jobs);
    // The rows of shard 1 of 2 (jobs 1, 3, 5), rendered by three workers at
    // once, against the same jobs written as WAV files.
    RunResult run = runTool({"batch", dir.file("jobs.jsonl"), "-q", "--shard", "1/2"});
    ASSERT_EQ(run.exitCode, 0) << run.output;
    // Collects item by item and, within an item, channel by channel, the order in which an array
    // of shape (3, 2, 12000) lies in memory. Jobs 1, 3 and 5 are those whose number leaves 1 when
    // divided by 2.
    std::vector<float> expected;
    for (int k : {1, 3, 5})
        for (const auto& channel : qlume::readAudioFile(dir.file("w" + std::to_string(k) + ".wav")).channels)
            expected.insert(expected.end(), channel.begin(), channel.end());
    // A rows file an interrupted run left does not go into a fresh run's array.
    writeText(dir.file("pack.npy.rows"), "left by an interrupted run");
    run = runTool({"batch", dir.file("jobs.jsonl"), "-q", "--shard", "1/2", "--jobs", "3", "--manifest",
                   dir.file("pack.jsonl"), "--pack", "npy"});
    ASSERT_EQ(run.exitCode, 0) << run.output;
    const std::vector<uint8_t> npy = readBytes(dir.file("pack.npy"));
    // The length bytes are read only when the file is long enough to have them; a shorter file
    // gives 0.
    const size_t headerSize = npy.size() >= 10 ? 10 + npy[8] + 256u * npy[9] : 0;
    const std::string header(npy.begin() + 10, npy.begin() + static_cast<long>(headerSize));
    EXPECT_NE(header.find("'shape': (3, 2, 12000)"), std::string::npos) << header;
    ASSERT_EQ(npy.size(), headerSize + expected.size() * 4);
    // Compares raw bytes and not float values, so even a difference in the sign of a zero would be
    // noticed.
    EXPECT_EQ(std::memcmp(npy.data() + headerSize, expected.data(), expected.size() * 4), 0);
    EXPECT_FALSE(fileExists(dir.file("pack.npy.rows")));

    // An item of another length fails alone, naming the reason; its row is zeros.
    writeText(dir.file("mixed.jsonl"), job(1, "0.25") + job(3, "0.25") + job(5, "0.3"));
    run = runTool(
        {"batch", dir.file("mixed.jsonl"), "--jobs", "1", "--manifest", dir.file("mixed.jsonl.m"), "--pack", "npy"});
    EXPECT_EQ(run.exitCode, 5) << run.output;
    EXPECT_NE(run.output.find("every item of a packed shard needs the same length"), std::string::npos) << run.output;
    // This file has its own numbering: jobs 0, 1 and 2 are the notes of k = 1, 3 and 5. Job 2
    // lasts 0.3 s, or 14400 frames, against the 12000 of the rows before it.
    const auto manifest = manifestByJob(dir.file("mixed.jsonl.m"));
    EXPECT_EQ(manifest.at(1)["status"], "done");
    EXPECT_EQ(manifest.at(2)["status"], "failed");
    // The last extension of the manifest's name is replaced, so mixed.jsonl.m leads to
    // mixed.jsonl.npy.
    const std::vector<uint8_t> mixed = readBytes(dir.file("mixed.jsonl.npy"));
    // Equal size means that the failed item still has its full row, so the shape in the header
    // holds.
    ASSERT_EQ(mixed.size(), npy.size());
    // Two rows of 2 channels x 12000 frames x 4 bytes are 192000 bytes past the header. Up to
    // there the file has to equal the earlier array, which began with the same two notes.
    const size_t twoRows = headerSize + 2 * 2 * 12000 * 4;
    EXPECT_TRUE(std::equal(npy.begin(), npy.begin() + static_cast<long>(twoRows), mixed.begin()));
    EXPECT_TRUE(std::all_of(mixed.begin() + static_cast<long>(twoRows), mixed.end(), [](uint8_t b) { return b == 0; }));
}

// Five jobs in two shards fall as 0, 2, 4 and 1, 3, hence the counts 3 and 2. The dry run gives
// those counts without rendering.
TEST(Batch, ShardsFromTheSchedulersArrayIndex)
{
    TempDir dir;
    std::string jobs;
    for (int k = 0; k < 5; ++k)
        jobs +=
            "{\"note\": \"60:100:0.1\", \"output\": " + nlohmann::json(dir.file(std::to_string(k) + ".wav")).dump() +
            "}\n";
    writeText(dir.file("jobs.jsonl"), jobs);
    // Grid Engine's task 2 means the same shard as SLURM's index 1. An index outside the shards is
    // refused, since running nothing quietly would leave a gap in the dataset.
    const struct {
        const char* environment;
        int code;
        const char* message;
    } cases[] = {
        {"SLURM_ARRAY_TASK_ID=0", 0, "3 jobs checked in this shard"},
        {"SLURM_ARRAY_TASK_ID=1", 0, "2 jobs checked in this shard"},
        {"SGE_TASK_ID=2", 0, "2 jobs checked in this shard"},  // Grid Engine counts from 1
        {"JOB_COMPLETION_INDEX=0", 0, "3 jobs checked in this shard"},
        {"SLURM_ARRAY_TASK_ID=2", 2, "SLURM_ARRAY_TASK_ID=2 is not a shard of --shards 2"},
        {"SGE_TASK_ID=0", 2, "(Grid Engine counts from 1)"},
        {"", 2, "none of SLURM_ARRAY_TASK_ID, SGE_TASK_ID and JOB_COMPLETION_INDEX is set"},
    };
    for (const auto& c : cases) {
        // The three variables are removed first, because the tests may themselves run under a
        // scheduler that sets one. The case's own assignment then follows in the same env command.
        const RunResult run =
            runTool({"batch", dir.file("jobs.jsonl"), "--shard", "auto", "--shards", "2", "--dry-run"},
                    std::string("env -u SLURM_ARRAY_TASK_ID -u SGE_TASK_ID -u JOB_COMPLETION_INDEX ") + c.environment);
        EXPECT_EQ(run.exitCode, c.code) << c.environment << "\n" << run.output;
        EXPECT_NE(run.output.find(c.message), std::string::npos) << c.environment << "\n" << run.output;
    }
}

TEST(Batch, AnInterruptionIsReportedAsSuch)
{
    TempDir dir;
    std::string jobs;
    // An hour of audio per job, so that no job can finish before the signal arrives and the counts
    // below are certain.
    for (int k = 0; k < 4; ++k)
        jobs += "{\"note\": \"60:100:600\", \"length\": 3600, \"output\": " +
                nlohmann::json(dir.file(std::to_string(k) + ".wav")).dump() + "}\n";
    writeText(dir.file("jobs.jsonl"), jobs);
    // Forks and executes the tool directly, without a shell between, so pid is the tool itself and
    // the SIGINT goes to it.
    const pid_t pid = fork();
    if (pid == 0) {
        // Both output streams go to a log file, which the parent reads after the tool has ended.
        // If exec fails, the child leaves through _exit, so it does not carry on as a second copy
        // of the test program.
        const int log = ::open(dir.file("log").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        ::dup2(log, 1);
        ::dup2(log, 2);
        ::execl(QLUME_TOOL_PATH, "qlume", "batch", dir.file("jobs.jsonl").c_str(), "--jobs", "2", "--manifest",
                dir.file("m.jsonl").c_str(), nullptr);
        ::_exit(127);
    }
    // The workers are rendering once the manifest (opened after the check) is there.
    for (int i = 0; i < 200 && !fileExists(dir.file("m.jsonl")); ++i)
        ::usleep(50000);
    ::usleep(300000);
    ::kill(pid, SIGINT);
    int status = 0;
    ::waitpid(pid, &status, 0);
    const std::string log = readText(dir.file("log"));
    // The tool has to catch the signal and end by itself; being killed by it would lose the
    // summary. Its code is 128 + 2, the shell convention for SIGINT.
    ASSERT_TRUE(WIFEXITED(status)) << log;
    EXPECT_EQ(WEXITSTATUS(status), 130) << log;
    // With two workers and four jobs, two were running and two were waiting. None of them counts
    // as failed, and the check below makes sure that no job is reported with an exit code.
    EXPECT_NE(log.find("0 of 4 jobs succeeded, 0 failed; interrupted: 2 stopped while running, 2 not started"),
              std::string::npos)
        << log;
    EXPECT_EQ(log.find("exit code"), std::string::npos) << log;
    EXPECT_EQ(readText(dir.file("m.jsonl")).size(), 0u);  // nothing finished
    // Looks for leftovers: apart from the log, which has no extension, the folder may hold .jsonl
    // files and nothing else, so neither a partial WAV nor a temporary file may remain.
    for (const auto& entry : std::filesystem::directory_iterator(dir.path()))
        EXPECT_EQ(entry.path().extension(), entry.path().filename() == "log" ? "" : ".jsonl") << entry.path();
}

// With one worker the jobs run in order, so it is known which one meets the full disk. The batch
// then has to stop, instead of failing the remaining jobs one after another for the same reason.
TEST(Batch, AFullDiskStopsTheBatchOnce)
{
    TempDir dir;
    // A private 200 KB file system: the first 0.5 s float WAV (192 KB) fits, the second does not.
    std::string jobs;
    for (int k = 0; k < 12; ++k)
        jobs += "{\"note\": \"60:100:0.3\", \"length\": 0.5, \"output\": \"" + dir.file("small") + "/" +
                std::to_string(k) + ".wav\"}\n";
    writeText(dir.file("jobs.jsonl"), jobs);
    std::filesystem::create_directories(dir.file("small"));
    // The manifest lies outside the small file system, so the failure can still be recorded once
    // that is full. The listing uses -a because a leftover whose name starts with a dot would not
    // show otherwise.
    const std::string script = "mount -t tmpfs -o size=200k qlume-test " + quote(dir.file("small")) + " && " +
                               quote(QLUME_TOOL_PATH) + " batch " + quote(dir.file("jobs.jsonl")) +
                               " --jobs 1 --manifest " + quote(dir.file("m.jsonl")) + "; echo \"exit $?\"; ls -a " +
                               quote(dir.file("small"));
    // unshare gives the shell its own user and mount namespaces. Mounting therefore needs no real
    // root rights, and the mount disappears when the shell ends. The exit code is read from the
    // echoed text, as the shell's own status is that of ls.
    const RunResult run = runShell("unshare -rm sh -c " + quote(script));
    EXPECT_NE(run.output.find("exit 3"), std::string::npos) << run.output;
    const size_t first = run.output.find("stopped after a write error");
    ASSERT_NE(first, std::string::npos) << run.output;
    // Searching again from just past the first match shows that the message was printed once.
    EXPECT_EQ(run.output.find("stopped after a write error", first + 1), std::string::npos) << run.output;
    EXPECT_NE(run.output.find("No space left on device"), std::string::npos) << run.output;
    EXPECT_NE(run.output.find("not started"), std::string::npos) << run.output;
    EXPECT_EQ(run.output.find(".qlume"), std::string::npos) << "a temporary file was left: " << run.output;
    const auto manifest = manifestByJob(dir.file("m.jsonl"));
    // 0.5 s x 48000 frames x 2 channels x 4 bytes is 192000 bytes, and the file system holds
    // 204800, so job 0 fits and job 1 does not. The ten jobs that never started leave no record,
    // which lets a later run pick them up.
    ASSERT_EQ(manifest.size(), 2u);
    EXPECT_EQ(manifest.at(0)["status"], "done");
    EXPECT_EQ(manifest.at(1)["status"], "failed");
}

// Merges files whose jobs are out of order, retried, repeated between files or absent, and checks
// which of these are settled silently and which are reported.
TEST(Manifest, MergeReportsMissingFailedAndDuplicateJobs)
{
    TempDir dir;
    // Builds records without spaces, with job before status, so the merged file can be compared as
    // text.
    auto line = [](int job, const char* status) {
        return "{\"job\":" + std::to_string(job) + ",\"status\":\"" + status + "\"}\n";
    };
    writeText(dir.file("a.jsonl"), line(2, "done") + line(0, "failed") + line(0, "done"));  // a retry
    writeText(dir.file("b.jsonl"), line(1, "rejected") + line(3, "done"));
    writeText(dir.file("c.jsonl"), line(5, "failed") + line(3, "done"));
    // The output is sorted by job number with one record for each job. For job 0 the later record
    // wins, so its earlier failure disappears and the merge succeeds.
    RunResult run = runTool({"manifest", "merge", dir.file("a.jsonl"), dir.file("b.jsonl"), "-o", dir.file("m.jsonl")});
    EXPECT_EQ(run.exitCode, 0) << run.output;
    EXPECT_EQ(readText(dir.file("m.jsonl")), line(0, "done") + line(1, "rejected") + line(2, "done") + line(3, "done"));
    // --jobs 7 announces the jobs 0 to 6, which makes the absence of 4 and 6 detectable. Job 3 is
    // done in both b and c and is reported, while job 0, failed and then done within one file, is
    // not.
    run = runTool({"manifest", "merge", dir.file("a.jsonl"), dir.file("b.jsonl"), dir.file("c.jsonl"), "--jobs", "7"});
    EXPECT_EQ(run.exitCode, 3) << run.output;
    for (const char* message : {"2 jobs missing (job 4, 6)", "1 jobs failed (job 5)",
                                "1 jobs in more than one manifest or done twice (job 3)"})
        EXPECT_NE(run.output.find(message), std::string::npos) << message << "\n" << run.output;
    // Valid JSON without a job number: it cannot be assigned to a job, so the merge refuses it and
    // names the line.
    writeText(dir.file("bad.jsonl"), "{\"status\":\"done\"}\n");
    run = runTool({"manifest", "merge", dir.file("bad.jsonl")});
    EXPECT_EQ(run.exitCode, 3) << run.output;
    EXPECT_NE(run.output.find("line 1: not a manifest line"), std::string::npos) << run.output;
}
