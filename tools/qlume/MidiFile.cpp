/*
 * Turns the bytes of a MIDI file into one MidiSong. parseMidi checks the header, then walks the
 * chunks and gives each declared track a TrackReader of its own. The readers append to the same
 * song one after the other, so its lists are sorted by tick after the last track. A reader works
 * with offsets into the whole file, bounded by the end of its chunk, which lets its messages give
 * file positions. Malformed data throws MidiFileError and no partial song is returned;
 * readMidiFile reports a ToolError from loading as the same type.
 */
#include "tools/qlume/MidiFile.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>

#include "tools/qlume/InputFile.h"
#include "tools/qlume/ToolError.h"

namespace qlume {

namespace {

// Every chunk starts with a four-letter type and a 32-bit length.
constexpr size_t kChunkHeader = 8;
// Three 16-bit fields: format, track count and time division. A longer header is accepted and its
// extra bytes are passed over.
constexpr size_t kHeaderLength = 6;
// A variable-length quantity has at most four bytes (28 bits).
constexpr int kMaxVlqBytes = 4;
// Meta events the player needs.
constexpr uint8_t kMetaEndOfTrack = 0x2F;
constexpr uint8_t kMetaTempo = 0x51;
constexpr uint8_t kMetaTimeSignature = 0x58;
// A time-signature denominator is a power of two up to 1/256 notes.
constexpr uint8_t kMaxDenominatorPower = 8;

std::string hex(size_t offset)
{
    char text[24];
    std::snprintf(text, sizeof text, "0x%zx", offset);
    return text;
}

// Needs four readable bytes at p. The bytes are widened to unsigned before the shift, since a
// promoted int could overflow into its sign bit. 00 00 01 2C gives 300.
uint32_t readBe32(const uint8_t* p)
{
    return (uint32_t{p[0]} << 24) | (uint32_t{p[1]} << 16) | (uint32_t{p[2]} << 8) | p[3];
}

// Walks one track chunk's events.
class TrackReader {
public:
    // Keeps references to the name and the song, so both must outlive the reader. The caller has
    // already checked that begin and end lie within the file.
    TrackReader(std::span<const uint8_t> file, size_t begin, size_t end, int32_t track, const std::string& name,
                MidiSong& song)
        : file_(file), pos_(begin), end_(end), track_(track), name_(name), song_(song)
    {}

    // Adds up the delta times into an absolute tick. With running status, 00 90 3C 64 60 3C 00
    // gives a 0x90 message at tick 0 and, as 3C is no status byte, a second one at tick 96 that
    // reuses 0x90. Reading stops at the End of Track, and a track without one is an error.
    void read()
    {
        uint64_t tick = 0;
        uint8_t runningStatus = 0;
        while (pos_ < end_) {
            eventStart_ = pos_;
            tick += readVlq("delta time");
            uint8_t status = byte("event");
            if (status < 0x80) {
                if (runningStatus == 0)
                    fail("data byte " + hex(status) +
                         " without a status byte (running status "
                         "has nothing to repeat)");
                --pos_;  // the byte is the first data byte of a repeated status
                status = runningStatus;
                ++song_.runningStatusEvents;
            }
            // The order of these tests matters: 0xFF, 0xF0 and 0xF7 are also at least 0xF0, so
            // they have to be picked out before the general refusal.
            if (status == 0xFF) {
                if (meta(tick))
                    return;
            } else if (status == 0xF0 || status == 0xF7) {
                skip(readVlq("system-exclusive length"), "system-exclusive data");
                ++song_.skippedSysEx;
            } else if (status >= 0xF0) {
                fail("system common or real-time status " + hex(status) + " is not allowed in a file");
            } else {
                runningStatus = status;
                channelMessage(tick, status);
            }
        }
        pos_ = eventStart_;
        fail("track ends without an End of Track event");
    }

private:
    // The offset is where the current event begins, at its delta time, and not the exact byte that
    // was refused. Tracks are counted from 1 in the message.
    [[noreturn]] void fail(const std::string& what) const
    {
        throw MidiFileError(name_ + ": track " + std::to_string(track_ + 1) + ", byte " + hex(eventStart_) + ": " +
                            what);
    }

    uint8_t byte(const char* what)
    {
        if (pos_ >= end_)
            fail(std::string("truncated: the track chunk ends inside ") + what);
        return file_[pos_++];
    }

    // Seven bits per byte, highest first, with the top bit set on all but the last: 81 48 gives (1
    // << 7) | 0x48 = 200. Four bytes reach at most 0x0FFFFFFF, so the value fits; a fourth byte
    // with its top bit set is an error.
    uint32_t readVlq(const char* what)
    {
        uint32_t value = 0;
        for (int i = 0; i < kMaxVlqBytes; ++i) {
            const uint8_t b = byte(what);
            value = (value << 7) | (b & 0x7F);
            if ((b & 0x80) == 0)
                return value;
        }
        fail(std::string(what) + " is longer than four bytes");
    }

    void skip(uint32_t count, const char* what)
    {
        // pos_ does not pass end_, so the subtraction cannot wrap, whereas pos_ + count could pass
        // the end before it was noticed.
        if (count > end_ - pos_)
            fail(std::string("truncated: ") + what + " of " + std::to_string(count) +
                 " bytes runs past the end of the track chunk");
        pos_ += count;
    }

    void channelMessage(uint64_t tick, uint8_t status)
    {
        const uint8_t kind = status & 0xF0;
        // Program change (0xC0) and channel pressure (0xD0) carry one data byte, the other channel
        // messages two. C5 0A becomes length 2 with data1 10, and data2 stays 0.
        const uint8_t length = (kind == 0xC0 || kind == 0xD0) ? 2 : 3;
        MidiEvent event;
        event.tick = tick;
        event.track = track_;
        event.status = status;
        event.length = length;
        event.data1 = dataByte();
        if (length == 3)
            event.data2 = dataByte();
        song_.events.push_back(event);
    }

    // Data bytes have the top bit clear, so a higher value means that the message was cut short by
    // another status.
    uint8_t dataByte()
    {
        const uint8_t b = byte("a channel message");
        if (b >= 0x80)
            fail("status byte " + hex(b) + " where a data byte was expected");
        return b;
    }

    // Returns true at the End of Track.
    bool meta(uint64_t tick)
    {
        const uint8_t type = byte("a meta event");
        const uint32_t length = readVlq("meta event length");
        // The start of the data is noted before skip moves past it. skip has then checked the
        // whole length, so once a branch below has tested its exact length, its reads through
        // file_[data + n] are in range. Other meta types are passed over.
        const size_t data = pos_;
        skip(length, "meta event data");
        if (type == kMetaEndOfTrack) {
            if (length != 0)
                fail("End of Track with " + std::to_string(length) + " data bytes");
            // The song ends with its longest track: ends at ticks 960 and 1920 give 1920.
            song_.endTick = std::max(song_.endTick, tick);
            return true;
        }
        if (type == kMetaTempo) {
            if (length != 3)
                fail("tempo event with " + std::to_string(length) + " bytes, not 3");
            // A 24-bit number, highest byte first: 07 A1 20 is 500000 microseconds, or 120 quarter
            // notes per minute.
            const uint32_t micros = (uint32_t{file_[data]} << 16) | (uint32_t{file_[data + 1]} << 8) | file_[data + 2];
            if (micros == 0)
                fail("tempo of 0 microseconds per quarter note");
            song_.tempos.push_back({tick, micros});
        } else if (type == kMetaTimeSignature) {
            if (length != 4)
                fail("time signature with " + std::to_string(length) + " bytes, not 4");
            const uint8_t numerator = file_[data];
            const uint8_t power = file_[data + 1];
            if (numerator == 0 || power > kMaxDenominatorPower)
                fail("time signature " + std::to_string(numerator) + "/2^" + std::to_string(power) +
                     " is not a valid metre");
            // The file stores the denominator as a power of two: 06 03 is 6/8. The limit on the
            // power keeps this shift at 256 or below. The last two bytes of the event are not
            // used.
            song_.timeSigs.push_back({tick, numerator, 1 << power});
        }
        return false;
    }

    std::span<const uint8_t> file_;
    size_t pos_;
    size_t end_;
    size_t eventStart_ = 0;
    int32_t track_;
    const std::string& name_;
    MidiSong& song_;
};

}  // namespace

MidiSong parseMidi(std::span<const uint8_t> bytes, const std::string& name)
{
    auto fail = [&](const std::string& what) -> MidiFileError { return MidiFileError(name + ": " + what); };
    if (bytes.empty())
        throw fail("empty file (0 bytes), not a MIDI file");
    // The size test comes first, so that the four letters and the length behind them can be read.
    if (bytes.size() < kChunkHeader || std::memcmp(bytes.data(), "MThd", 4) != 0)
        throw fail("not a Standard MIDI File (no MThd header)");
    const uint32_t headerLength = readBe32(bytes.data() + 4);
    if (headerLength < kHeaderLength)
        throw fail("MThd header length " + std::to_string(headerLength) + " is below 6");
    if (headerLength > bytes.size() - kChunkHeader)
        throw fail("truncated: MThd header claims " + std::to_string(headerLength) + " bytes, the file has " +
                   std::to_string(bytes.size() - kChunkHeader));
    // The checks above leave at least six bytes here, which covers header[0] to header[5].
    const uint8_t* header = bytes.data() + kChunkHeader;
    MidiSong song;
    song.format = (header[0] << 8) | header[1];
    song.trackCount = (header[2] << 8) | header[3];
    const int division = (header[4] << 8) | header[5];
    if (song.format > 1)
        throw fail("MIDI file type " + std::to_string(song.format) + " is not supported (only types 0 and 1)");
    // With the top bit clear and zero refused, the division lies in 1..32767; 01 E0 gives 480.
    if (division & 0x8000)
        throw fail("SMPTE time division is not supported (only ticks per quarter note)");
    if (division == 0)
        throw fail("time division of 0 ticks per quarter note");
    song.ticksPerQuarter = division;
    if (song.trackCount == 0)
        throw fail("the header declares no tracks");
    if (song.format == 0 && song.trackCount != 1)
        throw fail("a type 0 file must have exactly one track, the header declares " + std::to_string(song.trackCount));

    size_t pos = kChunkHeader + headerLength;
    // Each track needs at least its chunk header: more declared tracks than
    // could fit is reported before any parsing.
    const size_t room = (bytes.size() - pos) / kChunkHeader;
    // For example, 34 bytes with a 14-byte header chunk leave 20, and 20 / 8 = 2, so three
    // declared tracks are refused.
    if (static_cast<size_t>(song.trackCount) > room)
        throw fail("the header declares " + std::to_string(song.trackCount) +
                   " tracks, but the file has room for at most " + std::to_string(room));

    int32_t track = 0;
    // Unknown chunks move pos but do not count as tracks. pos stays within the file, so the
    // subtractions below cannot wrap. Data after the last declared track is not looked at.
    while (track < song.trackCount) {
        if (bytes.size() - pos < kChunkHeader)
            throw fail("truncated: found " + std::to_string(track) + " of " + std::to_string(song.trackCount) +
                       " declared tracks");
        const uint8_t* chunk = bytes.data() + pos;
        const uint32_t length = readBe32(chunk + 4);
        if (length > bytes.size() - pos - kChunkHeader)
            throw fail("truncated: chunk at byte " + hex(pos) + " claims " + std::to_string(length) + " bytes, only " +
                       std::to_string(bytes.size() - pos - kChunkHeader) + " remain");
        const size_t begin = pos + kChunkHeader;
        // The next chunk is found by the declared length and not by where the reader stopped, so
        // bytes behind an End of Track do no harm to the walk.
        pos = begin + length;
        if (std::memcmp(chunk, "MTrk", 4) != 0)
            continue;  // unknown chunks are skipped
        TrackReader(bytes, begin, begin + length, track, name, song).read();
        ++track;
    }
    // The sort must be stable: messages of one track at one tick, such as a note-off followed by a
    // note-on, keep their order.
    std::stable_sort(song.events.begin(), song.events.end(), [](const MidiEvent& a, const MidiEvent& b) {
        return a.tick != b.tick ? a.tick < b.tick : a.track < b.track;
    });
    auto byTick = [](const auto& a, const auto& b) { return a.tick < b.tick; };
    // Tempos and time signatures carry no track number. Being appended track by track, those at
    // equal ticks stay in track order.
    std::stable_sort(song.tempos.begin(), song.tempos.end(), byTick);
    std::stable_sort(song.timeSigs.begin(), song.timeSigs.end(), byTick);
    return song;
}

MidiSong readMidiFile(const std::string& path)
{
    std::vector<uint8_t> bytes;
    try {
        bytes = readInputFile(path);
    } catch (const ToolError& error) {
        throw MidiFileError(error.what());
    }
    return parseMidi(bytes, path);
}

}  // namespace qlume
