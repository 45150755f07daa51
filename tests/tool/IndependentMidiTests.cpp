// MIDI files written by independent tools: abc2midi (type 1, several tracks,
// tempo changes), re-saved by Python's mido with running status. mido's own
// reading of the file (event times in seconds along its tempo map) is the
// reference for our reader and tempo map.
#include <gtest/gtest.h>

#include <cmath>
#include <sstream>

#include "tests/tool/ToolTestSupport.h"
#include "tools/qlume/MidiFile.h"
#include "tools/qlume/TempoMap.h"

using namespace tooltest;

namespace {

// Two voices in two tracks, three tempos (one mid-bar), a metre change and chords.
constexpr const char* kTune = R"(X:1
T:Tempo map
M:4/4
L:1/8
Q:1/4=132
K:G
V:1
G2 B2 d2 g2 | [GBd]4 [Ace]4 |
Q:1/4=77
M:3/4
d3 c BA | G2 [Q:1/4=171] B2 d2 | [G,Bdg]6 |
V:2
G,,4 D,4 | G,,4 A,,4 |
M:3/4
D,6 | G,,6 | G,,6 |
)";

// Re-saves the file with running status and prints every channel message as
// "seconds status data1" in mido's merged playing order.
constexpr const char* kMidoScript = R"(
import sys, mido
song = mido.MidiFile(sys.argv[1])
song.save(sys.argv[2])
now = 0.0
for msg in mido.MidiFile(sys.argv[2]):
    now += msg.time
    if not msg.is_meta and msg.type != 'sysex':
        b = msg.bytes()
        print('%.12f %d %d' % (now, b[0], b[1]))
)";

bool haveTools()
{
    return runShell("command -v abc2midi >/dev/null && /usr/bin/python3 -c 'import mido'").exitCode == 0;
}

}  // namespace

TEST(IndependentMidi, EventTimesMatchTheTempoMapOfAnotherReader)
{
    if (!haveTools())
        FAIL() << "abc2midi or mido is not installed (Debian packages abcmidi and python3-mido)";
    TempDir dir;
    {
        std::ofstream(dir.file("tune.abc")) << kTune;
        std::ofstream(dir.file("resave.py")) << kMidoScript;
    }
    const RunResult abc = runShell("abc2midi " + quote(dir.file("tune.abc")) + " -o " + quote(dir.file("tune.mid")));
    ASSERT_EQ(abc.exitCode, 0) << abc.output;
    const RunResult mido =
        runShell("/usr/bin/python3 " + quote(dir.file("resave.py")) + " " + quote(dir.file("tune.mid")) + " " +
                 quote(dir.file("running.mid")) + " 2>/dev/null");
    ASSERT_EQ(mido.exitCode, 0) << mido.output;

    const qlume::MidiSong original = qlume::readMidiFile(dir.file("tune.mid"));
    const qlume::MidiSong song = qlume::readMidiFile(dir.file("running.mid"));
    EXPECT_EQ(song.format, 1);
    EXPECT_GE(song.trackCount, 3);  // the tempo track and two voices
    EXPECT_GE(song.tempos.size(), 3u);
    EXPECT_GE(song.timeSigs.size(), 2u);
    EXPECT_GE(song.runningStatusEvents, 10u);  // chords and their releases share a status
    ASSERT_EQ(song.events.size(), original.events.size());
    for (size_t i = 0; i < song.events.size(); ++i)
        EXPECT_EQ(song.events[i].tick, original.events[i].tick);

    for (int rate : {44100, 48000, 96000}) {
        const qlume::TempoMap map(song, rate);
        std::istringstream lines(mido.output);
        double seconds;
        int status, data1;
        size_t i = 0;
        // Both readers merge tracks in time order, so the times line up one
        // by one (events at equal times may differ in order, not in time).
        while (lines >> seconds >> status >> data1) {
            ASSERT_LT(i, song.events.size());
            const double exact = seconds * rate;
            // Only a position within float noise of half a sample may round either way.
            const bool tie = std::fabs(exact - std::floor(exact) - 0.5) < 1e-6;
            EXPECT_LE(std::llabs(map.sampleAt(song.events[i].tick) - std::llround(exact)), tie ? 1 : 0)
                << "event " << i << " at " << rate << " Hz";
            ++i;
        }
        EXPECT_EQ(i, song.events.size());
    }
}
