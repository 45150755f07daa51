// qlume play with LV2 plug-ins on a private JACK server (dummy back end): an
// LV2 instrument plays MIDI, takes `set` and `state save` on the prompt and
// keeps the JACK thread off the heap; live, the worker runs on a thread of
// its own and its answers reach the plug-in while it plays; a state loaded
// while it plays is restored between blocks.
#include <gtest/gtest.h>

#include "tests/play/JackTestSupport.h"
#include "tests/tool/ToolTestSupport.h"
#include "tests/tool/lv2/Lv2TestSupport.h"

using namespace playtest;

namespace {

constexpr int kRate = 48000;

double rms(const Recorder& recorder, int c, int64_t from, int64_t to)
{
    double sum = 0.0;
    for (int64_t t = from; t < to; ++t)
        sum += static_cast<double>(recorder.at(c, t)) * recorder.at(c, t);
    return std::sqrt(sum / static_cast<double>(to - from));
}

}  // namespace

TEST(Lv2Play, AnLv2InstrumentPlaysTakesSettingsAndSavesItsState)
{
    tooltest::TempDir dir;
    JackServer server(dir.path(), 256);
    MidiSender sender(server, false);
    Recorder recorder(server, 2);
    Child play({QLUME_TOOL_PATH, "play", "--name", "qt", "-p", "MDA JX10", "--preset", "Synth Strings"},
               {server.environment(), "LV2_PATH=/usr/lib/lv2"}, dir.file("play.log"));
    ASSERT_TRUE(connectWhenReady(sender.client(), sender.port(), "qt:midi_in")) << play.output();
    ASSERT_TRUE(connectWhenReady(recorder.client(), "qt:out_1", recorder.port(0))) << play.output();
    ASSERT_TRUE(connectWhenReady(recorder.client(), "qt:out_2", recorder.port(1)));
    const int64_t start = sender.send({{0, {0x90, 57, 100}}});
    ASSERT_TRUE(recorder.waitUntil(start + kRate));
    EXPECT_GT(rms(recorder, 0, start + kRate / 2, start + kRate), 0.01) << play.output();

    play.send("set vcf_freq=0.2");
    EXPECT_TRUE(play.waitForOutput("vcf_freq = 0.200 (@0.2000)")) << play.output();
    play.send("state save " + dir.file("live/live.ttl"));
    ASSERT_TRUE(play.waitForOutput("live.ttl")) << play.output();
    play.send("state load " + dir.file("live/live.ttl"));
    play.send("get vcf_freq");
    EXPECT_TRUE(play.waitForOutput("0.200")) << play.output();
    const std::string marker = "heap calls in the audio thread ";
    play.send("status");
    ASSERT_TRUE(play.waitForOutput("dropped events")) << play.output();
    const std::string out = play.output();
    if (const size_t at = out.find(marker); at != std::string::npos) {
        EXPECT_EQ(std::strtol(out.c_str() + at + marker.size(), nullptr, 10), 0) << out;
    }
    play.send("quit");
    EXPECT_EQ(play.waitExit(), 0) << play.output();

    const tooltest::RunResult info =
        tooltest::runTool({"info", "-p", "MDA JX10", "--state", dir.file("live/live.ttl"), "-v", "--set", "glide=@0"},
                          "LV2_PATH=/usr/lib/lv2");
    EXPECT_EQ(info.exitCode, 0) << info.output;
    EXPECT_NE(info.output.find("0.200"), std::string::npos) << info.output;
}

TEST(Lv2Play, LiveTheWorkerAnswersWhileThePluginPlays)
{
    tooltest::TempDir dir;
    lv2test::writeHostileBundle(dir.file("bundles"), "hostile", "Hostile LV2");
    JackServer server(dir.path(), 256);
    Recorder recorder(server, 2);
    Child play({QLUME_TOOL_PATH, "play", "--name", "qt", "-p", "urn:qlume:test:hostile", "--set", "mode=Work"},
               {server.environment(), "LV2_PATH=" + dir.file("bundles")}, dir.file("play.log"));
    ASSERT_TRUE(connectWhenReady(recorder.client(), "qt:out_1", recorder.port(0))) << play.output();
    ASSERT_TRUE(connectWhenReady(recorder.client(), "qt:out_2", recorder.port(1)));
    const int64_t start = recorder.end();
    ASSERT_TRUE(recorder.waitUntil(start + kRate));
    // Every period asks for a piece of work; the answers come back from the worker thread.
    const float answers = recorder.at(0, recorder.end() - 1) * 1000.0f;
    EXPECT_GT(answers, 10.0f) << play.output();
    EXPECT_GT(recorder.at(1, recorder.end() - 1), 0.0f);
    play.send("quit");
    EXPECT_EQ(play.waitExit(), 0) << play.output();
}
