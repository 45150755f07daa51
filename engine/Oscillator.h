// The wave oscillators of a group of voices at once (one voice per lane): a
// band-limited basic wave (sine, triangle, saw, pulse) with its step
// correction, or a table of the wavetable bank read at the mip level the
// pitch allows, with a 20 ms crossfade whenever the choice between them
// changes. The voices of a group share their wave, table and pulse width
// (the control update gives all voices the same shape choice), so only the
// phase, pitch, mip level and fade differ per lane and the choice of code
// path is made once per sample for the whole group.
#pragma once

#include <cstdint>

#include "engine/LaneSine.h"
#include "engine/Modes.h"
#include "engine/WavetableBank.h"
#include "engine/lanes/Lanes.h"

namespace qlume {
inline namespace QLUME_LANE_NAMESPACE {

// The code path of an oscillator's samples in a sub-block, chosen at its
// start from the shared choices: a table alone, the saw or another basic
// wave alone (no fade can run, and no triangle's integrator runs under a
// table), or any (the lanes are looked at each sample). A table alone with
// every lane below the top level (kPathTableBelowTop, the usual case) reads
// its second level a fixed level stride on, from the same offsets; the mip
// update moves a table between its two paths.
enum OscPath : uint32_t { kPathTableBelowTop = 0, kPathSaw = 1, kPathBasic = 2, kPathAny = 3, kPathTable = 4 };

// Shape values: 0 plays the wave parameter, 1..4 force a basic wave,
// 5..260 play bank table (shape - 5).
constexpr int32_t kShapeFirstTable = 5;
constexpr int32_t kShapeMax = 260;

// Highest phase increment of an oscillator: keeps its fundamental below half
// the sample rate.
constexpr float kMaxOscIncrement = 0.49f;
// A table-switch fade lasts 20 ms.
constexpr float kFadeSeconds = 0.02f;

struct OscState {
    VF phase = VF::all(0.0f);                   // 0 <= phase < 1
    VF increment = VF::all(440.0f / 44100.0f);  // clamp(frequency / sampleRate, 0, 0.49)
    VF triangleState = VF::all(0.0f);           // leaky integrator of the triangle wave
    VF fadeProgress = VF::all(1.0f);            // 1 = no fade running
    VF mipFraction = VF::all(1.0f);
    VF frequency = VF::all(440.0f);
    VF mipFrequency = VF::all(440.0f);
    VI levelOffset = VI::all(0);                              // samples from the table start to the played level
    VI nextLevelStep = VI::all(WavetableBank::kTableStride);  // to the next smaller level, 0 at level 7 (read alone)
    // The played level's start and that of the level it fades with, in bytes
    // from the bank's start (as the loads take them): (tableOffset +
    // levelOffset) * 4 and that + nextLevelStep * 4.
    VI readBytes = VI::all(-4);
    VI nextBytes = VI::all(-4 + 4 * WavetableBank::kTableStride);
    VI previousOffset = VI::all(0);   // start of the fade's source table, when it is one
    VI previousIsTable = VI::all(0);  // mask: the fade comes from a table, not the basic wave
    // Shared by the group's voices.
    int32_t wave = kWaveSaw;
    int32_t table = -1;                   // bank table played, -1 = the basic wave
    int32_t tableOffset = -1;             // start of that table in the bank, -1 = the basic wave
    int32_t shapeSelection = 0;           // last applied shape value 0..260
    int32_t waveParam = kWaveSaw;         // last wave parameter value
    float pulseWidth = 0.5f;              // 0.05 .. 0.95
    float fadeIncrement = 1.0f / 882.0f;  // one fade lasts 20 ms
    float sampleRate = 44100.0f;
    float mipSampleRate = 44100.0f;
    // False when no lane was fading at the start of the sub-block: fades
    // start only with a shape change between blocks, so none can begin
    // within it and the per-sample test is skipped.
    bool fading = true;
    uint32_t path = kPathAny;  // set with `fading` (startOscSubBlock)
};

namespace osclanes {

constexpr float kTwoPi = 6.28318530718f;
constexpr float kTableSize = static_cast<float>(WavetableBank::kTableSamples);
constexpr int32_t kLevelStride = WavetableBank::kTableStride;
constexpr int32_t kBankTableStride = WavetableBank::kLevelCount * WavetableBank::kTableStride;  // one table, all levels

// The exponent field of a float (of a positive one: the sign bit is clear).
QLUME_UNIT_INLINE VI exponentField(VI bits) { return shiftRight<23>(bits); }

// The exponent field's bits, and 128.0f (kTopHarmonic) whose field is 134.
constexpr int32_t kExponentMask = 0x7F800000;
constexpr int32_t kTopHarmonicBits = 0x43000000;
// Subtracting a power of two's bits from these gives its reciprocal's.
constexpr int32_t kReciprocalBits = 0x7F000000;
static_assert(WavetableBank::kTopHarmonic == 128 && WavetableBank::kLevelCount == 8,
              "the levels' thresholds are the powers of two 128 down to 2");

// std::clamp(v, lo, hi): lo if v < lo, else hi if hi < v, else v.
QLUME_UNIT_INLINE VF clampOf(VF v, float lo, float hi)
{
    return select(v < VF::all(lo), VF::all(lo), select(VF::all(hi) < v, VF::all(hi), v));
}

}  // namespace osclanes

// The first sample of bank table `table` (limited to the bank's tables).
inline int32_t tableStart(int32_t table)
{
    const int32_t t = table < 0 ? 0 : (table >= WavetableBank::kTableCount ? WavetableBank::kTableCount - 1 : table);
    return t * osclanes::kBankTableStride;
}

// The mip level whose harmonics all lie below 0.45 of the sample rate, and
// its weight against the next smaller level; frequencies below 1 Hz
// (including 0, negative ones and NaN) count as 1 Hz. Level l holds
// kTopHarmonic >> l harmonics and is taken once the harmonics that fit reach
// that number, so the level is fixed by the largest power of two not above
// them, 1 .. 128: their limited value's exponent. That takes three selects
// and a few integer operations instead of a comparison and two selects per
// level; dividing by that power of two is exact, and so is multiplying by
// its reciprocal.
QLUME_UNIT_INLINE void selectMipLevel(float sampleRate, VF frequency, VI& level, VF& fraction)
{
    using namespace osclanes;
    const VF f = select(frequency > VF::all(1.0f), frequency, VF::all(1.0f));
    const VF harmonics = (kHarmonicHeadroom * sampleRate) / f;
    const VF within = fminOf(fmaxOf(harmonics, 1.0f), 255.0f);
    const VI topBits = bitsOf(within) & VI::all(kExponentMask);
    level = exponentField(VI::all(kTopHarmonicBits) - topBits);
    const VF x = harmonics * floatsOf(VI::all(kReciprocalBits) - topBits) - 1.0f;
    fraction = select(x > VF::all(0.0f), select(x < VF::all(1.0f), x, VF::all(1.0f)), VF::all(0.0f));
}

// Linear read at `phase` (0..1) of the level starting `startBytes` bytes
// from `bank`, crossfaded by `fraction` with the level starting `nextBytes`
// bytes from `nextBank` (per lane).
QLUME_UNIT_INLINE VF tableReadFrom(const float* bank, VI startBytes, const float* nextBank, VI nextBytes, VF fraction,
                                   VF phase)
{
    using namespace osclanes;
    const VF p = phase * kTableSize;
    // Truncation limited to 0..511; negative, huge and NaN positions stay
    // inside (NaN and the negative ones read from 0).
    static_assert(WavetableBank::kTableSamples == 1 << 9, "the index limit is a power of two less one");
    const VI i = truncateBelowPowerOfTwo<9>(p);
    const VF d = p - toFloat(i);
    const VI bytes = shiftLeft<2>(i);
    VF s0, s1;
    gatherPairsAt(bank, startBytes + bytes, s0, s1);
    const VF a = s0 + d * (s1 - s0);
    // Level 7 has no smaller level: reading it again gives b = a and a result
    // of exactly a, as a read of that level alone.
    VF n0, n1;
    gatherPairsAt(nextBank, nextBytes + bytes, n0, n1);
    const VF b = n0 + d * (n1 - n0);
    return b + fraction * (a - b);
}

// The same with both levels' starts from the start of `bank` (bankSamples(),
// per lane).
QLUME_UNIT_INLINE VF tableReadAt(VI startBytes, VI nextBytes, VF fraction, VF phase, const float* bank = bankSamples())
{
    return tableReadFrom(bank, startBytes, bank, nextBytes, fraction, phase);
}

// The same where every lane's smaller level is the next one, a level stride
// on: its samples are read from the same offsets of the bank moved by that
// stride (the same addresses), which the loads take without a sum per lane.
QLUME_UNIT_INLINE VF tableReadBelowTop(VI startBytes, VF fraction, VF phase, const float* bank)
{
    return tableReadFrom(bank, startBytes, bank + osclanes::kLevelStride, startBytes, fraction, phase);
}

// tableReadAt of the level starting at sample `start` and the one
// `nextLevelStep` samples on.
QLUME_UNIT_INLINE VF tableRead(VI start, VI nextLevelStep, VF fraction, VF phase)
{
    return tableReadAt(shiftLeft<2>(start), shiftLeft<2>(start + nextLevelStep), fraction, phase);
}

// The correction that removes a step's aliasing: x is the phase distance past
// the step, dt the phase increment.
QLUME_UNIT_INLINE VF blepCorrection(VF x, VF dt)
{
    const VI low = x < dt;
    const VI high = x > 1.0f - dt;
    // Away from the step in every lane, as most samples are, the correction
    // is 0 (what the selections below give where neither mask is set).
    if (!anyLane(low | high)) {
        return VF::all(0.0f);
    }
    const VF u = select(low, x, x - 1.0f) / dt;
    const VF lowValue = 2.0f * u - u * u - 1.0f;
    const VF highValue = (u + 1.0f) * (u + 1.0f);
    const VF r = select(low, lowValue, keep(high, highValue));
    return keep(dt > VF::all(0.0f), r);
}

QLUME_UNIT_INLINE void advancePhase(OscState& o) { o.phase = wrapOnce(o.phase + o.increment); }

QLUME_UNIT_INLINE VF sawWave(VF t, VF dt) { return 2.0f * t - 1.0f - blepCorrection(t, dt); }

// One sample of the basic wave; advances the phase.
QLUME_UNIT_INLINE VF basicWave(OscState& o)
{
    const VF t = o.phase;
    const VF dt = o.increment;
    VF out;
    // The saw, the default wave, is tested first (a switch tests it last).
    if (o.wave != kWaveSine && o.wave != kWaveTriangle && o.wave != kWavePulse) {
        out = sawWave(t, dt);
    } else if (o.wave == kWaveSine) {
        out = sinLanes(osclanes::kTwoPi * t);
    } else if (o.wave == kWaveTriangle) {
        const VF square = select(t < VF::all(0.5f), VF::all(1.0f), VF::all(-1.0f)) + blepCorrection(t, dt) -
                          blepCorrection(wrapOnce(t + 0.5f), dt);
        // A leaky integrator turns the corrected square into a triangle; the
        // leak keeps it centred after phase resets.
        o.triangleState = o.triangleState * (1.0f - 0.5f * dt) + 4.0f * dt * square;
        out = o.triangleState;
    } else {
        out = select(t < VF::all(o.pulseWidth), VF::all(1.0f), VF::all(-1.0f)) + blepCorrection(t, dt) -
              blepCorrection(wrapOnce(t + 1.0f - o.pulseWidth), dt);
    }
    advancePhase(o);
    return out;
}

// One output sample per lane (basic wave, table or the fade between them);
// advances the phase. `bank` is bankSamples(), which a caller may hold.
QLUME_UNIT_INLINE VF oscSample(OscState& o, const float* bank = bankSamples())
{
    const VF t = o.phase;
    // A basic wave or a table playing alone while no fade can run: one test
    // of the sub-block's path, so the usual cases make no comparison of the
    // lanes.
    if (o.path == kPathTableBelowTop) {
        advancePhase(o);
        return tableReadBelowTop(o.readBytes, o.mipFraction, t, bank);
    }
    if (o.path == kPathSaw) {
        advancePhase(o);
        return sawWave(t, o.increment);
    }
    if (o.path == kPathBasic) {
        return basicWave(o);
    }
    // A table alone reaching the top level, after the usual paths.
    if (o.path == kPathTable) {
        advancePhase(o);
        return tableReadAt(o.readBytes, o.nextBytes, o.mipFraction, t, bank);
    }
    const VI fading = o.fadeProgress < VF::all(1.0f);
    const bool anyFading = o.fading && anyLane(fading);
    if (o.tableOffset >= 0 && !anyFading && o.wave != kWaveTriangle) {
        // A table plays alone: the basic wave only needs its phase to run on
        // (the triangle's integrator is the one basic wave with a state).
        advancePhase(o);
        return tableReadAt(o.readBytes, o.nextBytes, o.mipFraction, t);
    }
    const VF base = basicWave(o);
    if (!anyFading) {
        return o.tableOffset >= 0 ? tableReadAt(o.readBytes, o.nextBytes, o.mipFraction, t) : base;
    }
    const VF now = o.tableOffset >= 0 ? tableReadAt(o.readBytes, o.nextBytes, o.mipFraction, t) : base;
    const VF fromTable = tableRead(o.previousOffset + o.levelOffset, o.nextLevelStep, o.mipFraction, t);
    const VF previous = select(o.previousIsTable, fromTable, base);
    const VF progress = minLanes(o.fadeProgress + o.fadeIncrement, VF::all(1.0f));
    o.fadeProgress = select(fading, progress, o.fadeProgress);
    return select(fading, previous + progress * (now - previous), now);
}

// oscSample's state changes without its output: the phase, the triangle's
// integrator and the fade move on exactly as if the sample were read.
QLUME_UNIT_INLINE void skipOscSample(OscState& o)
{
    // A table or the saw alone, with no fade: only the phase moves.
    if (o.path == kPathTableBelowTop || o.path == kPathTable || o.path == kPathSaw) {
        advancePhase(o);
        return;
    }
    if (o.wave == kWaveTriangle) {
        basicWave(o);
    } else {
        advancePhase(o);
    }
    if (o.fading) {
        const VI fading = o.fadeProgress < VF::all(1.0f);
        if (anyLane(fading)) {
            o.fadeProgress = select(fading, minLanes(o.fadeProgress + o.fadeIncrement, VF::all(1.0f)), o.fadeProgress);
        }
    }
}

// A table playing alone: whether every lane is below the top level.
QLUME_UNIT_INLINE uint32_t tablePath(const OscState& o)
{
    return anyLane(o.nextLevelStep == VI::all(0)) ? kPathTable : kPathTableBelowTop;
}

// Sub-block start: whether a fade can run within it (fades start only with
// a shape change between blocks) and the path its samples take.
QLUME_UNIT_INLINE void startOscSubBlock(OscState& o)
{
    o.fading = anyLane(o.fadeProgress < VF::all(1.0f));
    if (o.fading) {
        o.path = kPathAny;
    } else if (o.tableOffset < 0) {
        o.path = o.wave == kWaveSaw ? kPathSaw : kPathBasic;
    } else {
        o.path = o.wave == kWaveTriangle ? kPathAny : tablePath(o);
    }
}

// The mip level and fraction of the lanes of `mask`, from their mipFrequency.
QLUME_UNIT_INLINE void updateMip(OscState& o, VI mask)
{
    VI level;
    VF fraction;
    selectMipLevel(o.mipSampleRate, o.mipFrequency, level, fraction);
    o.mipFraction = select(mask, fraction, o.mipFraction);
    const VI last = level == VI::all(WavetableBank::kLevelCount - 1);
    // level * 513 as a shift and an add: 513 = 512 + 1.
    o.levelOffset = select(mask, shiftLeft<9>(level) + level, o.levelOffset);
    o.nextLevelStep = select(mask, select(last, VI::all(0), VI::all(osclanes::kLevelStride)), o.nextLevelStep);
    o.readBytes = shiftLeft<2>(VI::all(o.tableOffset) + o.levelOffset);
    o.nextBytes = o.readBytes + shiftLeft<2>(o.nextLevelStep);
    if (o.path == kPathTable || o.path == kPathTableBelowTop) {
        o.path = tablePath(o);
    }
}

// The phase increment per sample of frequency f, limited to [0, kMaxOscIncrement].
QLUME_UNIT_INLINE VF oscIncrement(VF f, float sampleRate)
{
    return osclanes::clampOf(f / VF::all(sampleRate), 0.0f, kMaxOscIncrement);
}

// Control rate, in the lanes of `mask`: new frequency, increment and (while
// a table plays or fades) mip level.
QLUME_UNIT_INLINE void setOscFrequency(OscState& o, VF f, VI mask)
{
    o.frequency = select(mask, f, o.frequency);
    o.increment = select(mask, oscIncrement(f, o.sampleRate), o.increment);
    o.mipFrequency = select(mask, select(f < VF::all(0.0f), VF::all(0.0f), f), o.mipFrequency);
    const VI mip = o.tableOffset >= 0 ? mask : mask & (o.fadeProgress < VF::all(1.0f));
    if (anyLane(mip)) {
        updateMip(o, mip);
    }
}

// Block rate: applies the shape selector and the wave parameter to every
// lane. A new shape starts a fade from whatever was selected until now.
void selectShape(OscState& osc, int32_t shape, int32_t wave);

// Note start from silence in lane `lane`: the given phase and triangle
// state, and no fade (the lane plays the present choice at once).
void restartOsc(OscState& osc, int32_t lane, float phase, float triangle);

// Sample-rate change: both rates, the fade length and the increment.
void prepareOsc(OscState& osc, float sampleRate);

}  // namespace QLUME_LANE_NAMESPACE
}  // namespace qlume
