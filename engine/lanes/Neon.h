// The operations both ARM back ends (Neon32.h, and Vector.h on AArch64) make
// with the same NEON instructions. Included at the end of those back ends.
#pragma once

#include <arm_neon.h>

#include <cstdint>

namespace qlume {
inline namespace QLUME_LANE_NAMESPACE {

static_assert(kLanes == 4, "NEON holds four float lanes");

// holdInRegister (engine/lanes/Operations.h) of a NEON register.
QLUME_LANE_INLINE void holdInRegister(float32x4_t& v) { asm("" : "+w"(v)); }

// The truncation of `a` limited to 0 .. 2^Bits - 1 (negative values and NaN
// give 0): the conversion saturates (and gives 0 for NaN), a saturating
// shift left into unsigned lanes takes the negative ones to 0 and every one
// of 2^Bits or more to all ones, and the shift back leaves 2^Bits - 1 of
// those: two integer shifts instead of two float limits and their two
// constants.
template <int Bits>
QLUME_LANE_INLINE VI truncateBelowPowerOfTwo(VF a)
{
    static_assert(Bits > 0 && Bits < 31, "a power of two of the integer lanes");
    const int32x4_t whole = vcvtq_s32_f32(a.v);
    return {vreinterpretq_s32_u32(vshrq_n_u32(vqshluq_n_s32(whole, 32 - Bits), 32 - Bits))};
}

// NEON's interleaving load sorts four frames' lanes into one vector per lane,
// so each addition serves four frames.
template <>
struct FrameSumsOf<4> {
    float32x4_t v;
};
QLUME_LANE_INLINE FrameSumsOf<4> loadFrameSums(const float* out) { return {vld1q_f32(out)}; }
QLUME_LANE_INLINE void addLaneSums(FrameSumsOf<4>& sum, const VF* frames)
{
    const float32x4x4_t v = vld4q_f32(reinterpret_cast<const float*>(frames));
    sum.v = vaddq_f32(sum.v, v.val[0]);
    sum.v = vaddq_f32(sum.v, v.val[1]);
    sum.v = vaddq_f32(sum.v, v.val[2]);
    sum.v = vaddq_f32(sum.v, v.val[3]);
}
QLUME_LANE_INLINE void storeFrameSums(float* out, FrameSumsOf<4> sum) { vst1q_f32(out, sum.v); }
constexpr int32_t kSumFrames = 4;

}  // namespace QLUME_LANE_NAMESPACE
}  // namespace qlume
