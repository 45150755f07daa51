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
    std::vector<float> echoLineLeft;   // delayLength samples, shared write index
    std::vector<float> echoLineRight;
    float echoTapLeft = 0.0f;          // eL
    float echoTapRight = 0.0f;         // eR
};

struct EchoBlock {
    int32_t delay = 0;       // D in samples
    float feedback = 0.0f;   // f
    float level = 0.0f;      // echo level in the output
};

// Block set-up from the plain values of `time` (choice), `feed` and `echo` (%),
// the sanitised host tempo and the prepared rate; `lineLength` bounds the delay.
EchoBlock echoSetup(float time, float feed, float echo, double tempo, double sampleRate,
                    int32_t lineLength);

// One sample: updates the two taps from the lines, then writes both lines at
// `writeIndex` (input: the gated mid signal).
inline void echoStep(EchoState& s, const EchoBlock& b, int32_t writeIndex, int32_t lineLength, float mid)
{
    const int32_t j = tapIndex(writeIndex, lineLength, b.delay);
    const float left = s.echoTapLeft + (s.echoLineLeft[j] - s.echoTapLeft) * kEchoTapSmoothing;
    const float right = s.echoTapRight + (s.echoLineRight[j] - s.echoTapRight) * kEchoTapSmoothing;
    s.echoTapLeft = flushTiny(left);
    s.echoTapRight = flushTiny(right);
    s.echoLineLeft[writeIndex] = mid + b.feedback * s.echoTapRight;
    s.echoLineRight[writeIndex] = b.feedback * s.echoTapLeft;
}

}  // namespace qlume
