// jalv, Debian's LV2 host for JACK, playing the bundle headless on a private
// JACK server (dummy back end): notes from a client of ours land on their
// frame, and the outputs it records are silent before them.
#include <gtest/gtest.h>

#include "tests/lv2/Lv2Rig.h"
#include "tests/play/JackTestSupport.h"

using namespace playtest;

namespace {

constexpr int kRate = 48000;
constexpr int kPeriod = 256;

TEST(Jalv, NotesSoundFromTheirFrame)
{
    lv2test::PrivateDir dir;
    const std::string lv2Path = dir.file("lv2");
    std::filesystem::create_directories(lv2Path);
    std::filesystem::create_directory_symlink(QLUME_BINARY_DIR "/lv2/qlume.lv2", lv2Path + "/qlume.lv2");

    JackServer server(dir.path(), kPeriod, kRate);
    MidiSender sender(server, false);
    Recorder recorder(server, 2);
    const std::string name = "qlume-lv2-" + std::to_string(getpid());
    // A dry patch with instant envelopes: a note's first frame is easy to see
    // and everything before it is exactly zero.
    Child jalv({"jalv", "-i", "-n", name, "-c", "hall=0", "-c", "width=0", "-c", "echo=0", "-c", "atk=1", "-c", "rel=1",
                "-c", "fatk=1", "urn:qlume:synth"},
               {server.environment(), "LV2_PATH=" + lv2Path}, dir.file("jalv.log"));
    ASSERT_TRUE(connectWhenReady(sender.client(), sender.port(), name + ":control")) << jalv.output();
    ASSERT_TRUE(connectWhenReady(recorder.client(), name + ":out_l", recorder.port(0))) << jalv.output();
    ASSERT_TRUE(connectWhenReady(recorder.client(), name + ":out_r", recorder.port(1))) << jalv.output();

    for (int frame : {37, 0, 255, 300}) {
        SCOPED_TRACE("note-on at frame " + std::to_string(frame));
        ASSERT_TRUE(recorder.waitForSilence(kRate / 5)) << jalv.output();
        const int64_t start = sender.send({{frame, {0x90, 60, 100}}, {frame + kRate / 50, {0x80, 60, 0}}});
        ASSERT_TRUE(recorder.waitUntil(start + kRate / 10));
        for (int c = 0; c < 2; ++c) {
            int64_t onset = -1;
            double energy = 0.0;
            for (int64_t t = start - kPeriod; t < start + kRate / 10; ++t) {
                const float s = recorder.at(c, t);
                if (onset < 0 && s != 0.0f)
                    onset = t;
                if (t >= start + frame && t < start + frame + kRate / 100)
                    energy += static_cast<double>(s) * s;
            }
            EXPECT_EQ(onset, start + frame) << "channel " << c;
            EXPECT_GT(std::sqrt(energy / (kRate / 100)), 1e-3) << "channel " << c;
        }
    }
    EXPECT_TRUE(jalv.running()) << jalv.output();
    jalv.signal(SIGTERM);
    EXPECT_GE(jalv.waitExit(), 0) << jalv.output();
}

}  // namespace
