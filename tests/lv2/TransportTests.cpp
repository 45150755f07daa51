// The position the LV2 binding keeps between time:Position messages, in the
// VST 2 binding's terms: quarter notes, a tempo in quarters per minute, the
// bar start, and carried forward by frames x speed.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "lv2/Transport.h"

using mpc::lv2::PositionMessage;
using mpc::lv2::TransportTracker;

namespace {

// At this rate 48000 frames last one second, so the cases' frame counts give round distances:
// 24000 frames at 120 quarters a minute move one quarter.
constexpr double kRate = 48000.0;
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

// Leaves hasBeat, hasBar and hasBarBeat unset, so each test picks how its message gives the place
// in the song.
PositionMessage position(double speed, double bpm, double beatsPerBar, int32_t unit)
{
    PositionMessage m;
    m.hasSpeed = m.hasTempo = m.hasBeatsPerBar = m.hasBeatUnit = true;
    m.speed = speed;
    m.beatsPerMinute = bpm;
    m.beatsPerBar = beatsPerBar;
    m.beatUnit = unit;
    return m;
}

TEST(Transport, CountsInQuarterNotesAndCarriesThePositionForward)
{
    PositionMessage common = position(1.0, 120.0, 4.0, 4);
    common.hasBeat = true;
    common.beat = 9.0;
    PositionMessage sixEight = position(1.0, 180.0, 6.0, 8);  // 180 eighths a minute
    sixEight.hasBar = sixEight.hasBarBeat = true;
    // Two bars of six eighths plus three make 15 eighths, or 7.5 quarters. One second at 90
    // quarters a minute adds 1.5, which lands on 9.0, exactly a bar line with bars 3 quarters
    // long, so ppq and bar start must agree.
    sixEight.bar = 2.0;
    sixEight.barBeat = 3.0;
    PositionMessage stopped = common;
    stopped.speed = 0.0;
    PositionMessage backwards = common;
    // One second back at 120 quarters a minute takes the position from 9.0 to 7.0, below the bar
    // start at 8.0, so the bar start has to drop to 4.0.
    backwards.speed = -1.0;
    struct Case {
        const char* what;
        PositionMessage message;
        int32_t frames;  // carried forward by
        bool playing;
        double tempo, ppq, barStart;
        int32_t numerator, denominator;
    };
    const Case cases[] = {
        {"4/4 from the beat", common, 24000, true, 120.0, 10.0, 8.0, 4, 4},
        {"6/8 from bar and bar beat", sixEight, 48000, true, 90.0, 9.0, 9.0, 6, 8},
        {"stopped", stopped, 48000, false, 120.0, 9.0, 8.0, 4, 4},
        {"backwards into the bar before", backwards, 48000, true, 120.0, 7.0, 4.0, 4, 4},
    };
    for (const Case& c : cases) {
        // A new tracker for each case keeps known() false before the message and lets samplePos
        // count from zero.
        TransportTracker t;
        EXPECT_FALSE(t.known()) << c.what;
        t.apply(c.message);
        t.advance(c.frames, kRate);
        const mpc::HostTransport now = t.current();
        EXPECT_TRUE(t.known()) << c.what;
        EXPECT_EQ(now.playing, c.playing) << c.what;
        EXPECT_TRUE(now.tempoValid && now.ppqPosValid && now.barsValid && now.timeSigValid) << c.what;
        EXPECT_DOUBLE_EQ(now.tempo, c.tempo) << c.what;
        EXPECT_DOUBLE_EQ(now.ppqPos, c.ppq) << c.what;
        EXPECT_DOUBLE_EQ(now.barStartPos, c.barStart) << c.what;
        EXPECT_EQ(now.timeSigNumerator, c.numerator) << c.what;
        EXPECT_EQ(now.timeSigDenominator, c.denominator) << c.what;
        // The count is signed: backwards gives -48000, stopped gives 0.
        EXPECT_DOUBLE_EQ(now.samplePos, c.frames * c.message.speed) << c.what;
    }
}

TEST(Transport, KeepsWhatAMessageLeavesOutOrGetsWrong)
{
    PositionMessage start = position(1.0, 100.0, 4.0, 4);
    start.hasBeat = true;
    start.beat = 4.0;
    TransportTracker t;
    t.apply(start);
    PositionMessage garbage;  // speed alone (a stop), and values no host means
    garbage.hasSpeed = garbage.hasTempo = garbage.hasBeatUnit = garbage.hasBeatsPerBar = garbage.hasBeat = true;
    garbage.speed = 0.0;
    garbage.beatsPerMinute = kNaN;
    garbage.beatUnit = 0;
    garbage.beatsPerBar = -3.0;
    garbage.beat = std::numeric_limits<double>::infinity();
    t.apply(garbage);
    // Nothing is advanced between the two messages, so ppqPos must still be exactly 4.0.
    const mpc::HostTransport now = t.current();
    // The zero speed is taken although its neighbours are refused, so fields are judged one by
    // one, not the message as a whole.
    EXPECT_FALSE(now.playing);
    EXPECT_DOUBLE_EQ(now.tempo, 100.0);
    EXPECT_DOUBLE_EQ(now.ppqPos, 4.0);
    EXPECT_EQ(now.timeSigNumerator, 4);
    EXPECT_EQ(now.timeSigDenominator, 4);
}

}  // namespace
