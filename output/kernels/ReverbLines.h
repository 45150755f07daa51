// reverbLines: the lines' part of one sample of the reverb's network, in the
// version each target runs best, beside its generic twin reverbLinesGeneric
// (output/Reverb.h), whose plain vector operations the ARM compilers do not
// keep in NEON registers. Every lane does its line's scalar operation, so the
// two give the same bits; ChainSteps.ReverbLinesWrapLikeEightSeparateLines
// holds reverbStep to a line-by-line reference and ReverbKernel tests compare
// the twins. Included by output/Reverb.h where the pieces it is made of are
// defined.
#pragma once

#include <cstdint>

#if defined(__ARM_NEON)
#include <arm_neon.h>
#endif

namespace qlume {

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

inline ReverbOut reverbLines(ReverbRun& st, const ReverbBlock& b, float x, float h)
{
    const int32_t t = st.offset;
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
    return {left, right, still};
}
#else
inline ReverbOut reverbLines(ReverbRun& st, const ReverbBlock& b, float x, float h)
{
    return reverbLinesGeneric(st, b, x, h);
}
#endif

}  // namespace qlume
