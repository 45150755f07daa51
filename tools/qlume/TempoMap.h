// The song's clock: converts ticks to sample positions exactly across every
// tempo change (integer arithmetic, rounded to the nearest sample), and gives
// the transport a host reports at any sample: position in quarter notes,
// tempo, bar start and time signature.
#pragma once

#include <cstdint>
#include <vector>

#include "tools/qlume/MidiFile.h"
#include "tools/qlume/PluginHost.h"
#include "tools/qlume/Wide.h"

namespace qlume {

class TempoMap {
public:
    TempoMap(const MidiSong& song, int32_t sampleRate);

    // The sample at which an event at this tick plays.
    int64_t sampleAt(uint64_t tick) const;
    double secondsAt(uint64_t tick) const;
    // Transport at a sample position (playing is left to the caller).
    Transport transportAt(int64_t sample) const;

private:
    struct Segment {
        uint64_t tick;  // where this tempo starts
        uint32_t microsPerQuarter;
        Wide micros;  // elapsed time at tick, in microseconds x ticksPerQuarter
    };
    struct Metre {
        double quarter;  // where this time signature starts, in quarter notes
        int32_t numerator;
        int32_t denominator;
    };
    const Segment& segmentAtTick(uint64_t tick) const;

    int32_t sampleRate_;
    int32_t ticksPerQuarter_;
    std::vector<Segment> segments_;
    std::vector<Metre> metres_;
};

}  // namespace qlume
