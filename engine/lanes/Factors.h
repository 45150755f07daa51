// Four numbers that multiply lanes, held together. NEON multiplies a vector
// by one lane of another register, so on the ARM targets the four are read
// with one load, where each apart is a load of its own (a constant from the
// pool, a frame value from the stack, often broadcast once more). Elsewhere
// each is a plain number: x86 reads it within the product, and the
// width-1 build multiplies numbers. The products are the same either way.
#pragma once

#if defined(__ARM_NEON) && !(defined(QLUME_LANE_WIDTH) && QLUME_LANE_WIDTH == 1)
#include <arm_neon.h>
#endif

#include "engine/lanes/Lanes.h"

namespace qlume {
inline namespace QLUME_LANE_NAMESPACE {

#if defined(__ARM_NEON) && !QLUME_LANES_ONE
struct FactorSet {
    float32x4_t v;
};

// Held in its register (holdInRegister), so the compiler does not split a set
// of constants back into four constants of their own.
QLUME_LANE_INLINE FactorSet factorSet(const float* four)
{
    FactorSet f{vld1q_f32(four)};
    holdInRegister(f.v);
    return f;
}

template <int L>
QLUME_LANE_INLINE VF times(VF a, FactorSet f)
{
#if defined(__aarch64__)
    return {vmulq_laneq_f32(a.v, f.v, L)};
#else
    return {vmulq_lane_f32(a.v, L < 2 ? vget_low_f32(f.v) : vget_high_f32(f.v), L & 1)};
#endif
}
#else
struct FactorSet {
    const float* four;
};

QLUME_LANE_INLINE FactorSet factorSet(const float* four) { return {four}; }

template <int L>
QLUME_LANE_INLINE VF times(VF a, FactorSet f)
{
    return a * f.four[L];
}
#endif

}  // namespace QLUME_LANE_NAMESPACE
}  // namespace qlume
