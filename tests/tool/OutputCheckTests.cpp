// What the tool says and writes around a render and the other commands:
// conflicting options refused, silence warned below the tail threshold, the
// same bytes for the same notes, a closed pipe ended quietly, unknown checks
// refused, and a benchmark that leaves the user's home alone.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <ctime>
#include <thread>

#include "tests/tool/ToolTestSupport.h"
#include "tools/qlume/StatusLine.h"

using namespace tooltest;

namespace {

constexpr const char* kMVerb = "/usr/lib/vst/MVerb-vst.so";
constexpr const char* kAmsynth = "/usr/lib/vst/amsynth_vst.so";

std::vector<uint8_t> oneNote()
{
    // One track at 96 ticks per quarter: note 60 on with velocity 100 at tick 0, off 0x30 = 48
    // ticks later (a quarter of a second at the default 120 bpm), then the end of the track.
    return smf(0, 1, 96, {{0x00, 0x90, 0x3C, 0x64, 0x30, 0x80, 0x3C, 0x00, 0x00, 0xFF, 0x2F, 0x00}});
}

}  // namespace

TEST(RenderChecks, ConflictingOptionsAndBadPointsAreNamed)
{
    TempDir dir;
    writeBytes(dir.file("a.mid"), oneNote());
    const std::string song = dir.file("a.mid"), out = dir.file("a.wav");
    const struct {
        std::vector<std::string> args;
        const char* message;
    } cases[] = {
        {{"--automate", "cutoff=0:200,1:99999"}, "--automate cutoff at 1: cutoff=99999: 99999 is outside the range; "},
        {{"--automate", "cutoff=0:200,1:900", "--set", "cutoff=500"},
         "--set cutoff=500 and --automate move the same parameter (cutoff)"},
        {{"--tail", "2", "--tail-threshold", "-60"}, "--tail renders a fixed tail, --tail-threshold ends the tail"},
    };
    for (const auto& c : cases) {
        std::vector<std::string> args = {"render", song, "-o", out};
        args.insert(args.end(), c.args.begin(), c.args.end());
        const RunResult run = runTool(args);
        EXPECT_EQ(run.exitCode, 2) << run.output;
        EXPECT_NE(run.output.find(c.message), std::string::npos) << run.output;
        // The refusal has to come before any output is made. All cases share this path, so the
        // render that succeeds must stay after the loop.
        EXPECT_FALSE(fileExists(out));
    }
    // Automating one parameter and setting another is fine.
    const RunResult both =
        runTool({"render", song, "-o", out, "--automate", "cutoff=0:200,1:900", "--set", "reso=20", "--tail", "0.1"});
    // The counterpart of the second case above: --set and --automate exclude each other only on
    // the same parameter.
    EXPECT_EQ(both.exitCode, 0) << both.output;
}

// An effect fed only MIDI leaves residues far below hearing, not exact zeros.
TEST(RenderChecks, SilenceIsWarnedBelowTheTailThreshold)
{
    // A missing plug-in fails the test instead of skipping it, and FAIL also returns, so nothing
    // below runs without it.
    if (!fileExists(kMVerb))
        FAIL() << "MVerb is not installed (Debian package dpf-plugins-vst)";
    TempDir dir;
    writeBytes(dir.file("a.mid"), oneNote());
    const struct {
        std::string plugin;
        // The same song goes to both plug-ins: the effect gets no audio to work on and must be
        // warned about, the instrument plays the note and must not be.
        bool warned;
    } cases[] = {{kMVerb, true}, {QLUME_PLUGIN_PATH, false}};
    for (const auto& c : cases) {
        const RunResult run = runTool({"render", dir.file("a.mid"), "-p", c.plugin, "-o", dir.file("a.wav")});
        EXPECT_EQ(run.exitCode, 0) << run.output;
        // Compares "was the warning found" with "was it expected", so one line checks both its
        // presence and its absence.
        EXPECT_EQ(run.output.find("warning: the output is silent") != std::string::npos, c.warned) << c.plugin << "\n"
                                                                                                   << run.output;
    }
}

// Written again in a later second, which is what a time stamp in a file shows.
TEST(RenderChecks, TheSameNotesGiveTheSameBytesInEveryFormat)
{
    TempDir dir;
    writeBytes(dir.file("a.mid"), oneNote());
    const std::vector<std::pair<std::string, std::string>> formats = {
        {"wav", "float"}, {"wav", "24"}, {"wav", "16"}, {"flac", "24"}, {"flac", "16"}};
    // An ASSERT in here leaves only the lambda, not the test. The remaining formats of that round
    // are then not written, and the comparison at the end still runs.
    auto renderAll = [&](const std::string& round) {
        for (const auto& [extension, format] : formats) {
            const RunResult run = runTool({"render", dir.file("a.mid"), "--tail", "0.2", "--format", format, "-o",
                                           dir.file(round + "-" + format + "." + extension), "--quiet"});
            ASSERT_EQ(run.exitCode, 0) << run.output;
        }
    };
    renderAll("first");
    // Taken after the first round, so the loop below waits until the clock has passed the last
    // second in which a file of that round could have been stamped.
    const std::time_t started = std::time(nullptr);
    while (std::time(nullptr) == started)
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    renderAll("second");
    for (const auto& [extension, format] : formats) {
        const std::string name = format + "." + extension;
        // Whole files are compared, headers included, since a header is where a time stamp would
        // be.
        EXPECT_EQ(readBytes(dir.file("first-" + name)), readBytes(dir.file("second-" + name))) << name;
    }
}

TEST(CommandChecks, PipesUnknownChecksAndAPrivateHome)
{
    // A reader that goes away ends the command as it ends any Unix tool;
    // a full disk stays an error.
    const std::string tool = quote(QLUME_TOOL_PATH);
    // Status 141 is 128 + 13, an end by SIGPIPE. With pipefail the pipeline reports it instead of
    // the 0 of true, which exits without reading. bash is called by name because not every sh has
    // pipefail.
    RunResult run = runShell("bash -c 'set -o pipefail; " + tool + " info | true; echo \"status $?\"'");
    EXPECT_NE(run.output.find("status 141"), std::string::npos) << run.output;
    EXPECT_EQ(run.output.find("broken pipe"), std::string::npos) << run.output;
    EXPECT_EQ(run.output.find("qlume:"), std::string::npos) << run.output;
    // Each write to /dev/full fails with "no space left on device". The redirection belongs to the
    // command inside the parentheses and takes only its standard output, so the message on
    // standard error can still be read.
    run = runShell("(" + tool + " info >/dev/full)");
    EXPECT_EQ(run.exitCode, 3) << run.output;
    EXPECT_NE(run.output.find("cannot write to standard output"), std::string::npos) << run.output;

    // The second check does exist, but strictness 1 would leave it out. Asking for it is refused,
    // so that a run which checked nothing cannot look like a pass.
    const struct {
        std::vector<std::string> args;
        const char* message;
    } unknown[] = {
        {{"validate", "--check", "nosuch"}, "no check is named 'nosuch'"},
        {{"validate", "--strictness", "1", "--check", "threads"}, "run from strictness 8, above 1"},
    };
    for (const auto& c : unknown) {
        run = runTool(c.args);
        EXPECT_EQ(run.exitCode, 2) << run.output;
        EXPECT_NE(run.output.find(c.message), std::string::npos) << run.output;
    }

    if (!fileExists(kAmsynth))
        FAIL() << "amsynth is not installed (Debian package amsynth)";
    TempDir dir;
    // HOME names a folder that is never created here, so its mere existence afterwards shows that
    // something wrote there.
    run = runTool({"bench", "--vs", kAmsynth, "--seconds", "0.05", "--rounds", "1"}, "HOME=" + quote(dir.file("home")));
    EXPECT_EQ(run.exitCode, 0) << run.output;
    // Nor may the plug-in have tried to write there and complained.
    EXPECT_EQ(run.output.find("could not create"), std::string::npos) << run.output;
    EXPECT_FALSE(fileExists(dir.file("home"))) << "the benchmark wrote into the user's home";
}

TEST(PlayStatusLine, FitsTheTerminalWidth)
{
    const std::string status = "DSP  1.2% | plug-ins  0.8% (peak  1.9%) | xruns 0 | notes 2 | 120.0 BPM";
    const struct {
        std::string typed;
        size_t columns;
        // The text is kept to columns - 1 characters. At 60 columns 59 remain, " > set cut" takes
        // 10 and the status is cut to 49. When the typed text alone fills the line, status and
        // prompt are dropped. At 4 columns only the prompt fits, at 1 nothing.
        std::string shown;
    } cases[] = {
        {"set cut", 200, status + " > set cut"},
        {"set cut", 60, status.substr(0, 59 - 10) + " > set cut"},
        {std::string(70, 'x'), 60, std::string(59, 'x')},  // the end of a long typed line, where the cursor is
        {"", 4, " > "},
        {"ab", 1, ""},
    };
    for (const auto& c : cases) {
        const std::string shown = qlume::fitToColumns(status, c.typed, c.columns);
        EXPECT_EQ(shown, c.shown) << c.columns;
        // The bound is strict, so one column always stays free. max() keeps the bound above zero,
        // since no size is less than 0.
        EXPECT_LT(shown.size(), std::max<size_t>(c.columns, 1)) << c.columns;
    }
}
