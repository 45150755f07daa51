// Tempo-synchronised ping-pong echo on the gated mid signal: the dry signal
// enters only the left line, each line's low-passed tap feeds the other one,
// so repeat k sounds k delays later, on the left for odd k and the right for even k.
#pragma once

#include <algorithm>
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

// `frames` frames from the write position `writeIndex` on (the gated mid
// signal from `mids`): every frame updates the two taps from the lines, puts
// them into `tapsLeft` and `tapsRight`, then writes both lines at its write
// position. The lines are walked between the wrap points of the write
// position and of the tap, without a test per frame.
inline void echoRun(EchoRun& s, const EchoBlock& b, int32_t writeIndex, int32_t lineLength, const float* mids,
                    float* tapsLeft, float* tapsRight, int32_t frames)
{
    float tapLeft = s.tapLeft;
    float tapRight = s.tapRight;
    const float feedback = b.feedback;
    for (int32_t done = 0, pos = writeIndex; done < frames;) {
        const int32_t j = tapIndex(pos, lineLength, b.delay);
        const int32_t length = std::min(frames - done, std::min(lineLength - pos, lineLength - j));
        float* const writeLeft = s.left + pos;
        float* const writeRight = s.right + pos;
        const float* const readLeft = s.left + j;
        const float* const readRight = s.right + j;
        const float* const mid = mids + done;
        float* const outLeft = tapsLeft + done;
        float* const outRight = tapsRight + done;
        for (int32_t i = 0; i < length; ++i) {
            // The reads come first: a delay of 0 or of the line length reads
            // the slot this frame writes.
            const float left = tapLeft + (readLeft[i] - tapLeft) * kEchoTapSmoothing;
            const float right = tapRight + (readRight[i] - tapRight) * kEchoTapSmoothing;
            tapLeft = flushTiny(left);
            tapRight = flushTiny(right);
            writeLeft[i] = mid[i] + feedback * tapRight;
            writeRight[i] = feedback * tapLeft;
            outLeft[i] = tapLeft;
            outRight[i] = tapRight;
        }
        done += length;
        pos += length;
        if (pos == lineLength)
            pos = 0;
    }
    s.tapLeft = tapLeft;
    s.tapRight = tapRight;
}

}  // namespace qlume
