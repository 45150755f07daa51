// Values as texts, both ways: every display text `info` prints is taken back
// for its value, and plug-ins without a descriptor get the position whose
// display is nearest the number asked for, where their own float rounding
// shows 40 as 39.999996.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "tests/tool/ToolTestSupport.h"

using namespace tooltest;

namespace {

constexpr const char* kMVerb = "/usr/lib/vst/MVerb-vst.so";
constexpr const char* kNekobi = "/usr/lib/vst/Nekobi-vst.so";

nlohmann::json infoJson(const std::vector<std::string>& args)
{
    const RunResult run = runTool(args);
    EXPECT_EQ(run.exitCode, 0) << run.output;
    return nlohmann::json::parse(run.output.substr(run.output.find('{')));
}

}  // namespace

// Q-LUME at its defaults and with every parameter moved: each display text,
// set by id on a fresh instance (in index order, so a shape selector's
// "Original Saw" comes after the wave it names), must give every display back.
TEST(ValueTexts, EveryDisplayTextInfoPrintsIsTakenBack)
{
    const std::string plugin = QLUME_PLUGIN_PATH;
    const std::vector<std::vector<std::string>> states = {
        {},
        // Away from the defaults: waves, shapes, the pitch wheel at -0.004 (shown "-0 %").
        {"--set", "osc1wave=Square", "--set", "wavec=Saw", "--set", "shape2_named=Velvet Reed 03", "--set",
         "perf_pitch=-0.004", "--set", "perf_octave=-2", "--set", "perf_c_0=61", "--set", "cutoff=@0.7", "--set",
         "fmode=Notch", "--set", "time=1/8 D"},
    };
    for (const auto& state : states) {
        std::vector<std::string> args = {"info", "-p", plugin, "--json"};
        args.insert(args.end(), state.begin(), state.end());
        const nlohmann::json shown = infoJson(args);
        std::vector<std::string> back = {"info", "-p", plugin, "--json"};
        for (const auto& p : shown["parameters"])
            back.insert(back.end(), {"--set", p["id"].get<std::string>() + "=" + p["display"].get<std::string>()});
        const nlohmann::json again = infoJson(back);
        ASSERT_EQ(again["parameters"].size(), 145u);
        for (size_t i = 0; i < 145; ++i)
            EXPECT_EQ(again["parameters"][i]["display"], shown["parameters"][i]["display"])
                << shown["parameters"][i]["id"];
    }
    // "Original Saw" is choice 0 only while the wave is a saw.
    const RunResult wrongWave =
        runTool({"info", "-p", plugin, "--set", "osc1wave=Sine", "--set", "shape1_named=Original Saw"});
    EXPECT_EQ(wrongWave.exitCode, 2) << wrongWave.output;
    EXPECT_NE(wrongWave.output.find("no choice is called 'Original Saw'"), std::string::npos) << wrongWave.output;
}

TEST(ValueTexts, NumbersForPeersTakeTheNearestPositionAndSaySo)
{
    if (!fileExists(kMVerb) || !fileExists(kNekobi))
        FAIL() << "MVerb or Nekobi is not installed (Debian package dpf-plugins-vst)";
    const struct {
        const char* plugin;
        const char* setting;
        int code;
        const char* message;
    } cases[] = {
        {kMVerb, "Mix=40", 0, "'Mix' (index 7): took '39.999996' for 40 (normalized 0.4"},
        {kMVerb, "Mix=30", 0, "'Mix' (index 7) = normalized 0.3, shows '30.000002'"},
        {kMVerb, "Mix=25", 0, "'Mix' (index 7) = normalized 0.25, shows '25.000000'"},
        {kNekobi, "Tuning=0.3", 0, "took '0.299999' for 0.3"},
        {kMVerb, "Mix=100.5", 5, "no position shows it"},
        {kMVerb, "Mix=400", 5, "no position shows it"},
    };
    for (const auto& c : cases) {
        const RunResult run = runTool({"info", "-p", c.plugin, "-v", "--set", c.setting});
        EXPECT_EQ(run.exitCode, c.code) << c.setting << "\n" << run.output;
        EXPECT_NE(run.output.find(c.message), std::string::npos) << c.setting << "\n" << run.output;
    }
    // The render --help example, as written.
    TempDir dir;
    writeBytes(dir.file("tune.mid"),
               smf(0, 1, 96, {{0x00, 0x90, 0x3C, 0x64, 0x30, 0x80, 0x3C, 0x00, 0x00, 0xFF, 0x2F, 0x00}}));
    const RunResult render = runTool({"render", dir.file("tune.mid"), "-p", "qlume", "-p", "mverb", "--set", "2:mix=40",
                                      "-o", dir.file("c.wav"), "--tail", "0.2"});
    EXPECT_EQ(render.exitCode, 0) << render.output;
    // Its range is the normalized one, with what the ends display.
    const RunResult info = runTool({"info", "-p", kMVerb});
    EXPECT_NE(info.output.find("Mix                %     @0..1: 0.000000 .. 100.000000 -          @0.5"),
              std::string::npos)
        << info.output;
}
