// One oscillator of four voices at once: the lane form of oscSample (basic
// wave with its step correction, bank table read, the 20 ms table fade).
// The oscillators of a voice group share their wave, table and pulse width
// (the control update gives all voices the same shape choice), so only the
// phase, pitch, mip level and fade differ per lane and the choice of code
// path is made once per sample for all four voices.
#pragma once

#include <cstdint>

#include "engine/LaneSine.h"
#include "engine/Lanes.h"
#include "engine/Oscillator.h"
#include "engine/WavetableBank.h"

namespace qlume {

struct OscLanes {
    F4 phase;
    F4 increment;
    F4 triangleState;
    F4 fadeProgress;
    F4 mipFraction;
    I4 levelOffset;      // samples from the table start to the played level
    I4 nextLevelStep;    // 513 to the next smaller level, 0 at level 7 (read alone)
    I4 previousOffset;   // start of the fade's source table, when it is one
    I4 previousIsTable;  // mask: the fade comes from a table, not the basic wave
    // Shared by the four voices.
    int32_t wave = kWaveSaw;
    int32_t tableOffset = -1;  // start of the played table in the bank, -1 = basic wave
    float pulseWidth = 0.5f;
    float fadeIncrement = 0.0f;
};

namespace laneosc {

constexpr float kTwoPi = 6.28318530718f;
constexpr float kTableSize = static_cast<float>(WavetableBank::kTableSamples);
constexpr float kLastIndex = static_cast<float>(WavetableBank::kTableSamples - 1);

}  // namespace laneosc

// tableRead on four lanes: `start` is the played level's first sample per lane.
QLUME_LANE_INLINE F4 tableReadLanes(I4 start, I4 nextLevelStep, F4 fraction, F4 phase)
{
    using namespace laneosc;
    const float* bank = bankSamples();
    const F4 p = phase * kTableSize;
    // Truncation limited to 0..511; negative, huge and NaN positions stay inside.
    const I4 whole = select(p < F4::all(kLastIndex), truncateToInt(p), I4::all(WavetableBank::kTableSamples - 1));
    const I4 i = select(p >= F4::all(1.0f), whole, I4::all(0));
    const F4 d = p - toFloat(i);
    const I4 at = start + i;
    const F4 s0 = gather(bank, at);
    const F4 s1 = gather(bank + 1, at);
    const F4 a = s0 + d * (s1 - s0);
    // Level 7 has no smaller level: reading it again gives b = a and a result
    // of exactly a, as the one-level read.
    const I4 next = at + nextLevelStep;
    const F4 n0 = gather(bank, next);
    const F4 n1 = gather(bank + 1, next);
    const F4 b = n0 + d * (n1 - n0);
    return b + fraction * (a - b);
}

QLUME_LANE_INLINE F4 blepLanes(F4 x, F4 dt)
{
    const I4 low = x < dt;
    const I4 high = x > 1.0f - dt;
    const F4 u = select(low, x, x - 1.0f) / dt;
    const F4 lowValue = 2.0f * u - u * u - 1.0f;
    const F4 highValue = (u + 1.0f) * (u + 1.0f);
    const F4 r = select(low, lowValue, keep(high, highValue));
    return keep(dt > F4::all(0.0f), r);
}

// x - floor(x) for 0 <= x < 2.
QLUME_LANE_INLINE F4 wrapOnce(F4 x)
{
    return select(x >= F4::all(1.0f), x - 1.0f, x);
}

QLUME_LANE_INLINE void advanceLanes(OscLanes& o)
{
    o.phase = wrapOnce(o.phase + o.increment);
}

QLUME_LANE_INLINE F4 basicWaveLanes(OscLanes& o)
{
    const F4 t = o.phase;
    const F4 dt = o.increment;
    F4 out;
    switch (o.wave) {
    case kWaveSine:
        out = sinLanes(laneosc::kTwoPi * t);
        break;
    case kWaveTriangle: {
        const F4 square = select(t < F4::all(0.5f), F4::all(1.0f), F4::all(-1.0f)) + blepLanes(t, dt) -
                          blepLanes(wrapOnce(t + 0.5f), dt);
        o.triangleState = o.triangleState * (1.0f - 0.5f * dt) + 4.0f * dt * square;
        out = o.triangleState;
        break;
    }
    case kWavePulse:
        out = select(t < F4::all(o.pulseWidth), F4::all(1.0f), F4::all(-1.0f)) + blepLanes(t, dt) -
              blepLanes(wrapOnce(t + 1.0f - o.pulseWidth), dt);
        break;
    case kWaveSaw:
    default:
        out = 2.0f * t - 1.0f - blepLanes(t, dt);
        break;
    }
    advanceLanes(o);
    return out;
}

QLUME_LANE_INLINE F4 oscLanes(OscLanes& o)
{
    const F4 t = o.phase;
    const I4 fading = o.fadeProgress < F4::all(1.0f);
    const bool anyFading = anyLane(fading);
    const I4 current = I4::all(o.tableOffset) + o.levelOffset;
    if (o.tableOffset >= 0 && !anyFading && o.wave != kWaveTriangle) {
        advanceLanes(o);
        return tableReadLanes(current, o.nextLevelStep, o.mipFraction, t);
    }
    const F4 base = basicWaveLanes(o);
    if (!anyFading) {
        return o.tableOffset >= 0 ? tableReadLanes(current, o.nextLevelStep, o.mipFraction, t) : base;
    }
    const F4 now = o.tableOffset >= 0 ? tableReadLanes(current, o.nextLevelStep, o.mipFraction, t) : base;
    const F4 fromTable = tableReadLanes(o.previousOffset + o.levelOffset, o.nextLevelStep, o.mipFraction, t);
    const F4 previous = select(o.previousIsTable, fromTable, base);
    const F4 progress = minLanes(o.fadeProgress + o.fadeIncrement, F4::all(1.0f));
    o.fadeProgress = select(fading, progress, o.fadeProgress);
    return select(fading, previous + progress * (now - previous), now);
}

}  // namespace qlume
