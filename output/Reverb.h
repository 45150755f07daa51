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
#include <limits>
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
    // What reverbSetup last worked the damping and the lines' feedback gains
    // out from (NaN: nothing yet), so that a block with the same decay time,
    // damping and rate skips their exponentials.
    double setupRate = std::numeric_limits<double>::quiet_NaN();
    float setupRt = std::numeric_limits<float>::quiet_NaN();
    float setupDamp = std::numeric_limits<float>::quiet_NaN();
    float dampCoef = 1.0f;
    float highpassCoef = 0.0f;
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

// Lanes whose magnitude is below the flush threshold become 0, as flushTiny
// does. The magnitudes' bits are compared as integers (ordered as the floats
// for non-negative values, NaN above every number): a float comparison of the
// lanes is one the compiler keeps exact by splitting it into eight scalar
// comparisons and selects, an integer one stays a vector instruction.
inline ReverbLanes flushTinyLanes(ReverbLanes x)
{
    const ReverbLaneBits bits = std::bit_cast<ReverbLaneBits>(x);
    const ReverbLaneBits tiny = (bits & INT32_MAX) < std::bit_cast<int32_t>(kFlushThreshold);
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

// Whether all lanes are 0 (or -0): the magnitudes' bits or-ed together
// (NaN has bits set, as it is not 0), for the same reason as above.
inline bool allLanesZero(ReverbLanes s)
{
    const ReverbLaneBits magnitude = std::bit_cast<ReverbLaneBits>(s) & INT32_MAX;
    uint64_t words[kReverbLineCount / 2];
    std::memcpy(words, &magnitude, sizeof words);
    uint64_t any = 0;
    for (const uint64_t w : words)
        any |= w;
    return any == 0;
}

}  // namespace reverblanes

// The network's input stage: the 155 Hz high-pass, whose residue scaled by
// the Hadamard factor every line receives.
inline float reverbHighpass(ReverbRun& st, const ReverbBlock& b, float r)
{
    const float h = flushTiny(st.highpass + b.highpassCoef * (r - st.highpass));
    st.highpass = h;
    return h;
}

// The lines' part of one sample of the network (the damping, the Hadamard
// transform and the writes at the run's position) from the input x each line
// receives and the input stage's high-pass state h, in the plain vector
// operations: the generic twin of reverbLines (output/kernels/ReverbLines.h).
inline ReverbOut reverbLinesGeneric(ReverbRun& st, const ReverbBlock& b, float x, float h)
{
    using namespace reverblanes;
    const int32_t t = st.offset;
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
    const float left = y[1];
    const float right = y[2];
    return {left, right, still};
}

}  // namespace qlume

#include "output/kernels/ReverbLines.h"

namespace qlume {

// One sample of the network with input r. (The level and its smoothing are
// the master chain's, a run of samples at a time.)
inline ReverbOut reverbStep(ReverbRun& st, const ReverbBlock& b, float r)
{
    const float h = reverbHighpass(st, b, r);
    const float x = (r - h) * kHadamardScale;
    const ReverbOut out = reverbLines(st, b, x, h);
    if (++st.offset == st.runEnd)
        reverbRewind(st);
    // Rows 1 and 2 of the matrix give the two outputs' sign patterns.
    return out;
}

}  // namespace qlume
