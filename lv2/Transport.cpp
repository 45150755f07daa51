// Position keeping between time:Position messages.
#include "lv2/Transport.h"

#include <cmath>

namespace mpc::lv2 {

namespace {

// LV2 counts beats in the beat unit (a 6/8 bar has six eighth-note beats);
// VST 2 positions and tempi are in quarter notes.
constexpr double kQuarterUnit = 4.0;
constexpr double kSecondsPerMinute = 60.0;
// The widest beat unit a time signature can name (a 1/256 note) and the most
// beats a bar may have: beyond them a message is taken as garbage.
constexpr int32_t kMaxBeatUnit = 256;
constexpr double kMaxBeatsPerBar = 1024.0;

bool usable(double value) { return std::isfinite(value); }

}  // namespace

void TransportTracker::apply(const PositionMessage& m)
{
    received = true;
    if (m.hasSpeed && usable(m.speed))
        speed = m.speed;
    if (m.hasFrame && usable(m.frame))
        frame = m.frame;
    if (m.hasBeatUnit && m.beatUnit >= 1 && m.beatUnit <= kMaxBeatUnit)
        beatUnit = m.beatUnit;
    if (m.hasBeatsPerBar && usable(m.beatsPerBar) && m.beatsPerBar > 0.0 && m.beatsPerBar <= kMaxBeatsPerBar) {
        beatsPerBar = m.beatsPerBar;
        timeSigValid = true;
    }
    if (m.hasTempo && usable(m.beatsPerMinute) && m.beatsPerMinute > 0.0) {
        beatsPerMinute = m.beatsPerMinute;
        tempoValid = true;
    }
    const double quartersPerBeat = kQuarterUnit / beatUnit;
    const bool barGiven = m.hasBar && m.hasBarBeat && usable(m.bar) && usable(m.barBeat);
    if (m.hasBeat && usable(m.beat)) {
        ppqPos = m.beat * quartersPerBeat;
        ppqValid = true;
    } else if (barGiven) {
        ppqPos = (m.bar * beatsPerBar + m.barBeat) * quartersPerBeat;
        ppqValid = true;
    }
    if (barGiven && ppqValid) {
        barStart = ppqPos - m.barBeat * quartersPerBeat;
        barsValid = true;
    } else if (ppqValid && timeSigValid) {
        const double barLength = beatsPerBar * quartersPerBeat;
        barStart = std::floor(ppqPos / barLength) * barLength;
        barsValid = true;
    }
}

void TransportTracker::advance(int32_t frames, double sampleRate)
{
    if (!received || speed == 0.0 || frames <= 0)
        return;
    const double moved = frames * speed;
    frame += moved;
    if (ppqValid && sampleRate > 0.0) {
        ppqPos += moved * beatsPerMinute * (kQuarterUnit / beatUnit) / (kSecondsPerMinute * sampleRate);
        followBar();
    }
}

void TransportTracker::followBar()
{
    if (!barsValid)
        return;
    const double barLength = beatsPerBar * (kQuarterUnit / beatUnit);
    const double offset = ppqPos - barStart;
    if (offset < 0.0 || offset >= barLength)
        barStart += std::floor(offset / barLength) * barLength;
}

HostTransport TransportTracker::current() const
{
    HostTransport t;
    t.playing = speed != 0.0;
    t.tempoValid = tempoValid;
    t.tempo = beatsPerMinute * (kQuarterUnit / beatUnit);
    t.ppqPosValid = ppqValid;
    t.ppqPos = ppqPos;
    t.barsValid = barsValid;
    t.barStartPos = barStart;
    t.samplePos = frame;
    t.timeSigValid = timeSigValid;
    t.timeSigNumerator = static_cast<int32_t>(std::lround(beatsPerBar));
    t.timeSigDenominator = beatUnit;
    return t;
}

}  // namespace mpc::lv2
