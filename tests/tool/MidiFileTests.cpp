// The MIDI-file reader and the tempo map on small files built byte by byte.
#include <gtest/gtest.h>

#include "tests/tool/ToolTestSupport.h"
#include "tools/qlume/MidiFile.h"
#include "tools/qlume/TempoMap.h"

using namespace tooltest;
using qlume::MidiFileError;
using qlume::MidiSong;
using qlume::parseMidi;
using qlume::TempoMap;

namespace {

// Turns the outcome of a parse into a string that the table test can compare. If the bytes are
// accepted, the result is "(parsed)", which contains none of the expected messages, so a malformed
// file that slips through fails with a readable cause. Only MidiFileError is caught; another
// exception type escapes and fails the calling test.
std::string parseError(const std::vector<uint8_t>& bytes)
{
    try {
        parseMidi(bytes, "song.mid");
    } catch (const MidiFileError& error) {
        return error.what();
    }
    return "(parsed)";
}

// Tempo 120 then 150 bpm at tick 960, 3/4 from the start and 6/8 at tick 2880.
std::vector<uint8_t> tempoTrack()
{
    // Delta times are variable-length, seven bits per byte with the top bit meaning that more
    // follow: 0x87 0x40 is 7 * 128 + 64 = 960. Deltas add up, so the second tempo lands on tick
    // 960 and the 6/8 on tick 1920, where the track also ends. The metre's second byte is a power
    // of two: 2 gives quarters, 3 gives eighths. The tick and sample values in the tests below
    // depend on these bytes.
    return {0x00, 0xFF, 0x51, 0x03, 0x07, 0xA1, 0x20,              // 500000 us per quarter
            0x00, 0xFF, 0x58, 0x04, 0x03, 0x02, 0x18, 0x08,        // 3/4
            0x87, 0x40, 0xFF, 0x51, 0x03, 0x06, 0x1A, 0x80,        // +960: 400000 us
            0x87, 0x40, 0xFF, 0x58, 0x04, 0x06, 0x03, 0x18, 0x08,  // +960 (tick 1920): 6/8
            0x00, 0xFF, 0x2F, 0x00};
}

}  // namespace

TEST(MidiFile, ReadsRunningStatusAcrossTracksInTickOrder)
{
    // Track 2: note-on at 0, running-status note-on at 480, note-offs with
    // their own status at 960, a running-status one at 960 too.
    const std::vector<uint8_t> notes = {0x00, 0x90, 0x3C, 0x64, 0x83, 0x60, 0x40, 0x50, 0x83, 0x60, 0x80, 0x3C,
                                        0x00, 0x00, 0x40, 0x00, 0x00, 0xC1, 0x05, 0x00, 0xFF, 0x2F, 0x00};
    // In the note track 0x83 0x60 is a delta of 3 * 128 + 96 = 480 ticks.
    const MidiSong song = parseMidi(smf(1, 2, 480, {tempoTrack(), notes}), "song.mid");
    EXPECT_EQ(song.format, 1);
    EXPECT_EQ(song.trackCount, 2);
    EXPECT_EQ(song.ticksPerQuarter, 480);
    ASSERT_EQ(song.events.size(), 5u);
    // The two are the note-on and the note-off for key 0x40, whose bytes go straight from delta
    // time to key number.
    EXPECT_EQ(song.runningStatusEvents, 2u);
    // Events carry absolute ticks, not deltas. The three at tick 960 must keep their order from
    // the track.
    const uint64_t ticks[] = {0, 480, 960, 960, 960};
    const uint8_t status[] = {0x90, 0x90, 0x80, 0x80, 0xC1};
    const uint8_t data1[] = {0x3C, 0x40, 0x3C, 0x40, 0x05};
    for (size_t i = 0; i < 5; ++i) {
        EXPECT_EQ(song.events[i].tick, ticks[i]) << i;
        EXPECT_EQ(song.events[i].status, status[i]) << i;
        EXPECT_EQ(song.events[i].data1, data1[i]) << i;
        // Track numbers count from zero, and the tempo track is 0.
        EXPECT_EQ(song.events[i].track, 1);
    }
    // The length includes the status byte.
    EXPECT_EQ(song.events[4].length, 2);  // program change: one data byte
    ASSERT_EQ(song.tempos.size(), 2u);
    EXPECT_EQ(song.tempos[1].tick, 960u);
    EXPECT_EQ(song.tempos[1].microsPerQuarter, 400000u);
    ASSERT_EQ(song.timeSigs.size(), 2u);
    EXPECT_EQ(song.timeSigs[1].numerator, 6);
    EXPECT_EQ(song.timeSigs[1].denominator, 8);
    // The end is that of the longest track: the notes stop at tick 960, but the tempo track runs
    // on to 1920.
    EXPECT_EQ(song.endTick, 1920u);
}

TEST(MidiFile, SkipsUnknownChunksAndSysEx)
{
    // The sysex length of 3 covers 7E 7F F7. Skipping any other number of bytes would misplace the
    // note-on that follows.
    const std::vector<uint8_t> body = {0x00, 0xF0, 0x03, 0x7E, 0x7F, 0xF7, 0x00,
                                       0x90, 0x3C, 0x40, 0x00, 0xFF, 0x2F, 0x00};
    std::vector<uint8_t> file = smf(0, 1, 96, {body});
    const std::vector<uint8_t> alien = {'X', 'Y', 'Z', 'W', 0, 0, 0, 2, 0xAA, 0xBB};
    // Offset 14 is the 8-byte chunk header plus the 6 data bytes of MThd.
    file.insert(file.begin() + 14, alien.begin(), alien.end());  // between MThd and MTrk
    const MidiSong song = parseMidi(file, "song.mid");
    EXPECT_EQ(song.skippedSysEx, 1u);
    ASSERT_EQ(song.events.size(), 1u);
    EXPECT_EQ(song.events[0].status, 0x90);
}

TEST(MidiFile, RejectsMalformedFilesWithAClearMessage)
{
    const std::vector<uint8_t> note = {0x00, 0x90, 0x3C, 0x40};
    std::vector<uint8_t> longChunk = smf(0, 1, 96, {concat(note, kEndOfTrack)});
    // The MTrk chunk starts at 14, and its big-endian length fills offsets 18 to 21, so this
    // changes the lowest byte. The real length is 8: four bytes of note and four of End of Track.
    longChunk[8 + 6 + 7] = 200;  // the MTrk length byte claims more than the file has
    std::vector<uint8_t> truncatedFile = smf(0, 1, 96, {concat(note, kEndOfTrack)});
    // Here the length still says 8, but only 5 bytes of track data are left.
    truncatedFile.resize(truncatedFile.size() - 3);
    // Each message is a fragment to be found in the error text. Most rows break one rule in an
    // otherwise small valid file; 0xE728, for instance, has the top bit set, which marks an SMPTE
    // division.
    const struct {
        const char* name;
        std::vector<uint8_t> bytes;
        const char* message;
    } cases[] = {
        {"0-byte file", {}, "empty file (0 bytes)"},
        {"not MIDI", {'R', 'I', 'F', 'F', 0, 0, 0, 4, 'W', 'A', 'V', 'E'}, "no MThd header"},
        {"header cut short", {'M', 'T', 'h', 'd', 0, 0, 0, 6, 0, 1}, "truncated: MThd header claims 6 bytes"},
        {"header length below 6", {'M', 'T', 'h', 'd', 0, 0, 0, 4, 0, 0, 0, 1}, "header length 4 is below 6"},
        {"absurd track count", smf(1, 65535, 96, {kEndOfTrack}),
         "declares 65535 tracks, but the file has room for at most 1"},
        {"no tracks", smf(1, 0, 96, {}), "declares no tracks"},
        {"type 0 with two tracks", smf(0, 2, 96, {kEndOfTrack, kEndOfTrack}), "exactly one track"},
        {"type 2", smf(2, 1, 96, {kEndOfTrack}), "type 2 is not supported"},
        {"SMPTE division", smf(0, 1, 0xE728, {kEndOfTrack}), "SMPTE time division"},
        {"zero division", smf(0, 1, 0, {kEndOfTrack}), "0 ticks per quarter"},
        {"chunk longer than the file", longChunk, "claims 200 bytes, only 8 remain"},
        {"file cut inside a track", truncatedFile, "claims 8 bytes, only 5 remain"},
        {"track ends inside a message", smf(0, 1, 96, {{0x00, 0x90, 0x3C}}), "ends inside a channel message"},
        {"no End of Track", smf(0, 1, 96, {note}), "without an End of Track"},
        {"data byte without status", smf(0, 1, 96, {concat({0x00, 0x3C, 0x40}, kEndOfTrack)}), "without a status byte"},
        {"delta time over four bytes", smf(0, 1, 96, {{0x81, 0x81, 0x81, 0x81, 0x00}}), "longer than four bytes"},
        {"meta data past the chunk", smf(0, 1, 96, {{0x00, 0xFF, 0x01, 0x7F, 0x41}}), "meta event data of 127 bytes"},
        {"sysex past the chunk", smf(0, 1, 96, {{0x00, 0xF0, 0x40, 0x7E}}), "system-exclusive data of 64 bytes"},
        {"tempo of zero", smf(0, 1, 96, {concat({0x00, 0xFF, 0x51, 0x03, 0, 0, 0}, kEndOfTrack)}), "tempo of 0"},
        {"bad time signature", smf(0, 1, 96, {concat({0x00, 0xFF, 0x58, 0x04, 0, 2, 24, 8}, kEndOfTrack)}),
         "not a valid metre"},
        {"real-time byte in a track", smf(0, 1, 96, {concat({0x00, 0xF8}, kEndOfTrack)}), "not allowed in a file"},
    };
    for (const auto& c : cases) {
        const std::string message = parseError(c.bytes);
        EXPECT_NE(message.find(c.message), std::string::npos) << c.name << ": " << message;
        // rfind with position 0 matches only at the start, so the message must open with the file
        // name that parseError passed in.
        EXPECT_EQ(message.rfind("song.mid: ", 0), 0u) << c.name << ": " << message;
    }
}

TEST(TempoMap, TicksBecomeExactSamplesAcrossTempoChanges)
{
    const MidiSong song = parseMidi(smf(1, 1, 480, {tempoTrack()}), "song.mid");
    const TempoMap map(song, 48000);
    EXPECT_EQ(map.sampleAt(0), 0);
    EXPECT_EQ(map.sampleAt(480), 24000);  // one quarter at 120 bpm
    EXPECT_EQ(map.sampleAt(960), 48000);
    // 48000 samples up to the tempo change, plus 0.4 s * 48000 = 19200.
    EXPECT_EQ(map.sampleAt(1440), 67200);  // then 0.4 s per quarter
    EXPECT_EQ(map.sampleAt(1), 50);        // 1/480 of 0.5 s
    // One tick is now 0.4 s / 480, or 40 samples, instead of 50.
    EXPECT_EQ(map.sampleAt(961), 48040);
    EXPECT_DOUBLE_EQ(map.secondsAt(1920), 1.8);
    // 44.1 kHz: 1/480 quarter at 120 bpm is 45.9375 samples, rounded to 46;
    // an hour later the integer arithmetic has not drifted.
    const TempoMap cd(song, 44100);
    EXPECT_EQ(cd.sampleAt(1), 46);
    // 9000 quarters of 0.4 s make 3600 s, at 17640 samples each, after a first second of 44100.
    EXPECT_EQ(cd.sampleAt(960 + 480ull * 9000), 44100 + 9000 * 17640);
}

TEST(TempoMap, TransportFollowsTempoAndMetre)
{
    const MidiSong song = parseMidi(smf(1, 1, 480, {tempoTrack()}), "song.mid");
    const TempoMap map(song, 48000);
    // Worked row: sample 57600 is 9600 past the tempo change, half of a 19200-sample quarter, so
    // ppq is 2 + 0.5. The 6/8 at quarter 4 starts a new bar although the 3/4 bar from quarter 3 is
    // incomplete. The last two rows lie beyond the song's end, where the last tempo and metre
    // still hold.
    const struct {
        int64_t sample;
        double ppq, tempo, barStart;
        int numerator, denominator;
    } cases[] = {
        {0, 0.0, 120.0, 0.0, 3, 4},      {36000, 1.5, 120.0, 0.0, 3, 4},
        {57600, 2.5, 150.0, 0.0, 3, 4},  {67200, 3.0, 150.0, 3.0, 3, 4},  // the second 3/4 bar starts on quarter 3
        {76800, 3.5, 150.0, 3.0, 3, 4},  {86400, 4.0, 150.0, 4.0, 6, 8},  // 6/8 from quarter 4: bars of three quarters
        {144000, 7.0, 150.0, 7.0, 6, 8}, {153600, 7.5, 150.0, 7.0, 6, 8},
    };
    for (const auto& c : cases) {
        const qlume::Transport t = map.transportAt(c.sample);
        EXPECT_NEAR(t.ppqPos, c.ppq, 1e-9) << c.sample;
        // Tempo is in quarters per minute, also under 6/8: 60000000 / 400000 = 150.
        EXPECT_DOUBLE_EQ(t.tempo, c.tempo) << c.sample;
        EXPECT_NEAR(t.barStartPos, c.barStart, 1e-9) << c.sample;
        EXPECT_EQ(t.timeSigNumerator, c.numerator) << c.sample;
        EXPECT_EQ(t.timeSigDenominator, c.denominator) << c.sample;
        EXPECT_DOUBLE_EQ(t.samplePos, static_cast<double>(c.sample));
    }
}
