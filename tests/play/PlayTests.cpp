// `qlume play` against a real JACK server (dummy back end, synchronous mode,
// a private server name): MIDI lands on its frame, through JACK buffer-size
// changes and more events than a plug-in's queue takes; a chain with a Debian
// effect plays; the transport's tempo moves Q-LUME's echo; `set` on standard
// input changes the sound; a server shutdown and SIGINT end it cleanly, the
// latter with a state that `render --state` and `info --state` read back.
#include <gtest/gtest.h>

#include <map>

#include <nlohmann/json.hpp>

#include "tests/play/JackTestSupport.h"
#include "tests/tool/ToolTestSupport.h"

using namespace playtest;

namespace {

constexpr const char* kMVerb = "/usr/lib/vst/MVerb-vst.so";
constexpr const char* kAmsynth = "/usr/lib/vst/amsynth_vst.so";
constexpr int kRate = 48000;

// A dry, quick patch: no reverb, chorus or echo, instant attack and release,
// so a note's first frame and the silence after it are easy to see.
const std::vector<std::string> kDryPatch = {"--set", "hall=0", "--set", "width=0", "--set", "echo=0",
                                            "--set", "atk=1",  "--set", "rel=1",   "--set", "fatk=1"};

class Play : public ::testing::Test {
protected:
    // Every server and client of the test has ended by now.
    void TearDown() override { playtest::removeStaleJackSegments(); }

    std::unique_ptr<Child> startPlay(const JackServer& server, std::vector<std::string> extra,
                                     const std::string& client = "qt")
    {
        std::vector<std::string> argv = {QLUME_TOOL_PATH, "play", "--name", client};
        argv.insert(argv.end(), extra.begin(), extra.end());
        auto child =
            std::make_unique<Child>(argv, std::vector<std::string>{server.environment()}, dir.file("play.log"));
        return child;
    }

    // The first frame at or after `from` whose sample on channel c is not zero, or -1.
    static int64_t firstSound(const Recorder& recorder, int c, int64_t from, int64_t to, float threshold = 0.0f)
    {
        for (int64_t t = from; t < to; ++t)
            if (std::fabs(recorder.at(c, t)) > threshold)
                return t;
        return -1;
    }

    static double rms(const Recorder& recorder, int c, int64_t from, int64_t to)
    {
        double sum = 0.0;
        for (int64_t t = from; t < to; ++t)
            sum += static_cast<double>(recorder.at(c, t)) * recorder.at(c, t);
        return std::sqrt(sum / static_cast<double>(to - from));
    }

    // High-frequency share: the energy of the first difference against the energy.
    static double brightness(const Recorder& recorder, int c, int64_t from, int64_t to)
    {
        double energy = 0.0, change = 0.0;
        for (int64_t t = from + 1; t < to; ++t) {
            const double x = recorder.at(c, t), d = x - recorder.at(c, t - 1);
            energy += x * x;
            change += d * d;
        }
        return change / energy;
    }

    // Nothing in the JACK thread's periods went to the heap (the tool counts
    // the calls there with its own allocator hook; a sanitizer build has none
    // and reports no count).
    static void expectNoHeapCallsInTheAudioThread(Child& play)
    {
        const std::string marker = "heap calls in the audio thread ";
        const size_t before = play.output().size();
        play.send("status");
        ASSERT_TRUE(waitFor([&] {
            const std::string out = play.output();
            return out.size() > before && out.find("dropped events", before) != std::string::npos;
        })) << play.output();
        const std::string out = play.output();
        const size_t at = out.find(marker, before);
        if (at != std::string::npos) {
            EXPECT_EQ(std::strtol(out.c_str() + at + marker.size(), nullptr, 10), 0) << out;
        }
    }

    // The dry patch, with the sender on its MIDI input and the recorder on its two outputs.
    std::unique_ptr<Child> startDry(const JackServer& server, MidiSender& sender, Recorder& recorder)
    {
        auto play = startPlay(server, kDryPatch);
        EXPECT_TRUE(connectWhenReady(sender.client(), sender.port(), "qt:midi_in")) << play->output();
        EXPECT_TRUE(connectWhenReady(recorder.client(), "qt:out_1", recorder.port(0))) << play->output();
        EXPECT_TRUE(connectWhenReady(recorder.client(), "qt:out_2", recorder.port(1)));
        return play;
    }

    tooltest::TempDir dir;
};

TEST_F(Play, NoteOnsStartAtTheirFrameAcrossBufferSizesAndFullQueues)
{
    JackServer server(dir.path(), 256);
    MidiSender sender(server, false);
    Recorder recorder(server, 2);
    auto play = startDry(server, sender, recorder);
    ASSERT_FALSE(HasFailure()) << play->output();
    EXPECT_NE(play->output().find("ports: qt:midi_in qt:out_1 qt:out_2 (not connected)"), std::string::npos)
        << play->output();

    struct Case {
        int period;  // JACK buffer size (4096 is more than the plug-in's block of 2048: two blocks)
        int frame;   // of the note-on inside its period
        int flood;   // controller messages in the same period before it
    };
    const Case cases[] = {{256, 37, 0}, {256, 200, 1500}, {64, 17, 0}, {64, 63, 0}, {4096, 3000, 0}, {4096, 5, 1100}};
    for (const Case& c : cases) {
        SCOPED_TRACE("period " + std::to_string(c.period) + ", frame " + std::to_string(c.frame) + ", " +
                     std::to_string(c.flood) + " events before");
        if (jack_get_buffer_size(sender.client()) != static_cast<jack_nframes_t>(c.period)) {
            ASSERT_TRUE(server.setBufferSize(c.period));
            ASSERT_TRUE(waitFor(
                [&] { return jack_get_buffer_size(sender.client()) == static_cast<jack_nframes_t>(c.period); }));
        }
        ASSERT_TRUE(recorder.waitForSilence(kRate / 5)) << play->output();
        std::vector<MidiSender::Event> burst;
        for (int i = 0; i < c.flood; ++i)  // the mod wheel at 0: heard as nothing
            burst.push_back({i * c.frame / std::max(c.flood, 1), {0xB0, 1, 0}});
        burst.push_back({c.frame, {0x90, 60, 100}});
        burst.push_back({c.frame + kRate / 50, {0x80, 60, 0}});
        const int64_t start = sender.send(burst);
        ASSERT_TRUE(recorder.waitUntil(start + kRate / 10));
        const int64_t onset = firstSound(recorder, 0, start - c.period, start + kRate / 10);
        EXPECT_EQ(onset, start + c.frame);
        EXPECT_GT(rms(recorder, 0, start + c.frame, start + c.frame + kRate / 100), 1e-3);
    }
    EXPECT_TRUE(play->running()) << play->output();
    expectNoHeapCallsInTheAudioThread(*play);
    play->send("quit");
    EXPECT_EQ(play->waitExit(), 0) << play->output();
}

TEST_F(Play, EveryEventOfAPeriodReachesThePluginWhenItsLastFrameHoldsMoreThanTheQueue)
{
    JackServer server(dir.path(), 256);
    MidiSender sender(server, false);
    Recorder recorder(server, 2);
    auto play = startDry(server, sender, recorder);
    ASSERT_FALSE(HasFailure()) << play->output();

    constexpr int kLast = 255;
    constexpr int kFlood = 1100;  // more than the plug-in's queue of 1,024, all on the period's last frame
    struct Case {
        const char* what;
        int noteOn;   // frame of the note-on (kLast: behind the flood)
        int noteOff;  // frame of the note-off (kLast: behind the flood)
        int onset;    // where the note must start: the next period's first frame for one behind the flood
    };
    const Case cases[] = {{"a note-off behind the flood", 10, kLast, 10},
                          {"a note-on behind the flood", kLast, kLast + 256 + kRate / 50, kLast + 1}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        ASSERT_TRUE(recorder.waitForSilence(kRate / 5)) << play->output();
        std::vector<MidiSender::Event> burst;
        if (c.noteOn != kLast)
            burst.push_back({c.noteOn, {0x90, 60, 100}});
        for (int i = 0; i < kFlood; ++i)  // the mod wheel at 0: heard as nothing
            burst.push_back({kLast, {0xB0, 1, 0}});
        if (c.noteOn == kLast)
            burst.push_back({kLast, {0x90, 60, 100}});
        burst.push_back({c.noteOff, {0x80, 60, 0}});
        const int64_t start = sender.send(burst);
        ASSERT_TRUE(recorder.waitUntil(start + kRate / 5));
        EXPECT_EQ(firstSound(recorder, 0, start - 256, start + kRate / 5), start + c.onset);
        // Released: silent well before the end of the fifth of a second.
        for (int64_t t = start + c.noteOff + 256 + kRate / 50; t < start + kRate / 5; ++t)
            ASSERT_EQ(recorder.at(0, t), 0.0f) << "still sounding " << t - start << " frames after the burst's start";
        const size_t before = play->output().size();
        play->send("status");
        ASSERT_TRUE(waitFor([&] { return play->output().find("dropped events", before) != std::string::npos; }));
        const std::string status = play->output().substr(before);
        EXPECT_NE(status.find("notes 0 "), std::string::npos) << status;
        EXPECT_NE(status.find("dropped events 0"), std::string::npos) << status;
    }
    expectNoHeapCallsInTheAudioThread(*play);
    play->send("quit");
    EXPECT_EQ(play->waitExit(), 0) << play->output();
}

TEST_F(Play, AHangUpEndsPlayAndStateFilesAreWrittenWholeOrNotAtAll)
{
    const std::string saved = dir.file("live.fxp"), other = dir.file("other.fxp");
    const std::vector<uint8_t> old = {'o', 'l', 'd'};
    JackServer server(dir.path(), 256);
    {
        // A file size limit far below a state's few KiB: the prompt's save and
        // --save-on-exit fail, and leave the files they would replace alone.
        tooltest::writeBytes(saved, old);
        tooltest::writeBytes(other, old);
        std::vector<std::string> argv = {
            "sh", "-c", "ulimit -f 1; exec \"$0\" \"$@\"", QLUME_TOOL_PATH, "play", "--name", "qt", "--save-on-exit",
            saved};
        Child play(argv, {server.environment()}, dir.file("limited.log"));
        ASSERT_TRUE(play.waitForOutput("ports:")) << play.output();
        play.send("state save " + other);
        EXPECT_TRUE(play.waitForOutput("cannot write " + other)) << play.output();
        play.signal(SIGHUP);
        EXPECT_EQ(play.waitExit(), 3) << play.output();
        EXPECT_NE(play.output().find("cannot write " + saved), std::string::npos) << play.output();
        EXPECT_EQ(tooltest::readBytes(saved), old);
        EXPECT_EQ(tooltest::readBytes(other), old);
        EXPECT_EQ(tooltest::partialFiles(dir.path()), 0u);
    }
    // Closing the ssh session of a tunnel sends SIGHUP: play ends as on SIGINT.
    auto play = startPlay(server, {"--set", "cutoff=900", "--save-on-exit", saved});
    ASSERT_TRUE(play->waitForOutput("ports:")) << play->output();
    play->send("set reso=35");
    ASSERT_TRUE(play->waitForOutput("reso = 35")) << play->output();
    play->signal(SIGHUP);
    EXPECT_EQ(play->waitExit(), 0) << play->output();
    EXPECT_NE(play->output().find("hung up, the notes released and the ports closed"), std::string::npos)
        << play->output();
    const tooltest::RunResult info = tooltest::runTool({"info", "--state", saved, "--json"});
    ASSERT_EQ(info.exitCode, 0) << info.output;
    const auto json = nlohmann::json::parse(info.output.substr(info.output.find('{')));
    EXPECT_NEAR(json["parameters"][11]["value"].get<double>(), 900.0, 0.5);
    EXPECT_EQ(tooltest::partialFiles(dir.path()), 0u);
}

TEST_F(Play, AChainOfQLumeAndAnEffectPlays)
{
    if (!std::filesystem::exists(kMVerb))
        FAIL() << kMVerb << " is not installed (Debian package dpf-plugins-vst)";
    JackServer server(dir.path(), 256);
    MidiSender sender(server, false);
    Recorder recorder(server, 2);
    auto play = startPlay(server, {"--plugin", "qlume", "--plugin", kMVerb, "--set", "1:hall=0", "--set", "1:rel=1"});
    ASSERT_TRUE(connectWhenReady(sender.client(), sender.port(), "qt:midi_in")) << play->output();
    ASSERT_TRUE(connectWhenReady(recorder.client(), "qt:out_1", recorder.port(0))) << play->output();
    ASSERT_TRUE(connectWhenReady(recorder.client(), "qt:out_2", recorder.port(1)));
    // Q-LUME has no inputs, so neither has the client; MVerb's two outputs are its outputs.
    EXPECT_EQ(jack_port_by_name(sender.client(), "qt:in_1"), nullptr);
    EXPECT_EQ(jack_port_by_name(sender.client(), "qt:out_3"), nullptr);

    const int64_t start = sender.send({{10, {0x90, 57, 110}}, {kRate / 4, {0x80, 57, 0}}});
    ASSERT_TRUE(recorder.waitUntil(start + kRate));
    const double playing = rms(recorder, 0, start, start + kRate / 4);
    const double tail = rms(recorder, 1, start + kRate / 4 + kRate / 20, start + kRate / 2);
    EXPECT_GT(playing, 1e-3);
    // Q-LUME alone stops a millisecond after the note-off (no reverb of its own
    // here); what is still heard is MVerb's.
    EXPECT_GT(tail, 1e-5);
    for (int64_t t = start; t < start + kRate; ++t)
        ASSERT_TRUE(std::isfinite(recorder.at(0, t)) && std::isfinite(recorder.at(1, t)));
    expectNoHeapCallsInTheAudioThread(*play);
    play->send("quit");
    EXPECT_EQ(play->waitExit(), 0) << play->output();
}

// What a server stopped under an attached client leaves in /dev/shm is
// removed; a segment a live process holds stays, whoever made it.
TEST(JackSegments, StaleOnesAreRemovedAndOnesInUseStay)
{
    namespace fs = std::filesystem;
    // Names far above the ids JACK gives out, private to this run.
    const std::string prefix =
        "/dev/shm/jack-" + std::to_string(::getuid()) + "-" + std::to_string(900000 + ::getpid() % 90000);
    const std::string stale = prefix + "0", held = prefix + "1", fresh = prefix + "2";
    for (const std::string& path : {stale, held, fresh})
        std::ofstream(path) << "segment";
    const auto old = fs::file_time_type::clock::now() - std::chrono::minutes(10);
    fs::last_write_time(stale, old);
    fs::last_write_time(held, old);
    const int holding = ::open(held.c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(holding, 0);
    removeStaleJackSegments(false);
    EXPECT_FALSE(fs::exists(stale));
    EXPECT_TRUE(fs::exists(held));
    EXPECT_TRUE(fs::exists(fresh)) << "a segment a server may just have made";
    ::close(holding);
    fs::remove(held);
    fs::remove(fresh);
}

// The prompt with plug-ins that describe nothing: amsynth names its programs
// only when each is selected, MVerb reads no typed numbers and shows 40 as
// 39.999996. Every reply shows the value the plug-in holds afterwards.
TEST_F(Play, ThePromptTakesPeersProgramsNumbersAndStates)
{
    if (!std::filesystem::exists(kAmsynth) || !std::filesystem::exists(kMVerb))
        FAIL() << "amsynth or MVerb is not installed (Debian packages amsynth and dpf-plugins-vst)";
    JackServer server(dir.path(), 256);
    // amsynth keeps its settings under HOME: a private one.
    std::filesystem::create_directories(dir.file("home"));
    Child play({QLUME_TOOL_PATH, "play", "--name", "qt", "--plugin", kAmsynth, "--plugin", kMVerb},
               {server.environment(), "HOME=" + dir.file("home")}, dir.file("play.log"));
    ASSERT_TRUE(play.waitForOutput("frames per period")) << play.output();
    const struct {
        std::string command;
        const char* reply;
    } steps[] = {
        {"program Sweet Bass", "program Sweet Bass"},
        {"set 2:Mix=40", "Mix = 39.999996 % (@0.4000)"},
        {"set 2:Mix=@0.25", "Mix = 25.000000 % (@0.2500)"},
        {"set 2:Mix=400", "the plug-in does not accept '400' for 'Mix': no position shows it"},
        {"state save " + dir.file("live.fxp"), "state saved: "},
        {"state load " + dir.file("live.fxp"), "state loaded: "},
    };
    for (const auto& step : steps) {
        play.send(step.command);
        EXPECT_TRUE(play.waitForOutput(step.reply, std::chrono::seconds(20))) << step.command << "\n" << play.output();
    }
    play.send("quit");
    EXPECT_EQ(play.waitExit(), 0) << play.output();
}

TEST_F(Play, TheTransportTempoSetsTheEchoTime)
{
    JackServer server(dir.path(), 256);
    MidiSender sender(server, true, 120.0);
    Recorder recorder(server, 2);
    auto play = startPlay(server, {"--set", "hall=0", "--set", "width=0", "--set", "echo=100", "--set", "feed=0",
                                   "--set", "time=1/4", "--set", "atk=1", "--set", "rel=1", "--set", "fatk=1"});
    ASSERT_TRUE(connectWhenReady(sender.client(), sender.port(), "qt:midi_in")) << play->output();
    ASSERT_TRUE(connectWhenReady(recorder.client(), "qt:out_1", recorder.port(0))) << play->output();
    ASSERT_TRUE(connectWhenReady(recorder.client(), "qt:out_2", recorder.port(1)));

    for (const double tempo : {120.0, 90.0, 150.0}) {
        SCOPED_TRACE("tempo " + std::to_string(tempo));
        sender.setTempo(tempo);
        ASSERT_TRUE(recorder.waitForSilence(kRate / 5)) << play->output();
        const int64_t start = sender.send({{0, {0x90, 69, 120}}, {kRate / 100, {0x80, 69, 0}}});
        const auto delay = static_cast<int64_t>(kRate * 60.0 / tempo);  // a quarter note
        ASSERT_TRUE(recorder.waitUntil(start + delay + kRate / 10));
        const int64_t dry = firstSound(recorder, 0, start, start + kRate / 10);
        ASSERT_EQ(dry, start);
        // The dry note is over long before the echo; the echo's first frame is
        // one quarter note after the note's.
        const int64_t echo = firstSound(recorder, 0, start + kRate / 10, start + delay + kRate / 10, 1e-4f);
        ASSERT_GT(echo, 0);
        EXPECT_NEAR(static_cast<double>(echo - dry), static_cast<double>(delay), 16.0);
    }
    play->send("status");
    EXPECT_TRUE(play->waitForOutput("150.0 BPM rolling")) << play->output();
    expectNoHeapCallsInTheAudioThread(*play);
    play->send("quit");
    EXPECT_EQ(play->waitExit(), 0) << play->output();
}

TEST_F(Play, SetOnStandardInputChangesTheSound)
{
    JackServer server(dir.path(), 256);
    MidiSender sender(server, false);
    Recorder recorder(server, 2);
    auto play = startPlay(server, {"--set", "hall=0", "--set", "width=0", "--set", "echo=0", "--set", "sus=100",
                                   "--set", "envamt=0", "--set", "lfofilt=0"});
    ASSERT_TRUE(connectWhenReady(sender.client(), sender.port(), "qt:midi_in")) << play->output();
    ASSERT_TRUE(connectWhenReady(recorder.client(), "qt:out_1", recorder.port(0))) << play->output();
    ASSERT_TRUE(connectWhenReady(recorder.client(), "qt:out_2", recorder.port(1)));

    const int64_t start = sender.send({{0, {0x90, 48, 100}}});
    ASSERT_TRUE(recorder.waitUntil(start + kRate));
    const double before = brightness(recorder, 0, start + kRate / 2, start + kRate);
    play->send("set cutoff=150");
    ASSERT_TRUE(play->waitForOutput("cutoff = 150 Hz")) << play->output();
    const int64_t changed = recorder.end();
    ASSERT_TRUE(recorder.waitUntil(changed + kRate));
    const double after = brightness(recorder, 0, changed + kRate / 2, changed + kRate);
    EXPECT_LT(after, before / 4) << "before " << before << ", after " << after;
    play->send("status");
    EXPECT_TRUE(play->waitForOutput("notes 1")) << play->output();
    play->send("panic");
    EXPECT_TRUE(play->waitForOutput("all notes released")) << play->output();
    ASSERT_TRUE(recorder.waitForSilence(kRate / 5)) << "panic left the note sounding";
    play->send("set cutof=100");
    EXPECT_TRUE(play->waitForOutput("unknown parameter 'cutof'; nearest: cutoff")) << play->output();
    play->send("set cutoff=2k");
    EXPECT_TRUE(play->waitForOutput("qlume: set cutoff=2k: '2k' is not a number in Hz")) << play->output();
    // The texts the displays show are taken back, as the control page sends them.
    play->send("set shape1_named=Original Saw");
    EXPECT_TRUE(play->waitForOutput("shape1_named = Original Saw (@0.0000)")) << play->output();
    play->send("set perf_pitch=+50 %");
    EXPECT_TRUE(play->waitForOutput("perf_pitch = +50 %")) << play->output();
    expectNoHeapCallsInTheAudioThread(*play);
    play->send("quit");
    EXPECT_EQ(play->waitExit(), 0) << play->output();
}

TEST_F(Play, AServerShutdownEndsPlayCleanly)
{
    JackServer server(dir.path(), 256);
    Recorder recorder(server, 1);
    auto play = startPlay(server, {"--connect"});
    ASSERT_TRUE(waitFor([&] { return jack_port_by_name(recorder.client(), "qt:out_2") != nullptr; })) << play->output();
    // --connect: the outputs go to the system playback ports.
    ASSERT_TRUE(waitFor([&] {
        jack_port_t* out = jack_port_by_name(recorder.client(), "qt:out_1");
        return out && jack_port_connected_to(out, "system:playback_1");
    })) << play->output();
    ASSERT_TRUE(server.stop());
    EXPECT_EQ(play->waitExit(), 0) << play->output();
    EXPECT_NE(play->output().find("the JACK server went away"), std::string::npos) << play->output();
}

TEST_F(Play, SigintWithSaveOnExitWritesAStateThatRenderReadsBack)
{
    const std::string saved = dir.file("live.fxp");
    {
        JackServer server(dir.path(), 256);
        MidiSender sender(server, false);
        auto play = startPlay(server, {"--set", "cutoff=900", "--save-on-exit", saved});
        ASSERT_TRUE(connectWhenReady(sender.client(), sender.port(), "qt:midi_in")) << play->output();
        sender.send({{0, {0x90, 60, 100}}});  // held when the signal comes
        play->send("set reso=35");
        play->send("set fmode=BP");
        ASSERT_TRUE(play->waitForOutput("fmode = BP")) << play->output();
        play->signal(SIGINT);
        EXPECT_EQ(play->waitExit(), 0) << play->output();
        EXPECT_NE(play->output().find("interrupted, the notes released and the ports closed"), std::string::npos)
            << play->output();
        // The client and its ports are gone.
        EXPECT_EQ(jack_port_by_name(sender.client(), "qt:midi_in"), nullptr);
    }
    ASSERT_TRUE(tooltest::fileExists(saved));

    const tooltest::RunResult info = tooltest::runTool({"info", "--state", saved, "--json"});
    ASSERT_EQ(info.exitCode, 0) << info.output;
    const auto json = nlohmann::json::parse(info.output.substr(info.output.find('{')));
    std::map<std::string, double> values;
    for (const auto& p : json["parameters"])
        if (p["id"].is_string() && p["value"].is_number())
            values[p["id"].get<std::string>()] = p["value"].get<double>();
    EXPECT_NEAR(values["cutoff"], 900.0, 0.5);
    EXPECT_NEAR(values["reso"], 35.0, 0.01);
    EXPECT_EQ(values["fmode"], 1.0);

    // render takes the state too: a note through the saved patch.
    const std::string song = dir.file("one.mid");
    tooltest::writeBytes(
        song,
        tooltest::smf(0, 1, 480, {{0x00, 0x90, 0x3C, 0x64, 0x83, 0x60, 0x80, 0x3C, 0x00, 0x00, 0xFF, 0x2F, 0x00}}));
    const tooltest::RunResult render =
        tooltest::runTool({"render", song, "--state", saved, "--tail", "0.1", "-o", dir.file("one.wav"), "-q"});
    EXPECT_EQ(render.exitCode, 0) << render.output;
}

TEST_F(Play, WithoutAServerPlayFailsWithAMessage)
{
    const tooltest::RunResult result =
        tooltest::runTool({"play"}, "JACK_DEFAULT_SERVER=qlume-test-nobody-" + std::to_string(getpid()));
    EXPECT_EQ(result.exitCode, 3) << result.output;
    EXPECT_NE(result.output.find("no server is running"), std::string::npos) << result.output;
}

}  // namespace
