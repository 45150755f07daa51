// The tool's modules: a command loads the libraries it uses and no others,
// and a module that is missing, broken or not the tool's is named in a clear
// error, while an installed layout (bin/ and lib/<multiarch>/qlume/) works.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>

#include "tests/tool/ToolTestSupport.h"
#include "tools/qlume/AudioFile.h"

using namespace tooltest;
namespace fs = std::filesystem;

namespace {

// The large libraries behind the modules, by the stem of their file names.
const std::vector<std::string> kLibraries = {"sndfile", "soxr", "cairo", "fftw3f", "jack", "ebur128", "lilv-0"};

// The libraries of kLibraries the dynamic loader reported opening in any
// process of a command (LD_DEBUG=files, written to PREFIX.PID per process:
// batch workers keep their standard error to themselves).
std::set<std::string> loadedLibraries(const std::string& folder, const std::string& prefix)
{
    // The files of all the command's processes are joined into one text, so a library opened by a
    // worker counts just like one opened by the parent.
    std::string debugOutput;
    // The dot after the prefix separates it from the process id. Without it the prefix ld1 would
    // also take the files of an ld10.
    for (const auto& entry : fs::directory_iterator(folder))
        if (entry.path().filename().string().starts_with(prefix + ".")) {
            std::ifstream file(entry.path());
            debugOutput += std::string(std::istreambuf_iterator<char>(file), {});
        }
    std::set<std::string> found;
    std::istringstream in(debugOutput);
    for (std::string line; std::getline(in, line);) {
        const size_t at = line.find("file=");
        if (at == std::string::npos)
            continue;
        // Takes what stands between "file=" (five characters) and the next space:
        // "file=libcairo.so.2 [0]" gives "libcairo.so.2". When no space follows, the count is huge
        // and substr stops at the end of the line.
        const std::string path = line.substr(at + 5, line.find(' ', at) - at - 5);
        // The loader may report a bare name or a full path, and both come down to the file name
        // here.
        const std::string name = fs::path(path).filename().string();
        // The ".so" straight after the stem makes the match exact: libcairo.so.2 counts as cairo,
        // libcairo-gobject.so.2 does not. The set drops repeated reports of the same library.
        for (const std::string& stem : kLibraries)
            if (name.starts_with("lib" + stem + ".so"))
                found.insert(stem);
    }
    return found;
}

// Turns a set into text so that a failed comparison prints readable names. A std::set is ordered,
// so equal sets give equal text, and an empty one gives "{}".
std::string joined(const std::set<std::string>& names)
{
    std::string out;
    for (const std::string& name : names)
        out += (out.empty() ? "" : ", ") + name;
    return "{" + out + "}";
}

void writeText(const std::string& path, const std::string& text) { std::ofstream(path) << text; }

}  // namespace

TEST(ToolModules, ACommandLoadsOnlyTheLibrariesItUses)
{
    TempDir dir;
    // Written at 44100 Hz so that the case with --rate 48000 has to convert it, which is what
    // brings in soxr.
    qlume::writeAudioFile(dir.file("in.wav"), {std::vector<float>(4410, 0.25f)}, 44100, qlume::SampleFormat::Float32);
    std::string jobs;
    // Two jobs, one JSON object on each line, shared by both batch cases. The cases write separate
    // manifests.
    for (int k = 0; k < 2; ++k)
        jobs += "{\"note\": \"60:100:0.2\", \"length\": 0.5, \"output\": \"" + dir.file(std::to_string(k) + ".wav") +
                "\"}\n";
    writeText(dir.file("jobs.jsonl"), jobs);
    const std::string lv2Path = "LV2_PATH=" + quote(QLUME_BINARY_DIR "/lv2");
    const std::vector<std::string> note = {"--note", "60:100:0.2", "--length", "0.5"};
    // Takes its first list by value, so the shared note arguments are appended to a copy and stay
    // unchanged for the next case.
    auto with = [](std::vector<std::string> a, const std::vector<std::string>& b) {
        a.insert(a.end(), b.begin(), b.end());
        return a;
    };
    struct Case {
        std::vector<std::string> args;
        // The exact set, in both directions: a library loaded without need fails the case just as
        // a missing one does. Libraries outside kLibraries are not looked at.
        std::set<std::string> expected;
        // Further variable assignments put before the command, or nothing.
        std::string environment;
    };
    const std::vector<Case> cases = {
        {{"--version"}, {}, ""},
        {{"info"}, {}, ""},
        {{"presets"}, {}, ""},
        {with({"render", "-o", dir.file("a.wav")}, note), {"sndfile"}, ""},
        {with({"render", "-o", dir.file("a.flac"), "--picture", dir.file("a.png")}, note),
         {"sndfile", "cairo", "fftw3f"},
         ""},
        {{"render", "--input", dir.file("in.wav"), "--rate", "48000", "--plugin", QLUME_EFFECT_PROBE_PATH, "-o",
          dir.file("b.wav")},
         {"sndfile", "soxr"},
         ""},
        // Batch workers rendering into an array write no audio file.
        {{"batch", dir.file("jobs.jsonl"), "--manifest", dir.file("m1.jsonl"), "--pack", "npy", "--no-loudness"},
         {},
         ""},
        {{"batch", dir.file("jobs.jsonl"), "--manifest", dir.file("m2.jsonl"), "--pack", "npy"}, {"ebur128"}, ""},
        {{"play", "--help"}, {"jack"}, ""},
        {{"info", "--plugin", "lv2:urn:qlume:synth"}, {"lilv-0"}, lv2Path},
    };
    for (size_t i = 0; i < cases.size(); ++i) {
        const Case& c = cases[i];
        std::string shown;
        for (const std::string& arg : c.args)
            shown += " " + arg;
        // All cases log into the same folder, so each needs its own prefix or it would count the
        // libraries of the commands before it.
        const std::string prefix = "ld" + std::to_string(i);
        const RunResult run =
            runTool(c.args, "LD_DEBUG=files LD_DEBUG_OUTPUT=" + quote(dir.file(prefix)) + " " + c.environment);
        // Checked as well as the libraries, because a command that failed early could load none
        // and still match an empty set.
        EXPECT_EQ(run.exitCode, 0) << "qlume" << shown << "\n" << run.output;
        EXPECT_EQ(joined(loadedLibraries(dir.path(), prefix)), joined(c.expected)) << "qlume" << shown;
    }
}

TEST(ToolModules, AMissingOrForeignModuleIsNamedAndTheInstalledLayoutWorks)
{
    TempDir dir;
    const std::string bin = dir.file("bin");
    const std::string lib = dir.file(QLUME_MODULE_LIBDIR);
    fs::create_directories(bin);
    fs::create_directories(lib);
    // Only the executable is copied. The modules stay behind in the build folder, so the first run
    // finds none.
    fs::copy_file(QLUME_TOOL_PATH, bin + "/qlume");
    const std::string tool = quote(bin + "/qlume");
    // Asking for the help is enough to need the play module, and it starts no playing.
    auto play = [&] { return runShell(tool + " play --help"); };

    // Outside the build tree, with no module beside it or under its prefix.
    RunResult run = play();
    EXPECT_EQ(run.exitCode, 1) << run.output;
    // The message has to name the missing file, both folders searched in their order, and the
    // package that brings the module back.
    EXPECT_NE(run.output.find("qlume: qlume play needs the tool's module qlume-play.so, which is missing (searched " +
                              bin + ", " + fs::path(lib).lexically_normal().string() +
                              "); install it again with the Debian package qlume"),
              std::string::npos)
        << run.output;

    const std::string module = lib + "/qlume-play.so";
    struct Case {
        std::string what;
        std::string source;  // copied in as the module; empty: a text file
        // Parts that must all appear in the output. The loader's own reason stands between the two
        // parts of the first case and is left unchecked because its wording is not the tool's.
        std::vector<std::string> messages;
    };
    const std::vector<Case> cases = {
        {"not a shared object",
         "",
         {"qlume: qlume play: cannot load the tool's module " + module + ": ",
          "(it needs the Debian packages libjack-jackd2-0)"}},
        {"another program's library",
         QLUME_EFFECT_PROBE_PATH,
         {"qlume: qlume play: the module " + module + " is not of this qlume"}},
    };
    for (const Case& c : cases) {
        // copy_file throws when its target exists, so the module of the round before has to go
        // first. In the first round there is nothing to remove, which is not an error.
        fs::remove(module);
        if (c.source.empty())
            writeText(module, "not a library\n");
        else
            fs::copy_file(c.source, module);
        run = play();
        EXPECT_EQ(run.exitCode, 1) << c.what << "\n" << run.output;
        for (const std::string& message : c.messages)
            EXPECT_NE(run.output.find(message), std::string::npos) << c.what << "\n" << run.output;
    }

    // The modules installed under the prefix: found there.
    fs::remove(module);
    // Copies only the qlume-*.so files beside the built tool. The foreign module had to be removed
    // just before, or copying the real qlume-play.so over it would throw.
    for (const auto& entry : fs::directory_iterator(fs::path(QLUME_TOOL_PATH).parent_path()))
        if (entry.path().filename().string().starts_with("qlume-") && entry.path().extension() == ".so")
            fs::copy_file(entry.path(), lib + "/" + entry.path().filename().string());
    run = play();
    EXPECT_EQ(run.exitCode, 0) << run.output;
    EXPECT_NE(run.output.find("usage: qlume play"), std::string::npos) << run.output;
    // The help needed only the play module. A render goes through the modules that make and write
    // audio, found in the same installed folder.
    run = runShell(tool + " render --note 60:100:0.2 --length 0.5 -o " + quote(dir.file("a.wav")));
    EXPECT_EQ(run.exitCode, 0) << run.output;
    // Exit code 0 alone would also fit a silent file, so the peak is measured to show that the
    // note was really rendered.
    EXPECT_GT(qlume::measureLevels(qlume::readAudioFile(dir.file("a.wav")).channels).peak, 0.01f);
}
