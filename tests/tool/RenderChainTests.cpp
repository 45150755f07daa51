// qlume render beyond one instrument and one MIDI file: audio input (routed,
// converted to the render's rate, from standard input), chains with K:
// addressing, automation, NaN and silence checks, output that appears only
// whole (failures, a full disk, interrupts, crashes), a WAV stream on
// standard output, --max-length and --tail-threshold, and the peers
// Dragonfly and MVerb processing a WAV made with sox alone and after Q-LUME.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "tests/tool/ToolTestSupport.h"
#include "tools/qlume/AudioFile.h"
#include "tools/qlume/Automation.h"
#include "tools/qlume/Chain.h"

using namespace tooltest;

namespace {

// Also the rate a render has when it gets neither --rate nor an input file, as the song cases of
// the peers test expect.
constexpr int kRate = 48000;
constexpr const char* kDragonflyRoom = "/usr/lib/lxvst/DragonflyRoomReverb-vst.so";
constexpr const char* kMVerb = "/usr/lib/vst/MVerb-vst.so";

// One note (C4, velocity 127) at tick 0, off at tick 480 (half a second at 120 bpm).
std::vector<uint8_t> oneNote()
{
    // A delta time holds seven bits in each byte, so 0x83 0x60 is 3 * 128 + 96 = 480 ticks.
    return smf(0, 1, 480, {{0x00, 0x90, 0x3C, 0x7F, 0x83, 0x60, 0x80, 0x3C, 0x00, 0x00, 0xFF, 0x2F, 0x00}});
}

// A song without notes, half a second long.
std::vector<uint8_t> noNotes() { return smf(0, 1, 480, {{0x83, 0x60, 0xFF, 0x2F, 0x00}}); }

// A sawtooth from 0 up to 0.999 * scale that starts over every 1000 frames. Neighbouring frames
// differ, so audio shifted by a single frame fails an exact comparison.
std::vector<float> ramp(size_t frames, float scale)
{
    std::vector<float> v(frames);
    for (size_t i = 0; i < frames; ++i)
        v[i] = scale * static_cast<float>(i % 1000) / 1000.0f;
    return v;
}

// One line of the effect probe's log: where a block starts, how many frames it has and the gain it
// ran with.
struct BlockLog {
    int64_t sample;
    int32_t frames;
    double gain;
};

std::vector<BlockLog> readEffectLog(const std::string& path)
{
    std::vector<BlockLog> blocks;
    std::ifstream in(path);
    std::string kind;
    BlockLog b{};
    // Each line is a word and three numbers; the word is read and dropped. Reading stops at the
    // first line that does not fit, and a file that is not there gives an empty list, so the
    // caller has to check for that.
    while (in >> kind >> b.sample >> b.frames >> b.gain)
        blocks.push_back(b);
    return blocks;
}

// GoogleTest builds a new fixture for each test, so each one gets its own folder and an output
// path in it.
class RenderChain : public ::testing::Test {
protected:
    TempDir dir;
    std::string effect = QLUME_EFFECT_PROBE_PATH;
    std::string probe = QLUME_PROBE_PATH;
    // Members are initialised in the order they are declared, so dir has to stay above this line.
    std::string out = dir.file("out.wav");
};

TEST_F(RenderChain, InputGoesToTheFirstPluginMonoToEveryInputAtItsOwnRateOrConverted)
{
    const std::string mono = dir.file("mono.wav"), stereo = dir.file("stereo.wav"), slow = dir.file("slow.wav");
    const std::vector<float> a = ramp(4800, 0.5f), b = ramp(4800, -0.25f);
    qlume::writeAudioFile(mono, {a}, kRate, qlume::SampleFormat::Float32);
    qlume::writeAudioFile(stereo, {a, b}, 44100, qlume::SampleFormat::Float32);

    // Mono to both inputs; the render lasts the input plus the fixed tail; the MIDI file is optional.
    RunResult run = runTool({"render", "-p", effect, "--input", mono, "--tail", "0.1", "-o", out});
    ASSERT_EQ(run.exitCode, 0) << run.output;
    qlume::AudioData audio = qlume::readAudioFile(out);
    EXPECT_EQ(audio.sampleRate, kRate);
    ASSERT_EQ(audio.channels.size(), 2u);
    // 4800 frames of input and a tail of 0.1 s, which is another 4800 at 48 kHz.
    ASSERT_EQ(audio.channels[0].size(), 4800u + 4800u);
    for (size_t i = 0; i < a.size(); ++i) {
        // Exact equality is meant: at its default gain the probe passes samples on unchanged, so a
        // difference comes from the routing or the file.
        ASSERT_EQ(audio.channels[0][i], a[i]) << i;
        ASSERT_EQ(audio.channels[1][i], a[i]) << i;
    }

    // Stereo in order, at the input's own rate; --channels 1 writes the first output only.
    run = runTool({"render", "-p", effect, "--input", stereo, "--tail", "0", "--channels", "1", "-o", out});
    ASSERT_EQ(run.exitCode, 0) << run.output;
    audio = qlume::readAudioFile(out);
    EXPECT_EQ(audio.sampleRate, 44100);
    ASSERT_EQ(audio.channels.size(), 1u);
    ASSERT_EQ(audio.channels[0].size(), 4800u);
    // Here a holds 0.5 * 0.234 = 0.117 and b holds -0.0585, so this also shows which of the two
    // channels was kept.
    EXPECT_EQ(audio.channels[0][1234], a[1234]);

    // Standard input, converted from 44100 to 96000 Hz: the length scales and a steady tone keeps its level.
    std::vector<float> tone(44100);
    for (size_t i = 0; i < tone.size(); ++i)
        tone[i] = 0.5f * static_cast<float>(std::sin(2.0 * M_PI * 1000.0 * static_cast<double>(i) / 44100.0));
    qlume::writeAudioFile(slow, {tone, tone}, 44100, qlume::SampleFormat::Float32);
    // Through a pipe the input cannot be rewound, so the tool has to read the file in one pass.
    run = runShell("cat " + quote(slow) + " | " + quote(QLUME_TOOL_PATH) + " render -p " + quote(effect) +
                   " --input - --rate 96000 --tail 0 -o " + quote(out));
    ASSERT_EQ(run.exitCode, 0) << run.output;
    audio = qlume::readAudioFile(out);
    EXPECT_EQ(audio.sampleRate, 96000);
    // One second of sound: 44100 * 96000 / 44100 = 96000 frames, with room for the converter
    // rounding at the ends.
    EXPECT_NEAR(static_cast<double>(audio.channels[0].size()), 96000.0, 2.0);
    float peak = 0.0f;
    // Only the middle is measured. The tone starts and stops abruptly, and near such edges a rate
    // converter can overshoot or fall short of the steady level.
    for (size_t i = 20000; i < 70000; ++i)
        peak = std::max(peak, std::fabs(audio.channels[1][i]));
    EXPECT_NEAR(peak, 0.5f, 0.01f);

    // Not audio, a folder, or a missing file: file errors.
    writeBytes(dir.file("junk.wav"), {1, 2, 3, 4, 5});
    // All three must give exit code 3 like any file error, whether opening the file fails or its
    // content cannot be read.
    for (const std::string& bad : {dir.file("junk.wav"), dir.path(), dir.file("none.wav")}) {
        run = runTool({"render", "-p", effect, "--input", bad, "-o", out});
        EXPECT_EQ(run.exitCode, 3) << bad << "\n" << run.output;
    }

    // NaN or infinity in the input is the file's fault, named by its frame (past the
    // first read of the file, and before a rate conversion would smear it).
    struct Poisoned {
        // Counted from 0, and the message shows it as it is. The channel is counted from 0 here
        // too, but the message counts it from 1.
        size_t frame;
        size_t channel;
        float value;
        std::vector<std::string> extra;
    };
    const Poisoned poisoned[] = {
        {4500, 0, std::nanf(""), {}}, {3, 1, -INFINITY, {"--rate", "96000"}}, {4799, 1, INFINITY, {"-p", effect}}};
    // Recognisable old content: a refused input must leave an existing output file byte for byte
    // as it was.
    writeBytes(out, {'o', 'l', 'd'});
    for (const Poisoned& p : poisoned) {
        std::vector<std::vector<float>> channels = {a, b};
        channels[p.channel][p.frame] = p.value;
        // Has to be a float format, since integer samples cannot hold NaN or infinity.
        qlume::writeAudioFile(dir.file("poisoned.wav"), channels, kRate, qlume::SampleFormat::Float32);
        std::vector<std::string> args = {"render", "-p", effect, "--input", dir.file("poisoned.wav"), "-o", out};
        args.insert(args.end(), p.extra.begin(), p.extra.end());
        run = runTool(args);
        EXPECT_EQ(run.exitCode, 3) << run.output;
        EXPECT_NE(run.output.find("poisoned.wav: frame " + std::to_string(p.frame) + " (channel " +
                                  std::to_string(p.channel + 1) + ") holds NaN or infinity"),
                  std::string::npos)
            << run.output;
        // The bad value must be caught before it reaches the chain, or the effect that merely
        // passes it on would be blamed.
        EXPECT_EQ(run.output.find("put out NaN"), std::string::npos) << run.output;
        EXPECT_EQ(readBytes(out), std::vector<uint8_t>({'o', 'l', 'd'}));
    }
}

TEST_F(RenderChain, EachPluginsOutputsFeedTheNextAndKAddressesAPosition)
{
    const std::string song = dir.file("song.mid");
    writeBytes(song, oneNote());
    // The probe's impulse (velocity 127 -> 1.0, note 60 -> 60/127) through two gains.
    RunResult run = runTool({"render", "-p", probe, "-p", effect, "-p", effect, "--set", "2:Gain=@0.5", "--set",
                             "3:0=@0.25", song, "-o", out, "--tail", "0.1"});
    ASSERT_EQ(run.exitCode, 0) << run.output;
    qlume::AudioData audio = qlume::readAudioFile(out);
    ASSERT_EQ(audio.channels.size(), 2u);
    // 1.0 * 0.5 * 0.25 = 0.125. The two effects are the same plug-in with separate settings, one
    // addressed by the parameter's name and the other by its index.
    EXPECT_FLOAT_EQ(audio.channels[0][0], 0.125f);
    EXPECT_FLOAT_EQ(audio.channels[1][0], 60.0f / 127.0f * 0.125f);

    // A position outside the chain, and a K: that is not all digits (an unknown parameter "x2:Gain").
    run = runTool({"render", "-p", probe, "-p", effect, "--set", "3:Gain=@0.5", song, "-o", out});
    EXPECT_EQ(run.exitCode, 2);
    // The chain has two plug-ins, so position 3 is the first one outside it.
    EXPECT_NE(run.output.find("K: goes from 1 to 2"), std::string::npos) << run.output;
    run = runTool({"render", "-p", probe, "-p", effect, "--set", "x2:Gain=@0.5", song, "-o", out});
    EXPECT_EQ(run.exitCode, 2);
    // With the x the text before the colon is no position, so the whole of "x2:Gain" is looked up
    // as a name and shown that way in the error.
    EXPECT_NE(run.output.find("unknown parameter 'x2:Gain'"), std::string::npos) << run.output;
}

TEST_F(RenderChain, AutomationMovesAlongStraightLinesAtLeastEvery32Frames)
{
    const std::string song = dir.file("song.mid"), log = dir.file("effect.log"), csv = dir.file("gain.csv");
    writeBytes(song, noNotes());
    // The same curve as the list below, in the form of a file with a header line and a comment,
    // both of which the reader has to pass over.
    std::ofstream(csv) << "time,value\n0,@0\n# up in one second, down by beat 4 (two seconds)\n1,@1\n4b,@0.5\n";
    // Half a second of song and a tail of 2.5 s make 3 s, one second more than the curve needs.
    // That last second is where whole blocks of 512 can show up again.
    const std::vector<std::string> plain = {"render", "-p", probe,    "-p",  effect,    song,
                                            "-o",     out,  "--tail", "2.5", "--block", "512"};
    // The list and the file describe one curve, so both have to pass the same checks.
    for (const std::string& curve : {std::string("2:Gain=0:@0,1:@1,4b:@0.5"), "2:Gain=" + csv}) {
        std::vector<std::string> args = plain;
        args.insert(args.end(), {"--automate", curve});
        const RunResult run = runTool(args, "QLUME_EFFECT_LOG=" + quote(log));
        ASSERT_EQ(run.exitCode, 0) << curve << "\n" << run.output;
        const std::vector<BlockLog> blocks = readEffectLog(log);
        // Without this an unwritten log would pass, because the loop below would have nothing to
        // check.
        ASSERT_FALSE(blocks.empty());
        for (const BlockLog& b : blocks) {
            const double t = static_cast<double>(b.sample) / kRate;
            // Up from 0 to 1 in the first second, down to 0.5 in the next, then held: at 1.5 s the
            // gain is 1 - 0.5 * 0.5 = 0.75. Each block is compared at its first frame.
            const double expected = t <= 1.0 ? t : t <= 2.0 ? 1.0 - 0.5 * (t - 1.0) : 0.5;
            ASSERT_NEAR(b.gain, expected, 1e-4) << curve << " at " << b.sample;
            if (t < 2.0) {
                // On the steepest part 32 frames move the gain by 32 / 48000, about 0.0007, which
                // bounds the step from one block to the next.
                ASSERT_LE(b.frames, 32) << curve << " at " << b.sample;
            }
        }
        // After the last point the blocks are whole again.
        EXPECT_TRUE(std::any_of(blocks.begin(), blocks.end(), [](const BlockLog& b) { return b.frames == 512; }));
    }
    // Times that go backwards, and a malformed list.
    for (const char* curve : {"2:Gain=1:@1,0.5:@0", "2:Gain=1-@1", "2:Gain=soon:@1"}) {
        std::vector<std::string> args = plain;
        args.insert(args.end(), {"--automate", curve});
        // Exit code 2 is the one for wrong arguments. The chain and the song are those that
        // rendered above, so only the curve can be the cause.
        EXPECT_EQ(runTool(args).exitCode, 2) << curve;
    }
}

TEST_F(RenderChain, NaNIsAnErrorNamingThePluginAndFailuresLeaveTheOldFileAlone)
{
    const std::string song = dir.file("song.mid");
    writeBytes(song, oneNote());
    // The three failures below all aim at this file, and its content is compared once after the
    // last of them.
    writeBytes(out, {'o', 'l', 'd'});
    RunResult run = runTool({"render", "-p", probe, "-p", effect, "--set", "2:Poison=On", song, "-o", out});
    // The exit code tells the failures apart: 5 for NaN or infinity from a plug-in, 6 for a crash
    // inside one, 3 for a file that cannot be written.
    EXPECT_EQ(run.exitCode, 5) << run.output;
    EXPECT_NE(run.output.find("plug-in 2 of the chain ('Effect Probe') put out NaN or infinity"), std::string::npos)
        << run.output;
    // A crash inside the plug-in.
    run = runTool({"render", "-p", probe, "--set", "Crash=On", song, "-o", out, "--picture", dir.file("p.png")});
    EXPECT_EQ(run.exitCode, 6) << run.output;
    // A full disk (here: a file size limit of 64 KiB).
    run = runShell("ulimit -f 64; " + quote(QLUME_TOOL_PATH) + " render -p " + quote(probe) + " " + quote(song) +
                   " --tail 30 -o " + quote(out));
    // Passing the size limit raises SIGXFSZ, which ends a process by default. Exit code 3 with a
    // message shows that the tool got the failed write as an ordinary error.
    EXPECT_EQ(run.exitCode, 3) << run.output;
    EXPECT_NE(run.output.find("cannot write " + out), std::string::npos) << run.output;
    EXPECT_EQ(readBytes(out), std::vector<uint8_t>({'o', 'l', 'd'}));
    EXPECT_EQ(partialFiles(dir.path()), 0u);
    // The crashed render had also been asked for a picture, and that must not be left behind
    // either.
    EXPECT_FALSE(fileExists(dir.file("p.png")));
}

TEST_F(RenderChain, AnInterruptedRenderLeavesTheOldFileAndNoPartialFile)
{
    const std::string song = dir.file("song.mid");
    writeBytes(song, oneNote());
    writeBytes(out, {'o', 'l', 'd'});
    // The shell starts the render in the background and looks for its temporary file up to 1000
    // times, 10 ms apart. A non-interactive shell starts background commands with SIGINT ignored,
    // so the INT round needs the tool to set up its own handling of that signal.
    for (const char* signal : {"INT", "TERM"}) {
        // Fifty minutes of Q-LUME's tail take seconds; the signal comes as soon as the
        // temporary file is there, long before the end however fast the machine.
        const RunResult run =
            runShell(quote(QLUME_TOOL_PATH) + " render -q " + quote(song) + " --tail 3000 -o " + quote(out) +
                     " & pid=$!; for i in $(seq 1000); do ls -A " + quote(dir.path()) +
                     " | grep -q '[.]part-' && break; sleep 0.01; done; kill -" + signal + " $pid; wait $pid");
        // wait passes on the render's status, 128 plus the signal's number: 130 for SIGINT (2) and
        // 143 for SIGTERM (15).
        EXPECT_EQ(run.exitCode, std::string(signal) == "INT" ? 130 : 143) << run.output;
        EXPECT_EQ(readBytes(out), std::vector<uint8_t>({'o', 'l', 'd'})) << signal;
        EXPECT_EQ(partialFiles(dir.path()), 0u) << signal;
    }
}

TEST_F(RenderChain, WarningsForAnEffectWithoutInputAndASilentRender)
{
    const std::string song = dir.file("song.mid");
    writeBytes(song, noNotes());
    RunResult run = runTool({"render", "-p", effect, song, "-o", out});
    // Both findings are warnings only, so the render still succeeds and writes its file.
    EXPECT_EQ(run.exitCode, 0) << run.output;
    EXPECT_NE(run.output.find("plug-in 1 ('Effect Probe') is an effect and gets neither audio nor MIDI"),
              std::string::npos)
        << run.output;
    EXPECT_NE(run.output.find("the output is silent"), std::string::npos) << run.output;
    run = runTool({"render", "-p", probe, "-p", effect, song, "-o", out});
    // With the probe in front the effect is fed by the chain. The song is still empty, so the
    // warning depends on the place in the chain and not on the sound.
    EXPECT_EQ(run.output.find("gets neither"), std::string::npos) << run.output;
}

TEST_F(RenderChain, StandardOutputGetsAWavStreamWithStreamingSizesWhenItCannotSeek)
{
    const std::string song = dir.file("song.mid"), piped = dir.file("piped.wav"), seekable = dir.file("seek.wav");
    writeBytes(song, oneNote());
    const std::string tool = quote(QLUME_TOOL_PATH) + " render -p " + quote(probe) + " " + quote(song);
    // The reference: the same render written straight to a file, whose samples the stream has to
    // repeat.
    ASSERT_EQ(runTool({"render", "-p", probe, song, "-o", out}).exitCode, 0);
    // cat makes the tool's standard output a pipe, where it cannot go back to fill in sizes once
    // the length is known.
    RunResult run = runShell("{ " + tool + " -o - | cat > " + quote(piped) + "; }");
    ASSERT_EQ(run.exitCode, 0) << run.output;
    EXPECT_NE(run.output.find("standard output: "), std::string::npos) << run.output;  // the summary, on stderr
    const std::vector<uint8_t> stream = readBytes(piped), file = readBytes(out);
    ASSERT_GT(stream.size(), 44u);
    // Bytes 4 to 7 hold the size of the whole RIFF chunk and bytes 40 to 43 that of the sample
    // data. Both are left at 0xFFFFFFFF, the largest value, because the length is not known when
    // the header goes out.
    EXPECT_EQ(std::vector<uint8_t>(stream.begin() + 4, stream.begin() + 8), std::vector<uint8_t>(4, 0xFF));
    EXPECT_EQ(std::vector<uint8_t>(stream.begin() + 40, stream.begin() + 44), std::vector<uint8_t>(4, 0xFF));
    // The samples are the file's, bit for bit (both 32-bit float).
    const qlume::AudioData audio = qlume::readAudioFile(out);
    // Frames times the two channels. Each sample takes 4 bytes, and the stream's header is exactly
    // 44 bytes.
    const size_t samples = audio.channels[0].size() * 2;
    ASSERT_EQ(stream.size(), 44 + samples * 4);
    // Compared from the end of the file backwards, because the header of a float WAV file may be
    // longer than the stream's 44 bytes. It relies on the samples being the last thing in the
    // file.
    EXPECT_TRUE(std::equal(stream.begin() + 44, stream.end(), file.end() - static_cast<std::ptrdiff_t>(samples * 4)));
    // Redirected to a file, the header gets its real sizes; --format 16 works there too.
    run = runShell("{ " + tool + " -o - --format 16 > " + quote(seekable) + "; }");
    ASSERT_EQ(run.exitCode, 0) << run.output;
    const qlume::AudioData sixteen = qlume::readAudioFile(seekable);
    ASSERT_EQ(sixteen.channels.size(), 2u);
    EXPECT_EQ(sixteen.channels[0].size(), audio.channels[0].size());
    // The probe's impulse is at full scale. One step of 16 bits is about 0.00003, so the tolerance
    // leaves room for the rounding and no more than a few steps.
    EXPECT_NEAR(sixteen.channels[0][0], 1.0f, 1e-4f);
}

TEST_F(RenderChain, LengthLimitsAndOutputChecksComeBeforeRendering)
{
    // 40 bytes: the slowest tempo, then one note 2^28 - 1 ticks (of one per quarter) later.
    const std::vector<uint8_t> far = smf(
        0, 1, 1,
        {{0x00, 0xFF, 0x51, 0x03, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x7F, 0x90, 0x3C, 0x64, 0x00, 0xFF, 0x2F, 0x00}});
    // 14 bytes of file header, 8 of track header and 18 of events. Checked so that the bytes above
    // are known to be the small file that is meant.
    ASSERT_EQ(far.size(), 40u);
    const std::string song = dir.file("far.mid"), normal = dir.file("song.mid");
    writeBytes(song, far);
    writeBytes(normal, oneNote());
    RunResult run = runTool({"render", song, "-o", out});
    EXPECT_EQ(run.exitCode, 3) << run.output;
    // 268435455 ticks of 16.777215 s each are about 4503599000 s. The message shows the real
    // length, so the calculation must not overflow on the way.
    EXPECT_NE(run.output.find("lasts 4503599"), std::string::npos) << run.output;
    EXPECT_NE(run.output.find("beyond --max-length 3600.0 s"), std::string::npos) << run.output;
    run = runTool({"render", "-p", probe, normal, "-o", out, "--max-length", "0.25"});
    EXPECT_EQ(run.exitCode, 3) << run.output;
    // The song alone is 0.5 s long, already more than the 0.25 s allowed.
    EXPECT_NE(run.output.find("lasts 0.5 s"), std::string::npos) << run.output;

    // The picture's name and folder, and the output's folder, are checked before any plug-in loads.
    const struct {
        std::vector<std::string> extra;
        int code;
        const char* message;
    } cases[] = {
        {{"-o", out, "--picture", dir.file("p.jpg")}, 2, "ends in .png"},
        {{"-o", out, "--picture", dir.file("none/p.png")}, 3, "does not exist"},
        {{"-o", dir.file("none/out.wav")}, 3, "does not exist"},
    };
    for (const auto& c : cases) {
        // The plug-in named here does not exist. Getting the message about the output instead of
        // one about the plug-in proves which check comes first.
        std::vector<std::string> args = {"render", "-p", dir.file("missing.so"), normal};
        args.insert(args.end(), c.extra.begin(), c.extra.end());
        run = runTool(args);
        // A wrong name for the picture is an error in the arguments (2), a folder that is not
        // there is a file error (3).
        EXPECT_EQ(run.exitCode, c.code) << c.message << "\n" << run.output;
        EXPECT_NE(run.output.find(c.message), std::string::npos) << run.output;
    }
}

TEST_F(RenderChain, WriteErrorsOnStandardOutputAreFileErrorsAndMessagesHaveOnePrefix)
{
    const std::string song = dir.file("song.mid");
    writeBytes(song, oneNote());
    // Three ways to print: a listing, the summary of a render whose audio goes to a proper file,
    // and the help text. Each of them has to notice that its text was lost.
    for (const std::string& command :
         {"info -p " + quote(probe), "render -p " + quote(probe) + " " + quote(song) + " -o " + quote(out),
          std::string("render --help")}) {
        const RunResult run = runShell("{ " + quote(QLUME_TOOL_PATH) + " " + command + " > /dev/full; }");
        EXPECT_EQ(run.exitCode, 3) << command << "\n" << run.output;
        EXPECT_NE(run.output.find("qlume: cannot write to standard output"), std::string::npos) << run.output;
    }
    for (const std::vector<std::string>& args :
         {std::vector<std::string>{"render", song}, {"render", song, "-o", out, "--rate", "5"}, {"info", "extra"}}) {
        const RunResult run = runTool(args);
        EXPECT_EQ(run.exitCode, 2);
        // rfind with position 0 looks only at the start of the text, so this says that the output
        // begins with the prefix.
        EXPECT_EQ(run.output.rfind("qlume: ", 0), 0u) << run.output;
        // The prefix must not be put on twice, nor followed by a second one that names the
        // command.
        EXPECT_EQ(run.output.find("qlume: qlume"), std::string::npos) << run.output;
        EXPECT_EQ(run.output.find("qlume render:"), std::string::npos) << run.output;
    }
}

TEST(RenderTail, TheTailEndsBelowTheThresholdOrAtExactZeros)
{
    TempDir dir;
    const std::string song = dir.file("song.mid");
    writeBytes(song, oneNote());
    std::vector<size_t> lengths;
    for (const char* threshold : {"-60", "-120", "off"}) {
        const std::string out = dir.file(std::string("tail") + threshold + ".wav");
        const RunResult run = runTool({"render", "-q", song, "-o", out, "--tail-threshold", threshold});
        ASSERT_EQ(run.exitCode, 0) << threshold << "\n" << run.output;
        const qlume::AudioData audio = qlume::readAudioFile(out);
        // Decibels to amplitude: -60 gives 10^-3 = 0.001 and -120 gives 0.000001. With "off" the
        // bound is 0, so the end has to be exact zeros.
        const float below = std::string(threshold) == "off" ? 0.0f : std::pow(10.0f, std::stof(threshold) / 20.0f);
        // Checks the last half second, 24000 frames. The note alone lasts that long, so the
        // subtraction in the loop does not go below zero.
        for (const auto& channel : audio.channels)
            for (size_t i = channel.size() - kRate / 2; i < channel.size(); ++i)
                ASSERT_LE(std::fabs(channel[i]), below) << threshold << " at " << i;
        lengths.push_back(audio.channels[0].size());
    }
    // The lower the threshold, the longer the tail is followed, and exact zeros come last of all.
    EXPECT_LT(lengths[0], lengths[1]);
    EXPECT_LT(lengths[1], lengths[2]);
}

// Effects nobody here wrote: a WAV made with sox through Dragonfly and MVerb,
// alone and after Q-LUME, the names found as written.
TEST(RenderPeers, SoxWavThroughDragonflyAndMVerbAloneAndAfterQLume)
{
    // Missing programs fail the test instead of skipping it, and FAIL returns before anything uses
    // them.
    if (!fileExists(kDragonflyRoom) || !fileExists(kMVerb) || runShell("command -v sox").exitCode != 0)
        FAIL() << "Dragonfly Room, MVerb or sox is not installed (Debian packages dragonfly-reverb-vst, "
                  "dpf-plugins-vst and sox)";
    TempDir dir;
    const std::string wav = dir.file("click.wav"), song = dir.file("song.mid");
    // A square wave of 0.05 s followed by half a second of silence, 0.55 s in all. What sounds
    // after the first 50 ms can only come from the reverb.
    ASSERT_EQ(runShell("sox -n -r 44100 -c 2 " + quote(wav) + " synth 0.05 square 220 pad 0 0.5 gain -6").exitCode, 0);
    writeBytes(song, oneNote());
    const struct {
        std::vector<std::string> args;
        // The rate the output must have: that of the input file, the one asked for with --rate, or
        // the default when there is only a song.
        int32_t rate;
    } cases[] = {
        {{"--input", wav, "-p", kDragonflyRoom}, 44100},
        {{"--input", wav, "-p", "mverb"}, 44100},
        {{"--input", wav, "--rate", "48000", "-p", kMVerb, "-p", kDragonflyRoom}, 48000},
        {{song, "--plugin", "qlume", "--plugin", "mverb"}, kRate},
        {{song, "-p", "qlume", "-p", kDragonflyRoom}, kRate},
    };
    for (const auto& c : cases) {
        const std::string out = dir.file("out.wav");
        std::vector<std::string> args = {"render", "-o", out};
        args.insert(args.end(), c.args.begin(), c.args.end());
        std::string line;
        for (const auto& a : args)
            line += " " + a;
        const RunResult run = runTool(args);
        ASSERT_EQ(run.exitCode, 0) << line << "\n" << run.output;
        // The chains differ, but none may be reported as silent or as an effect without input.
        EXPECT_EQ(run.output.find("warning"), std::string::npos) << line << "\n" << run.output;
        const qlume::AudioData audio = qlume::readAudioFile(out);
        EXPECT_EQ(audio.sampleRate, c.rate) << line;
        ASSERT_EQ(audio.channels.size(), 2u) << line;
        // A reverb: sound well after the 50 ms click (or the half-second note) has ended.
        const size_t late = static_cast<size_t>(c.rate) * 6 / 10;
        // Guarantees at least 1000 frames beyond that point. Without it a render cut short would
        // fail with a tail of 0 that says nothing about the cause.
        ASSERT_GT(audio.channels[0].size(), late + 1000) << line;
        float peak = 0.0f, tail = 0.0f;
        for (size_t i = 0; i < audio.channels[0].size(); ++i) {
            for (const auto& channel : audio.channels) {
                ASSERT_TRUE(std::isfinite(channel[i])) << line;
                peak = std::max(peak, std::fabs(channel[i]));
                if (i >= late)
                    tail = std::max(tail, std::fabs(channel[i]));
            }
        }
        EXPECT_GT(peak, 0.01f) << line;
        // 0.0001 is -80 dB, low enough for a fading reverb and well above the exact silence of an
        // output without one.
        EXPECT_GT(tail, 1e-4f) << line;
    }
}

}  // namespace

namespace {

// Plain-value lines: an int steps through every whole value, a skewed float
// moves linearly in its plain value (not in the normalized one).
TEST(AutomationLane, MovesInPlainValuesAndSteps)
{
    // The lane's fields are filled in by hand, so its arithmetic is tested without a plug-in to
    // describe the parameter.
    qlume::AutomationLane steps;
    steps.described_ = true;
    steps.kind_ = "int";
    steps.min_ = 0.0;
    steps.max_ = 10.0;
    steps.shape_ = qlume::AutomationLane::Shape::Stepped;
    // Points are pairs of a frame and a plain value, here one whole step every 10 frames.
    steps.points_ = {{0, 0.0}, {100, 10.0}};
    EXPECT_FLOAT_EQ(steps.valueAt(50), 0.5f);
    // Frame 54 lies at plain 5.4 and rounds to 5, frame 56 at 5.6 and rounds to 6, so the step
    // falls halfway between two whole values. The results are normalized: 5 of 10 is 0.5.
    EXPECT_FLOAT_EQ(steps.valueAt(54), 0.5f);
    EXPECT_FLOAT_EQ(steps.valueAt(56), 0.6f);
    // Before the first point and after the last one the nearest point's value holds, so the line
    // is not extended.
    EXPECT_FLOAT_EQ(steps.valueAt(-5), 0.0f);
    EXPECT_FLOAT_EQ(steps.valueAt(500), 1.0f);
    EXPECT_EQ(steps.nextPointAfter(0), 100);
    // Strictly after the given frame, so a point does not return itself, and -1 says that none is
    // left.
    EXPECT_EQ(steps.nextPointAfter(100), -1);

    qlume::AutomationLane skewed;
    skewed.described_ = true;
    skewed.kind_ = "float";
    skewed.min_ = 0.0;
    skewed.max_ = 100.0;
    skewed.skew_ = 0.5;
    skewed.points_ = {{0, 0.0}, {100, 100.0}};
    // Plain 25 at a quarter of the way: normalized (25/100)^0.5 = 0.5.
    EXPECT_NEAR(skewed.valueAt(25), 0.5f, 1e-6f);
    // The two conversions undo each other: 37 becomes the square root of 0.37, about 0.608, and
    // comes back as 37.
    EXPECT_NEAR(skewed.toPlain(skewed.toNormalized(37.0)), 37.0, 1e-9);
}

}  // namespace

// The tool's bypass: the plug-in keeps running while its stage passes its
// input on (an instrument falls silent), crossfaded over 10 ms, never a step.
class ChainBypass : public ::testing::Test {
protected:
    static constexpr double kRate = 48000.0;
    // The fade of 480 frames takes 3.75 of these blocks, so it ends inside a block and has to
    // carry on from one call of process to the next.
    static constexpr int32_t kBlock = 128;
    static constexpr size_t kFade = 480;  // 10 ms at 48 kHz

    // Blocks of the chain's first output, fed a constant 1 when input is set.
    static std::vector<float> run(qlume::Chain& chain, int32_t blocks, bool input)
    {
        const std::vector<float> ones(kBlock, 1.0f);
        const float* channels[1] = {ones.data()};
        std::vector<float> out;
        for (int32_t b = 0; b < blocks; ++b) {
            // Without input the chain gets a null pointer together with a channel count of 0.
            chain.process(input ? channels : nullptr, input ? 1 : 0, kBlock);
            out.insert(out.end(), chain.output(1), chain.output(1) + kBlock);
        }
        return out;
    }
};

TEST_F(ChainBypass, AnEffectPassesItsInputOnWithACrossfadeEitherWay)
{
    qlume::Chain chain(kRate, kBlock);
    chain.add(QLUME_EFFECT_PROBE_PATH).setParameter(0, 0.5f);  // Gain: half its input
    chain.resume();
    // One block at the set gain, to show the starting point of the fade: 1 * 0.5 = 0.5.
    EXPECT_FLOAT_EQ(run(chain, 1, true).back(), 0.5f);
    chain.setBypass(0, true);
    EXPECT_TRUE(chain.bypassed(0));
    // Five blocks are 640 frames, the whole fade and 160 frames after it.
    std::vector<float> fade = run(chain, 5, true);
    EXPECT_GT(fade[0], 0.5f);
    // The fade has 0.5 to cover in 480 frames, about 0.001 a frame if spread evenly, so the first
    // frame may move only slightly. The check before it shows that the fade begins at once.
    EXPECT_LT(fade[0], 0.51f) << "no step at the switch";
    for (size_t i = 1; i < kFade; ++i)
        ASSERT_GE(fade[i], fade[i - 1]) << "frame " << i;
    // Index 480 is the first frame after the fade, where only the plain input may be left.
    EXPECT_FLOAT_EQ(fade[kFade], 1.0f) << "the mono input, on every output";
    EXPECT_FLOAT_EQ(fade.back(), 1.0f);
    chain.setBypass(0, false);
    fade = run(chain, 5, true);
    EXPECT_LT(fade[0], 1.0f);
    // The way back starts as gently, just below the full level, and settles on the gain set before
    // the bypass.
    EXPECT_GT(fade[0], 0.99f);
    EXPECT_FLOAT_EQ(fade[kFade], 0.5f);
}

TEST_F(ChainBypass, AnInstrumentFallsSilentAndItsHeldNoteSoundsAgainAfterward)
{
    qlume::Chain chain(kRate, kBlock);
    chain.add(QLUME_PLUGIN_PATH);
    chain.resume();
    qlume::BlockEvent note;
    note.bytes[0] = 0x90;
    // Only the note-on is ever sent, with no note-off, so sound at the end of the test has to come
    // from this one held note.
    note.bytes[1] = 60;
    note.bytes[2] = 100;
    chain.addEvent(0, note);
    const auto loudest = [](const std::vector<float>& v, size_t from) {
        float peak = 0.0f;
        for (size_t i = from; i < v.size(); ++i)
            peak = std::max(peak, std::fabs(v[i]));
        return peak;
    };
    // 40 blocks are 5120 frames, a little over 100 ms, enough for the note to be heard before the
    // switch.
    EXPECT_GT(loudest(run(chain, 40, false), 0), 0.01f);
    chain.setBypass(0, true);
    const std::vector<float> bypassed = run(chain, 10, false);
    EXPECT_GT(loudest(bypassed, 0), 0.0f) << "faded out, not cut";
    // Exactly zero, not merely quiet: after the fade nothing of the instrument may get through,
    // though it goes on running.
    EXPECT_EQ(loudest(bypassed, kFade), 0.0f);
    chain.setBypass(0, false);
    // Measured only after the fade back in, and without a new note. An instrument that had been
    // stopped or reset by the bypass would stay silent here.
    EXPECT_GT(loudest(run(chain, 10, false), kFade), 0.01f) << "the note held through the bypass";
}
