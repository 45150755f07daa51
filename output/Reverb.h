// Reverb: an eight-line feedback delay network with an orthogonal (Hadamard)
// feedback matrix, a one-pole damping low-pass in every line and per-line gains
// that make every line lose 60 dB in the decay time. Its input is the pre-delayed
// gated mid signal plus a share of the echo taps, high-passed at 155 Hz.
#pragma once

#include <array>
#include <cstdint>
#include <vector>

#include "output/DelayLine.h"

namespace qlume {

constexpr int kReverbLineCount = 8;
// Nominal line lengths in seconds: mutually unrelated so the echoes of the lines
// do not pile up on common multiples.
extern const std::array<float, kReverbLineCount> ReverbLineSeconds;

// 1/sqrt(8): scales the 8x8 Hadamard matrix to an orthogonal one.
constexpr float kHadamardScale = 0.35355338f;

struct ReverbLine {
    std::vector<float> buffer;  // length L = the line's delay in samples
    int32_t index = 0;          // read-and-write position
    float feedback = 0.0f;      // g, set every block from the decay time
    float damped = 0.0f;        // state of the line's damping low-pass
};

struct ReverbState {
    std::array<ReverbLine, kReverbLineCount> reverbLines;
    float reverbHighpass = 0.0f;  // state of the 155 Hz low-pass whose residue is the input
    float reverbMix = 0.0f;
    float reverbMixTarget = 0.0f;
    float reverbMixCoef = 1.0f;
};

struct ReverbBlock {
    int32_t preDelay = 0;     // P in samples
    float dampCoef = 1.0f;    // cD
    float highpassCoef = 0.0f;  // cH
};

// Length in samples of line k at a sample rate: the truncated product made odd.
int64_t reverbLineLength(int k, double sampleRate);

// Block set-up from the plain values of `hall` (%), `rt` (s), `damp` (%) and
// `pre` (ms); sets the level target and every line's feedback gain.
ReverbBlock reverbSetup(ReverbState& state, float hall, float rt, float damp, float pre, double sampleRate);

struct ReverbOut {
    float left;
    float right;
    bool still;  // the input, the high-pass and every line's damping state are all exactly 0
};

// The network's working set for one block: the lines' storage, lengths,
// positions and damping states in plain arrays. The per-sample step then
// neither goes through the vectors nor reloads them, and the eight lines'
// damping and feedback can share vector instructions.
struct ReverbRun {
    std::array<float*, kReverbLineCount> data;
    std::array<int32_t, kReverbLineCount> length;
    std::array<int32_t, kReverbLineCount> index;
    std::array<float, kReverbLineCount> damped;
    std::array<float, kReverbLineCount> gain;  // feedback * kHadamardScale
    float highpass;
    float mix;
    float mixTarget;
    float mixCoef;
};

inline ReverbRun reverbBegin(ReverbState& st)
{
    ReverbRun r;
    for (int k = 0; k < kReverbLineCount; ++k) {
        ReverbLine& line = st.reverbLines[k];
        r.data[k] = line.buffer.data();
        r.length[k] = static_cast<int32_t>(line.buffer.size());
        r.index[k] = line.index;
        r.damped[k] = line.damped;
        r.gain[k] = line.feedback * kHadamardScale;
    }
    r.highpass = st.reverbHighpass;
    r.mix = st.reverbMix;
    r.mixTarget = st.reverbMixTarget;
    r.mixCoef = st.reverbMixCoef;
    return r;
}

inline void reverbEnd(ReverbState& st, const ReverbRun& r)
{
    for (int k = 0; k < kReverbLineCount; ++k) {
        st.reverbLines[k].index = r.index[k];
        st.reverbLines[k].damped = r.damped[k];
    }
    st.reverbHighpass = r.highpass;
    st.reverbMix = r.mix;
}

// Whether every line's damping state is exactly 0 (either sign).
inline bool allZero(const std::array<float, kReverbLineCount>& s)
{
    bool zero = true;
    for (const float x : s)
        zero = zero && x == 0.0f;
    return zero;
}

// One sample of the network with input r; also moves the level toward its target.
inline ReverbOut reverbStep(ReverbRun& st, const ReverbBlock& b, float r)
{
    const float h = flushTiny(st.highpass + b.highpassCoef * (r - st.highpass));
    st.highpass = h;
    const float x = (r - h) * kHadamardScale;

    std::array<float, kReverbLineCount> s;
    for (int k = 0; k < kReverbLineCount; ++k) {
        const float read = st.data[k][st.index[k]];
        st.damped[k] = flushTiny(st.damped[k] + b.dampCoef * (read - st.damped[k]));
        s[k] = st.damped[k];
    }

    st.mix += st.mixCoef * (st.mixTarget - st.mix);
    if (std::fabs(st.mixTarget - st.mix) < 1e-6f)
        st.mix = st.mixTarget;

    // Sylvester-order Hadamard transform in three butterfly stages:
    // y[k] = sum over j of (-1)^popcount(k & j) * s[j].
    const float a0 = s[0] + s[1], a1 = s[0] - s[1], a2 = s[2] + s[3], a3 = s[2] - s[3];
    const float a4 = s[4] + s[5], a5 = s[4] - s[5], a6 = s[6] + s[7], a7 = s[6] - s[7];
    const float b0 = a0 + a2, b1 = a1 + a3, b2 = a0 - a2, b3 = a1 - a3;
    const float b4 = a4 + a6, b5 = a5 + a7, b6 = a4 - a6, b7 = a5 - a7;
    const std::array<float, kReverbLineCount> y = {b0 + b4, b1 + b5, b2 + b6, b3 + b7,
                                                   b0 - b4, b1 - b5, b2 - b6, b3 - b7};

    for (int k = 0; k < kReverbLineCount; ++k) {
        st.data[k][st.index[k]] = st.gain[k] * y[k] + x;
        if (++st.index[k] == st.length[k])
            st.index[k] = 0;
    }
    // Rows 1 and 2 of the matrix give the two outputs' sign patterns.
    return {y[1], y[2], x == 0.0f && h == 0.0f && allZero(s)};
}

}  // namespace qlume
