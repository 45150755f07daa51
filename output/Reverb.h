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

#if defined(__ARM_NEON)
#include <arm_neon.h>
#endif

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

#if defined(__ARM_NEON)
namespace reverbneon {

// Lanes whose magnitude is below the flush threshold become 0, as
// flushTiny does: one comparison of the magnitudes (false for NaN, which
// stays; a subnormal lane, read as 0 where the unit flushes them, is below
// the threshold either way) and a clear.
inline float32x4_t flushTinyNeon(float32x4_t v)
{
    const uint32x4_t tiny = vcaltq_f32(v, vdupq_n_f32(kFlushThreshold));
    return vreinterpretq_f32_u32(vbicq_u32(vreinterpretq_u32_f32(v), tiny));
}

// The lanes whose sign bit is set in `signs` negated (a sign flip, which is
// what negation is).
inline float32x4_t negateLanes(float32x4_t v, uint32x4_t signs)
{
    return vreinterpretq_f32_u32(veorq_u32(vreinterpretq_u32_f32(v), signs));
}

// Butterflies within one register, as butterfly<1> and butterfly<2> do
// them: the partner plus the lane, negated where bit D of the lane is set.
inline float32x4_t butterflyOne(float32x4_t v)
{
    const uint32x4_t signs = {0u, 0x80000000u, 0u, 0x80000000u};
    return vaddq_f32(vrev64q_f32(v), negateLanes(v, signs));
}

inline float32x4_t butterflyTwo(float32x4_t v)
{
    const uint32x4_t signs = {0u, 0u, 0x80000000u, 0x80000000u};
    return vaddq_f32(vextq_f32(v, v, 2), negateLanes(v, signs));
}

// Whether all eight lanes are 0 (or -0).
inline bool allZeroNeon(float32x4_t lo, float32x4_t hi)
{
    const uint32x4_t bits =
        vandq_u32(vorrq_u32(vreinterpretq_u32_f32(lo), vreinterpretq_u32_f32(hi)), vdupq_n_u32(0x7FFFFFFFu));
    const uint32x2_t half = vorr_u32(vget_low_u32(bits), vget_high_u32(bits));
    return (vget_lane_u32(half, 0) | vget_lane_u32(half, 1)) == 0;
}

}  // namespace reverbneon
#endif

// The network's input stage: the 155 Hz high-pass, whose residue scaled by
// the Hadamard factor every line receives.
inline float reverbHighpass(ReverbRun& st, const ReverbBlock& b, float r)
{
    const float h = flushTiny(st.highpass + b.highpassCoef * (r - st.highpass));
    st.highpass = h;
    return h;
}

// One sample of the network with input r. (The level and its smoothing are
// the master chain's, a run of samples at a time.)
inline ReverbOut reverbStep(ReverbRun& st, const ReverbBlock& b, float r)
{
    using namespace reverblanes;
    const float h = reverbHighpass(st, b, r);
    const float x = (r - h) * kHadamardScale;
    const int32_t t = st.offset;

#if defined(__ARM_NEON)
    // 32-bit ARM compilers keep the generic float vectors out of the NEON
    // registers (whose arithmetic flushes subnormals, as the instrument's
    // float mode does anyway), and 64-bit ones split the eight-lane vectors'
    // comparisons and selects into scalar steps through the stack; so on both
    // the eight lanes are two NEON registers made with the intrinsics, each
    // lane doing its line's scalar operation.
    using namespace reverbneon;
    float32x4_t readLo = vld1q_dup_f32(st.base[0] + t);
    float32x4_t readHi = vld1q_dup_f32(st.base[4] + t);
    readLo = vld1q_lane_f32(st.base[1] + t, readLo, 1);
    readHi = vld1q_lane_f32(st.base[5] + t, readHi, 1);
    readLo = vld1q_lane_f32(st.base[2] + t, readLo, 2);
    readHi = vld1q_lane_f32(st.base[6] + t, readHi, 2);
    readLo = vld1q_lane_f32(st.base[3] + t, readLo, 3);
    readHi = vld1q_lane_f32(st.base[7] + t, readHi, 3);
    float* const damped = reinterpret_cast<float*>(&st.damped);
    const float32x4_t dampedLo = vld1q_f32(damped);
    const float32x4_t dampedHi = vld1q_f32(damped + 4);
    const float32x4_t dampCoef = vdupq_n_f32(b.dampCoef);
    const float32x4_t sLo = flushTinyNeon(vaddq_f32(dampedLo, vmulq_f32(dampCoef, vsubq_f32(readLo, dampedLo))));
    const float32x4_t sHi = flushTinyNeon(vaddq_f32(dampedHi, vmulq_f32(dampCoef, vsubq_f32(readHi, dampedHi))));
    vst1q_f32(damped, sLo);
    vst1q_f32(damped + 4, sHi);
    // The butterflies of distance 1 and 2 within each register, 4 across.
    const float32x4_t aLo = butterflyOne(sLo);
    const float32x4_t aHi = butterflyOne(sHi);
    const float32x4_t bLo = butterflyTwo(aLo);
    const float32x4_t bHi = butterflyTwo(aHi);
    const float32x4_t yLo = vaddq_f32(bLo, bHi);
    const float32x4_t yHi = vsubq_f32(bLo, bHi);
    const float* const gain = reinterpret_cast<const float*>(&st.gain);
    const float32x4_t input = vdupq_n_f32(x);
    const float32x4_t writtenLo = vaddq_f32(vmulq_f32(vld1q_f32(gain), yLo), input);
    const float32x4_t writtenHi = vaddq_f32(vmulq_f32(vld1q_f32(gain + 4), yHi), input);
    vst1q_lane_f32(st.base[0] + t, writtenLo, 0);
    vst1q_lane_f32(st.base[1] + t, writtenLo, 1);
    vst1q_lane_f32(st.base[2] + t, writtenLo, 2);
    vst1q_lane_f32(st.base[3] + t, writtenLo, 3);
    vst1q_lane_f32(st.base[4] + t, writtenHi, 0);
    vst1q_lane_f32(st.base[5] + t, writtenHi, 1);
    vst1q_lane_f32(st.base[6] + t, writtenHi, 2);
    vst1q_lane_f32(st.base[7] + t, writtenHi, 3);
    const bool still = x == 0.0f && h == 0.0f && allZeroNeon(sLo, sHi);
    const float left = vgetq_lane_f32(yLo, 1);
    const float right = vgetq_lane_f32(yLo, 2);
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
    const float left = y[1];
    const float right = y[2];
#endif
    if (++st.offset == st.runEnd)
        reverbRewind(st);
    // Rows 1 and 2 of the matrix give the two outputs' sign patterns.
    return {left, right, still};
}

#if defined(__aarch64__)
// Four frames of the network at once on AArch64, whose 32 NEON registers hold
// them (ARMv7's 16 do not: there reverbStep runs frame by frame).
//
// Each line's four samples are read with one load, and the damping, which
// runs from frame to frame in every line, works on the frames' registers
// after a transpose, as in reverbStep. A second transpose then gives each
// line's four damped samples in one register, so the Hadamard transform is
// a plain sum or difference of two registers at each of its steps (the steps
// of reverbStep's butterflies, four frames in the lanes), the writes are one
// store a line, and rows 1 and 2 are the two outputs of the four frames.
// The same operations on the same numbers as four reverbSteps (a sum's
// operands may be swapped and a - b stands for a + (-b), which changes no
// number, only possibly the sign of a NaN).
//
// Allowed when no line reaches its end within the four frames
// (reverbQuadFits), which also means that every line is at least four
// samples long: what a frame reads was then written before the four frames,
// so reading all four first and writing them last changes nothing.
inline bool reverbQuadFits(const ReverbRun& st) { return st.runEnd - st.offset >= 4; }

struct ReverbQuad {
    float32x4_t left;
    float32x4_t right;
    // Per frame the magnitudes' bits of the input, the high-pass state and
    // every line's damping state or-ed together: 0 where reverbStep's
    // `still` holds.
    uint32x4_t busy;
};

namespace reverbneon {

// Four registers transposed in place: lane j of register i to lane i of
// register j (four lines' samples of four frames to four frames' samples of
// four lines, and back).
inline void transposeFour(float32x4_t& a, float32x4_t& b, float32x4_t& c, float32x4_t& d)
{
    const float32x4x2_t ab = vtrnq_f32(a, b);
    const float32x4x2_t cd = vtrnq_f32(c, d);
    // The low and the high halves of two registers paired: one zip of
    // 64-bit lanes each.
    const auto lows = [](float32x4_t x, float32x4_t y) {
        return vreinterpretq_f32_f64(vzip1q_f64(vreinterpretq_f64_f32(x), vreinterpretq_f64_f32(y)));
    };
    const auto highs = [](float32x4_t x, float32x4_t y) {
        return vreinterpretq_f32_f64(vzip2q_f64(vreinterpretq_f64_f32(x), vreinterpretq_f64_f32(y)));
    };
    a = lows(ab.val[0], cd.val[0]);
    b = lows(ab.val[1], cd.val[1]);
    c = highs(ab.val[0], cd.val[0]);
    d = highs(ab.val[1], cd.val[1]);
}

}  // namespace reverbneon

// The four frames' network from their lines' inputs x and high-pass states h
// (their input stages ran before, as in reverbStep).
inline ReverbQuad reverbQuad(ReverbRun& st, const ReverbBlock& b, float32x4_t x, float32x4_t h)
{
    using namespace reverbneon;
    const int32_t t = st.offset;
    float32x4_t s0 = vld1q_f32(st.base[0] + t);
    float32x4_t s1 = vld1q_f32(st.base[1] + t);
    float32x4_t s2 = vld1q_f32(st.base[2] + t);
    float32x4_t s3 = vld1q_f32(st.base[3] + t);
    float32x4_t s4 = vld1q_f32(st.base[4] + t);
    float32x4_t s5 = vld1q_f32(st.base[5] + t);
    float32x4_t s6 = vld1q_f32(st.base[6] + t);
    float32x4_t s7 = vld1q_f32(st.base[7] + t);
    // Frames in registers (lines 0-3 in s0-s3, lines 4-7 in s4-s7), damped
    // one after the other, and back to lines in registers.
    transposeFour(s0, s1, s2, s3);
    transposeFour(s4, s5, s6, s7);
    float* const damped = reinterpret_cast<float*>(&st.damped);
    float32x4_t dampedLo = vld1q_f32(damped);
    float32x4_t dampedHi = vld1q_f32(damped + 4);
    const float32x4_t dampCoef = vdupq_n_f32(b.dampCoef);
    const auto damp = [dampCoef](float32x4_t& state, float32x4_t& read) {
        state = flushTinyNeon(vaddq_f32(state, vmulq_f32(dampCoef, vsubq_f32(read, state))));
        read = state;
    };
    damp(dampedLo, s0);
    damp(dampedHi, s4);
    damp(dampedLo, s1);
    damp(dampedHi, s5);
    damp(dampedLo, s2);
    damp(dampedHi, s6);
    damp(dampedLo, s3);
    damp(dampedHi, s7);
    vst1q_f32(damped, dampedLo);
    vst1q_f32(damped + 4, dampedHi);
    transposeFour(s0, s1, s2, s3);
    transposeFour(s4, s5, s6, s7);

    const uint32x4_t magnitude = vdupq_n_u32(0x7FFFFFFFu);
    const auto bits = [](float32x4_t v) { return vreinterpretq_u32_f32(v); };
    const uint32x4_t any = vorrq_u32(vorrq_u32(vorrq_u32(bits(s0), bits(s1)), vorrq_u32(bits(s2), bits(s3))),
                                     vorrq_u32(vorrq_u32(bits(s4), bits(s5)), vorrq_u32(bits(s6), bits(s7))));
    const uint32x4_t busy = vandq_u32(vorrq_u32(any, vorrq_u32(bits(x), bits(h))), magnitude);

    // The butterflies of distance 1, 2 and 4.
    const float32x4_t a0 = vaddq_f32(s0, s1), a1 = vsubq_f32(s0, s1);
    const float32x4_t a2 = vaddq_f32(s2, s3), a3 = vsubq_f32(s2, s3);
    const float32x4_t a4 = vaddq_f32(s4, s5), a5 = vsubq_f32(s4, s5);
    const float32x4_t a6 = vaddq_f32(s6, s7), a7 = vsubq_f32(s6, s7);
    const float32x4_t b0 = vaddq_f32(a0, a2), b1 = vaddq_f32(a1, a3);
    const float32x4_t b2 = vsubq_f32(a0, a2), b3 = vsubq_f32(a1, a3);
    const float32x4_t b4 = vaddq_f32(a4, a6), b5 = vaddq_f32(a5, a7);
    const float32x4_t b6 = vsubq_f32(a4, a6), b7 = vsubq_f32(a5, a7);
    const float32x4_t y0 = vaddq_f32(b0, b4), y1 = vaddq_f32(b1, b5);
    const float32x4_t y2 = vaddq_f32(b2, b6), y3 = vaddq_f32(b3, b7);
    const float32x4_t y4 = vsubq_f32(b0, b4), y5 = vsubq_f32(b1, b5);
    const float32x4_t y6 = vsubq_f32(b2, b6), y7 = vsubq_f32(b3, b7);
    const auto write = [&](int k, float32x4_t y) {
        vst1q_f32(st.base[k] + t, vaddq_f32(vmulq_n_f32(y, st.gain[k]), x));
    };
    write(0, y0);
    write(1, y1);
    write(2, y2);
    write(3, y3);
    write(4, y4);
    write(5, y5);
    write(6, y6);
    write(7, y7);
    st.offset += 4;
    if (st.offset == st.runEnd)
        reverbRewind(st);
    return {y1, y2, busy};
}
#endif

}  // namespace qlume
