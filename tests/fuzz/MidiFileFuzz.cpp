// qlume's Standard MIDI File reader and its tempo map with arbitrary bytes:
// a malformed file must end in a MidiFileError, never in a crash or a read
// past the data; a file that parses must give ordered events of a valid
// kind and sample positions that never run backwards.
#include <span>
#include <vector>

#include "tools/qlume/MidiFile.h"
#include "tools/qlume/TempoMap.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    const std::vector<uint8_t> bytes(data, data + size);
    qlume::MidiSong song;
    try {
        song = qlume::parseMidi(std::span<const uint8_t>(bytes.data(), bytes.size()), "fuzz.mid");
    } catch (const qlume::MidiFileError&) {
        return 0;
    }
    uint64_t lastTick = 0;
    for (const qlume::MidiEvent& event : song.events) {
        if (event.tick < lastTick || event.status < 0x80 || event.status > 0xEF ||
            (event.length != 2 && event.length != 3) || event.data1 > 127 || event.data2 > 127)
            __builtin_trap();
        lastTick = event.tick;
    }
    for (size_t i = 1; i < song.tempos.size(); ++i)
        if (song.tempos[i].tick < song.tempos[i - 1].tick)
            __builtin_trap();

    const qlume::TempoMap map(song, 48000);
    int64_t lastSample = 0;
    for (const qlume::MidiEvent& event : song.events) {
        const int64_t sample = map.sampleAt(event.tick);
        if (sample < lastSample)
            __builtin_trap();
        lastSample = sample;
        (void)map.transportAt(sample);
    }
    (void)map.sampleAt(song.endTick);
    return 0;
}
