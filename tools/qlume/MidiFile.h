// A strict reader for Standard MIDI Files of type 0 and 1: running status,
// several tracks, tempo and time-signature meta events. Anything malformed or
// truncated is reported with the track and byte offset where it was found.
#pragma once

#include <cstdint>
#include <span>
#include <stdexcept>
#include <string>
#include <vector>

namespace qlume {

class MidiFileError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// A channel message (status 0x80..0xEF) at a tick of the song.
struct MidiEvent {
    uint64_t tick = 0;
    int32_t track = 0;
    uint8_t status = 0;
    uint8_t data1 = 0;
    uint8_t data2 = 0;
    uint8_t length = 0;  // 2 or 3 bytes
};

struct TempoChange {
    uint64_t tick = 0;
    uint32_t microsPerQuarter = 500000;
};

struct TimeSignatureChange {
    uint64_t tick = 0;
    int32_t numerator = 4;
    int32_t denominator = 4;
};

struct MidiSong {
    int32_t format = 0;
    int32_t trackCount = 0;
    int32_t ticksPerQuarter = 0;
    // Channel messages of every track, ordered by tick; at equal ticks by
    // track, then by their order in the track.
    std::vector<MidiEvent> events;
    std::vector<TempoChange> tempos;            // ordered by tick
    std::vector<TimeSignatureChange> timeSigs;  // ordered by tick
    uint64_t endTick = 0;                       // the latest End of Track
    size_t runningStatusEvents = 0;             // messages that reused the previous status
    size_t skippedSysEx = 0;                    // system-exclusive messages (not played)
};

// Parses a whole file held in memory; "name" prefixes every error message.
MidiSong parseMidi(std::span<const uint8_t> bytes, const std::string& name);
// Reads and parses a file; a missing or unreadable file is a MidiFileError too.
MidiSong readMidiFile(const std::string& path);

}  // namespace qlume
