// dryAndReverbFours: the master chain's dry line and reverb four frames at a
// time on AArch64, whose 32 NEON registers hold four frames of the network
// (reverbQuad), beside its generic twin, the frame-by-frame loop of
// renderMaster (dryAndReverbRun), which takes every frame this leaves (all
// of them elsewhere).
// Rounding.EveryEffectOnTheChainMatchesPlainSinglePrecisionBitForBit holds
// the chain to plain single precision with it, and ReverbKernel tests
// compare reverbQuad with four reverbSteps. It is not written on the lane
// types: the four-frame form pays only where 32 vector registers hold it
// (the 16 of 32-bit ARM would spill it, and the eight-lane x86_64 build
// would need eight frames of eight lines at once), so on the lane types it
// would still be one target's code, behind a switch of the layer's.
#pragma once

#include <algorithm>
#include <bit>
#include <cstdint>

#if defined(__aarch64__)
#include <arm_neon.h>
#endif

#include "output/Reverb.h"

namespace qlume {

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

// Lanes whose magnitude is below the flush threshold become 0, as
// flushTiny does: one comparison of the magnitudes (false for NaN, which
// stays) and a clear.
inline float32x4_t flushTinyNeon(float32x4_t v)
{
    const uint32x4_t tiny = vcaltq_f32(v, vdupq_n_f32(kFlushThreshold));
    return vreinterpretq_f32_u32(vbicq_u32(vreinterpretq_u32_f32(v), tiny));
}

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

// Frames done + i of the run, i from 0 while four fit the part [0, length)
// between the wrap points and the network's lines: the dry samples written
// (and mirrored from mirrorFrom on), the reverb's outputs, the quiet count.
// Returns the first frame it leaves.
inline int32_t dryAndReverbFours(ReverbRun& reverb, const ReverbBlock& reverbBlock, const float* mids,
                                 const float* echoLeft, const float* echoRight, float echoSend, float* written,
                                 const float* delayed, int32_t n, int32_t mirrorFrom, int32_t done, int32_t length,
                                 float* reverbLeft, float* reverbRight, int64_t& quiet)
{
    int32_t i = 0;
    // Four frames at a time (see reverbQuad): the dry samples first,
    // which none of the four pre-delayed reads before them can
    // miss or see too early (the delay is at most 95 ms, the ring
    // over 2.1 s long); then the input stages one after the other and
    // the network at once.
    for (; length - i >= 4 && reverbQuadFits(reverb); i += 4) {
        const int32_t k = done + i;
        const float32x4_t mid = vld1q_f32(mids + k);
        vst1q_f32(written + i, mid);
        if (i + 3 >= mirrorFrom) {
            for (int32_t f = std::max(i, mirrorFrom); f < i + 4; ++f)
                written[f - n] = mids[done + f];
        }
        const float32x4_t eL = vld1q_f32(echoLeft + k);
        const float32x4_t eR = vld1q_f32(echoRight + k);
        const float32x4_t echoes = vaddq_f32(eL, eR);
        const float32x4_t r = vaddq_f32(vld1q_f32(delayed + i), vmulq_n_f32(echoes, echoSend));
        float32x4_t h = r;
        h = vsetq_lane_f32(reverbHighpass(reverb, reverbBlock, vgetq_lane_f32(r, 0)), h, 0);
        h = vsetq_lane_f32(reverbHighpass(reverb, reverbBlock, vgetq_lane_f32(r, 1)), h, 1);
        h = vsetq_lane_f32(reverbHighpass(reverb, reverbBlock, vgetq_lane_f32(r, 2)), h, 2);
        h = vsetq_lane_f32(reverbHighpass(reverb, reverbBlock, vgetq_lane_f32(r, 3)), h, 3);
        const float32x4_t x = vmulq_n_f32(vsubq_f32(r, h), kHadamardScale);
        const ReverbQuad rev = reverbQuad(reverb, reverbBlock, x, h);
        vst1q_f32(reverbLeft + k, rev.left);
        vst1q_f32(reverbRight + k, rev.right);
        // The frames that were quiet (as below) as the lanes of
        // `loud`, 16 bits each: the last loud one ends the count.
        const uint32x4_t signals =
            vorrq_u32(vreinterpretq_u32_f32(mid), vorrq_u32(vreinterpretq_u32_f32(eL), vreinterpretq_u32_f32(eR)));
        const uint32x4_t loud = vorrq_u32(rev.busy, vandq_u32(signals, vdupq_n_u32(0x7FFFFFFFu)));
        const uint64_t lanes = vget_lane_u64(vreinterpret_u64_u16(vmovn_u32(vtstq_u32(loud, loud))), 0);
        quiet = lanes == 0 ? quiet + 4 : std::countl_zero(lanes) / 16;
    }
    return i;
}
#else
inline int32_t dryAndReverbFours(ReverbRun&, const ReverbBlock&, const float*, const float*, const float*, float,
                                 float*, const float*, int32_t, int32_t, int32_t, int32_t, float*, float*, int64_t&)
{
    return 0;
}
#endif

}  // namespace qlume
