// Reverb: an eight-line feedback delay network with an orthogonal (Hadamard)
// feedback matrix, a one-pole damping low-pass in every line and per-line gains
// that make every line lose 60 dB in the decay time. Its input is the pre-delayed
// gated mid signal plus a share of the echo taps, high-passed at 155 Hz.
#pragma once

#include <algorithm>
#include <array>
#include <bit>
#include <climits>
#include <cmath>
#include <cstdint>
#include <cstring>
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
    int32_t preDelay = 0;       // P in samples
    float dampCoef = 1.0f;      // cD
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

// Eight floats, one per line: the lines' damping, Hadamard transform and
// writes run as vector operations (one AVX register, two NEON or SSE
// registers). Every lane does exactly the scalar operation of its line, so
// the results are those of the line-by-line form, bit for bit.
typedef float ReverbLanes __attribute__((vector_size(4 * kReverbLineCount)));
typedef int32_t ReverbLaneBits __attribute__((vector_size(4 * kReverbLineCount)));

// The network's working set for one block. All lines advance by one sample
// per frame, so between two wraps of any line every line's position is its
// run start plus a common frame count: the per-sample step indexes eight
// fixed bases with one counter and checks one wrap point, instead of
// incrementing and wrapping eight positions.
struct ReverbRun {
    std::array<float*, kReverbLineCount> data;
    std::array<int32_t, kReverbLineCount> length;
    std::array<int32_t, kReverbLineCount> index;  // positions at the start of the current run
    std::array<float*, kReverbLineCount> base;    // data + index
    int32_t offset;                               // frames since the run started
    int32_t runEnd;                               // frames until the first line reaches its end
    ReverbLanes damped;
    ReverbLanes gain;  // feedback * kHadamardScale
    float highpass;
    float mix;
    float mixTarget;
    float mixCoef;
};

// Folds the frames of the current run into the positions, wraps the lines at
// their ends and finds the next wrap point.
inline void reverbRewind(ReverbRun& r)
{
    int32_t runEnd = INT32_MAX;
    for (int k = 0; k < kReverbLineCount; ++k) {
        int32_t i = r.index[k] + r.offset;
        if (i == r.length[k])
            i = 0;
        r.index[k] = i;
        r.base[k] = r.data[k] + i;
        runEnd = std::min(runEnd, r.length[k] - i);
    }
    r.offset = 0;
    r.runEnd = runEnd;
}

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
    r.offset = 0;
    reverbRewind(r);
    r.highpass = st.reverbHighpass;
    r.mix = st.reverbMix;
    r.mixTarget = st.reverbMixTarget;
    r.mixCoef = st.reverbMixCoef;
    return r;
}

inline void reverbEnd(ReverbState& st, ReverbRun& r)
{
    reverbRewind(r);
    for (int k = 0; k < kReverbLineCount; ++k) {
        st.reverbLines[k].index = r.index[k];
        st.reverbLines[k].damped = r.damped[k];
    }
    st.reverbHighpass = r.highpass;
    st.reverbMix = r.mix;
}

namespace reverblanes {

constexpr int32_t kSignBit = INT32_MIN;

inline ReverbLanes flushTinyLanes(ReverbLanes x)
{
    const ReverbLaneBits bits = std::bit_cast<ReverbLaneBits>(x);
    const ReverbLaneBits tiny = std::bit_cast<ReverbLanes>(bits & INT32_MAX) < kFlushThreshold;
    return std::bit_cast<ReverbLanes>(bits & ~tiny);
}

// One butterfly stage of distance D: lanes with bit D clear get s[k] + s[k+D],
// the others s[k-D] - s[k], each as the partner plus the sign-flipped lane
// (a + b = b + a and a + (-b) = a - b exactly).
template <int D>
inline ReverbLanes butterfly(ReverbLanes s)
{
    static_assert(kReverbLineCount == 8, "the partners below are written out for eight lines");
    ReverbLaneBits flip;
    for (int k = 0; k < kReverbLineCount; ++k) {
        flip[k] = (k & D) != 0 ? kSignBit : 0;
    }
    const ReverbLanes partner = __builtin_shufflevector(s, s, 0 ^ D, 1 ^ D, 2 ^ D, 3 ^ D, 4 ^ D, 5 ^ D, 6 ^ D, 7 ^ D);
    return partner + std::bit_cast<ReverbLanes>(std::bit_cast<ReverbLaneBits>(s) ^ flip);
}

inline bool allLanesZero(ReverbLanes s)
{
    const ReverbLaneBits nonzero = s != 0.0f;
    uint64_t words[kReverbLineCount / 2];
    std::memcpy(words, &nonzero, sizeof words);
    uint64_t any = 0;
    for (const uint64_t w : words)
        any |= w;
    return any == 0;
}

}  // namespace reverblanes

// One sample of the network with input r; also moves the level toward its target.
inline ReverbOut reverbStep(ReverbRun& st, const ReverbBlock& b, float r)
{
    using namespace reverblanes;
    const float h = flushTiny(st.highpass + b.highpassCoef * (r - st.highpass));
    st.highpass = h;
    const float x = (r - h) * kHadamardScale;
    const int32_t t = st.offset;

    st.mix += st.mixCoef * (st.mixTarget - st.mix);
    if (std::fabs(st.mixTarget - st.mix) < 1e-6f)
        st.mix = st.mixTarget;

#if defined(__arm__)
    // 32-bit ARM compilers keep float vectors out of the NEON registers (whose
    // arithmetic flushes subnormals), so the lanes would go piecewise through
    // memory: there the lines run as plain scalar steps.
    std::array<float, kReverbLineCount> s;
    bool still = x == 0.0f && h == 0.0f;
    for (int k = 0; k < kReverbLineCount; ++k) {
        const float d = st.damped[k];
        s[k] = flushTiny(d + b.dampCoef * (st.base[k][t] - d));
        st.damped[k] = s[k];
        still = still && s[k] == 0.0f;
    }
    // Sylvester-order Hadamard transform in three butterfly stages:
    // y[k] = sum over j of (-1)^popcount(k & j) * s[j].
    const float a0 = s[0] + s[1], a1 = s[0] - s[1], a2 = s[2] + s[3], a3 = s[2] - s[3];
    const float a4 = s[4] + s[5], a5 = s[4] - s[5], a6 = s[6] + s[7], a7 = s[6] - s[7];
    const float b0 = a0 + a2, b1 = a1 + a3, b2 = a0 - a2, b3 = a1 - a3;
    const float b4 = a4 + a6, b5 = a5 + a7, b6 = a4 - a6, b7 = a5 - a7;
    const std::array<float, kReverbLineCount> y = {b0 + b4, b1 + b5, b2 + b6, b3 + b7,
                                                   b0 - b4, b1 - b5, b2 - b6, b3 - b7};
    for (int k = 0; k < kReverbLineCount; ++k)
        st.base[k][t] = st.gain[k] * y[k] + x;
#else
    ReverbLanes read;
    for (int k = 0; k < kReverbLineCount; ++k)
        read[k] = st.base[k][t];
    const ReverbLanes s = flushTinyLanes(st.damped + b.dampCoef * (read - st.damped));
    st.damped = s;
    // The same Hadamard transform, its butterfly stages across the lanes.
    const ReverbLanes y = butterfly<4>(butterfly<2>(butterfly<1>(s)));
    const ReverbLanes written = st.gain * y + x;
    for (int k = 0; k < kReverbLineCount; ++k)
        st.base[k][t] = written[k];
    const bool still = x == 0.0f && h == 0.0f && allLanesZero(s);
#endif
    if (++st.offset == st.runEnd)
        reverbRewind(st);
    // Rows 1 and 2 of the matrix give the two outputs' sign patterns.
    return {y[1], y[2], still};
}

}  // namespace qlume
