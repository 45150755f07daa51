// One oscillator of a group of voices at once: the lane form of oscSample
// (basic wave with its step correction, bank table read, the 20 ms table
// fade). The oscillators of a voice group share their wave, table and pulse
// width (the control update gives all voices the same shape choice), so only
// the phase, pitch, mip level and fade differ per lane and the choice of
// code path is made once per sample for the whole group.
#pragma once

#include <cstdint>

#include "engine/LaneSine.h"
#include "engine/Lanes.h"
#include "engine/Oscillator.h"
#include "engine/WavetableBank.h"

namespace qlume {

struct OscLanes {
    VF phase;
    VF increment;
    VF triangleState;
    VF fadeProgress;
    VF mipFraction;
    VF frequency;  // what the control step last set, kept for the write-back
    VF mipFrequency;
    VI mipLevel;
    VI levelOffset;      // samples from the table start to the played level
    VI nextLevelStep;    // 513 to the next smaller level, 0 at level 7 (read alone)
    VI previousOffset;   // start of the fade's source table, when it is one
    VI previousIsTable;  // mask: the fade comes from a table, not the basic wave
    // Shared by the group's voices.
    int32_t wave = kWaveSaw;
    int32_t tableOffset = -1;  // start of the played table in the bank, -1 = basic wave
    float pulseWidth = 0.5f;
    float fadeIncrement = 0.0f;
    float sampleRate = 44100.0f;
    float mipSampleRate = 44100.0f;
    // False when no lane was fading at the start of the sub-block: fades
    // start only with a shape change between blocks, so none can begin
    // within it and the per-sample test is skipped.
    bool fading = true;
};

namespace laneosc {

constexpr float kTwoPi = 6.28318530718f;
constexpr float kTableSize = static_cast<float>(WavetableBank::kTableSamples);
constexpr float kLastIndex = static_cast<float>(WavetableBank::kTableSamples - 1);

}  // namespace laneosc

// tableRead in lanes: `start` is the played level's first sample per lane.
QLUME_LANE_INLINE VF tableReadLanes(VI start, VI nextLevelStep, VF fraction, VF phase)
{
    using namespace laneosc;
    const float* bank = bankSamples();
    const VF p = phase * kTableSize;
    // Truncation limited to 0..511; negative, huge and NaN positions stay inside.
    const VI whole = select(p < VF::all(kLastIndex), truncateToInt(p), VI::all(WavetableBank::kTableSamples - 1));
    const VI i = select(p >= VF::all(1.0f), whole, VI::all(0));
    const VF d = p - toFloat(i);
    const VI at = start + i;
    VF s0, s1;
    gatherPairs(bank, at, s0, s1);
    const VF a = s0 + d * (s1 - s0);
    // Level 7 has no smaller level: reading it again gives b = a and a result
    // of exactly a, as the one-level read.
    VF n0, n1;
    gatherPairs(bank, at + nextLevelStep, n0, n1);
    const VF b = n0 + d * (n1 - n0);
    return b + fraction * (a - b);
}

QLUME_LANE_INLINE VF blepLanes(VF x, VF dt)
{
    const VI low = x < dt;
    const VI high = x > 1.0f - dt;
    const VF u = select(low, x, x - 1.0f) / dt;
    const VF lowValue = 2.0f * u - u * u - 1.0f;
    const VF highValue = (u + 1.0f) * (u + 1.0f);
    const VF r = select(low, lowValue, keep(high, highValue));
    return keep(dt > VF::all(0.0f), r);
}

// x - floor(x) for 0 <= x < 2.
QLUME_LANE_INLINE VF wrapOnce(VF x) { return select(x >= VF::all(1.0f), x - 1.0f, x); }

QLUME_LANE_INLINE void advanceLanes(OscLanes& o) { o.phase = wrapOnce(o.phase + o.increment); }

QLUME_LANE_INLINE VF basicWaveLanes(OscLanes& o)
{
    const VF t = o.phase;
    const VF dt = o.increment;
    VF out;
    switch (o.wave) {
    case kWaveSine:
        out = sinLanes(laneosc::kTwoPi * t);
        break;
    case kWaveTriangle: {
        const VF square = select(t < VF::all(0.5f), VF::all(1.0f), VF::all(-1.0f)) + blepLanes(t, dt) -
                          blepLanes(wrapOnce(t + 0.5f), dt);
        o.triangleState = o.triangleState * (1.0f - 0.5f * dt) + 4.0f * dt * square;
        out = o.triangleState;
        break;
    }
    case kWavePulse:
        out = select(t < VF::all(o.pulseWidth), VF::all(1.0f), VF::all(-1.0f)) + blepLanes(t, dt) -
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

QLUME_LANE_INLINE VF oscLanes(OscLanes& o)
{
    const VF t = o.phase;
    const VI fading = o.fadeProgress < VF::all(1.0f);
    const bool anyFading = o.fading && anyLane(fading);
    const VI current = VI::all(o.tableOffset) + o.levelOffset;
    if (o.tableOffset >= 0 && !anyFading && o.wave != kWaveTriangle) {
        advanceLanes(o);
        return tableReadLanes(current, o.nextLevelStep, o.mipFraction, t);
    }
    const VF base = basicWaveLanes(o);
    if (!anyFading) {
        return o.tableOffset >= 0 ? tableReadLanes(current, o.nextLevelStep, o.mipFraction, t) : base;
    }
    const VF now = o.tableOffset >= 0 ? tableReadLanes(current, o.nextLevelStep, o.mipFraction, t) : base;
    const VF fromTable = tableReadLanes(o.previousOffset + o.levelOffset, o.nextLevelStep, o.mipFraction, t);
    const VF previous = select(o.previousIsTable, fromTable, base);
    const VF progress = minLanes(o.fadeProgress + o.fadeIncrement, VF::all(1.0f));
    o.fadeProgress = select(fading, progress, o.fadeProgress);
    return select(fading, previous + progress * (now - previous), now);
}

// oscLanes' state changes without its output: the phase, the triangle's
// integrator and the fade move on exactly as if the sample were read.
QLUME_LANE_INLINE void skipOscLanes(OscLanes& o)
{
    if (o.wave == kWaveTriangle) {
        basicWaveLanes(o);
    } else {
        advanceLanes(o);
    }
    const VI fading = o.fadeProgress < VF::all(1.0f);
    if (o.fading && anyLane(fading)) {
        o.fadeProgress = select(fading, minLanes(o.fadeProgress + o.fadeIncrement, VF::all(1.0f)), o.fadeProgress);
    }
}

}  // namespace qlume
