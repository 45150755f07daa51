// Tempo-synchronised ping-pong echo on the gated mid signal: the dry signal
// enters only the left line, each line's low-passed tap feeds the other one,
// so repeat k sounds k delays later, on the left for odd k and the right for even k.
#pragma once

#include <array>
#include <cstdint>
#include <vector>

#include "output/DelayLine.h"

namespace qlume {

constexpr int kEchoTimeCount = 4;
// Echo time in beats of the choices "1/16", "1/8", "1/8 D", "1/4".
extern const std::array<double, kEchoTimeCount> EchoBeats;

// Each pass through a line darkens the repeat by this fixed one-pole low-pass.
constexpr float kEchoTapSmoothing = 0.32f;

struct EchoState {
    std::vector<float> echoLineLeft;  // delayLength samples, shared write index
    std::vector<float> echoLineRight;
    float echoTapLeft = 0.0f;   // eL
    float echoTapRight = 0.0f;  // eR
};

struct EchoBlock {
    int32_t delay = 0;      // D in samples
    float feedback = 0.0f;  // f
    float level = 0.0f;     // echo level in the output
};

// Block set-up from the plain values of `time` (choice), `feed` and `echo` (%),
// the sanitised host tempo and the prepared rate; `lineLength` bounds the delay.
EchoBlock echoSetup(float time, float feed, float echo, double tempo, double sampleRate, int32_t lineLength);

// The echo's working set for one block: the lines' storage and the taps as
// plain values of the render loop, which the compiler keeps in registers
// (stores into the audio buffers might otherwise alias the taps and force
// them through memory on every sample).
struct EchoRun {
    float* left;
    float* right;
    float tapLeft;   // eL
    float tapRight;  // eR
};

inline EchoRun echoBegin(EchoState& s)
{
    return {s.echoLineLeft.data(), s.echoLineRight.data(), s.echoTapLeft, s.echoTapRight};
}

inline void echoEnd(EchoState& s, const EchoRun& r)
{
    s.echoTapLeft = r.tapLeft;
    s.echoTapRight = r.tapRight;
}

// One sample: updates the two taps from the lines, then writes both lines at
// `writeIndex` (input: the gated mid signal).
inline void echoStep(EchoRun& s, const EchoBlock& b, int32_t writeIndex, int32_t lineLength, float mid)
{
    const int32_t j = tapIndex(writeIndex, lineLength, b.delay);
    const float left = s.tapLeft + (s.left[j] - s.tapLeft) * kEchoTapSmoothing;
    const float right = s.tapRight + (s.right[j] - s.tapRight) * kEchoTapSmoothing;
    s.tapLeft = flushTiny(left);
    s.tapRight = flushTiny(right);
    s.left[writeIndex] = mid + b.feedback * s.tapRight;
    s.right[writeIndex] = b.feedback * s.tapLeft;
}

}  // namespace qlume
