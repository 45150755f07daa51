// qlume as an LV2 host: finding plug-ins by URI, bundle and name; ports as
// strictly checked parameters; MIDI, transport and worker; presets, state
// files and chunks; chains that mix VST 2 and LV2; info and validate; broken
// bundles and plug-ins that crash or hang in each LV2 call. The peers are
// Debian's LV2 plug-ins (installed by the test command); the misbehaving one
// is tests/tool/lv2/hostile, whose bundles each test writes into a folder of
// its own, put first on LV2_PATH.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <fstream>
#include <map>
#include <nlohmann/json.hpp>

#include "tests/tool/ToolTestSupport.h"
#include "tests/tool/lv2/Lv2TestSupport.h"
#include "tools/qlume/AudioFile.h"
#include "tools/qlume/Parameters.h"
#include "tools/qlume/PluginHost.h"
#include "tools/qlume/lv2/Lv2Host.h"

using namespace tooltest;
using namespace lv2test;

namespace {

constexpr const char* kJx10 = "http://drobilla.net/plugins/mda/JX10";
constexpr const char* kFil4 = "http://gareus.org/oss/lv2/fil4#stereo";
constexpr const char* kConvoMono = "http://gareus.org/oss/lv2/convoLV2#Mono";
constexpr const char* kLspCompressor = "http://lsp-plug.in/plugins/lv2/compressor_stereo";
constexpr const char* kDebianLv2 = "/usr/lib/lv2";

// The prefixes of the test's own Turtle.
constexpr const char* kPrefixes = R"(@prefix atom: <http://lv2plug.in/ns/ext/atom#> .
@prefix doap: <http://usefulinc.com/ns/doap#> .
@prefix lv2: <http://lv2plug.in/ns/lv2core#> .
@prefix midi: <http://lv2plug.in/ns/ext/midi#> .
@prefix rdf: <http://www.w3.org/1999/02/22-rdf-syntax-ns#> .
@prefix rdfs: <http://www.w3.org/2000/01/rdf-schema#> .
@prefix pprops: <http://lv2plug.in/ns/ext/port-props#> .
@prefix state: <http://lv2plug.in/ns/ext/state#> .
@prefix time: <http://lv2plug.in/ns/ext/time#> .
@prefix units: <http://lv2plug.in/ns/extensions/units#> .
@prefix urid: <http://lv2plug.in/ns/ext/urid#> .
@prefix work: <http://lv2plug.in/ns/ext/worker#> .
)";

// A folder of test bundles, first on LV2_PATH before Debian's.
class Bundles {
public:
    Bundles() { writeHostileBundle(dir.path(), "hostile", "Hostile LV2"); }
    // Builds the environment prefix for runTool. The test's folder stands before Debian's in the
    // search path, and further assignments, such as VST_PATH or QLUME_HOSTILE_LV2, follow after a
    // space.
    std::string env(const std::string& more = "") const
    {
        return "LV2_PATH=" + quote(dir.path() + ":" + kDebianLv2) + (more.empty() ? "" : " " + more);
    }
    // Public so that tests can write more bundles beside the hostile one, where the same LV2_PATH
    // finds them.
    TempDir dir;
};

// Standard MIDI files at 96 ticks per quarter (at 120 bpm a tick is 250 frames at 48 kHz).
std::vector<uint8_t> notes(const std::vector<std::pair<int, uint8_t>>& ticksAndKeys, int tempoBpm = 120)
{
    std::vector<uint8_t> track;
    // The tempo event holds microseconds per quarter in three bytes, high byte first: 120 bpm
    // gives 500000, written 07 A1 20, and 150 bpm gives 400000.
    const uint32_t micros = 60000000u / static_cast<uint32_t>(tempoBpm);
    track.insert(track.end(), {0x00, 0xFF, 0x51, 0x03, static_cast<uint8_t>(micros >> 16),
                               static_cast<uint8_t>(micros >> 8), static_cast<uint8_t>(micros)});
    int last = 0;
    for (const auto& [tick, key] : ticksAndKeys) {
        // Ticks must come in ascending order, since the file stores the distance from the previous
        // event. Two notes on one tick give a delta of 0.
        const int delta = tick - last;
        last = tick;
        // A variable-length number of at most two bytes, enough for deltas up to 16383. A delta of
        // 200 becomes 81 48: the high part with the continuation bit set, then the low seven bits.
        if (delta >= 128)
            track.push_back(static_cast<uint8_t>(0x80 | (delta >> 7)));
        track.push_back(static_cast<uint8_t>(delta & 0x7F));
        track.insert(track.end(), {0x90, key, 0x64});
    }
    // One note-off for key 60, 96 ticks after the last note-on. It makes the track a quarter
    // longer than its last note; other keys get no note-off of their own.
    track.insert(track.end(), {0x60, 0x80, 0x3C, 0x00});
    track.insert(track.end(), kEndOfTrack.begin(), kEndOfTrack.end());
    return smf(0, 1, 96, {track});
}

// The result is indexed by channel first and then by frame.
std::vector<std::vector<float>> audio(const std::string& path) { return qlume::readAudioFile(path).channels; }

nlohmann::json infoJson(const RunResult& run)
{
    // Messages may come before the JSON, so it starts at the first line that opens with a brace; a
    // brace within a message line does not count. Output that is JSON from its first character has
    // no such newline and is parsed whole.
    const size_t start = run.output.find("\n{");
    return nlohmann::json::parse(start == std::string::npos ? run.output : run.output.substr(start));
}

}  // namespace

// Each row runs info with one way of naming a plug-in. The twin bundle and the copied probe
// library share a name, so the bare name is ambiguous, and a format prefix or --plugin-format
// settles it. A prefix that disagrees with the option is a usage error (2), while a name that
// leads to no single plug-in ends with 4.
TEST(Lv2Finding, ByUriBundleAndNameWithCandidatesAndSuggestions)
{
    Bundles b;
    // A plug-in whose bundle is named like a VST 2 library, in a VST folder of the test's own.
    writeHostileBundle(b.dir.path(), "qlume-effect-probe", "Twin", "urn:qlume:test:twin");
    // copy_file does not create folders, so the VST folder has to exist first.
    std::filesystem::create_directories(b.dir.file("vst"));
    std::filesystem::copy_file(QLUME_EFFECT_PROBE_PATH, b.dir.file("vst/qlume-effect-probe.so"));
    const std::string env = b.env("VST_PATH=" + quote(b.dir.file("vst")));
    struct Case {
        std::vector<std::string> args;
        int exitCode;
        std::string says;
    } cases[] = {
        {{"-p", "mda jx10"}, 0, kJx10},
        {{"-p", kJx10}, 0, "MDA JX10"},
        {{"-p", std::string("lv2:") + kJx10}, 0, "MDA JX10"},
        {{"-p", b.dir.file("hostile.lv2")}, 0, "Hostile LV2"},
        {{"-p", "convo"}, 4, "names 3 LV2 plug-ins"},
        {{"-p", "mda jx1"}, 4, "'MDA JX10' (http://drobilla.net/plugins/mda/JX10)"},
        {{"-p", "urn:qlume:test:nothing"}, 4, "no LV2 plug-in has the URI urn:qlume:test:nothing"},
        {{"-p", "qlume-effect-probe"}, 4, "names both a VST 2 plug-in"},
        {{"-p", "lv2:qlume-effect-probe"}, 0, "urn:qlume:test:twin"},
        {{"-p", "vst2:qlume-effect-probe"}, 0, "qlume-effect-probe.so"},
        {{"-p", "qlume-effect-probe", "--plugin-format", "lv2"}, 0, "urn:qlume:test:twin"},
        {{"-p", "lv2:mda jx10", "--plugin-format", "vst2"}, 2, "contradicts --plugin-format"},
        {{"-p", b.dir.path()}, 4, "no manifest.ttl"},
    };
    for (const Case& c : cases) {
        std::vector<std::string> args = {"info"};
        args.insert(args.end(), c.args.begin(), c.args.end());
        const RunResult run = runTool(args, env);
        // args[1] is the text after -p, which tells the rows apart in a failure message.
        EXPECT_EQ(run.exitCode, c.exitCode) << c.args[1] << "\n" << run.output;
        EXPECT_NE(run.output.find(c.says), std::string::npos) << c.args[1] << "\n" << run.output;
    }
    // Ambiguity lists the candidates by URI.
    const RunResult run = runTool({"info", "-p", "convo"}, env);
    EXPECT_NE(run.output.find(kConvoMono), std::string::npos) << run.output;
}

// Each setting runs in an info process of its own, so no row sees another's values. Accepted rows
// check the value as the tool echoes it; refused ones end with 2, so a value outside the range or
// between two steps is an error and is not moved to the nearest one.
TEST(Lv2Parameters, PortsAreCheckedAsStrictlyAsDescribedParameters)
{
    Bundles b;
    struct Case {
        std::string setting;
        int exitCode;
        std::string says;
    } cases[] = {
        {"gain=1.5", 0, "gain ('Gain', index 0) = 1.5, shows '1.500'"},
        {"gain=3", 2, "outside the range"},
        {"mode=Work", 0, "mode ('Mode', index 1) = Work (3), shows 'Work'"},
        {"mode=notes", 0, "= Notes (2)"},
        {"mode=4", 2, "there is no choice 4"},
        {"toggle=On", 0, "shows 'On'"},
        {"steps=2.5", 2, "not a whole number"},
        {"steps=9", 2, "from 1 to 8"},
        {"tone=440Hz", 0, "= 440 Hz"},
        {"tone=2k", 2, "'2k' is not a number in Hz"},
        {"Tone=@0.5", 0, "= 632.456 Hz"},  // logarithmic: the geometric mean of 20 and 20000
        {"tones=1", 2, "nearest: tone"},
        {"level=1", 2, "unknown parameter 'level'"},  // outputs are no parameters
    };
    for (const Case& c : cases) {
        const RunResult run = runTool({"info", "-p", kHostile, "-v", "--set", c.setting}, b.env());
        EXPECT_EQ(run.exitCode, c.exitCode) << c.setting << "\n" << run.output;
        EXPECT_NE(run.output.find(c.says), std::string::npos) << c.setting << "\n" << run.output;
    }
    // Info lists ports, features and the scratch buffers, and the descriptor the page draws from.
    const RunResult run = runTool({"info", "-p", kHostile, "--json"}, b.env());
    ASSERT_EQ(run.exitCode, 0) << run.output;
    const nlohmann::json info = infoJson(run);
    EXPECT_EQ(info["format"], "lv2");
    // The count covers all ports of the hostile bundle, outputs included. A port added there
    // changes this number and the "ports (11)" text that the test of broken bundles looks for.
    EXPECT_EQ(info["lv2"]["ports"].size(), 11u);
    EXPECT_EQ(info["lv2"]["requiredFeatures"][0], "http://lv2plug.in/ns/ext/urid#map");
    // The descriptor is indexed by position: 1 is the mode and 4 the tone, so reordering the
    // hostile bundle's control ports breaks these checks.
    const nlohmann::json& mode = info["descriptor"]["params"][1];
    EXPECT_EQ(mode["kind"], "choice");
    EXPECT_EQ(mode["choices"], nlohmann::json({"Pass", "Tempo", "Notes", "Work"}));
    EXPECT_EQ(info["descriptor"]["params"][4]["log"], true);
    EXPECT_EQ(info["descriptor"]["params"][4]["unit"], "Hz");
    // Dumped to one string, so the checks depend neither on the order of the notes nor on their
    // full wording.
    const std::string notes = info["lv2"]["notes"].dump();
    EXPECT_NE(notes.find("mod"), std::string::npos) << notes;
    EXPECT_NE(notes.find("level"), std::string::npos) << notes;
}

// The hostile plug-in writes what it received into its audio, and the test reads it back from the
// file. In the Notes mode the left channel is expected to show the number of notes so far over 100
// and the right one the last key over 128. Tempo shows the tempo over 1000 on the left and 1 on
// the right while playing.
TEST(Lv2Events, MidiArrivesAtItsFramesAndTheTransportAsTimePosition)
{
    Bundles b;
    TempDir dir;
    // Note-ons at ticks 0, 1 and 40: frames 0, 250 and 10000 at 120 bpm.
    writeBytes(dir.file("notes.mid"), notes({{0, 60}, {1, 62}, {40, 64}}));
    RunResult run = runTool({"render", "-q", dir.file("notes.mid"), "-p", kHostile, "--set", "mode=Notes", "--tail",
                             "0.1", "-o", dir.file("notes.wav")},
                            b.env());
    ASSERT_EQ(run.exitCode, 0) << run.output;
    auto out = audio(dir.file("notes.wav"));
    EXPECT_FLOAT_EQ(out[0][0], 0.01f);
    // Checking the frame before and the frame of each change pins the event to its exact sample:
    // the second note must count at 250 and not yet at 249.
    EXPECT_FLOAT_EQ(out[0][249], 0.01f);
    EXPECT_FLOAT_EQ(out[0][250], 0.02f);
    EXPECT_FLOAT_EQ(out[0][9999], 0.02f);
    EXPECT_FLOAT_EQ(out[0][10000], 0.03f);
    EXPECT_FLOAT_EQ(out[1][10000], 64.0f / 128.0f);

    // The song's tempo (150 bpm in 4/4) while playing, as VST 2 plug-ins are told it.
    writeBytes(dir.file("tempo.mid"), notes({{0, 60}}, 150));
    run = runTool({"render", "-q", dir.file("tempo.mid"), "-p", kHostile, "--set", "mode=Tempo", "--tail", "0.1", "-o",
                   dir.file("tempo.wav")},
                  b.env());
    ASSERT_EQ(run.exitCode, 0) << run.output;
    out = audio(dir.file("tempo.wav"));
    // 150 bpm over 1000. The tempo differs from the usual 120, so a host that reported a default
    // instead of the song's tempo would fail here.
    EXPECT_FLOAT_EQ(out[0][1000], 0.15f);
    EXPECT_FLOAT_EQ(out[1][1000], 1.0f);

    // A port automated like any parameter: the gain from 0 to 2 over a second, on an input of 0.5.
    qlume::writeAudioFile(dir.file("half.wav"), {std::vector<float>(48000, 0.5f)}, 48000, qlume::SampleFormat::Float32);
    run = runTool({"render", "-q", "--input", dir.file("half.wav"), "-p", kHostile, "--automate", "gain=0:0,1:2",
                   "--tail", "0", "-o", dir.file("ramp.wav")},
                  b.env());
    ASSERT_EQ(run.exitCode, 0) << run.output;
    out = audio(dir.file("ramp.wav"));
    // The gain climbs by 2 over 48000 frames, so a tolerance of 0.002 on a half-level input allows
    // it to be about 96 frames early or late. Frame 47990 has a gain of about 1.9996 and should
    // give 0.9998.
    EXPECT_NEAR(out[0][24000], 0.5f, 0.002f);  // gain 1 half-way
    EXPECT_NEAR(out[0][47990], 1.0f, 0.002f);
    EXPECT_LT(out[0][100], 0.01f);
}

// Renders the same song twice with blocks of 64 frames. Equal files show that the worker's timing
// does not reach the sound, and the samples within single blocks show when its answers arrive.
TEST(Lv2Worker, OfflineWorkRunsInOrderAndRendersRepeat)
{
    Bundles b;
    TempDir dir;
    writeBytes(dir.file("song.mid"), notes({{0, 60}}));
    for (const char* name : {"a.wav", "b.wav"}) {
        const RunResult run = runTool({"render", "-q", dir.file("song.mid"), "-p", kHostile, "--set", "mode=Work",
                                       "--tail", "0.2", "--block", "64", "-o", dir.file(name)},
                                      b.env());
        ASSERT_EQ(run.exitCode, 0) << run.output;
    }
    const auto a = audio(dir.file("a.wav")), c = audio(dir.file("b.wav"));
    // Exact equality of all samples, with no tolerance: any answer delivered a block earlier or
    // later in one render shows up here.
    EXPECT_EQ(a, c);
    // Block k (from 0) has the answers to the k pieces of work of the blocks before it, the last one 2k.
    for (size_t block : {0u, 1u, 7u, 100u}) {
        // Frame 5 of a block stands for the whole block. Block 7 is read at frame 453, where the
        // left channel should be 0.007 and the right 0.014; block 0 has no answers yet and gives 0
        // on both.
        EXPECT_FLOAT_EQ(a[0][block * 64 + 5], static_cast<float>(block) / 1000.0f) << block;
        EXPECT_FLOAT_EQ(a[1][block * 64 + 5], static_cast<float>(2 * block) / 1000.0f) << block;
    }
}

// Debian's convolver loads its impulse response in the worker: a single
// impulse of 0.5 at frame 100 delays the input by 100 frames at half level.
TEST(Lv2Worker, ConvolverLoadsItsImpulseResponseThroughTheWorker)
{
    TempDir dir;
    std::vector<float> ir(1000, 0.0f), input(9600);
    ir[100] = 0.5f;
    for (size_t i = 0; i < input.size(); ++i)
        input[i] = 0.3f * std::sin(0.05f * static_cast<float>(i));
    qlume::writeAudioFile(dir.file("ir.wav"), {ir}, 48000, qlume::SampleFormat::Float32);
    qlume::writeAudioFile(dir.file("in.wav"), {input}, 48000, qlume::SampleFormat::Float32);
    // The state is written by hand as a preset for the mono convolver, with the impulse response
    // given as a file URI. The appliesTo line has to name the plug-in being loaded, because a
    // state made for another one is refused.
    writeText(dir.file("ir/ir.ttl"), std::string(kPrefixes) + R"(@prefix pset: <http://lv2plug.in/ns/ext/presets#> .
<> a pset:Preset ; lv2:appliesTo <)" + kConvoMono +
                                         R"(> ;
  state:state [ <http://gareus.org/oss/lv2/convoLV2#impulse> <)" +
                                         fileUri(dir.file("ir.wav")) +
                                         R"(> ;
    <http://gareus.org/oss/lv2/convoLV2#state> """convolution.ir.channel.0=1
convolution.ir.gain.0=1.0
convolution.ir.delay.0=0
convolution.source.0=1
convolution.output.0=1
convolution.maxsize=204800
""" ] .
)");
    const std::string env = "LV2_PATH=" + quote(kDebianLv2);
    RunResult run = runTool({"render", "-q", "--input", dir.file("in.wav"), "-p", kConvoMono, "--state",
                             dir.file("ir/ir.ttl"), "--tail", "0", "-o", dir.file("wet.wav")},
                            env);
    ASSERT_EQ(run.exitCode, 0) << run.output;
    auto wet = audio(dir.file("wet.wav"));
    // With no tail the output is as long as the input. This is an ASSERT because the loop below
    // indexes the output by the input's length.
    ASSERT_EQ(wet[0].size(), input.size());
    // Starts past the 100-frame delay, so i - 100 stays inside the input: output frame 200 must be
    // half of input frame 100. Steps of 97 frames spread the checks over the file.
    for (size_t i = 200; i < input.size(); i += 97)
        ASSERT_NEAR(wet[0][i], 0.5f * input[i - 100], 1e-5f) << i;

    // Its state saved as an LV2 preset names the impulse response; loaded back it sounds the same.
    run =
        runTool({"state", "save", "-p", kConvoMono, "--state", dir.file("ir/ir.ttl"), dir.file("saved/conv.ttl")}, env);
    ASSERT_EQ(run.exitCode, 0) << run.output;
    // Saving as .ttl also writes a manifest beside the preset, which turns the folder into a
    // bundle.
    EXPECT_TRUE(fileExists(dir.file("saved/manifest.ttl")));
    run = runTool({"render", "-q", "--input", dir.file("in.wav"), "-p", kConvoMono, "--state",
                   dir.file("saved/conv.ttl"), "--tail", "0", "-o", dir.file("again.wav")},
                  env);
    ASSERT_EQ(run.exitCode, 0) << run.output;
    // Compares with the first render exactly, so the saved state must restore the response and its
    // settings without any loss.
    EXPECT_EQ(audio(dir.file("again.wav")), wet);
}

TEST(Lv2Presets, PresetsByLabelOrUriAndStateRoundTrips)
{
    TempDir dir;
    const std::string env = "LV2_PATH=" + quote(kDebianLv2);
    writeBytes(dir.file("song.mid"), notes({{0, 48}, {0, 55}, {96, 60}}));
    // Renders the song through JX10 with extra arguments and returns the samples. It uses EXPECT
    // because the ASSERT macros return without a value and so do not compile in a lambda that
    // returns one.
    auto render = [&](const std::vector<std::string>& extra, const std::string& out) {
        std::vector<std::string> args = {"render", "-q", dir.file("song.mid"), "-p", kJx10, "-o", dir.file(out)};
        args.insert(args.end(), extra.begin(), extra.end());
        const RunResult run = runTool(args, env);
        EXPECT_EQ(run.exitCode, 0) << run.output;
        return audio(dir.file(out));
    };
    const auto plain = render({}, "plain.wav");
    const auto strings = render({"--preset", "Synth Strings"}, "strings.wav");
    const auto byUri = render({"--preset", "http://drobilla.net/plugins/mda/presets#JX10-synth-strings"}, "uri.wav");
    const auto byCase = render({"--preset", "synth strings"}, "case.wav");
    // Without this check, a tool that ignored --preset would pass the two comparisons that follow.
    EXPECT_NE(plain, strings);
    EXPECT_EQ(strings, byUri);
    EXPECT_EQ(strings, byCase);
    // Rules out silence, which would also compare equal.
    EXPECT_GT(qlume::measureLevels(strings).peak, 0.01f);

    RunResult run = runTool({"info", "-p", kJx10, "--preset", "Synth Strngs"}, env);
    EXPECT_EQ(run.exitCode, 2) << run.output;
    EXPECT_NE(run.output.find("nearest: 'Synth Strings'"), std::string::npos) << run.output;

    // A preset with a change saved as .ttl and as .fxp; both load back to the same values and sound.
    std::filesystem::create_directories(dir.file("states"));
    // Both file kinds go through the same round trip: save the edited preset, read the value back
    // with info, then compare a render from the file with one that gets the preset and the change
    // on the command line.
    for (const char* file : {"edited.ttl", "edited.fxp"}) {
        run = runTool({"state", "save", "-p", kJx10, "--preset", "Synth Strings", "--set", "vcf_freq=0.25",
                       dir.file(std::string("states/") + file)},
                      env);
        ASSERT_EQ(run.exitCode, 0) << file << run.output;
        run = runTool({"info", "-p", kJx10, "--json", "--state", dir.file(std::string("states/") + file)}, env);
        ASSERT_EQ(run.exitCode, 0) << file << run.output;
        // Position 6 is vcf_freq in JX10's parameter list. The preset is loaded first and the
        // setting applied on top, so 0.25 must win over the preset's own value.
        EXPECT_FLOAT_EQ(infoJson(run)["parameters"][6]["value"].get<float>(), 0.25f) << file;
        const auto edited = render({"--state", dir.file(std::string("states/") + file)}, file + std::string(".wav"));
        EXPECT_EQ(edited, render({"--preset", "Synth Strings", "--set", "vcf_freq=0.25"}, "direct.wav")) << file;
    }
    // A preset saved into a bundle on LV2_PATH is one of the plug-in's presets, by its label.
    run = runTool({"state", "save", "-p", kJx10, "--set", "vcf_freq=0.2", dir.file("home/mine.lv2/dark.ttl")}, env);
    ASSERT_EQ(run.exitCode, 0) << run.output;
    run = runTool({"info", "-p", kJx10, "--json", "--preset", "dark"},
                  "LV2_PATH=" + quote(dir.file("home") + ":" + kDebianLv2));
    ASSERT_EQ(run.exitCode, 0) << run.output;
    EXPECT_FLOAT_EQ(infoJson(run)["parameters"][6]["value"].get<float>(), 0.2f);

    // A state of another plug-in, and Turtle that does not parse.
    run = runTool({"info", "-p", kFil4, "--state", dir.file("states/edited.ttl")}, env);
    EXPECT_EQ(run.exitCode, 5) << run.output;
    EXPECT_NE(run.output.find(std::string("it is for ") + kJx10), std::string::npos) << run.output;
    writeText(dir.file("broken.ttl"), "<> a <http://lv2plug.in/ns/ext/presets#Preset> ; lv2:appliesTo");
    run = runTool({"info", "-p", kJx10, "--state", dir.file("broken.ttl")}, env);
    EXPECT_EQ(run.exitCode, 3) << run.output;
    EXPECT_NE(run.output.find("does not parse (line 1"), std::string::npos) << run.output;
}

// For each effect, reads its parameters, moves one, saves the state and loads it in a new process.
// The parameter is picked from the descriptor, so the test does not depend on the symbols these
// plug-ins use.
TEST(Lv2Presets, EffectStateWithPropertiesRoundTrips)
{
    TempDir dir;
    const std::string env = "LV2_PATH=" + quote(kDebianLv2);
    for (const char* effect : {kLspCompressor, kFil4}) {
        RunResult run = runTool({"info", "-p", effect, "--json"}, env);
        ASSERT_EQ(run.exitCode, 0) << effect << run.output;
        const nlohmann::json before = infoJson(run);
        // The first float parameter moved to three quarters of its range.
        std::string id;
        for (const auto& p : before["descriptor"]["params"])
            if (p["kind"] == "float") {
                id = p["id"];
                break;
            }
        // An empty id would turn the setting below into "=@0.75" and hide the real reason for the
        // failure.
        ASSERT_FALSE(id.empty()) << effect;
        const std::string file = dir.file("state.ttl");
        run = runTool({"state", "save", "-p", effect, "--set", id + "=@0.75", file}, env);
        ASSERT_EQ(run.exitCode, 0) << effect << run.output;
        run = runTool({"info", "-p", effect, "--json", "--state", file}, env);
        ASSERT_EQ(run.exitCode, 0) << effect << run.output;
        const nlohmann::json after = infoJson(run);
        for (const auto& p : after["parameters"]) {
            if (p["id"] == id) {
                // Compared as a normalized position with a small tolerance, since 0.75 is turned
                // into the port's own float value and back on the way.
                EXPECT_NEAR(p["normalized"].get<double>(), 0.75, 1e-5) << effect;
            }
        }
        // Both effects save to the same state.ttl. Removing the manifest keeps the first effect's
        // entry from remaining when the second one is saved; remove_all does not fail if there is
        // nothing to remove.
        std::filesystem::remove_all(dir.path() + "/manifest.ttl");
    }
}

TEST(Lv2Chains, VstInstrumentIntoLv2EffectAndLv2InstrumentIntoVstEffect)
{
    TempDir dir;
    const std::string env = "LV2_PATH=" + quote(kDebianLv2);
    writeBytes(dir.file("song.mid"), notes({{0, 48}, {48, 60}}));
    // Q-LUME (VST 2) through Dragonfly's room reverb and x42's EQ (LV2).
    RunResult run = runTool({"render", "-q", dir.file("song.mid"), "-p", QLUME_PLUGIN_PATH, "-p",
                             "Dragonfly Room Reverb", "-p", kFil4, "--tail", "1", "-o", dir.file("qlume-lv2.wav")},
                            env);
    ASSERT_EQ(run.exitCode, 0) << run.output;
    EXPECT_GT(qlume::measureLevels(audio(dir.file("qlume-lv2.wav"))).peak, 0.01f);

    // JX10 (LV2) into the VST 2 probe at half gain: exactly half of JX10 alone.
    run = runTool({"render", "-q", dir.file("song.mid"), "-p", kJx10, "--tail", "1", "-o", dir.file("jx.wav")}, env);
    ASSERT_EQ(run.exitCode, 0) << run.output;
    // "2:Gain" addresses the second plug-in of the chain, and @0.5 gives the normalized position
    // instead of a displayed value.
    run = runTool({"render", "-q", dir.file("song.mid"), "-p", kJx10, "-p", QLUME_EFFECT_PROBE_PATH, "--set",
                   "2:Gain=@0.5", "--tail", "1", "-o", dir.file("jx-probe.wav")},
                  env);
    ASSERT_EQ(run.exitCode, 0) << run.output;
    const auto alone = audio(dir.file("jx.wav")), halved = audio(dir.file("jx-probe.wav"));
    // Channel and frame counts must agree before the loop indexes both renders with the same
    // numbers.
    ASSERT_EQ(alone.size(), halved.size());
    ASSERT_EQ(alone[0].size(), halved[0].size());
    EXPECT_GT(qlume::measureLevels(alone).peak, 0.01f);
    // Halving a float only lowers its exponent, so at ordinary levels the product is exact and the
    // samples can be compared without a tolerance.
    for (size_t c = 0; c < alone.size(); ++c)
        for (size_t i = 0; i < alone[c].size(); ++i)
            ASSERT_EQ(halved[c][i], 0.5f * alone[c][i]) << c << " " << i;
}

TEST(Lv2Broken, BundlesThatCannotLoadSayWhy)
{
    Bundles b;
    writeText(b.dir.file("broken.lv2/manifest.ttl"),
              "@prefix lv2: <http://lv2plug.in/ns/lv2core#> .\n<urn:x> a lv2:Plugin ;;; [");
    // The Turtle is complete but names a library that was never written, so the plug-in is found
    // and fails only when an instance is made. Needy is the other way round: its library exists,
    // but it requires a feature the host does not have.
    writeHostileBundle(b.dir.path(), "nolib", "Missing Library", "urn:qlume:test:nolib", b.dir.file("nowhere.so"));
    writeHostileBundle(b.dir.path(), "needy", "Needy", "urn:qlume:test:needy", QLUME_HOSTILE_LV2_PATH,
                       "  lv2:requiredFeature <urn:qlume:test:unobtainable> ;\n");
    struct Case {
        std::string plugin;
        std::string says;
    } cases[] = {
        {b.dir.file("broken.lv2"), "defines no plug-in (its Turtle did not load"},
        {"urn:qlume:test:nolib", "'Missing Library' (urn:qlume:test:nolib) made no instance"},
        {"Needy", "requires what qlume does not offer:\n  urn:qlume:test:unobtainable"},
    };
    for (const Case& c : cases) {
        TempDir out;
        writeBytes(out.file("song.mid"), notes({{0, 60}}));
        writeText(out.file("kept.wav"), "an earlier render");
        const RunResult run =
            runTool({"render", "-q", out.file("song.mid"), "-p", c.plugin, "-o", out.file("kept.wav")}, b.env());
        // All three ends share exit code 4, so the text is what tells a bundle that did not load
        // from a missing library and a missing feature.
        EXPECT_EQ(run.exitCode, 4) << c.plugin << "\n" << run.output;
        EXPECT_NE(run.output.find(c.says), std::string::npos) << c.plugin << "\n" << run.output;
    }
    // info still describes the plug-in it cannot make, marking the feature it lacks.
    const RunResult run = runTool({"info", "-p", "Needy"}, b.env());
    // The description is printed in full and the exit code is still 4, so a script can tell that
    // the plug-in is not usable.
    EXPECT_EQ(run.exitCode, 4) << run.output;
    EXPECT_NE(run.output.find("urn:qlume:test:unobtainable (qlume does not offer it)"), std::string::npos)
        << run.output;
    EXPECT_NE(run.output.find("ports (11)"), std::string::npos) << run.output;
}

TEST(Lv2Hostile, CrashesHangsAndExitsInEachCallNameTheCall)
{
    Bundles b;
    TempDir dir;
    writeBytes(dir.file("song.mid"), notes({{0, 60}}));
    std::filesystem::create_directories(dir.file("state"));
    // Saved without any misdeed in the environment, so the restore row has a good state to load
    // and the crash can only come from the restore call itself.
    ASSERT_EQ(runTool({"state", "save", "-p", kHostile, dir.file("state/hostile.ttl")}, b.env()).exitCode, 0);
    // The misdeed reaches the plug-in through QLUME_HOSTILE_LV2. The extra arguments bring the
    // host to the call in question: work is only scheduled in the Work mode, restore needs a
    // state, and a one-second timeout keeps the hanging rows short.
    struct Case {
        std::string misdeed;
        std::vector<std::string> extra;
        std::string says;
    } cases[] = {
        {"crash-instantiate", {}, "SIGSEGV (invalid memory access) inside the plug-in's instantiate of 'Hostile LV2'"},
        {"null-instantiate", {}, "'Hostile LV2' (urn:qlume:test:hostile) made no instance"},
        {"crash-run", {}, "inside the plug-in's run of 'Hostile LV2'"},
        {"hang-run", {"--timeout", "1"}, "the plug-in's run of 'Hostile LV2' did not return within 1 s"},
        {"exit-run", {}, "inside the plug-in's run of 'Hostile LV2'"},
        {"crash-restore", {"--state", dir.file("state/hostile.ttl")}, "inside the plug-in's restore of 'Hostile LV2'"},
        {"crash-work", {"--set", "mode=Work"}, "inside the plug-in's work of 'Hostile LV2'"},
        {"hang-work", {"--set", "mode=Work", "--timeout", "1"}, "work of 'Hostile LV2' did not return within 1 s"},
    };
    for (const Case& c : cases) {
        // Written again for each row, so a file damaged by one misdeed cannot affect the check of
        // the next.
        writeText(dir.file("kept.wav"), "an earlier render");
        std::vector<std::string> args = {"render", "-q", dir.file("song.mid"), "-p",
                                         kHostile, "-o", dir.file("kept.wav")};
        args.insert(args.end(), c.extra.begin(), c.extra.end());
        const RunResult run = runTool(args, b.env("QLUME_HOSTILE_LV2=" + c.misdeed));
        // A null instance is an ordinary refusal by the plug-in and ends with 4. A crash, a hang
        // or an exit inside a call ends with 6.
        EXPECT_EQ(run.exitCode, c.misdeed == "null-instantiate" ? 4 : 6) << c.misdeed << "\n" << run.output;
        EXPECT_NE(run.output.find(c.says), std::string::npos) << c.misdeed << "\n" << run.output;
        // A failed render must leave the earlier output as it was, so the whole file is read back
        // and compared.
        std::ifstream kept(dir.file("kept.wav"));
        EXPECT_EQ(std::string(std::istreambuf_iterator<char>(kept), {}), "an earlier render") << c.misdeed;
    }
}

// A check made for the other format is listed as skipped with its reason and does not fail the
// run, so the exit code stays 0. The expected lines include the column padding, so a change to the
// table's widths shows up here.
TEST(Lv2Validate, FormatSpecificChecksSayTheyAreSkipped)
{
    Bundles b;
    const RunResult run = runTool({"validate", "-p", kHostile, "--strictness", "7"}, b.env());
    EXPECT_EQ(run.exitCode, 0) << run.output;
    EXPECT_NE(run.output.find("skip  open-no-callback       a VST 2 check"), std::string::npos) << run.output;
    EXPECT_NE(run.output.find("pass  no-allocation"), std::string::npos) << run.output;
    EXPECT_NE(run.output.find("pass  state-refusal"), std::string::npos) << run.output;
}

// Q-LUME's own LV2 build against its VST 2 build through the tool: the same
// song and settings render the same samples, bit for bit.
TEST(Lv2QLume, TheLv2BuildRendersTheVst2BuildsSamples)
{
    TempDir dir;
    const std::string bundles = QLUME_BINARY_DIR "/lv2";
    // Stops early with a clear message, since without the bundle each render would fail with a
    // less telling "not found".
    ASSERT_TRUE(fileExists(bundles + "/qlume.lv2/manifest.ttl")) << "the Q-LUME LV2 bundle is not built";
    // Holds only the build's own bundles, so an installed copy of Q-LUME cannot be picked up by
    // its URI.
    const std::string env = "LV2_PATH=" + quote(bundles);
    const std::string song = QLUME_SOURCE_DIR "/examples/demo.mid";
    // The defaults, then a number, a filter mode, a note length and an echo amount, so both builds
    // must also read the same setting texts alike.
    const std::vector<std::vector<std::string>> settings = {
        {}, {"--set", "cutoff=900", "--set", "fmode=BP", "--set", "time=1/8 D", "--set", "echo=40"}};
    for (const auto& set : settings) {
        std::vector<std::string> lv2 = {"render", "-q", song, "-p", "urn:qlume:synth", "-o", dir.file("lv2.wav")};
        std::vector<std::string> vst = {"render", "-q", song, "-p", QLUME_PLUGIN_PATH, "-o", dir.file("vst.wav")};
        lv2.insert(lv2.end(), set.begin(), set.end());
        vst.insert(vst.end(), set.begin(), set.end());
        RunResult run = runTool(lv2, env);
        ASSERT_EQ(run.exitCode, 0) << run.output;
        run = runTool(vst, env);
        ASSERT_EQ(run.exitCode, 0) << run.output;
        const auto a = audio(dir.file("lv2.wav")), b = audio(dir.file("vst.wav"));
        ASSERT_EQ(a.size(), b.size());
        // Two silent files would be equal too, so the render must be audible before the comparison
        // means anything.
        ASSERT_GT(qlume::measureLevels(a).peak, 0.01f);
        // Compared as a bool so that a difference prints this one sentence and not the samples of
        // both files.
        EXPECT_TRUE(a == b) << set.size() << " settings: the LV2 build's samples differ from the VST 2 build's";
    }
}

// Port groups reach the tool as the parameters' categories (the control page's
// sections): every one of Q-LUME's ports is in the section the layout gives it.
TEST(Lv2QLume, PortGroupsAreTheParametersCategories)
{
    // This test loads plug-ins in its own process and not through runTool, so the search path goes
    // into the real environment, before the host is installed and the first plug-in is loaded. The
    // last argument makes it replace a value that is already set.
    ASSERT_EQ(setenv("LV2_PATH", (std::string(QLUME_BINARY_DIR "/lv2:") + kDebianLv2).c_str(), 1), 0);
    qlume::lv2::installLv2Host();
    const auto host = qlume::PluginHost::load("lv2:urn:qlume:synth");
    const qlume::ParameterTable table = qlume::ParameterTable::read(*host);
    std::ifstream file(QLUME_SOURCE_DIR "/layout/qlume.json");
    const nlohmann::json layout = nlohmann::json::parse(file);
    std::map<std::string, std::string> sectionOf;
    // A section without a params list counts as empty and adds nothing to the map.
    for (const auto& section : layout["sections"])
        for (const auto& id : section.value("params", nlohmann::json::array()))
            sectionOf[id.get<std::string>()] = section["title"].get<std::string>();
    size_t grouped = 0;
    for (const qlume::ParamEntry& entry : table.entries()) {
        const auto it = sectionOf.find(entry.id);
        // Parameters that the layout does not place have no expected section and are passed over;
        // the count after the loop keeps this from hiding a lost match.
        if (it == sectionOf.end())
            continue;
        // Only the first 23 characters of a section title are expected in a category; shorter
        // titles are compared whole.
        EXPECT_EQ(entry.category, it->second.substr(0, 23)) << entry.id;
        ++grouped;
    }
    // If the ids stopped matching, the loop would check nothing and still pass. Placing or
    // removing a parameter in the layout changes this number.
    EXPECT_EQ(grouped, 67u);
    // A peer's own groups arrive the same way.
    const auto peer = qlume::PluginHost::load(std::string("lv2:") + kJx10);
    const qlume::ParameterTable peerTable = qlume::ParameterTable::read(*peer);
    const auto vcfAttack = std::find_if(peerTable.entries().begin(), peerTable.entries().end(),
                                        [](const qlume::ParamEntry& e) { return e.name == "VCF Att"; });
    // The iterator is dereferenced on the next line, so a missing parameter has to end the test
    // here.
    ASSERT_NE(vcfAttack, peerTable.entries().end());
    EXPECT_EQ(vcfAttack->category, "Filter Envelope");
}
