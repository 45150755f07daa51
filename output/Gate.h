// Rhythmic gate: a 16-step clock in beats walks through one of eight step
// patterns and opens the gate for a fraction of every step (or of every repeat
// within a step); the gate gain follows with separate open and close smoothing.
#pragma once

#include <array>
#include <cstdint>

namespace qlume {

constexpr int kGatePatternCount = 8;
constexpr int kGatePatternLength = 8;
constexpr int kGateRateCount = 6;

// Eight step levels per pattern; they cover the 16 clock steps twice.
extern const std::array<std::array<float, kGatePatternLength>, kGatePatternCount> GatePatternTable;
// Steps per beat of the rate choices "1/4", "1/8", "1/8T", "1/16", "1/16T", "1/32".
extern const std::array<double, kGateRateCount> GateRateSteps;

struct GateState {
    double gatePhase = 0.0;  // clock position in beats (quarter notes)
    float gateGain = 1.0f;   // smoothed gate gain, 0 .. 1
};

// Plain parameter values the gate reads once per block.
struct GateSettings {
    float pattern = 2.0f;   // 1 .. 8
    float rate = 3.0f;      // choice index into GateRateSteps
    float depth = 0.0f;     // %
    float open = 65.0f;     // % of a step (or repeat) that is open
    float swing = 56.0f;    // %, 50 .. 75
    float ab = 0.0f;        // %, morph toward the step three places later
    float smooth = 6.0f;    // ms
    float rotate = 0.0f;    // steps, 0 .. 15
    float repeat = 1.0f;    // openings per step, 1 .. 4
};

// Everything the per-sample step needs, derived once per block.
struct GateBlock {
    double stepsPerBeat = 4.0;    // S
    double pairSplit = 1.0;       // T: length in steps of the first step of a pair
    double openFraction = 0.65;   // W
    double repeats = 1.0;         // K
    double beatsPerSample = 0.0;
    int32_t patternRow = 1;       // j
    int32_t rotation = 16;        // R: rotate009 + 16 keeps step sums non-negative
    float morph = 0.0f;           // a
    float depth = 0.0f;           // d
    float openFactor = 1.0f;      // 1 - kOpen, in single precision
    float closeFactor = 1.0f;     // 1 - kClose
};

// Block set-up; `tempo` is the sanitised host tempo, `sampleRate` the prepared rate.
GateBlock gateSetup(const GateSettings& settings, double sampleRate, double tempo);

// Follows the host's song position at the block start while the transport plays
// with a valid position; otherwise the clock runs on from where it stopped.
void gateSync(GateState& state, bool transportPlaying, bool ppqPosValid, double ppqPos);

// Step level (before depth) at a clock position; exposed for the tests.
float gateLevel(const GateBlock& block, double phase);

// One sample: moves the gain toward this sample's target, advances the clock,
// returns the new gain.
float gateStep(GateState& state, const GateBlock& block);

}  // namespace qlume
