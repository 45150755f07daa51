// Chorus: two slowly modulated, interpolated taps of the gated mid signal,
// one per side, swinging in opposite directions, added to the dry output.
#pragma once

#include <cmath>
#include <cstdint>
#include <vector>

#include "engine/SinePolynomial.h"
#include "output/DelayLine.h"

namespace qlume {

constexpr double kChorusRateHz = 0.24;       // one cycle about every 4.2 s
constexpr float kChorusLeftDelay = 0.012f;   // seconds
constexpr float kChorusRightDelay = 0.016f;  // seconds; differs from the left so a mono patch widens
constexpr float kChorusDepth = 0.0023f;      // seconds, + on the left and - on the right
constexpr float kChorusAmountPerPercent = 0.0045f;
constexpr float kTwoPi = 6.28318530718f;

struct ChorusState {
    float chorusPhase = 0.0f;  // 0 <= phase < 1
};

struct ChorusBlock {
    float phaseIncrement = 0.0f;  // 0.24 Hz / fs
    float sampleRate = 0.0f;      // fs in single precision, for the tap delays
    float amount = 0.0f;          // width x 0.0045
};

ChorusBlock chorusSetup(float width, double sampleRate);

// sin(x) for 0 <= x < 2 pi, within 2e-7 of the exact sine. The sine only
// places the two taps (an error of 2e-7 moves them by about 2e-5 samples),
// and the short polynomial costs a fraction of the library's sinf, a call on
// every frame.
inline float chorusSine(float x) { return sinPolynomial(x); }

// Advances the oscillator and returns s = sin(2 pi phase).
inline float chorusAdvance(ChorusState& state, const ChorusBlock& b)
{
    float phase = state.chorusPhase + b.phaseIncrement;
    if (phase >= 1.0f)
        phase -= 1.0f;
    state.chorusPhase = phase;
    return chorusSine(kTwoPi * phase);
}

// Advances the oscillator by `frames` samples without reading it (a block at
// rest), with the same per-sample steps.
inline void chorusSkip(ChorusState& state, const ChorusBlock& b, int32_t frames)
{
    float phase = state.chorusPhase;
    for (int32_t i = 0; i < frames; ++i) {
        phase += b.phaseIncrement;
        if (phase >= 1.0f)
            phase -= 1.0f;
    }
    state.chorusPhase = phase;
}

// Reads `line` `whole` + `fraction` samples back, interpolating linearly
// between the two neighbouring whole delays.
inline float chorusTapAt(const float* line, int32_t writeIndex, int32_t lineLength, int32_t whole, float fraction)
{
    const int32_t j = tapIndex(writeIndex, lineLength, whole);
    const int32_t older = j == 0 ? lineLength - 1 : j - 1;
    return line[j] + fraction * (line[older] - line[j]);
}

// chorusTapAt with `written` pointing at the write position of a line whose
// samples up to `whole` + 1 behind it lie at lower addresses (the dry line's
// mirror): the same result without a wrap.
inline float chorusTapBehind(const float* written, int32_t whole, float fraction)
{
    const float newer = written[-whole];
    return newer + fraction * (written[-whole - 1] - newer);
}

// Reads `line` `delaySamples` back (fractional), interpolating linearly between
// the two neighbouring whole delays.
inline float chorusTap(const float* line, int32_t writeIndex, int32_t lineLength, float delaySamples)
{
    const int32_t whole = static_cast<int32_t>(delaySamples);
    const float fraction = delaySamples - static_cast<float>(whole);
    return chorusTapAt(line, writeIndex, lineLength, whole, fraction);
}

inline float chorusTap(const std::vector<float>& line, int32_t writeIndex, int32_t lineLength, float delaySamples)
{
    return chorusTap(line.data(), writeIndex, lineLength, delaySamples);
}

inline float chorusLeftDelay(const ChorusBlock& b, float s)
{
    return (kChorusLeftDelay + kChorusDepth * s) * b.sampleRate;
}

inline float chorusRightDelay(const ChorusBlock& b, float s)
{
    return (kChorusRightDelay - kChorusDepth * s) * b.sampleRate;
}

// The most frames chorusRun takes at once.
constexpr int32_t kChorusRunFrames = 128;

// The two taps' delays of a run of samples, whole samples and fraction each.
struct ChorusTaps {
    int32_t leftWhole[kChorusRunFrames];
    int32_t rightWhole[kChorusRunFrames];
    float leftFraction[kChorusRunFrames];
    float rightFraction[kChorusRunFrames];
};

// chorusAdvance, chorusLeftDelay and chorusRightDelay for `frames` samples
// (at most kChorusRunFrames), split as chorusTap splits them, with the same
// results. Only the phase runs sample by sample; the sine and the delays of
// the run are then worked out four or more samples at a time (one
// independent sine per sample), a fraction of their cost one by one.
void chorusRun(ChorusState& state, const ChorusBlock& b, ChorusTaps& taps, int32_t frames);

}  // namespace qlume
