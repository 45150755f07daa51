/*
 * Turns a song's tempo and time signature changes into two lists built once by the constructor,
 * then answers queries from them without changing them. Tick queries find the tempo segment in
 * force and add the ticks since its start to its stored elapsed time. The transport query goes the
 * other way, from sample to seconds to quarter notes, and then finds the bar from the time
 * signature list.
 */
#include "tools/qlume/TempoMap.h"

#include <algorithm>
#include <cmath>

namespace qlume {

namespace {

constexpr uint32_t kDefaultMicrosPerQuarter = 500000;  // 120 beats per minute until told otherwise
constexpr double kMicrosPerSecond = 1e6;
// Float slack when a position lands exactly on a bar line.
constexpr double kBarEpsilon = 1e-9;

}  // namespace

TempoMap::TempoMap(const MidiSong& song, int32_t sampleRate)
    : sampleRate_(sampleRate), ticksPerQuarter_(song.ticksPerQuarter)
{
    segments_.push_back({0, kDefaultMicrosPerQuarter, 0});
    for (const TempoChange& change : song.tempos) {
        Segment& last = segments_.back();
        if (change.tick == last.tick) {
            last.microsPerQuarter = change.microsPerQuarter;  // the later one at a tick wins
            continue;
        }
        // Elapsed time stays multiplied by ticksPerQuarter, so no division rounds it and no error
        // builds up over many changes. The unsigned subtraction needs the changes in ascending
        // tick order.
        const Wide elapsed = last.micros + Wide(change.tick - last.tick) * last.microsPerQuarter;
        segments_.push_back({change.tick, change.microsPerQuarter, elapsed});
    }
    metres_.push_back({0.0, 4, 4});
    for (const TimeSignatureChange& change : song.timeSigs) {
        const double quarter = static_cast<double>(change.tick) / ticksPerQuarter_;
        // A change at the last entry's position replaces it but keeps its start, so the list
        // always begins at 0.
        if (quarter <= metres_.back().quarter)
            metres_.back() = {metres_.back().quarter, change.numerator, change.denominator};
        else
            metres_.push_back({quarter, change.numerator, change.denominator});
    }
}

const TempoMap::Segment& TempoMap::segmentAtTick(uint64_t tick) const
{
    // The first segment starts at tick 0, so upper_bound never returns begin and the step back is
    // valid.
    auto it = std::upper_bound(segments_.begin(), segments_.end(), tick,
                               [](uint64_t t, const Segment& s) { return t < s.tick; });
    return *(it - 1);
}

int64_t TempoMap::sampleAt(uint64_t tick) const
{
    const Segment& segment = segmentAtTick(tick);
    const Wide micros = segment.micros + Wide(tick - segment.tick) * segment.microsPerQuarter;
    // samples = micros / (1e6 * ppq) * rate, rounded half up, all in integers.
    const Wide numerator = micros * static_cast<uint32_t>(sampleRate_);
    // With 480 ticks per quarter at 500000, tick 960 gives 480000000; times 48000 and divided by
    // 480000000 that is sample 48000.
    const uint64_t denominator = uint64_t{1000000} * static_cast<uint32_t>(ticksPerQuarter_);
    return static_cast<int64_t>(divideRounded(numerator, denominator));
}

double TempoMap::secondsAt(uint64_t tick) const
{
    const Segment& segment = segmentAtTick(tick);
    const Wide micros = segment.micros + Wide(tick - segment.tick) * segment.microsPerQuarter;
    return toDouble(micros) / (kMicrosPerSecond * ticksPerQuarter_);
}

Transport TempoMap::transportAt(int64_t sample) const
{
    const double seconds = static_cast<double>(sample) / sampleRate_;
    // The last segment starting at or before this moment.
    size_t index = 0;
    for (size_t i = 1; i < segments_.size(); ++i) {
        const double start = toDouble(segments_[i].micros) / (kMicrosPerSecond * ticksPerQuarter_);
        if (start > seconds)
            break;
        index = i;
    }
    const Segment& segment = segments_[index];
    const double segmentStart = toDouble(segment.micros) / (kMicrosPerSecond * ticksPerQuarter_);
    Transport transport;
    transport.samplePos = static_cast<double>(sample);
    transport.tempo = 60.0 * kMicrosPerSecond / segment.microsPerQuarter;
    transport.ppqPos = static_cast<double>(segment.tick) / ticksPerQuarter_ +
                       (seconds - segmentStart) * kMicrosPerSecond / segment.microsPerQuarter;
    auto metre = std::upper_bound(metres_.begin(), metres_.end(), transport.ppqPos + kBarEpsilon,
                                  [](double q, const Metre& m) { return q < m.quarter; }) -
                 1;
    // Bar length in quarter notes: 6/8 gives 3, so position 7.5 counted from 0 lies in bar 2,
    // which starts at 6.
    const double barLength = 4.0 * metre->numerator / metre->denominator;
    const double bars = std::floor((transport.ppqPos - metre->quarter) / barLength + kBarEpsilon);
    // The clamp keeps the bar start from falling before its time signature begins.
    transport.barStartPos = metre->quarter + std::max(bars, 0.0) * barLength;
    transport.timeSigNumerator = metre->numerator;
    transport.timeSigDenominator = metre->denominator;
    return transport;
}

}  // namespace qlume
