// The qlume tool as a host that cannot be hung or fooled: plug-ins that hang,
// exit inside a call, claim absurd counts or write oversized texts; input
// files that are not files; strict --set; programs and banks; state loads
// judged by what they did; batch jobs; finding plug-ins.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <nlohmann/json.hpp>

#include "tests/tool/ToolTestSupport.h"
#include "tools/qlume/AudioFile.h"
#include "tools/qlume/PluginHost.h"
#include "tools/qlume/StateFile.h"
#include "tools/qlume/ToolError.h"

using namespace tooltest;

namespace {

// The tests that use these installed peers fail with the Debian package's name when the file is
// missing, so a machine without them shows a failure rather than a silent skip.
constexpr const char* kAmsynth = "/usr/lib/vst/amsynth_vst.so";
constexpr const char* kZynAddSubFX = "/usr/lib/vst/ZynAddSubFX.so";
constexpr const char* kZynReverb = "/usr/lib/vst/ZynReverb.so";

// One note of a quarter second.
std::vector<uint8_t> oneNote()
{
    // The delta 0x30 is 48 ticks, half of a 96-tick quarter note. No tempo event is written, so
    // the MIDI default of half a second per quarter applies and the note lasts 0.25 s. The batch
    // test adds its tail to this length.
    return smf(0, 1, 96, {{0x00, 0x90, 0x3C, 0x64, 0x30, 0x80, 0x3C, 0x00, 0x00, 0xFF, 0x2F, 0x00}});
}

// Builds the environment assignment that goes before the tool's command and selects the hostile
// plug-in's behaviour for that one run. The quoting keeps the modes one shell word, also when they
// are empty.
std::string hostile(const std::string& modes) { return "QLUME_HOSTILE=" + quote(modes); }

// For failure messages only: {"info", "-p"} becomes " info -p". The leading space lets it follow
// the mode name directly, and nothing is quoted, so the result is not meant to be run.
std::string joined(const std::vector<std::string>& args)
{
    std::string line;
    for (const auto& a : args)
        line.append(" ").append(a);
    return line;
}

// The output may carry warnings ahead of the JSON, so parsing starts at the first brace. Text
// after the object makes the parse throw, and so does output without a brace, through substr.
// Callers therefore assert exit code 0 first.
nlohmann::json infoJson(const RunResult& run) { return nlohmann::json::parse(run.output.substr(run.output.find('{'))); }

}  // namespace

// Each row runs the tool once and expects an exit code by kind of trouble: 6 for a plug-in that
// hangs or exits, 5 for a state it cannot deliver, 4 for absurd claims, 3 for unusable input
// files, 2 for a bad option value. The hanging rows carry a one-second timeout to keep the wait
// short.
TEST(HostileHost, HangsExitsAbsurdCountsAndBadInputsEndWithTheirCodes)
{
    TempDir dir;
    const std::string song = dir.file("song.mid"), wav = dir.file("out.wav"), fifo = dir.file("fifo.mid");
    writeBytes(song, oneNote());
    // Nothing ever opens the writing end, so a tool that simply opened this path for reading would
    // block. It has to look at the file type first. The assertion matters because without the FIFO
    // its row would only test a missing file.
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    // A folder with a proper state extension: the name gives no ground to refuse it, only the file
    // type does.
    std::filesystem::create_directories(dir.file("folder.fxp"));
    const std::string h = QLUME_HOSTILE_PATH;
    // The message is matched as a substring of the whole output, so a row pins only the part of
    // the wording that tells its case from others.
    const struct {
        const char* modes;
        std::vector<std::string> args;
        int code;
        const char* message;
    } cases[] = {
        {"hang-open", {"info", "-p", h, "--timeout", "1"}, 6, "effOpen did not return within 1 s"},
        {"hang-process", {"render", "-p", h, song, "-o", wav, "--timeout=1"}, 6, "processReplacing did not return"},
        {"hang-process", {"bench", "-p", h, "--seconds", "0.1", "--timeout", "1"}, 6, "processReplacing did not"},
        {"exit-main", {"info", "-p", h}, 6, "exited with status 0 inside the plug-in's VSTPluginMain"},
        {"exit-process", {"render", "-p", h, song, "-o", wav}, 6, "status 0 inside the plug-in's processReplacing"},
        {"huge-params", {"info", "-p", h}, 4, "claims 2147483647 parameters (0 to 100000 are plausible)"},
        {"huge-outputs", {"render", "-p", h, song, "-o", wav}, 4, "claims 2147483647 audio outputs"},
        {"huge-chunk", {"state", "save", "-p", h, dir.file("x.fxp")}, 5, "state chunk of 1073741824 bytes"},
        {"", {"info", "-p", h, "--timeout", "soon"}, 2, "--timeout wants seconds"},
        {"", {"render", "-p", h, dir.path(), "-o", wav}, 3, "is a directory, not a file"},
        {"", {"render", "-p", h, fifo, "-o", wav}, 3, "is a FIFO, not a file"},
        {"", {"render", "-p", h, "/dev/zero", "-o", wav}, 3, "is a device, not a file"},
        {"", {"info", "-p", h, "--state", dir.file("folder.fxp")}, 3, "is a directory"},
    };
    for (const auto& c : cases) {
        const RunResult run = runTool(c.args, hostile(c.modes));
        // These are expectations, not assertions, so one bad row does not hide the rows after it.
        // Mode and arguments are printed because the loop gives no other hint which row failed.
        EXPECT_EQ(run.exitCode, c.code) << c.modes << joined(c.args) << "\n" << run.output;
        EXPECT_NE(run.output.find(c.message), std::string::npos) << c.modes << joined(c.args) << "\n" << run.output;
    }
    // Must stay ahead of the write below, which creates this very file. Up to here every row that
    // names it as output has failed, so it may not exist.
    EXPECT_FALSE(fileExists(wav));

    // A render that hangs or exits inside a call leaves an existing output as
    // it was, and no partial file beside it.
    writeBytes(wav, {'o', 'l', 'd'});
    for (const char* modes : {"hang-process", "exit-process"}) {
        // The hanging mode needs the short limit to end at all. The exiting mode ends by itself
        // and gets 30 s, so that a slow start is not cut off by the timeout, which would give the
        // same exit code 6.
        const RunResult run = runTool({"render", "-p", h, song, "-o", wav, "--picture", dir.file("p.png"), "--timeout",
                                       std::string(modes) == "hang-process" ? "1" : "30"},
                                      hostile(modes));
        EXPECT_EQ(run.exitCode, 6) << modes << "\n" << run.output;
    }
    EXPECT_EQ(readBytes(wav), (std::vector<uint8_t>{'o', 'l', 'd'}));
    // Looks for ".part" anywhere in a name, directly in the output's folder and not in subfolders.
    for (const auto& entry : std::filesystem::directory_iterator(dir.path()))
        EXPECT_EQ(entry.path().filename().string().find(".part"), std::string::npos) << entry.path();
    EXPECT_FALSE(fileExists(dir.file("p.png")));
}

TEST(HostileHost, OversizedTextsAreReadBoundedAndTheCommandGoesOn)
{
    const RunResult run = runTool({"info", "-p", QLUME_HOSTILE_PATH, "--json"}, hostile("long-texts"));
    // Prints only the start of the output on failure, as the oversized texts would otherwise flood
    // the log.
    ASSERT_EQ(run.exitCode, 0) << run.output.substr(0, 2000);
    const nlohmann::json info = infoJson(run);
    // 8000 characters were written; the tool keeps the first 1024.
    EXPECT_EQ(info["name"], std::string(1024, 'x'));
    // The effect name, a parameter display and a program name are asked for by different calls, so
    // the limit is checked on each of them.
    EXPECT_EQ(info["parameters"][1]["display"], std::string(1024, 'x'));
    EXPECT_EQ(info["programs"][0], std::string(1024, 'x'));
}

// Accepted rows expect both the value understood and the text the plug-in then displays; refused
// rows expect exit code 2 and the reason. Every row is a fresh process, so no setting carries over
// to the next.
TEST(StrictSettings, ValuesAreCheckedBeforeThePluginSeesThem)
{
    const std::string plugin = QLUME_PLUGIN_PATH;
    // A plain number is in the parameter's own unit, while @ gives a normalized position:
    // cutoff=1200 is 1200 Hz, but cutoff=@0 is 20 Hz, the low end of 20 to 18000. A choice goes by
    // index or by name in any letter case, so fmode=1 and fmode=bp both give BP.
    const struct {
        std::string setting;
        int code;
        const char* message;
    } cases[] = {
        {"cutoff=1200", 0, "cutoff ('Cutoff', index 11) = 1200 Hz, shows '1200'"},
        {"cutoff=1200 Hz", 0, "= 1200"},
        {"cutoff=2.5e3", 0, "= 2500 Hz, shows '2500'"},
        {"cutoff=2k", 2, "'2k' is not a number in Hz; cutoff ('Cutoff', index 11) takes a number from 20 to 18000 Hz"},
        {"cutoff=1200abc", 2, "'1200abc' is not a number in Hz"},
        {"cutoff=1,200", 2, "'1,200' is not a number"},
        {"cutoff=0x400", 2, "'0x400' is not a number"},
        {"cutoff=inf", 2, "'inf' is not a number"},
        {"cutoff=20000", 2, "20000 is outside the range (--clamp clamps it)"},
        {"fmode=1", 0, "fmode ('Filter Mode', index 13) = BP (1), shows 'BP'"},
        {"fmode=bp", 0, "= BP (1)"},
        {"fmode=Notch", 0, "= Notch (3)"},
        {"fmode=4", 2, "there is no choice 4 (indices 0 to 3)"},
        {"fmode=band", 2, "no choice is called 'band'"},
        {"shape1_named=velvet reed 08", 0, "= Velvet Reed 08 (12)"},
        {"time=1/8 d", 0, "= 1/8 D"},
        {"lfosync=on", 0, "= On (1)"},
        {"lfosync=maybe", 2, "takes On or Off (or 1 or 0)"},
        {"perf_octave=3", 0, "perf_octave ('Octave Shift', index 64) = 3, shows 'OCT +3'"},
        {"perf_octave=2.5", 2, "is not a whole number"},
        // A whole number may also be given as the text its display shows.
        {"perf_c_1=c#4", 0, "perf_c_1 ('Keyboard C 1', index 118) = 61, shows 'C#4'"},
        {"perf_octave=OCT -2", 0, "= -2, shows 'OCT -2'"},
        {"perf_c_1=H4", 2, "'H4' is not a number nor a text its display shows"},
        // Indices 64..124 ignore setParameter: @N reaches them as text.
        {"perf_octave=@1", 0, "= 5, shows 'OCT +5'"},
        {"70=@1", 0, "perf_touch_3 ('Touch Key 3', index 70) = On (1)"},
        {"cutoff=@0", 0, "= 20 Hz"},
        {"cutoff=@1.5", 2, "outside 0 to 1 (--clamp clamps it)"},
        {"145=1", 2, "there is no parameter index 145; the plug-in's indices are 0 to 144"},
        {"cutof=1", 2, "unknown parameter 'cutof'; nearest: cutoff"},
    };
    for (const auto& c : cases) {
        const RunResult run = runTool({"info", "-p", plugin, "-v", "--set", c.setting});
        EXPECT_EQ(run.exitCode, c.code) << c.setting << "\n" << run.output;
        EXPECT_NE(run.output.find(c.message), std::string::npos) << c.setting << "\n" << run.output;
    }
    // The same 20000 that is refused in the table is accepted here and becomes 18000, the upper
    // end of the range. Both the notice and the value finally shown are checked, as either could
    // be right without the other.
    const RunResult clamped = runTool({"info", "-p", plugin, "--clamp", "-v", "--set", "cutoff=20000"});
    EXPECT_EQ(clamped.exitCode, 0) << clamped.output;
    EXPECT_NE(clamped.output.find("outside 20 to 18000 Hz; clamped to 18000"), std::string::npos) << clamped.output;
    EXPECT_NE(clamped.output.find("= 18000 Hz, shows '18000'"), std::string::npos) << clamped.output;
}

// With no descriptor the tool knows neither ranges nor choices, so it looks for a position whose
// display reads like the typed text.
TEST(StrictSettings, WithoutADescriptorTheDisplayReadBackDecides)
{
    const std::string h = QLUME_HOSTILE_PATH;
    // The plug-in calls them 'Wave' and 'Saw', so this also covers matching a parameter name and a
    // display text in another letter case.
    RunResult run = runTool({"info", "-p", h, "-v", "--set", "Gain=0.25", "--set", "wave=saw"});
    EXPECT_EQ(run.exitCode, 0) << run.output;
    // The first position whose display shows the value.
    EXPECT_NE(run.output.find("'Gain' (index 0) = normalized 0.245, shows '0.25'"), std::string::npos) << run.output;
    // The display is rounded to two decimals, so 0.245 already reads 0.25 and is the first match
    // for Gain. In the same way Saw covers a stretch of positions and 0.25 is the first one found
    // in it.
    EXPECT_NE(run.output.find("'Wave' (index 1) = normalized 0.25, shows 'Saw'"), std::string::npos) << run.output;
    // Exit code 5 and not 2: without a range or a list of choices the text cannot be called
    // malformed beforehand, only found to match nothing the plug-in shows.
    for (const char* setting : {"Gain=2k", "Gain=7", "Wave=Triangle"}) {
        run = runTool({"info", "-p", h, "--set", setting});
        EXPECT_EQ(run.exitCode, 5) << setting << "\n" << run.output;
        EXPECT_NE(run.output.find("no position shows it"), std::string::npos) << setting << "\n" << run.output;
    }
}

// Follows program selection from a single plug-in to a chain, then saves and reloads both bank
// forms. The later steps reuse the bank files written by the earlier ones, so the order matters.
TEST(ProgramsAndBanks, ProgramsByNumberOrNameAndBanksOfBothForms)
{
    TempDir dir;
    const std::string h = QLUME_HOSTILE_PATH;
    const std::string programs = hostile("programs");
    // Names only through effGetProgramName: found by switching, then switched back.
    RunResult run = runTool({"info", "-p", h, "--json", "--program", "1", "--set", "Gain=0.3"}, programs);
    ASSERT_EQ(run.exitCode, 0) << run.output;
    nlohmann::json info = infoJson(run);
    EXPECT_EQ(info["programs"], nlohmann::json::array({"Alpha", "Beta", "Gamma"}));
    // Reading the names moves the plug-in through its programs, so it has to end on program 1
    // again with the edit intact. Gain reads 0.30 because --set is applied after --program; Saw is
    // what program 1 itself holds.
    EXPECT_EQ(info["currentProgram"], 1);
    EXPECT_EQ(info["parameters"][0]["display"], "0.30");
    EXPECT_EQ(info["parameters"][1]["display"], "Saw");

    run = runTool({"info", "-p", h, "--json", "--program", "gamma"}, programs);
    ASSERT_EQ(run.exitCode, 0) << run.output;
    EXPECT_EQ(infoJson(run)["currentProgram"], 2);
    run = runTool({"info", "-p", h, "--program", "Gama"}, programs);
    EXPECT_EQ(run.exitCode, 2) << run.output;
    EXPECT_NE(run.output.find("no program has that name; nearest: 2 'Gamma'"), std::string::npos) << run.output;
    // Programs count from 0, so 3 is the first number past the end of three programs.
    run = runTool({"info", "-p", h, "--program", "3"}, programs);
    EXPECT_EQ(run.exitCode, 2) << run.output;
    EXPECT_NE(run.output.find("the plug-in's programs are 0 to 2"), std::string::npos) << run.output;

    // In a chain, K: addresses the program to the K-th plug-in.
    writeBytes(dir.file("song.mid"), oneNote());
    // The two numbers count differently: the 2 in "2:Gama" is the plug-in's place in the chain,
    // counted from 1, while the 2 in the expected message is Gamma's program index, counted from
    // 0.
    run = runTool({"render", "-p", QLUME_PLUGIN_PATH, "-p", h, "--program", "2:Gama", dir.file("song.mid"), "-o",
                   dir.file("chain.wav")},
                  programs);
    EXPECT_EQ(run.exitCode, 2) << run.output;
    EXPECT_NE(run.output.find("nearest: 2 'Gamma'"), std::string::npos) << run.output;
    // Both plug-ins are addressed, in the reverse of chain order, so the prefix decides and not
    // the position of the option.
    run = runTool({"render", "-p", QLUME_PLUGIN_PATH, "-p", h, "--program", "2:Gamma", "--program", "1:0",
                   dir.file("song.mid"), "-o", dir.file("chain.wav")},
                  programs);
    EXPECT_EQ(run.exitCode, 0) << run.output;

    // A parameter-list bank: every program with its values, the current one with its edits.
    const std::string bank = dir.file("list.fxb");
    // The .fxb ending is what makes this save a bank; the same command with .fxp saves one
    // program.
    run = runTool({"state", "save", "-p", h, "--program", "2", "--set", "Gain=0.7", bank}, programs);
    ASSERT_EQ(run.exitCode, 0) << run.output;
    const std::vector<uint8_t> bytes = readBytes(bank);
    // Guards the iterators below, which read bytes 8 to 11. Those hold the format mark that tells
    // a bank of parameter lists (FxBk) from a bank holding one opaque chunk (FBCh).
    ASSERT_GT(bytes.size(), 160u);
    EXPECT_EQ(std::string(bytes.begin() + 8, bytes.begin() + 12), "FxBk");
    run = runTool({"info", "-p", h, "--json", "--state", bank}, programs);
    ASSERT_EQ(run.exitCode, 0) << run.output;
    info = infoJson(run);
    EXPECT_EQ(info["currentProgram"], 2);
    EXPECT_EQ(info["parameters"][0]["display"], "0.70");
    // Options do not take effect in the order typed: --state stands before --program here, and
    // applying them in that order would end on program 1.
    run = runTool({"info", "-p", h, "--json", "--state", bank, "--set", "Gain=0.2", "--program", "1"}, programs);
    // --program comes first, so the bank's current program wins.
    ASSERT_EQ(run.exitCode, 0) << run.output;
    EXPECT_EQ(infoJson(run)["currentProgram"], 2);

    // A chunk bank of Q-LUME.
    const std::string plugin = QLUME_PLUGIN_PATH, chunkBank = dir.file("qlume.fxb");
    run = runTool({"state", "save", "-p", plugin, "--set", "cutoff=900", "--set", "fmode=HP", chunkBank});
    ASSERT_EQ(run.exitCode, 0) << run.output;
    const std::vector<uint8_t> chunkBytes = readBytes(chunkBank);
    ASSERT_GT(chunkBytes.size(), 160u);
    EXPECT_EQ(std::string(chunkBytes.begin() + 8, chunkBytes.begin() + 12), "FBCh");
    run = runTool({"info", "-p", plugin, "--json", "--state", chunkBank});
    ASSERT_EQ(run.exitCode, 0) << run.output;
    info = infoJson(run);
    // The cutoff passes through the chunk and back into Hz, so it is compared within 0.01. Index
    // 11 is cutoff and 13 is fmode, the same indices the strict settings test expects.
    EXPECT_NEAR(info["parameters"][11]["value"].get<double>(), 900.0, 0.01);
    EXPECT_EQ(info["parameters"][13]["display"], "HP");
    // A bank is not a program file, nor the other way round.
    std::filesystem::copy_file(chunkBank, dir.file("copy.fxp"));
    // The format mark inside the file is checked against the ending, so a renamed bank is refused
    // with the name it should have.
    run = runTool({"info", "-p", plugin, "--state", dir.file("copy.fxp")});
    EXPECT_EQ(run.exitCode, 3) << run.output;
    EXPECT_NE(run.output.find("this is a bank file ('FBCh'): name it .fxb"), std::string::npos) << run.output;
}

// The plug-in's answer to effSetChunk does not decide alone. The tool also looks at whether the
// state changed, and the two halves of this test cover an answer of 0 with a change and without
// one.
TEST(ProgramsAndBanks, StateLoadsAreJudgedByWhatTheyDid)
{
    TempDir dir;
    const std::string h = QLUME_HOSTILE_PATH, fxp = dir.file("h.fxp");
    ASSERT_EQ(runTool({"state", "save", "-p", h, "--set", "Gain=0.8", fxp}).exitCode, 0);
    // Applied, but answered 0: taken, with a warning.
    RunResult run = runTool({"info", "-p", h, "--json", "--state", fxp}, hostile("zero-answer"));
    ASSERT_EQ(run.exitCode, 0) << run.output;
    EXPECT_NE(run.output.find("answered 0 to effSetChunk, but its state changed: taken as loaded"), std::string::npos)
        << run.output;
    EXPECT_EQ(infoJson(run)["parameters"][0]["display"], "0.80");
    // Answered 0 and nothing changed, but it already was that state: fine, silently.
    const std::string fresh = dir.file("fresh.fxp");
    ASSERT_EQ(runTool({"state", "save", "-p", h, fresh}).exitCode, 0);
    // The file holds the state a new plug-in starts with, so loading it cannot change anything. An
    // unchanged state together with an answer of 0 would look like a refusal if the tool did not
    // notice that the two are already equal.
    run = runTool({"info", "-p", h, "--state", fresh}, hostile("zero-answer"));
    EXPECT_EQ(run.exitCode, 0) << run.output;
    EXPECT_EQ(run.output.find("answered 0"), std::string::npos) << run.output;
}

TEST(ProgramsAndBanks, ABankRefusedPartWayChangesNothing)
{
    // A parameter-list bank of three programs, the third one broken in turn;
    // the plug-in must be left exactly as it was, every program and name.
    ::setenv("QLUME_HOSTILE", "programs", 1);
    // Loaded into the test's own process, not through the tool, so the mode has to be in this
    // process's environment before the load.
    std::unique_ptr<qlume::PluginHost> host = qlume::PluginHost::load(QLUME_HOSTILE_PATH);
    host->dispatch(vst2::effSetProgram, 0, 1);
    host->setParameter(0, 0.25f);
    const std::vector<uint8_t> good = qlume::makeBankFile(*host);
    constexpr size_t kProgram2 = 156 + 2 * 64;  // bank header, then programs of 56 header bytes and 2 values
    // The breaks below are fixed offsets into this layout: 156 + 3 * 64 = 348 bytes, with program
    // 2 starting at 284. With another size they would hit the wrong fields.
    ASSERT_EQ(good.size(), 156u + 3 * 64);

    // Moves the plug-in away from the good bank: program 0 is now current and its Gain is 0.6. A
    // load that stopped half way could then be seen, since the bank holds program 0 from before
    // this edit.
    host->dispatch(vst2::effSetProgram, 0, 0);
    host->setParameter(0, 0.6f);
    const std::vector<uint8_t> before = qlume::makeBankFile(*host);
    // One break overwrites a single four-byte field, at a byte offset counted from the start of
    // the file.
    struct Break {
        const char* what;
        size_t at;
        uint32_t value;  // big-endian field
        int code;
    };
    // The first value of program 2 lies at 284 + 56 = 340. 2.0 is above the normalized range, and
    // NaN needs its own row because every ordered comparison with it is false, so a plain range
    // test can miss it. Three values is a well-formed claim that does not fit this two-parameter
    // plug-in, hence the other exit code.
    const Break breaks[] = {{"its first value is 2.0", kProgram2 + 56, 0x40000000, qlume::kExitFile},
                            {"its first value is NaN", kProgram2 + 56, 0x7FC00000, qlume::kExitFile},
                            {"it is not a program", kProgram2, 0x58585858, qlume::kExitFile},
                            {"it claims three values", kProgram2 + 24, 3, qlume::kExitPluginRefused}};
    for (const Break& b : breaks) {
        SCOPED_TRACE(b.what);
        // A new copy for each row, so that breaks do not add up.
        std::vector<uint8_t> bad = good;
        // Writes the field with its highest byte first: 0x40000000 becomes 40 00 00 00, since k =
        // 0 shifts by 24 and k = 3 by 0.
        for (int k = 0; k < 4; ++k)
            bad[b.at + static_cast<size_t>(k)] = static_cast<uint8_t>(b.value >> (24 - 8 * k));
        try {
            qlume::applyBankFile(*host, bad, "bad.fxb");
            ADD_FAILURE() << "the broken bank was taken";
        } catch (const qlume::ToolError& error) {
            EXPECT_EQ(error.code(), b.code) << error.what();
            // The message has to name the broken program, counted from 0, so the third one is
            // "program 2".
            EXPECT_NE(std::string(error.what()).find("program 2"), std::string::npos) << error.what();
        }
        // Programs 0 and 1 of the broken bank are valid, so a loader that applied each program as
        // it read it would already have changed them. The current program and Gain are read
        // directly first; the bank comparison then covers the remaining programs, values and
        // names.
        EXPECT_EQ(host->dispatch(vst2::effGetProgram), 0);
        EXPECT_EQ(host->getParameter(0), 0.6f);
        EXPECT_EQ(qlume::makeBankFile(*host), before);
    }
    // The whole bank is taken when nothing is broken.
    qlume::applyBankFile(*host, good, "good.fxb");
    // The good bank was taken with program 1 current, so loading it moves the plug-in from 0 to 1
    // and brings back 0.25. It also shows that the refusals above came from the one changed field.
    EXPECT_EQ(host->dispatch(vst2::effGetProgram), 1);
    EXPECT_EQ(host->getParameter(0), 0.25f);
    // The plug-in is unloaded while its mode is still set. The variable belongs to the whole
    // process, so it is cleared afterwards to keep it from later tests that use the same plug-in.
    host.reset();
    ::unsetenv("QLUME_HOSTILE");
}

// Each target first gets good content, then a second write under a size limit that must fail and
// leave the first content in place, with no partial file left over.
TEST(StateFiles, AWriteThatFailsLeavesTheOldFileWhole)
{
    // A file size limit of a few hundred bytes: every state (Q-LUME's is a few KiB)
    // and the plug-in library are cut short while written.
    TempDir dir;
    const std::string plugin = QLUME_PLUGIN_PATH;
    for (const char* name : {"keep.fxp", "keep.fxb", "keep.bin"}) {
        SCOPED_TRACE(name);
        const std::string target = dir.file(name);
        ASSERT_EQ(runTool({"state", "save", "-p", plugin, "--set", "cutoff=900", target}).exitCode, 0);
        const std::vector<uint8_t> kept = readBytes(target);
        // The limit of one block means 512 or 1024 bytes depending on the shell. Only a state
        // larger than 1024 is sure to be cut short in both cases.
        ASSERT_GT(kept.size(), 1024u);
        // The limit is set in a shell because the tool inherits it from there, and it ends with
        // that shell. Going over it also raises SIGXFSZ, which by default kills the process, so
        // exit code 3 with a message means the tool outlived the signal and saw the write fail.
        const RunResult run = runShell("ulimit -f 1; " + quote(QLUME_TOOL_PATH) + " state save -p " + quote(plugin) +
                                       " --set cutoff=1200 " + quote(target));
        EXPECT_EQ(run.exitCode, 3) << run.output;
        EXPECT_NE(run.output.find("cannot write " + target), std::string::npos) << run.output;
        EXPECT_EQ(readBytes(target), kept);
    }
    const std::string vst = dir.file("vst");
    std::filesystem::create_directory(vst);
    // Uses the plug-in's own file name, so that the install has to replace this file and not add
    // one beside it.
    const std::string installed = vst + "/" + std::filesystem::path(plugin).filename().string();
    writeBytes(installed, {'o', 'l', 'd'});
    const RunResult run =
        runShell("ulimit -f 1; " + quote(QLUME_TOOL_PATH) + " install -p " + quote(plugin) + " --dir " + quote(vst));
    EXPECT_EQ(run.exitCode, 3) << run.output;
    EXPECT_EQ(readBytes(installed), std::vector<uint8_t>({'o', 'l', 'd'}));
    // Both folders are counted, as the states were written to one and the library to the other.
    EXPECT_EQ(partialFiles(dir.path()), 0u);
    EXPECT_EQ(partialFiles(vst), 0u);
}

TEST(ProgramsAndBanks, AmsynthStateSavedAndRenderedBack)
{
    if (!fileExists(kAmsynth))
        FAIL() << "amsynth is not installed (Debian package amsynth)";
    TempDir dir;
    std::filesystem::create_directories(dir.file(".local/share"));
    // A temporary HOME keeps the plug-in away from the user's own settings and banks. Leak
    // detection is off because leaks inside a foreign plug-in would otherwise turn into a failing
    // exit code in a sanitizer build.
    const std::string env = "ASAN_OPTIONS=detect_leaks=0 HOME=" + quote(dir.path());
    writeBytes(dir.file("song.mid"), oneNote());
    const std::string fxp = dir.file("am.fxp");
    RunResult run = runTool({"info", "-p", kAmsynth, "--json", "--program", "Sweet Bass"}, env);
    ASSERT_EQ(run.exitCode, 0) << run.output;
    nlohmann::json info = infoJson(run);
    ASSERT_GT(info["programs"].size(), 100u);
    // Looks the current index up in the listed names, so a list that is shifted by one or a
    // program that was not switched back is noticed.
    EXPECT_EQ(info["programs"][info["currentProgram"].get<size_t>()], "Sweet Bass");
    EXPECT_FALSE(info["programs"][1].get<std::string>().empty());

    run = runTool({"state", "save", "-p", kAmsynth, "--program", "3", "--set", "amp_release=@0.25", fxp}, env);
    ASSERT_EQ(run.exitCode, 0) << run.output;
    run = runTool({"render", "-p", kAmsynth, "--state", fxp, dir.file("song.mid"), "-o", dir.file("am.wav")}, env);
    ASSERT_EQ(run.exitCode, 0) << run.output;
    // A peak above 0.01 of full scale only shows that the restored state makes sound; what it
    // sounds like is not checked.
    EXPECT_GT(qlume::measureLevels(qlume::readAudioFile(dir.file("am.wav")).channels).peak, 0.01f);
    run = runTool({"info", "-p", kAmsynth, "--json", "--state", fxp}, env);
    ASSERT_EQ(run.exitCode, 0) << run.output;
    // Parameter 3 is the amp_release that was set to 0.25 before saving, read in a new process, so
    // the value can only come from the file.
    EXPECT_NEAR(infoJson(run)["parameters"][3]["normalized"].get<double>(), 0.25, 1e-6);
}

// A peer whose state is one opaque chunk (its whole instrument as a document),
// not its parameters: a change saved, loaded back and played through its own
// reverb in a chain.
TEST(ProgramsAndBanks, ZynAddSubFXChunkStateSavedAndPlayedBackThroughItsReverb)
{
    if (!fileExists(kZynAddSubFX) || !fileExists(kZynReverb))
        FAIL() << "ZynAddSubFX is not installed (Debian package zynaddsubfx-vst)";
    TempDir dir;
    const std::string env = "ASAN_OPTIONS=detect_leaks=0 HOME=" + quote(dir.path());
    writeBytes(dir.file("song.mid"), oneNote());
    const std::string fxp = dir.file("zyn.fxp"), wav = dir.file("zyn.wav");
    // Sets parameter 0 by index at the normalized position 0.75.
    RunResult run = runTool({"state", "save", "-p", kZynAddSubFX, "--set", "0=@0.75", fxp}, env);
    ASSERT_EQ(run.exitCode, 0) << run.output;
    run = runTool({"info", "-p", kZynAddSubFX, "--json", "--state", fxp}, env);
    ASSERT_EQ(run.exitCode, 0) << run.output;
    EXPECT_NEAR(infoJson(run)["parameters"][0]["normalized"].get<double>(), 0.75, 1e-6);
    // The prefix "1:" sends the state to the first plug-in of the chain; the reverb after it keeps
    // its own settings.
    run = runTool(
        {"render", "-p", kZynAddSubFX, "--state", "1:" + fxp, "-p", kZynReverb, dir.file("song.mid"), "-o", wav}, env);
    ASSERT_EQ(run.exitCode, 0) << run.output;
    // A doubtful state load still exits with 0 and only warns, so the exit code alone would not
    // show it.
    EXPECT_EQ(run.output.find("warning"), std::string::npos) << run.output;
    EXPECT_GT(qlume::measureLevels(qlume::readAudioFile(wav).channels).peak, 0.01f);
}

// Four jobs, one of which crashes its plug-in, show that the others still finish. The same job
// file is then run in shards, and at last overwritten with malformed lines.
TEST(Batch, JobsRunInWorkersAndACrashingJobFailsAlone)
{
    TempDir dir;
    writeBytes(dir.file("song.mid"), oneNote());
    const std::string song = dir.file("song.mid"), probe = QLUME_PROBE_PATH, plugin = QLUME_PLUGIN_PATH;
    // Makes one line of the job file. The MIDI path is escaped by dump(), but extra is pasted in
    // as it stands and must already be valid JSON members.
    auto job = [&](const std::string& extra) {
        return "{\"midi\": " + nlohmann::json(song).dump() + ", " + extra + "}\n";
    };
    const std::string jobs = dir.file("jobs.jsonl");
    {
        // The block closes the stream, so everything is on disk before the tool reads the file.
        std::ofstream out(jobs);
        out << job("\"output\": \"" + dir.file("a.wav") + "\", \"plugin\": \"" + plugin +
                   "\", \"set\": [\"cutoff=900\", \"fmode=BP\"], \"tail\": 0.5")
            << job("\"output\": \"" + dir.file("b.wav") + "\", \"plugin\": \"" + probe + "\", \"set\": [\"Crash=On\"]")
            << "\n"
            << job("\"output\": \"" + dir.file("c.wav") + "\", \"plugin\": \"" + probe + "\", \"timeout\": 60") + "\n"
            << job("\"output\": \"" + dir.file("d.wav") + "\", \"plugin\": \"" + probe + "\", \"quiet\": true");
    }
    RunResult run = runTool({"batch", jobs, "--jobs", "2"});
    // The batch as a whole ends with 5 when a job fails; the crashed job's own code 6 appears only
    // in its message.
    EXPECT_EQ(run.exitCode, 5) << run.output;
    EXPECT_NE(run.output.find("line 2 (" + dir.file("b.wav") + ") failed with exit code 6"), std::string::npos)
        << run.output;
    EXPECT_NE(run.output.find("crashed with SIGSEGV"), std::string::npos) << run.output;
    EXPECT_NE(run.output.find("3 of 4 jobs succeeded, 1 failed (line 2)"), std::string::npos) << run.output;
    for (const char* name : {"a.wav", "c.wav", "d.wav"})
        EXPECT_TRUE(fileExists(dir.file(name))) << name;
    EXPECT_FALSE(fileExists(dir.file("b.wav")));
    // The quarter-second note plus the job's tail of 0.5 s is 0.75 s, or 36000 frames at 48000 Hz,
    // give or take one.
    const double length = 0.25 + 0.5;
    EXPECT_NEAR(static_cast<double>(qlume::readAudioFile(dir.file("a.wav")).channels[0].size()), length * 48000, 1);

    // Shards split the jobs (blank lines are not jobs): shard 1 of 2 runs
    // jobs 1 and 3 (counted from 0), on lines 2 and 6.
    std::filesystem::remove(dir.file("a.wav"));
    // Both files are left from the full run. Without removing them, the checks below could not
    // tell what this shard wrote.
    std::filesystem::remove(dir.file("d.wav"));
    run = runTool({"batch", jobs, "--shard", "1/2"});
    EXPECT_EQ(run.exitCode, 5) << run.output;
    EXPECT_NE(run.output.find("1 of 2 jobs succeeded, 1 failed (line 2)"), std::string::npos) << run.output;
    EXPECT_TRUE(fileExists(dir.file("d.wav")));
    EXPECT_FALSE(fileExists(dir.file("a.wav")));

    // A malformed line stops the batch before any job runs.
    const std::string first = job("\"output\": \"" + dir.file("e.wav") + "\", \"plugin\": \"" + probe + "\"");
    // The first row is ten characters long, so column 11 is just past its end, where the parser
    // ran out of input.
    const struct {
        std::string line;
        const char* message;
    } malformed[] = {
        {"{\"midi\": [\n", "line 2: not valid JSON: column 11: syntax error"},
        {"[1, 2]\n", "line 2: not a JSON object"},
        {"{\"colour\": \"red\"}\n", "line 2: \"colour\" is not an option of qlume render"},
        {"{\"tial\": 3}\n", "(nearest: \"tail\")"},
        {"{\"help\": true}\n", "\"help\" is not an option"},
        {"{\"quiet\": \"yes\"}\n", "\"quiet\" is a flag: give true or false"},
        {"{\"output\": [\"x.wav\", \"y.wav\"]}\n", "\"output\" takes one value, not a list"},
        {"{\"set\": [{\"a\": 1}]}\n", "\"set\" wants a string or a number"},
    };
    for (const auto& m : malformed) {
        {
            // Opening the stream empties the file, so each round holds just the valid job and one
            // malformed line.
            std::ofstream out(jobs);
            out << first << m.line;
        }
        run = runTool({"batch", jobs});
        EXPECT_EQ(run.exitCode, 2) << m.line << run.output;
        EXPECT_NE(run.output.find(m.message), std::string::npos) << m.line << run.output;
    }
    // Checked once after the loop: a single round that ran the valid job would have left this
    // file.
    EXPECT_FALSE(fileExists(dir.file("e.wav")));
    for (const char* shard : {"2/2", "1", "a/b", "-1/2"}) {
        run = runTool({"batch", jobs, "--shard", shard});
        EXPECT_EQ(run.exitCode, 2) << shard << "\n" << run.output;
    }
}

TEST(FindingPlugins, LxvstFoldersAndClosestNames)
{
    TempDir dir;
    // The plug-in goes one folder below .lxvst, so finding it needs a search that descends into
    // subfolders.
    std::filesystem::create_directories(dir.file("home/.lxvst/x"));
    std::filesystem::copy_file(QLUME_PROBE_PATH, dir.file("home/.lxvst/x/Probe-Copy.so"));
    // Empty search variables keep the caller's own plug-in folders out of the test, and HOME moves
    // the .lxvst folder into the temporary one.
    const std::string env = "VST_PATH= LXVST_PATH= HOME=" + quote(dir.file("home"));
    RunResult run = runTool({"info", "-p", "Probe-Copy"}, env);
    EXPECT_EQ(run.exitCode, 0) << run.output;
    // One letter is missing. The close name is only suggested, never loaded in its place, and the
    // run ends with exit code 4.
    run = runTool({"info", "-p", "probe-cpy"}, env);
    EXPECT_EQ(run.exitCode, 4) << run.output;
    EXPECT_NE(run.output.find("not found; closest names found: Probe-Copy"), std::string::npos) << run.output;
    EXPECT_NE(run.output.find("/usr/lib/lxvst"), std::string::npos) << run.output;
}

TEST(Batch, TheManualsExampleRunsAsWritten)
{
    if (!fileExists("/usr/lib/vst/MVerb-vst.so"))
        FAIL() << "MVerb is not installed (Debian package dpf-plugins-vst)";
    TempDir dir;
    writeBytes(dir.file("a.mid"), oneNote());
    {
        std::ofstream out(dir.file("jobs.jsonl"));
        // The names are as a user would type them: plug-ins without folder or ending, in lower
        // case, and one option given as a list to form a chain.
        out << R"({"midi": "a.mid", "output": "a.wav", "plugin": ["qlume", "mverb"], "set": ["cutoff=900"]})"
            << "\n";
    }
    // The job's file names are relative, so the tool has to be started from the folder that holds
    // them.
    const RunResult run = runShell("cd " + quote(dir.path()) + " && VST_PATH= LXVST_PATH= " + quote(QLUME_TOOL_PATH) +
                                   " batch jobs.jsonl");
    ASSERT_EQ(run.exitCode, 0) << run.output;
    EXPECT_NE(run.output.find("1 of 1 jobs succeeded, 0 failed"), std::string::npos) << run.output;
    EXPECT_GT(qlume::measureLevels(qlume::readAudioFile(dir.file("a.wav")).channels).peak, 0.001f);
}
