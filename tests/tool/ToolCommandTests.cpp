// The qlume tool end to end: renders through a probe plug-in that reports
// what it receives, through Debian's amsynth and through Q-LUME; parameters,
// state files, plug-in finding, pictures, and the exit code of every failure.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <iterator>
#include <sstream>

#include <nlohmann/json.hpp>

#include "host/Vst2Abi.h"
#include "tests/tool/ToolTestSupport.h"
#include "tools/qlume/AudioFile.h"
#include "tools/qlume/MidiFile.h"
#include "tools/qlume/TempoMap.h"

using namespace tooltest;

namespace {

// The amsynth test fails, rather than skips, when no file is at this path, so a machine that runs
// the suite needs the package.
constexpr const char* kAmsynth = "/usr/lib/vst/amsynth_vst.so";
constexpr int kRate = 48000;
// 24000 frames, which is half a second only at kRate. The renders measured against it pass no
// --rate and so rely on the tool's default being 48000.
constexpr int64_t kSilenceFrames = kRate / 2;  // the render ends after half a second of zeros

// Type 1: a tempo track (120 bpm, 100 bpm from tick 700), and a note track with
// running status, notes at odd ticks and a last note-off at tick 1500.
std::vector<uint8_t> probeSong()
{
    // Delta times are variable-length: 7 bits per byte, high bit set on all but the last. 0x85
    // 0x3C is 5 * 128 + 60 = 700 ticks. The tempo payload is microseconds per quarter note:
    // 0x07A120 is 500000, or 120 bpm.
    const std::vector<uint8_t> tempo = {0x00, 0xFF, 0x51, 0x03, 0x07, 0xA1, 0x20, 0x85,
                                        0x3C, 0xFF, 0x51, 0x03, 0x09, 0x27, 0xC0,  // +700: 600000 us
                                        0x00, 0xFF, 0x2F, 0x00};
    // Each tick in the margin is the running sum of the deltas: 0x83 0x61 is 3 * 128 + 97 = 481,
    // then 0x81 0x00 adds 128 to reach 609. Changing one delta moves every later event, and the
    // tests name ticks 481, 609 and 1500 literally.
    const std::vector<uint8_t> notes = {0x00, 0x90, 0x3C, 0x64,        // tick 0: C4 vel 100
                                        0x83, 0x61, 0x40, 0x50,        // tick 481: E4 vel 80 (running)
                                        0x81, 0x00, 0x43, 0x7F,        // tick 609: G4 vel 127 (running)
                                        0x82, 0x03, 0x3C, 0x00,        // tick 868: C4 off as vel 0 (running)
                                        0x83, 0x4C, 0x80, 0x40, 0x00,  // tick 1328: E4 off
                                        0x81, 0x2C, 0x43, 0x00,        // tick 1500: G4 off (running)
                                        0x00, 0xFF, 0x2F, 0x00};
    // At 480 ticks per quarter and 48000 Hz a tick lasts 50 samples at 120 bpm and 60 at 100 bpm.
    // The tempo change thus falls on sample 700 * 50 = 35000, and the last note-off on 35000 + 800
    // * 60 = 83000.
    return smf(1, 2, 480, {tempo, notes});
}

// What the probe wrote down during one run. Rows keep the column order given beside each field,
// and the tests index them by number, so v[2] is the tempo and v[7] the frame count. A level still
// at -1 means that no level line was read.
struct ProbeLog {
    std::vector<std::vector<double>> blocks;   // sample, ppq, tempo, bar, num, den, flags, frames
    std::vector<std::vector<int64_t>> events;  // sample, status, data1, data2
    int level = -1;
};

// Takes the log line by line; the first word picks the kind of row and other kinds are skipped. A
// log that cannot be opened gives an empty ProbeLog, which the callers notice through their checks
// on the event count.
ProbeLog readProbeLog(const std::string& path)
{
    ProbeLog log;
    std::ifstream in(path);
    std::string line;
    while (std::getline(in, line)) {
        std::istringstream words(line);
        std::string kind;
        words >> kind;
        if (kind == "level")
            words >> log.level;
        if (kind == "block") {
            // The vector starts as eight zeros, so a line with too few numbers still gives a full
            // row that can be indexed, with zeros at its end.
            std::vector<double> v(8);
            for (double& x : v)
                words >> x;
            log.blocks.push_back(v);
        }
        if (kind == "event") {
            std::vector<int64_t> v(4);
            for (int64_t& x : v)
                words >> x;
            log.events.push_back(v);
        }
    }
    return log;
}

// Gives each test its own folder with probeSong() already written to it. A test that needs another
// song overwrites the same path before it renders.
class ProbeRender : public ::testing::Test {
protected:
    void SetUp() override { writeBytes(song, probeSong()); }
    RunResult render(std::vector<std::string> extra)
    {
        // The extra arguments go last, after a complete render command, so a test names only the
        // options it is about.
        std::vector<std::string> args = {"render", "--plugin", QLUME_PROBE_PATH, song, "-o", wav};
        args.insert(args.end(), extra.begin(), extra.end());
        // The log path travels in the environment, not on the command line. Tests that call
        // runTool directly leave it out and do not read a log.
        return runTool(args, "QLUME_PROBE_LOG=" + quote(log));
    }
    // Must stay the first member: the three paths below are initialised from it, and members are
    // initialised in the order of their declaration.
    TempDir dir;
    std::string song = dir.file("song.mid");
    std::string wav = dir.file("out.wav");
    std::string log = dir.file("probe.log");
};

}  // namespace

TEST_F(ProbeRender, EventsArriveAtTheirExactSamplesWithTheSongsTransport)
{
    // Neither size divides the note positions: sample 24050 (tick 481) lies 50 frames into a block
    // of 64 and also of 100. Events rounded to block starts would therefore fail. Both passes use
    // the same log and output paths, so the event count holds in the second pass only if the log
    // starts afresh with each run.
    for (int block : {64, 100}) {
        const RunResult run = render({"--block", std::to_string(block)});
        ASSERT_EQ(run.exitCode, 0) << run.output;
        EXPECT_NE(run.output.find("automated parameter 1 'Mode'"), std::string::npos) << run.output;

        // The expected positions come from the project's own MIDI reader and tempo map, so this
        // test is about delivery to the plug-in, not about the tempo arithmetic. By hand, ticks
        // 481, 609 and 1500 are samples 24050, 30450 and 83000.
        const qlume::MidiSong midi = qlume::readMidiFile(song);
        const qlume::TempoMap map(midi, kRate);
        const ProbeLog probe = readProbeLog(log);
        EXPECT_EQ(probe.level, vst2::kVstProcessLevelOffline);
        // An ASSERT, because the loop below indexes probe.events by the song's event numbers.
        ASSERT_EQ(probe.events.size(), midi.events.size());
        for (size_t i = 0; i < midi.events.size(); ++i) {
            EXPECT_EQ(probe.events[i][0], map.sampleAt(midi.events[i].tick)) << "event " << i;
            EXPECT_EQ(probe.events[i][1], midi.events[i].status) << "event " << i;
        }
        // Each block sees the transport of its first sample; blocks are contiguous.
        double position = 0.0;
        for (size_t b = 0; b < probe.blocks.size(); ++b) {
            const auto& v = probe.blocks[b];
            const qlume::Transport t = map.transportAt(static_cast<int64_t>(v[0]));
            // Sample positions are whole numbers and must match exactly; the musical values below
            // get a small tolerance, as they are fractions that went through a text file.
            EXPECT_EQ(v[0], position);
            EXPECT_NEAR(v[1], t.ppqPos, 1e-6);
            EXPECT_NEAR(v[2], t.tempo, 1e-6);
            EXPECT_NEAR(v[3], t.barStartPos, 1e-6);
            const int flags = static_cast<int>(v[6]);
            // Only these bits are required. Masking with them lets the host set further flags
            // without failing the test.
            const int wanted = vst2::kVstTransportPlaying | vst2::kVstPpqPosValid | vst2::kVstTempoValid |
                               vst2::kVstBarsValid | vst2::kVstTimeSigValid;
            EXPECT_EQ(flags & wanted, wanted);
            // The changed flag marks the start of playback alone; the tempo change at sample 35000
            // must not raise it again.
            EXPECT_EQ((flags & vst2::kVstTransportChanged) != 0, b == 0);
            // A block may be shorter than asked for but never longer. Position advances by the
            // frames really passed, so short blocks still have to join without a gap.
            EXPECT_LE(v[7], block);
            position += v[7];
        }
        // The last block starts after the tempo change, so it must show 100 bpm and not the song's
        // opening 120.
        EXPECT_DOUBLE_EQ(probe.blocks.back()[2], 100.0);

        // The impulses sit on the note-on samples, and the file ends after
        // exactly half a second of silence past the last event.
        const qlume::AudioData audio = qlume::readAudioFile(wav);
        ASSERT_EQ(audio.channels.size(), 2u);
        // Tick 1500 is the last note-off, sample 83000, so the file should hold 83000 + 24000 =
        // 107000 frames.
        const int64_t last = map.sampleAt(1500);
        EXPECT_EQ(static_cast<int64_t>(audio.channels[0].size()), last + kSilenceFrames);
        std::vector<int64_t> impulses;
        for (size_t i = 0; i < audio.channels[0].size(); ++i)
            if (audio.channels[0][i] != 0.0f)
                impulses.push_back(static_cast<int64_t>(i));
        // Three note-ons, three impulses: samples 0, 24050 and 30450. The note-on with velocity 0
        // at tick 868 counts as a release and must leave no impulse.
        EXPECT_EQ(impulses, (std::vector<int64_t>{0, map.sampleAt(481), map.sampleAt(609)}));
        // The note at tick 609 has velocity 127, the highest there is, and has to come back at
        // full scale.
        EXPECT_FLOAT_EQ(audio.channels[0][static_cast<size_t>(map.sampleAt(609))], 1.0f);
    }
}

TEST_F(ProbeRender, FixedTailFormatsAndPicture)
{
    const std::string flac = dir.file("out.flac"), png = dir.file("out.png");
    // Calls runTool itself because render() always writes to the .wav path, and here the output
    // must be a .flac file.
    RunResult run = runTool({"render", "-p", QLUME_PROBE_PATH, song, "-o", flac, "--format", "16", "--tail", "1.5",
                             "--rate", "44100", "--picture", png});
    ASSERT_EQ(run.exitCode, 0) << run.output;
    EXPECT_NE(run.output.find("16-bit"), std::string::npos) << run.output;
    const qlume::MidiSong midi = qlume::readMidiFile(song);
    const qlume::AudioData audio = qlume::readAudioFile(flac);
    EXPECT_EQ(audio.sampleRate, 44100);
    // 66150 is the fixed tail, 1.5 s * 44100. The song's end is taken from TempoMap because it is
    // no whole sample at this rate: tick 1500 falls at 76256.25.
    EXPECT_EQ(static_cast<int64_t>(audio.channels[0].size()), qlume::TempoMap(midi, 44100).sampleAt(1500) + 66150);
    const std::vector<uint8_t> picture = readBytes(png);
    // A PNG file opens with an 8-byte signature whose bytes 1 to 3 spell the letters; byte 0 is
    // not text and is left out of the comparison.
    ASSERT_GT(picture.size(), 8u);
    EXPECT_EQ(std::string(picture.begin() + 1, picture.begin() + 4), "PNG");
}

TEST_F(ProbeRender, HeldNotesAreReleasedAtTheEnd)
{
    // One note-on, never released.
    writeBytes(song, smf(0, 1, 96, {{0x00, 0x90, 0x3C, 0x40, 0x60, 0xFF, 0x2F, 0x00}}));
    const RunResult run = render({});
    ASSERT_EQ(run.exitCode, 0) << run.output;
    EXPECT_NE(run.output.find("1 notes were still held"), std::string::npos) << run.output;
    const ProbeLog probe = readProbeLog(log);
    ASSERT_EQ(probe.events.size(), 2u);
    // The release comes at the end of the track, not at the note: 0x60 is 96 ticks, one quarter
    // note at this song's 96 ticks per quarter. With no tempo event MIDI assumes 120 bpm, so that
    // is half a second, or 24000 samples.
    EXPECT_EQ(probe.events[1], (std::vector<int64_t>{24000, 0x80, 0x3C, 0}));
}

TEST_F(ProbeRender, ParametersByNameDisplayTextOrNumberAndStateFiles)
{
    // The probe parses no texts: "Hard" and "-30" are found through its display.
    const std::string fxp = dir.file("probe.fxp");
    // Saving and reading back are two separate processes, so the values checked below can have
    // travelled only through the file. The lower-case "mode" also shows that names match without
    // regard to case.
    RunResult run = runTool({"state", "save", "-p", QLUME_PROBE_PATH, "--set", "mode=Hard", "--set", "Level=-30", fxp});
    ASSERT_EQ(run.exitCode, 0) << run.output;
    run = runTool({"info", "-p", QLUME_PROBE_PATH, "--state", fxp, "--json"});
    ASSERT_EQ(run.exitCode, 0) << run.output;
    // Parsing starts at the first brace, as other lines may come before the JSON. With no brace in
    // the output, substr throws and the test fails there.
    const nlohmann::json info = nlohmann::json::parse(run.output.substr(run.output.find('{')));
    EXPECT_EQ(info["name"], "Probe");
    // The probe offers no descriptor, so the tool has only the plug-in's own names and display
    // texts to go by; the Q-LUME test covers the other case.
    EXPECT_TRUE(info["descriptor"].is_null());
    EXPECT_EQ(info["parameters"][1]["display"], "Hard");
    EXPECT_EQ(info["parameters"][0]["display"], "-30.0");
    EXPECT_NEAR(info["parameters"][0]["normalized"].get<double>(), 0.5, 1e-3);

    // The file is a standard opaque-chunk program file with the plug-in's id.
    const std::vector<uint8_t> bytes = readBytes(fxp);
    ASSERT_GE(bytes.size(), 60u);
    // Offsets of the VST 2 program file: file magic at 0, kind at 8, plug-in id at 16. The
    // plug-in's own chunk begins at 60, after a 28-byte name at 28 and a 4-byte chunk length at
    // 56.
    EXPECT_EQ(std::string(bytes.begin(), bytes.begin() + 4), "CcnK");
    EXPECT_EQ(std::string(bytes.begin() + 8, bytes.begin() + 12), "FPCh");
    EXPECT_EQ(std::string(bytes.begin() + 16, bytes.begin() + 20), "Prb1");
    EXPECT_EQ(std::string(bytes.begin() + 60, bytes.begin() + 66), "PROBE1");

    const std::string bin = dir.file("probe.bin");
    // Here the parameter is given by index and the value, after '@', as a normalized number:
    // parameter 1 is Mode, and 1 puts it at the setting that displays as Hard.
    run = runTool({"state", "save", "-p", QLUME_PROBE_PATH, "--set", "1=@1", bin});
    ASSERT_EQ(run.exitCode, 0) << run.output;
    run = runTool({"info", "-p", QLUME_PROBE_PATH, "--state", bin});
    EXPECT_EQ(run.exitCode, 0) << run.output;
    EXPECT_NE(run.output.find("Hard"), std::string::npos) << run.output;
}

// The codes sort failures by who has to act: 2 for the command line, 3 for files, 4 for finding or
// loading the plug-in, 5 for a state or value the plug-in does not take, 6 for a crash inside it.
TEST_F(ProbeRender, EveryFailureHasItsExitCodeAndAClearMessage)
{
    const std::string empty = dir.file("empty.mid"), cut = dir.file("cut.mid"), tracks = dir.file("tracks.mid"),
                      chunk = dir.file("chunk.mid"), notElf = dir.file("fake.so"), junk = dir.file("junk.bin"),
                      shortFxp = dir.file("short.fxp"), otherFxp = dir.file("other.fxp");
    writeBytes(empty, {});
    std::vector<uint8_t> bytes = probeSong();
    // The header takes 14 bytes and the first track 8 + 19, so that track ends at byte 41. Keeping
    // 40 cuts off its very last byte.
    writeBytes(cut, std::vector<uint8_t>(bytes.begin(), bytes.begin() + 40));
    std::vector<uint8_t> many = bytes;
    // Bytes 10 and 11 hold the track count, high byte first. The low byte keeps its 2, hence the
    // 32514 in the expected message.
    many[10] = 0x7F;  // 32512 declared tracks
    writeBytes(tracks, many);
    std::vector<uint8_t> longChunk = bytes;
    // The first chunk's length field is bytes 18 to 21, high byte first. Its true value is 19, so
    // the message must say 4096 + 19 = 4115.
    longChunk[18 + 2] = 0x10;  // the first MTrk claims 4096 more bytes
    writeBytes(chunk, longChunk);
    writeBytes(notElf, {'n', 'o', 't', ' ', 'e', 'l', 'f'});
    writeBytes(junk, {'j', 'u', 'n', 'k'});
    // Saves a valid state to damage in two ways. The short copy is made before the id is altered,
    // so each file has just one thing wrong with it.
    ASSERT_EQ(runTool({"state", "save", "-p", QLUME_PROBE_PATH, otherFxp}).exitCode, 0);
    std::vector<uint8_t> fxp = readBytes(otherFxp);
    writeBytes(shortFxp, std::vector<uint8_t>(fxp.begin(), fxp.end() - 2));
    fxp[19] = 'X';  // another plug-in's id
    writeBytes(otherFxp, fxp);

    const std::string probe = QLUME_PROBE_PATH;
    // One row per failure: arguments, exit code, and a piece of the message that must appear
    // somewhere in the output. Wording around that piece may change freely. The libm row needs a
    // real shared library that loads but is no plug-in, which is why it names a system path for
    // x86_64 Debian.
    const struct {
        std::vector<std::string> args;
        int code;
        const char* message;
    } cases[] = {
        {{}, 2, "usage: qlume COMMAND"},
        {{"perform"}, 2, "unknown command 'perform'"},
        {{"render", song}, 2, "give the output file"},
        {{"render", song, "-o", wav, "--bogus"}, 2, "unknown option --bogus"},
        {{"render", song, "-o", wav, "--rate", "5"}, 2, "--rate wants a whole number from 8000"},
        {{"render", song, "-o", dir.file("out.mp3")}, 2, "must be .wav or .flac"},
        {{"render", song, "-o", dir.file("o.flac"), "--format", "float"}, 2, "FLAC holds integer samples"},
        {{"render", "-p", probe, song, "-o", wav, "--set", "Levl=3"}, 2, "unknown parameter 'Levl'; nearest: Level"},
        {{"render", "-p", probe, song, "-o", wav, "--set", "Level"}, 2, "--set wants ID=VALUE"},
        {{"render", "-p", probe, dir.file("missing.mid"), "-o", wav}, 3, "missing.mid: cannot open"},
        {{"render", "-p", probe, empty, "-o", wav}, 3, "empty file (0 bytes)"},
        {{"render", "-p", probe, cut, "-o", wav}, 3, "truncated"},
        {{"render", "-p", probe, tracks, "-o", wav}, 3, "declares 32514 tracks"},
        {{"render", "-p", probe, chunk, "-o", wav}, 3, "claims 4115 bytes"},
        {{"render", "-p", probe, song, "-o", dir.file("no/such/dir/out.wav")}, 3, "cannot write"},
        {{"info", "-p", probe, "--state", dir.file("none.fxp")}, 3, "none.fxp: cannot open"},
        {{"info", "-p", probe, "--state", shortFxp}, 3, "does not match"},
        {{"info", "-p", dir.file("none.so")}, 4, "does not exist"},
        {{"info", "-p", notElf}, 4, "cannot load plug-in"},
        {{"info", "-p", "/lib/x86_64-linux-gnu/libm.so.6"}, 4, "exports no VSTPluginMain"},
        {{"info", "-p", "no-such-plugin-anywhere"}, 4, "searched (recursively):"},
        {{"info", "-p", probe, "--state", junk}, 5, "refused this state"},
        {{"info", "-p", probe, "--state", otherFxp}, 5, "belongs to plug-in 'PrbX', not to this one ('Prb1')"},
        {{"info", "-p", probe, "--set", "Mode=Medium"}, 5, "does not accept 'Medium'"},
        {{"render", "-p", probe, song, "-o", wav, "--set", "Crash=On"},
         6,
         "crashed with SIGSEGV (invalid memory access) inside the plug-in's processReplacing"},
    };
    // EXPECT rather than ASSERT, so one wrong row does not hide the rows after it; the joined
    // arguments tell which row failed.
    for (const auto& c : cases) {
        const RunResult run = runTool(c.args);
        std::string line;
        for (const auto& a : c.args)
            line.append(" ").append(a);
        EXPECT_EQ(run.exitCode, c.code) << line << "\n" << run.output;
        EXPECT_NE(run.output.find(c.message), std::string::npos) << line << "\n" << run.output;
    }
}

TEST(ToolCommands, FindsPluginsByNameInTheSearchPathsAndInstalls)
{
    TempDir dir;
    std::filesystem::create_directories(dir.file("a/b"));
    std::filesystem::copy_file(QLUME_PROBE_PATH, dir.file("a/b/Probe-Copy.so"));
    // The file sits two folders below the search path, and the name given differs in case and
    // lacks ".so". The first variable names a folder that does not exist, which must not stop the
    // search from going on to the second.
    RunResult run = runTool({"info", "-p", "probe-copy"},
                            "VST_PATH=" + quote(dir.file("none")) + " LXVST_PATH=" + quote(dir.file("a")));
    EXPECT_EQ(run.exitCode, 0) << run.output;
    EXPECT_NE(run.output.find(dir.file("a/b/Probe-Copy.so")), std::string::npos) << run.output;

    run = runTool({"install", "-p", QLUME_PROBE_PATH, "--dir", dir.file("vst")});
    EXPECT_EQ(run.exitCode, 0) << run.output;
    EXPECT_TRUE(fileExists(dir.file("vst/qlume-probe.so")));
    // Without -p the tool installs its own plug-in build, named after the machine type. HOME
    // points into the temporary folder, so the user's real one stays out of the test.
    run = runTool({"install", "--dir", dir.file("home/.vst")}, "HOME=" + quote(dir.file("home")));
    EXPECT_EQ(run.exitCode, 0) << run.output;
    EXPECT_TRUE(fileExists(dir.file("home/.vst/qlume-x86_64.so")));
}

// A tool installed under a prefix copies the ARM build it finds in PREFIX/lib/vst,
// and only an ELF library of the asked target.
TEST(ToolCommands, InstallsAnotherTargetsBuildIntoAFolder)
{
    TempDir dir;
    std::filesystem::create_directories(dir.file("usr/bin"));
    std::filesystem::create_directories(dir.file("usr/lib/vst"));
    // The tool has to be a copy inside the prefix, since it looks for libraries relative to where
    // it lies itself. That is also why this test runs shell commands instead of runTool.
    std::filesystem::copy_file(QLUME_TOOL_PATH, dir.file("usr/bin/qlume"));
    // An ELF header is all install reads: 64-bit little-endian, machine 183 (AArch64).
    std::vector<uint8_t> header(64, 0);
    const uint8_t ident[] = {0x7f, 'E', 'L', 'F', 2, 1, 1};
    std::copy(std::begin(ident), std::end(ident), header.begin());
    // The machine field is two bytes at offset 18, low byte first, so 183 fits in the first and
    // the second stays zero.
    header[18] = 183;
    writeBytes(dir.file("usr/lib/vst/qlume-aarch64.so"), header);
    // A library under the wrong name: the probe is an x86_64 one.
    std::filesystem::copy_file(QLUME_PROBE_PATH, dir.file("usr/lib/vst/qlume-armv7.so"));

    const std::string environment = "HOME=" + quote(dir.file("home")) + " VST_PATH= LXVST_PATH=";
    const std::string tool = quote(dir.file("usr/bin/qlume"));
    RunResult run = runShell(environment + " " + tool + " install --arch aarch64 --dir " + quote(dir.file("device")));
    ASSERT_EQ(run.exitCode, 0) << run.output;
    EXPECT_TRUE(fileExists(dir.file("device/qlume-aarch64.so")));

    // Code 3 is for a library file that turns out to be the wrong kind; code 2 is for requests
    // that are wrong as written.
    const struct {
        const char* args;
        int code;
        const char* message;
    } refused[] = {
        {"install --arch armv7 --dir d", 3, "qlume-armv7.so is not an armv7 library"},
        {"install --arch aarch64", 2, "an aarch64 build is for another machine; give --dir"},
        {"install --arch sparc --dir d", 2, "unknown --arch 'sparc'"},
        {"install --arch aarch64 -p x.so --dir d", 2, "give --plugin or --arch, not both"},
    };
    for (const auto& c : refused) {
        // The rows give "d" as a relative folder, so the command first moves into the temporary
        // folder; anything written by mistake is left there.
        run = runShell("cd " + quote(dir.path()) + " && " + environment + " " + tool + " " + c.args);
        EXPECT_EQ(run.exitCode, c.code) << c.args << "\n" << run.output;
        EXPECT_NE(run.output.find(c.message), std::string::npos) << c.args << "\n" << run.output;
    }
    // The row that asked for aarch64 without --dir must not have fallen back to the default
    // plug-in folder.
    EXPECT_FALSE(fileExists(dir.file("home/.vst/qlume-aarch64.so")));

    // Installed elsewhere, with nothing under its prefix: the build tree it was
    // built in (when that target is built there) or a message that says what
    // to do, never a build-tree place made up from the tool's own folder.
    std::filesystem::create_directories(dir.file("opt/bin"));
    std::filesystem::copy_file(QLUME_TOOL_PATH, dir.file("opt/bin/qlume"));
    run = runShell(environment + " " + quote(dir.file("opt/bin/qlume")) + " install --arch armv7 --dir " +
                   quote(dir.file("device7")));
    // The exit code is not fixed here, because it depends on which targets were built on this
    // machine. Either outcome is checked below, and this line applies to both.
    EXPECT_EQ(run.output.find("\n  /armv7/host/"), std::string::npos) << run.output;
    if (run.exitCode == 0)
        EXPECT_TRUE(fileExists(dir.file("device7/qlume-armv7.so"))) << run.output;
    else
        EXPECT_NE(run.output.find("or give --plugin with its path"), std::string::npos) << run.output;
}

// --lv2 copies the whole bundle folder: from the build tree into ~/.lv2, and
// from an installed prefix's lib/lv2; a prefix without one is told so.
TEST(ToolCommands, InstallsTheLv2Bundle)
{
    TempDir dir;
    // No --dir, so this run covers the default place; the new HOME turns it into a folder of the
    // test.
    RunResult run = runTool({"install", "--lv2"}, "HOME=" + quote(dir.file("home")));
    ASSERT_EQ(run.exitCode, 0) << run.output;
    for (const char* file : {"manifest.ttl", "qlume.ttl", "qlume.so"})
        EXPECT_TRUE(fileExists(dir.file(std::string("home/.lv2/qlume.lv2/") + file))) << file;

    std::filesystem::create_directories(dir.file("usr/bin"));
    std::filesystem::create_directories(dir.file("usr/lib/vst"));
    std::filesystem::copy_file(QLUME_TOOL_PATH, dir.file("usr/bin/qlume"));
    // With the VST library in place, the missing bundle is the only thing that can make the next
    // command fail.
    std::filesystem::copy_file(QLUME_PROBE_PATH, dir.file("usr/lib/vst/qlume-x86_64.so"));
    const std::string environment = "HOME=" + quote(dir.file("home")) + " VST_PATH= LXVST_PATH=";
    const std::string tool = quote(dir.file("usr/bin/qlume"));
    run = runShell(environment + " " + tool + " install --lv2 --dir " + quote(dir.file("device")));
    EXPECT_EQ(run.exitCode, 3) << run.output;
    EXPECT_NE(run.output.find("no LV2 bundle beside"), std::string::npos) << run.output;
    // The bundle installed by the first step now serves as the prefix's own. The copy takes the
    // contents of .lv2, so the bundle lands in usr/lib/lv2/qlume.lv2, and the command that has
    // just failed must then succeed.
    std::filesystem::copy(dir.file("home/.lv2"), dir.file("usr/lib/lv2"), std::filesystem::copy_options::recursive);
    run = runShell(environment + " " + tool + " install --lv2 --dir " + quote(dir.file("device")));
    EXPECT_EQ(run.exitCode, 0) << run.output;
    EXPECT_TRUE(fileExists(dir.file("device/qlume.lv2/qlume.so")));
    run = runShell(environment + " " + tool + " install --lv2 -p x.so");
    EXPECT_EQ(run.exitCode, 2) << run.output;
}

TEST(ToolCommands, EveryCommandHasHelpWithAnExample)
{
    for (const char* command : {"render", "info", "state", "bench", "install", "batch"}) {
        const RunResult run = runTool({command, "--help"});
        EXPECT_EQ(run.exitCode, 0) << command;
        // The match includes the line break and the two-space indent, so a change to the layout of
        // the help text fails here too.
        EXPECT_NE(run.output.find(std::string("example:\n  qlume ").append(command)), std::string::npos)
            << command << "\n"
            << run.output;
    }
}

TEST(ToolCommands, BenchComparesTwoPlugins)
{
    // The probe runs against itself, briefly, since only the report's form is checked: timings
    // differ from run to run. The ratio line must use the plug-ins' own names, not their paths.
    const RunResult run =
        runTool({"bench", "-p", QLUME_PROBE_PATH, "--vs", QLUME_PROBE_PATH, "--seconds", "0.2", "--rounds", "2"});
    ASSERT_EQ(run.exitCode, 0) << run.output;
    EXPECT_NE(run.output.find("ns/frame"), std::string::npos) << run.output;
    EXPECT_NE(run.output.find("ratio Probe / Probe"), std::string::npos) << run.output;
}

namespace {

// A short abc2midi-free song: a chord and a bass note, one second at 120 bpm.
std::vector<uint8_t> shortSong()
{
    // A single status byte, 0x90, serves all eight note events; velocity 0 makes the last four
    // releases. They come after 0x81 0x40 = 192 ticks, two quarter notes at 96 ticks each, which
    // is one second at MIDI's default tempo.
    return smf(0, 1, 96, {{0x00, 0x90, 0x30, 0x64, 0x00, 0x3C, 0x64, 0x00, 0x40, 0x64, 0x00, 0x43, 0x64, 0x81, 0x40,
                           0x30, 0x00, 0x00, 0x3C, 0x00, 0x00, 0x40, 0x00, 0x00, 0x43, 0x00, 0x00, 0xFF, 0x2F, 0x00}});
}

// Checks a stereo render made at 48000 Hz: finite samples, a peak above minPeak, then the closing
// silence. A failed ASSERT in here leaves only this helper; the calling test goes on.
void expectSoundThenSilence(const std::string& wav, double minPeak)
{
    const qlume::AudioData audio = qlume::readAudioFile(wav);
    ASSERT_EQ(audio.channels.size(), 2u);
    const qlume::Levels levels = qlume::measureLevels(audio.channels);
    EXPECT_GT(levels.peak, minPeak);
    for (const auto& channel : audio.channels) {
        for (float x : channel)
            ASSERT_TRUE(std::isfinite(x));
        // Keeps the subtraction below from wrapping round: sizes are unsigned, so a shorter
        // channel would give a huge start index.
        ASSERT_GE(channel.size(), static_cast<size_t>(kSilenceFrames));
        // The render ends after half a second below -120 dBFS.
        for (size_t i = channel.size() - kSilenceFrames; i < channel.size(); ++i)
            ASSERT_LT(std::fabs(channel[i]), 1e-6f);
    }
}

}  // namespace

TEST(ToolCommands, RendersThroughAmsynth)
{
    if (!fileExists(kAmsynth))
        FAIL() << "amsynth is not installed (Debian package amsynth)";
    TempDir dir;
    writeBytes(dir.file("song.mid"), shortSong());
    const RunResult run = runTool(
        {"render", "-p", kAmsynth, dir.file("song.mid"), "-o", dir.file("out.wav"), "--set", "amp_release=@0.1"},
        // amsynth's own allocations are not freed at close: not ours to report.
        "ASAN_OPTIONS=detect_leaks=0 HOME=" + quote(dir.path()));
    ASSERT_EQ(run.exitCode, 0) << run.output;
    expectSoundThenSilence(dir.file("out.wav"), 0.01);
}

TEST(ToolCommands, RendersThroughQLumeWithItsDescriptor)
{
    TempDir dir;
    writeBytes(dir.file("song.mid"), shortSong());
    const std::string plugin = QLUME_PLUGIN_PATH;
    RunResult run = runTool({"info", "-p", plugin, "--json"});
    ASSERT_EQ(run.exitCode, 0) << run.output;
    // As with the probe, the JSON is taken from the first brace on.
    const nlohmann::json info = nlohmann::json::parse(run.output.substr(run.output.find('{')));
    EXPECT_EQ(info["name"], "Q-LUME");
    EXPECT_EQ(info["uniqueIdText"], "QL10");
    ASSERT_TRUE(info["descriptor"].is_object());
    // Count and position are fixed on purpose as exact numbers: adding a parameter, or moving
    // cutoff away from index 11, means changing these lines as well.
    EXPECT_EQ(info["descriptor"]["params"].size(), 145u);
    EXPECT_EQ(info["parameters"][11]["id"], "cutoff");
    EXPECT_EQ(info["parameters"][11]["value"], 4000);

    const std::string fxp = dir.file("bright.fxp");
    // Mixes the ways to name things: a parameter by id or by its display name with a space in it,
    // and a value as a number or as one of the choice texts.
    run = runTool({"state", "save", "-p", plugin, "--set", "cutoff=9000", "--set", "osc1wave=Square", "--set",
                   "Echo Time=1/8 D", "--set", "hall=0", "--set", "echo=0", fxp});
    ASSERT_EQ(run.exitCode, 0) << run.output;
    // The saved state and a further --set are used together in one render.
    run = runTool(
        {"render", "-p", plugin, dir.file("song.mid"), "-o", dir.file("out.wav"), "--state", fxp, "--set", "rel=50"});
    ASSERT_EQ(run.exitCode, 0) << run.output;
    expectSoundThenSilence(dir.file("out.wav"), 0.01);
    const qlume::AudioData audio = qlume::readAudioFile(dir.file("out.wav"));
    // No sample may go beyond full scale.
    EXPECT_LE(qlume::measureLevels(audio.channels).peak, 1.0f);

    // The same kind of mistake as Mode=Medium on the probe, but with code 2 instead of 5, and the
    // message lists the valid choices along with the nearest one.
    run = runTool({"info", "-p", plugin, "--set", "osc1wave=sawtooth"});
    EXPECT_EQ(run.exitCode, 2) << run.output;
    EXPECT_NE(run.output.find("(nearest: Saw"), std::string::npos) << run.output;
    EXPECT_NE(run.output.find("index 0 to 3: Sine, Triangle, Saw, Square"), std::string::npos) << run.output;
}
