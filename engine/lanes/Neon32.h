// The 32-bit ARM back end: four lanes in one NEON register, through the NEON
// intrinsics (the compilers put float vectors into NEON registers only
// through them). NEON there has no double precision and no division: double
// lanes and divisions run lane by lane. Included by engine/lanes/Lanes.h.
#pragma once

#include <arm_neon.h>

#include <array>
#include <cstdint>

#include "engine/lanes/LaneSet.h"

namespace qlume {
inline namespace QLUME_LANE_NAMESPACE {

constexpr int32_t kLanes = 4;
using NativeI = int32x4_t;
using NativeF = float32x4_t;
constexpr int32_t kDoubleParts = kLanes;  // one double a part
using NativeDPart = double;
using NativeMPart = int64_t;

template <>
struct NativeLanes<int32x4_t> {
    static QLUME_LANE_INLINE void fill(int32x4_t& v, int32_t x) { v = vdupq_n_s32(x); }
    static QLUME_LANE_INLINE void load(int32x4_t& v, const int32_t* p) { v = vld1q_s32(p); }
    static QLUME_LANE_INLINE void store(int32_t* p, int32x4_t v) { vst1q_s32(p, v); }
};
template <>
struct NativeLanes<float32x4_t> {
    static QLUME_LANE_INLINE void fill(float32x4_t& v, float x) { v = vdupq_n_f32(x); }
    static QLUME_LANE_INLINE void load(float32x4_t& v, const float* p) { v = vld1q_f32(p); }
    static QLUME_LANE_INLINE void store(float* p, float32x4_t v) { vst1q_f32(p, v); }
};

using VI = LaneSet<NativeI, int32_t>;
using VF = LaneSet<NativeF, float>;
using VD = LaneSet<NativeDPart[kDoubleParts], double>;
struct VM {
    NativeMPart v[kDoubleParts];
};

// ---------------------------------------------------------------------------
// Integer lanes.

QLUME_LANE_INLINE VI operator+(VI a, VI b) { return {vaddq_s32(a.v, b.v)}; }
QLUME_LANE_INLINE VI operator-(VI a, VI b) { return {vsubq_s32(a.v, b.v)}; }
QLUME_LANE_INLINE VI operator&(VI a, VI b) { return {vandq_s32(a.v, b.v)}; }
QLUME_LANE_INLINE VI operator|(VI a, VI b) { return {vorrq_s32(a.v, b.v)}; }
QLUME_LANE_INLINE VI operator^(VI a, VI b) { return {veorq_s32(a.v, b.v)}; }
QLUME_LANE_INLINE VI operator~(VI a) { return {vmvnq_s32(a.v)}; }
QLUME_LANE_INLINE VI operator==(VI a, VI b) { return {vreinterpretq_s32_u32(vceqq_s32(a.v, b.v))}; }
QLUME_LANE_INLINE VI select(VI mask, VI a, VI b) { return {vbslq_s32(vreinterpretq_u32_s32(mask.v), a.v, b.v)}; }
QLUME_LANE_INLINE VI maxLanes(VI a, VI b) { return {vmaxq_s32(a.v, b.v)}; }
template <int Bits>
QLUME_LANE_INLINE VI shiftLeft(VI a)
{
    return {vshlq_n_s32(a.v, Bits)};
}
// Arithmetic shift: the sign bit comes in from the left.
template <int Bits>
QLUME_LANE_INLINE VI shiftRight(VI a)
{
    return {vshrq_n_s32(a.v, Bits)};
}

// True when any lane of a mask is set: the halves joined in the vector unit,
// then one 64-bit move out.
QLUME_LANE_INLINE bool anyLane(VI mask)
{
    const int32x2_t half = vorr_s32(vget_low_s32(mask.v), vget_high_s32(mask.v));
    return vget_lane_u64(vreinterpret_u64_s32(half), 0) != 0;
}

// ---------------------------------------------------------------------------
// Single-precision lanes.

QLUME_LANE_INLINE VF operator+(VF a, VF b) { return {vaddq_f32(a.v, b.v)}; }
QLUME_LANE_INLINE VF operator-(VF a, VF b) { return {vsubq_f32(a.v, b.v)}; }
QLUME_LANE_INLINE VF operator*(VF a, VF b) { return {vmulq_f32(a.v, b.v)}; }
// Negation flips the sign bit, as an integer operation: GCC compiles the
// float negation intrinsic lane by lane through memory (NEON's vneg.f32
// would flush a subnormal), and the flip is what negation is.
QLUME_LANE_INLINE VF operator-(VF a)
{
    return {vreinterpretq_f32_s32(veorq_s32(vreinterpretq_s32_f32(a.v), vdupq_n_s32(INT32_MIN)))};
}
// NEON has no division: the four lanes are divided by the scalar unit, on
// the single registers s0..s7 that make up q0 and q1 (the compiler's own
// lane by lane division goes through memory, about 19 instructions).
QLUME_LANE_INLINE VF operator/(VF a, VF b)
{
    register float32x4_t x asm("q0") = a.v;
    register float32x4_t y asm("q1") = b.v;
    asm("vdiv.f32 s0, s0, s4\n\t"
        "vdiv.f32 s1, s1, s5\n\t"
        "vdiv.f32 s2, s2, s6\n\t"
        "vdiv.f32 s3, s3, s7"
        : "+w"(x)
        : "w"(y));
    return {x};
}
// The float comparisons are written as the NEON instructions themselves:
// without -funsafe-math-optimizations GCC compiles the comparison
// intrinsics as one scalar comparison, status transfer and conditional move
// per lane (about six instructions a lane), because NEON reads subnormal
// operands as zero. The instrument runs with subnormals flushed on every
// target (framework/FloatMode.h), and the NEON arithmetic above flushes them
// anyway, so the vector comparison gives the same answers.
#define QLUME_NEON_COMPARE(instruction, x, y)                     \
    uint32x4_t r;                                                 \
    asm(instruction " %q0, %q1, %q2" : "=w"(r) : "w"(x), "w"(y)); \
    return { vreinterpretq_s32_u32(r) }
QLUME_LANE_INLINE VI operator<(VF a, VF b) { QLUME_NEON_COMPARE("vcgt.f32", b.v, a.v); }
QLUME_LANE_INLINE VI operator<=(VF a, VF b) { QLUME_NEON_COMPARE("vcge.f32", b.v, a.v); }
QLUME_LANE_INLINE VI operator>(VF a, VF b) { QLUME_NEON_COMPARE("vcgt.f32", a.v, b.v); }
QLUME_LANE_INLINE VI operator>=(VF a, VF b) { QLUME_NEON_COMPARE("vcge.f32", a.v, b.v); }
QLUME_LANE_INLINE VI operator==(VF a, VF b) { QLUME_NEON_COMPARE("vceq.f32", a.v, b.v); }
// Whether |a| > |b| in each lane (NaN in either is not): one comparison of
// magnitudes instead of two magnitudes and a comparison.
QLUME_LANE_INLINE VI magnitudeGreater(VF a, VF b) { QLUME_NEON_COMPARE("vacgt.f32", a.v, b.v); }
#undef QLUME_NEON_COMPARE
QLUME_LANE_INLINE VI operator!=(VF a, VF b) { return ~(a == b); }
QLUME_LANE_INLINE VF select(VI mask, VF a, VF b) { return {vbslq_f32(vreinterpretq_u32_s32(mask.v), a.v, b.v)}; }
QLUME_LANE_INLINE VI bitsOf(VF a) { return {vreinterpretq_s32_f32(a.v)}; }
QLUME_LANE_INLINE VF floatsOf(VI a) { return {vreinterpretq_f32_s32(a.v)}; }
// Conversions: toward zero, as static_cast does (lanes out of range are the
// caller's to mask), and exact integer to float.
QLUME_LANE_INLINE VI truncateToInt(VF a) { return {vcvtq_s32_f32(a.v)}; }
QLUME_LANE_INLINE VF toFloat(VI a) { return {vcvtq_f32_s32(a.v)}; }

QLUME_LANE_INLINE VF operator+(VF a, float b) { return a + VF::all(b); }
QLUME_LANE_INLINE VF operator+(float a, VF b) { return VF::all(a) + b; }
QLUME_LANE_INLINE VF operator-(VF a, float b) { return a - VF::all(b); }
QLUME_LANE_INLINE VF operator-(float a, VF b) { return VF::all(a) - b; }
QLUME_LANE_INLINE VF operator*(VF a, float b) { return a * VF::all(b); }
QLUME_LANE_INLINE VF operator*(float a, VF b) { return VF::all(a) * b; }
QLUME_LANE_INLINE VF operator/(float a, VF b) { return VF::all(a) / b; }

// Reads one float per lane from base + offset[lane]; the lanes are put
// together in registers (storing the floats and loading them as one vector
// would stall the load).
QLUME_LANE_INLINE VF gather(const float* base, VI offset)
{
    int32_t o[kLanes];
    offset.store(o);
    float32x4_t r = vld1q_dup_f32(base + o[0]);
    r = vld1q_lane_f32(base + o[1], r, 1);
    r = vld1q_lane_f32(base + o[2], r, 2);
    r = vld1q_lane_f32(base + o[3], r, 3);
    return {r};
}

// Reads the two floats at `bytes[lane]` bytes from base, of every lane, into
// first and second: one 64-bit load per lane for both, then the pairs are
// sorted into two vectors in registers (half the loads of two gathers).
QLUME_LANE_INLINE void gatherPairsAt(const float* base, VI bytes, VF& first, VF& second)
{
    const char* const start = reinterpret_cast<const char*>(base);
    int32_t o[kLanes];
    bytes.store(o);
    const float32x4_t lo = vcombine_f32(vld1_f32(reinterpret_cast<const float*>(start + o[0])),
                                        vld1_f32(reinterpret_cast<const float*>(start + o[1])));
    const float32x4_t hi = vcombine_f32(vld1_f32(reinterpret_cast<const float*>(start + o[2])),
                                        vld1_f32(reinterpret_cast<const float*>(start + o[3])));
    const float32x4x2_t sorted = vuzpq_f32(lo, hi);
    first = {sorted.val[0]};
    second = {sorted.val[1]};
}

// ---------------------------------------------------------------------------
// Double-precision lanes, a lane at a time.

QLUME_LANE_INLINE VF toFloat(VD a)
{
    const float x[kLanes] = {static_cast<float>(a.v[0]), static_cast<float>(a.v[1]), static_cast<float>(a.v[2]),
                             static_cast<float>(a.v[3])};
    return VF::load(x);
}
QLUME_LANE_INLINE VD widen(VF x)
{
    VD r;
    for (int32_t l = 0; l < kLanes; ++l) {
        r.v[l] = static_cast<double>(x[l]);
    }
    return r;
}

// ---------------------------------------------------------------------------
// Lanes of rows (the output section's reverb lines: a lane per line).

QLUME_LANE_INLINE VF loadEach(const float* const* rows, int32_t offset)
{
    float32x4_t v = vld1q_dup_f32(rows[0] + offset);
    v = vld1q_lane_f32(rows[1] + offset, v, 1);
    v = vld1q_lane_f32(rows[2] + offset, v, 2);
    return {vld1q_lane_f32(rows[3] + offset, v, 3)};
}
QLUME_LANE_INLINE void storeEach(float* const* rows, int32_t offset, VF a)
{
    vst1q_lane_f32(rows[0] + offset, a.v, 0);
    vst1q_lane_f32(rows[1] + offset, a.v, 1);
    vst1q_lane_f32(rows[2] + offset, a.v, 2);
    vst1q_lane_f32(rows[3] + offset, a.v, 3);
}
template <int32_t L>
QLUME_LANE_INLINE float laneOf(VF a)
{
    return vgetq_lane_f32(a.v, L);
}
// Eight floats that lane work keeps from one frame to the next: their lane
// values themselves, which the compiler then keeps in NEON registers.
using EightLanes = std::array<VF, 8 / kLanes>;
using EightFloats = EightLanes;
QLUME_LANE_INLINE EightLanes lanesOf(const EightFloats& e) { return e; }
QLUME_LANE_INLINE void keepLanes(EightFloats& e, const EightLanes& lanes) { e = lanes; }
// The partner of distance 1 is the pairs reversed, of distance 2 the halves
// swapped; the sign flip is an integer operation (see operator-).
template <int32_t D>
QLUME_LANE_INLINE VF butterflyLanes(VF a)
{
    static_assert(D == 1 || D == 2, "a distance within four lanes");
    constexpr uint32_t s = 0x80000000u;
    const uint32x4_t flip = D == 1 ? uint32x4_t{0u, s, 0u, s} : uint32x4_t{0u, 0u, s, s};
    const float32x4_t partner = D == 1 ? vrev64q_f32(a.v) : vextq_f32(a.v, a.v, 2);
    return {vaddq_f32(partner, vreinterpretq_f32_u32(veorq_u32(vreinterpretq_u32_f32(a.v), flip)))};
}

// The pointers the frame loops read through are held in a register (see
// holdInRegister).
constexpr bool kHoldPointers = true;

}  // namespace QLUME_LANE_NAMESPACE
}  // namespace qlume

#include "engine/lanes/Neon.h"
