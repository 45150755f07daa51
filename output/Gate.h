// Rhythmic gate: a 16-step clock in beats walks through one of eight step
// patterns and opens the gate for a fraction of every step (or of every repeat
// within a step); the gate gain follows with separate open and close smoothing.
#pragma once

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>

#include "engine/lanes/Target.h"
#include "output/DelayLine.h"

namespace qlume {

constexpr int kGatePatternCount = 8;
constexpr int kGatePatternLength = 8;
constexpr int kGateRateCount = 6;

// Eight step levels per pattern; they cover the 16 clock steps twice.
extern const std::array<std::array<float, kGatePatternLength>, kGatePatternCount> GatePatternTable;
// Steps per beat of the rate choices "1/4", "1/8", "1/8T", "1/16", "1/16T", "1/32".
extern const std::array<double, kGateRateCount> GateRateSteps;

constexpr int kGateClockSteps = 16;
// Slot of the step-level tables that stands for the closed part of a step.
constexpr int kGateClosedSlot = kGateClockSteps;

struct GateState {
    double gatePhase = 0.0;  // clock position in beats (quarter notes)
    float gateGain = 1.0f;   // smoothed gate gain, 0 .. 1
};

// Plain parameter values the gate reads once per block.
struct GateSettings {
    float pattern = 2.0f;  // 1 .. 8
    float rate = 3.0f;     // choice index into GateRateSteps
    float depth = 0.0f;    // %
    float open = 65.0f;    // % of a step (or repeat) that is open
    float swing = 56.0f;   // %, 50 .. 75
    float ab = 0.0f;       // %, morph toward the step three places later
    float smooth = 6.0f;   // ms
    float rotate = 0.0f;   // steps, 0 .. 15
    float repeat = 1.0f;   // openings per step, 1 .. 4
};

// Everything the per-sample step needs, derived once per block.
struct GateBlock {
    double stepsPerBeat = 4.0;   // S
    double pairSplit = 1.0;      // T: length in steps of the first step of a pair
    double secondLength = 1.0;   // 2 - T: length in steps of the second step of a pair
    double openFraction = 0.65;  // W
    double repeats = 1.0;        // K
    double beatsPerSample = 0.0;
    int32_t patternRow = 1;    // j
    int32_t rotation = 16;     // R: rotate009 + 16 keeps step sums non-negative
    float morph = 0.0f;        // a
    float depth = 0.0f;        // d
    float openFactor = 1.0f;   // 1 - kOpen, in single precision
    float closeFactor = 1.0f;  // 1 - kClose
    // Per clock step (and kGateClosedSlot for a closed gate): the step level
    // and the gain target 1 - d (1 - level). Only 17 values occur in a block,
    // so the per-sample step looks them up instead of blending pattern rows.
    std::array<float, kGateClockSteps + 1> stepLevel{};
    std::array<float, kGateClockSteps + 1> stepTarget{};
};

// Block set-up; `tempo` is the sanitised host tempo, `sampleRate` the prepared rate.
GateBlock gateSetup(const GateSettings& settings, double sampleRate, double tempo);

// Follows the host's song position at the block start while the transport plays
// with a valid position; otherwise the clock runs on from where it stopped.
void gateSync(GateState& state, bool transportPlaying, bool ppqPosValid, double ppqPos);

namespace gateclock {

// floor and trunc of a double, exactly. 32-bit ARM's VFP has no rounding
// instruction, and the library's functions are calls of about 30
// instructions each, three of them on every sample of a running gate; there
// a + 2^52 - 2^52 rounds a = |x| (below 2^52) to the nearest integer n, and
// one comparison corrects it towards or away from zero. (A zero may come out
// with the other sign, which no use below can tell.) The other targets round
// with one instruction.
constexpr double kTwo52 = 4503599627370496.0;

// |x| rounded down (towards zero), and up.
inline double magnitudeDown(double a, double n) { return n > a ? n - 1.0 : n; }
inline double magnitudeUp(double a, double n) { return n < a ? n + 1.0 : n; }

inline double floorOf(double x)
{
    if constexpr (!kDoublesOnVfp)
        return std::floor(x);
    const double a = std::fabs(x);
    if (!(a < kTwo52))
        return x;  // an integer already, an infinity or NaN
    const double n = (a + kTwo52) - kTwo52;
    return x < 0.0 ? -magnitudeUp(a, n) : magnitudeDown(a, n);
}

inline double truncOf(double x)
{
    if constexpr (!kDoublesOnVfp)
        return std::trunc(x);
    const double a = std::fabs(x);
    if (!(a < kTwo52))
        return x;
    const double n = (a + kTwo52) - kTwo52;
    return x < 0.0 ? -magnitudeDown(a, n) : magnitudeDown(a, n);
}

}  // namespace gateclock

// Where a clock position lies: its pair of steps, which step of the pair,
// which repeat within the step and whether in its closed part. Each part is
// a non-decreasing function of the position, given the parts before it (every
// rounded operation below is monotonic in its varying operand, and the
// divisors and factors are positive), so the parts in this order never go
// down as the clock runs: when two positions have the same parts, so has
// every position between them, and with them the slot.
struct GatePlace {
    double pair;    // q: the pair of steps, floor(x / 2)
    double repeat;  // whole repeats before the position within its step
    bool second;    // in the second step of the pair
    bool closed;    // in the closed part of the step (or repeat)
    int32_t slot;   // the clock step 0 .. 15, or kGateClosedSlot when closed

    bool sameAs(const GatePlace& o) const
    {
        return pair == o.pair && repeat == o.repeat && second == o.second && closed == o.closed;
    }
};

// The place of a clock position, as gateSlot below reads it.
// Inline, so that the master chain's processor-specific builds round with
// single instructions instead of library calls.
inline GatePlace gatePlace(const GateBlock& b, double phase)
{
    const double x = b.stepsPerBeat * phase;
    const double q = gateclock::floorOf(x * 0.5);
    // Remainder as a - b * trunc(a / b): exact here (16 is a power of two)
    // and much cheaper than the library's fmod. It lies in -14 .. 14 and the
    // rotation is at least 16, so the step sum is never negative and its
    // remainder by 16 is a mask.
    const double pair = 2.0 * q;
    const int32_t pairStart =
        static_cast<int32_t>(pair - kGateClockSteps * gateclock::truncOf(pair * (1.0 / kGateClockSteps)));
    const double u = x - 2.0 * q;
    const bool second = u >= b.pairSplit;
    const int32_t step = (pairStart + b.rotation + (second ? 1 : 0)) & (kGateClockSteps - 1);
    // One division whichever half of the pair: the same quotient as before.
    const double within = (second ? u - b.pairSplit : u) / (second ? b.secondLength : b.pairSplit);
    const double repeatPosition = within * b.repeats;
    const double repeat = gateclock::truncOf(repeatPosition);
    const double inRepeat = repeatPosition - repeat;
    const bool closed = inRepeat >= b.openFraction;
    return {q, repeat, second, closed, closed ? kGateClosedSlot : step};
}

// The slot of the step-level tables at a clock position: the clock step 0 ..
// 15, or kGateClosedSlot in the closed part of a step (or repeat).
inline int32_t gateSlot(const GateBlock& b, double phase) { return gatePlace(b, phase).slot; }

// Step level (before depth) at a clock position; exposed for the tests.
inline float gateLevel(const GateBlock& b, double phase)
{
    return b.stepLevel[static_cast<size_t>(gateSlot(b, phase))];
}

// One sample: moves the gain toward this sample's target, advances the clock,
// returns the new gain.
inline float gateStep(GateState& state, const GateBlock& b)
{
    // At depth 0 (the gate switched off) the target is exactly 1 whatever the
    // step level, so the clock arithmetic is skipped.
    const float target = b.depth != 0.0f ? b.stepTarget[static_cast<size_t>(gateSlot(b, state.gatePhase))] : 1.0f;
    const float factor = target > state.gateGain ? b.openFactor : b.closeFactor;
    const float gain = state.gateGain + (target - state.gateGain) * factor;
    state.gateGain = gain < kFlushThreshold ? 0.0f : gain;
    state.gatePhase += b.beatsPerSample;
    return state.gateGain;
}

// The most frames gateRun takes at once.
constexpr int32_t kGateRunFrames = 128;

// gateStep for `frames` samples (at most kGateRunFrames), their gains into
// `gains`, with the same results. The clock positions of the samples are
// added up first; a slot then holds for thousands of samples, so the clock
// arithmetic runs at the run's ends, and where their places differ, at the
// halving points that find the sample where the place changes (see
// GatePlace), instead of on every sample.
inline void gateRun(GateState& state, const GateBlock& b, float* gains, int32_t frames)
{
    float gain = state.gateGain;
    double phase = state.gatePhase;
    if (b.depth == 0.0f && gain == 1.0f) {
        // Settled at exactly 1: every step gives 1 again (1 - 1 times a
        // factor adds 0), so only the clock moves, one addition per sample
        // as in gateStep.
        std::fill(gains, gains + frames, 1.0f);
        for (int32_t i = 0; i < frames; ++i)
            phase += b.beatsPerSample;
        state.gatePhase = phase;
        return;
    }
    if (b.depth == 0.0f) {
        // The target is exactly 1 whatever the step level, as in gateStep.
        for (int32_t i = 0; i < frames; ++i) {
            gain += (1.0f - gain) * (1.0f > gain ? b.openFactor : b.closeFactor);
            gain = gain < kFlushThreshold ? 0.0f : gain;
            gains[i] = gain;
            phase += b.beatsPerSample;
        }
        state.gateGain = gain;
        state.gatePhase = phase;
        return;
    }
    double phases[kGateRunFrames];
    for (int32_t i = 0; i < frames; ++i) {
        phases[i] = phase;
        phase += b.beatsPerSample;
    }
    state.gatePhase = phase;
    // The places only rise with the clock for a forward clock and positive
    // step lengths and repeat count, which the parameter ranges give;
    // otherwise every sample is looked at.
    const bool rising = b.beatsPerSample >= 0.0 && b.pairSplit > 0.0 && b.secondLength > 0.0 && b.repeats >= 0.0;
    const GatePlace last = gatePlace(b, phases[frames - 1]);
    int32_t start = 0;
    while (start < frames) {
        const GatePlace place = gatePlace(b, phases[start]);
        // The samples start .. end - 1 share the place; `end` is found by
        // halving: the place at `low` is known to match, the one at `high` not.
        int32_t end = start + 1;
        if (rising && last.sameAs(place)) {
            end = frames;
        } else if (rising) {
            int32_t low = start;
            int32_t high = frames - 1;
            while (high - low > 1) {
                const int32_t middle = low + (high - low) / 2;
                if (gatePlace(b, phases[middle]).sameAs(place))
                    low = middle;
                else
                    high = middle;
            }
            end = std::max(high, start + 1);
        }
        const float target = b.stepTarget[static_cast<size_t>(place.slot)];
        for (int32_t i = start; i < end; ++i) {
            gain += (target - gain) * (target > gain ? b.openFactor : b.closeFactor);
            gain = gain < kFlushThreshold ? 0.0f : gain;
            gains[i] = gain;
        }
        start = end;
    }
    state.gateGain = gain;
}

// `frames` samples whose gains nobody reads (a block at rest): the same
// steps as gateStep. A switched-off gate that has settled at exactly 1 stays
// there, so then only the clock moves, still one addition per sample so it
// lands where the per-sample steps would.
inline void gateSkip(GateState& state, const GateBlock& b, int32_t frames)
{
    if (b.depth != 0.0f || state.gateGain != 1.0f) {
        float gains[kGateRunFrames];
        for (int32_t done = 0; done < frames; done += kGateRunFrames)
            gateRun(state, b, gains, std::min(frames - done, kGateRunFrames));
        return;
    }
    double phase = state.gatePhase;
    for (int32_t i = 0; i < frames; ++i)
        phase += b.beatsPerSample;
    state.gatePhase = phase;
}

}  // namespace qlume
