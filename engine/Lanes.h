// Four voices side by side: small value types holding one number per voice,
// with the arithmetic, comparisons and selections the voice renderer needs.
// Each lane computes exactly what the one-voice code computes for its voice;
// the lanes only let the processor do four voices' work per instruction.
//
// On x86_64 and AArch64 the types wrap the compiler's vector extensions (SSE
// and NEON registers). On 32-bit ARM, whose compilers only put float vectors
// into NEON registers through intrinsics, the float and integer lanes use the
// NEON intrinsics directly; NEON there has no double precision and no
// division, so double lanes and divisions run lane by lane in VFP.
#pragma once

#include <cstdint>
#include <cstring>

#if defined(__ARM_NEON) && !defined(__aarch64__)
#include <arm_neon.h>
// The flag is defined as 0 or 1 on both branches, so the code below tests its value with #if.
// AArch64 compilers define __ARM_NEON too, which is why __aarch64__ is excluded by name above.
#define QLUME_LANES_NEON32 1
#else
#define QLUME_LANES_NEON32 0
#endif

// Forced inlining lets a body take on the instruction set of the function it lands in, such as a
// clone built for AVX2. It also keeps 32-byte vectors from being passed through real calls, where
// the way they are passed depends on whether AVX is enabled.
#define QLUME_LANE_INLINE inline __attribute__((always_inline))

namespace qlume {

// The vector sizes, initialisers and x[4] arrays below spell out four lanes themselves, so this
// constant cannot be changed alone.
constexpr int32_t kLanes = 4;

// ---------------------------------------------------------------------------
// Integer lanes; comparisons of any lane type give all-ones (true) or zero.

#if QLUME_LANES_NEON32
using NativeI4 = int32x4_t;
using NativeF4 = float32x4_t;
#else
// vector_size counts bytes: 16 / 4 gives four int32_t or float lanes, 32 / 8 gives four int64_t or
// double lanes. Where registers hold only 16 bytes, the compiler splits the 32-byte types over
// two.
typedef int32_t NativeI4 __attribute__((vector_size(16)));
typedef float NativeF4 __attribute__((vector_size(16)));
typedef int64_t NativeL4 __attribute__((vector_size(32)));
typedef double NativeD4 __attribute__((vector_size(32)));
#endif

// Holds either four numbers or a mask from an integer or float comparison. A true lane is -1 (all
// 32 bits set), which is what the bitwise select and keep rely on.
struct I4 {
    NativeI4 v;

    static QLUME_LANE_INLINE I4 all(int32_t x)
    {
#if QLUME_LANES_NEON32
        return {vdupq_n_s32(x)};
#else
        return {NativeI4{x, x, x, x}};
#endif
    }
    static QLUME_LANE_INLINE I4 of(int32_t a, int32_t b, int32_t c, int32_t d)
    {
        // The first argument becomes lane 0, because lanes follow memory order in load and store.
        const int32_t x[4] = {a, b, c, d};
        return load(x);
    }
    static QLUME_LANE_INLINE I4 load(const int32_t* p)
    {
#if QLUME_LANES_NEON32
        return {vld1q_s32(p)};
#else
        // Copying bytes asks nothing of p beyond four readable values; reading through a NativeI4
        // pointer would demand 16-byte alignment, which an int32_t array does not promise.
        NativeI4 r;
        std::memcpy(&r, p, sizeof r);
        return {r};
#endif
    }
    QLUME_LANE_INLINE void store(int32_t* p) const
    {
#if QLUME_LANES_NEON32
        vst1q_s32(p, v);
#else
        std::memcpy(p, &v, sizeof v);
#endif
    }
    // Single lanes are read and written in place in memory: rebuilding the
    // whole vector would stall on the store it was just made from.
    QLUME_LANE_INLINE int32_t operator[](int32_t lane) const
    {
        // Lane 2 starts at byte 2 * 4 = 8. The index is not checked, so it must be 0..3 or the
        // copy reads outside the vector.
        int32_t x;
        std::memcpy(&x, reinterpret_cast<const char*>(&v) + lane * sizeof x, sizeof x);
        return x;
    }
    QLUME_LANE_INLINE void set(int32_t lane, int32_t value)
    {
        // Only this lane's four bytes are written; the other three lanes keep their values.
        std::memcpy(reinterpret_cast<char*>(&v) + lane * sizeof value, &value, sizeof value);
    }
};

#if QLUME_LANES_NEON32
QLUME_LANE_INLINE I4 operator+(I4 a, I4 b) { return {vaddq_s32(a.v, b.v)}; }
QLUME_LANE_INLINE I4 operator-(I4 a, I4 b) { return {vsubq_s32(a.v, b.v)}; }
QLUME_LANE_INLINE I4 operator*(I4 a, I4 b) { return {vmulq_s32(a.v, b.v)}; }
QLUME_LANE_INLINE I4 operator&(I4 a, I4 b) { return {vandq_s32(a.v, b.v)}; }
QLUME_LANE_INLINE I4 operator|(I4 a, I4 b) { return {vorrq_s32(a.v, b.v)}; }
QLUME_LANE_INLINE I4 operator^(I4 a, I4 b) { return {veorq_s32(a.v, b.v)}; }
QLUME_LANE_INLINE I4 operator~(I4 a) { return {vmvnq_s32(a.v)}; }
// NEON comparisons return unsigned lanes. The reinterpretation changes the type only, so all-ones
// reads as -1 in I4.
QLUME_LANE_INLINE I4 operator==(I4 a, I4 b) { return {vreinterpretq_s32_u32(vceqq_s32(a.v, b.v))}; }
QLUME_LANE_INLINE I4 operator<(I4 a, I4 b) { return {vreinterpretq_s32_u32(vcltq_s32(a.v, b.v))}; }
QLUME_LANE_INLINE I4 operator>(I4 a, I4 b) { return {vreinterpretq_s32_u32(vcgtq_s32(a.v, b.v))}; }
QLUME_LANE_INLINE I4 operator>=(I4 a, I4 b) { return {vreinterpretq_s32_u32(vcgeq_s32(a.v, b.v))}; }
// The choice is made bit by bit, not lane by lane, so a mask lane must be all ones or zero.
QLUME_LANE_INLINE I4 select(I4 mask, I4 a, I4 b) { return {vbslq_s32(vreinterpretq_u32_s32(mask.v), a.v, b.v)}; }
// The count is a template argument because vshlq_n_s32 needs a compile-time constant, from 0 to
// 31.
template <int Bits>
QLUME_LANE_INLINE I4 shiftLeft(I4 a)
{
    return {vshlq_n_s32(a.v, Bits)};
}
#else
QLUME_LANE_INLINE I4 operator+(I4 a, I4 b) { return {a.v + b.v}; }
QLUME_LANE_INLINE I4 operator-(I4 a, I4 b) { return {a.v - b.v}; }
QLUME_LANE_INLINE I4 operator*(I4 a, I4 b) { return {a.v * b.v}; }
QLUME_LANE_INLINE I4 operator&(I4 a, I4 b) { return {a.v & b.v}; }
QLUME_LANE_INLINE I4 operator|(I4 a, I4 b) { return {a.v | b.v}; }
QLUME_LANE_INLINE I4 operator^(I4 a, I4 b) { return {a.v ^ b.v}; }
QLUME_LANE_INLINE I4 operator~(I4 a) { return {~a.v}; }
QLUME_LANE_INLINE I4 operator==(I4 a, I4 b) { return {a.v == b.v}; }
QLUME_LANE_INLINE I4 operator<(I4 a, I4 b) { return {a.v < b.v}; }
QLUME_LANE_INLINE I4 operator>(I4 a, I4 b) { return {a.v > b.v}; }
QLUME_LANE_INLINE I4 operator>=(I4 a, I4 b) { return {a.v >= b.v}; }
// A mask lane of 1 instead of -1 would take just the lowest bit from a and the other 31 from b.
QLUME_LANE_INLINE I4 select(I4 mask, I4 a, I4 b) { return {(a.v & mask.v) | (b.v & ~mask.v)}; }
template <int Bits>
QLUME_LANE_INLINE I4 shiftLeft(I4 a)
{
    // Bits pushed past the top are lost: shiftLeft<31> of 3 leaves only the sign bit, and of 2
    // leaves zero, so a shift by 31 turns the parity of a number into a sign.
    return {a.v << Bits};
}
#endif

// True when any / every lane of a mask is set.
QLUME_LANE_INLINE bool anyLane(I4 mask)
{
    // The lanes are combined with OR, so one non-zero bit in any lane is enough for true.
    int32_t x[4];
    mask.store(x);
    return (x[0] | x[1] | x[2] | x[3]) != 0;
}

QLUME_LANE_INLINE bool allLanes(I4 mask)
{
    // The AND stays -1 only when all 32 bits are set in all four lanes. A lane holding 1 therefore
    // counts for anyLane but fails here.
    int32_t x[4];
    mask.store(x);
    return (x[0] & x[1] & x[2] & x[3]) == -1;
}

// ---------------------------------------------------------------------------
// Single-precision lanes.

struct F4 {
    NativeF4 v;

    static QLUME_LANE_INLINE F4 all(float x)
    {
#if QLUME_LANES_NEON32
        return {vdupq_n_f32(x)};
#else
        return {NativeF4{x, x, x, x}};
#endif
    }
    static QLUME_LANE_INLINE F4 load(const float* p)
    {
#if QLUME_LANES_NEON32
        return {vld1q_f32(p)};
#else
        NativeF4 r;
        std::memcpy(&r, p, sizeof r);
        return {r};
#endif
    }
    QLUME_LANE_INLINE void store(float* p) const
    {
#if QLUME_LANES_NEON32
        vst1q_f32(p, v);
#else
        std::memcpy(p, &v, sizeof v);
#endif
    }
    QLUME_LANE_INLINE float operator[](int32_t lane) const
    {
        // The lane comes back as a copy, so assigning to the result changes nothing in the vector;
        // set does that.
        float x;
        std::memcpy(&x, reinterpret_cast<const char*>(&v) + lane * sizeof x, sizeof x);
        return x;
    }
    QLUME_LANE_INLINE void set(int32_t lane, float value)
    {
        std::memcpy(reinterpret_cast<char*>(&v) + lane * sizeof value, &value, sizeof value);
    }
};

#if QLUME_LANES_NEON32
QLUME_LANE_INLINE F4 operator+(F4 a, F4 b) { return {vaddq_f32(a.v, b.v)}; }
QLUME_LANE_INLINE F4 operator-(F4 a, F4 b) { return {vsubq_f32(a.v, b.v)}; }
QLUME_LANE_INLINE F4 operator*(F4 a, F4 b) { return {vmulq_f32(a.v, b.v)}; }
QLUME_LANE_INLINE F4 operator-(F4 a) { return {vnegq_f32(a.v)}; }
QLUME_LANE_INLINE F4 operator/(F4 a, F4 b)
{
    // Dividing in scalar code keeps the rounding of the one-voice division, which NEON's
    // reciprocal estimates would not give.
    float x[4], y[4];
    a.store(x);
    b.store(y);
    for (int32_t l = 0; l < kLanes; ++l) {
        x[l] /= y[l];
    }
    return F4::load(x);
}
// A lane with a NaN on either side compares false here and in the three ordered comparisons below,
// so select then takes its second value.
QLUME_LANE_INLINE I4 operator<(F4 a, F4 b) { return {vreinterpretq_s32_u32(vcltq_f32(a.v, b.v))}; }
QLUME_LANE_INLINE I4 operator<=(F4 a, F4 b) { return {vreinterpretq_s32_u32(vcleq_f32(a.v, b.v))}; }
QLUME_LANE_INLINE I4 operator>(F4 a, F4 b) { return {vreinterpretq_s32_u32(vcgtq_f32(a.v, b.v))}; }
QLUME_LANE_INLINE I4 operator>=(F4 a, F4 b) { return {vreinterpretq_s32_u32(vcgeq_f32(a.v, b.v))}; }
QLUME_LANE_INLINE I4 operator==(F4 a, F4 b) { return {vreinterpretq_s32_u32(vceqq_f32(a.v, b.v))}; }
// Taking the complement of == makes a NaN lane unequal even to itself, as the scalar != does.
QLUME_LANE_INLINE I4 operator!=(F4 a, F4 b) { return ~(a == b); }
QLUME_LANE_INLINE F4 select(I4 mask, F4 a, F4 b) { return {vbslq_f32(vreinterpretq_u32_s32(mask.v), a.v, b.v)}; }
QLUME_LANE_INLINE I4 bitsOf(F4 a) { return {vreinterpretq_s32_f32(a.v)}; }
QLUME_LANE_INLINE F4 floatsOf(I4 a) { return {vreinterpretq_f32_s32(a.v)}; }
// Conversions: toward zero, as static_cast does (lanes out of range are the
// caller's to mask), and exact integer to float.
QLUME_LANE_INLINE I4 truncateToInt(F4 a) { return {vcvtq_s32_f32(a.v)}; }
QLUME_LANE_INLINE F4 toFloat(I4 a) { return {vcvtq_f32_s32(a.v)}; }
#else
QLUME_LANE_INLINE F4 operator+(F4 a, F4 b) { return {a.v + b.v}; }
QLUME_LANE_INLINE F4 operator-(F4 a, F4 b) { return {a.v - b.v}; }
QLUME_LANE_INLINE F4 operator*(F4 a, F4 b) { return {a.v * b.v}; }
QLUME_LANE_INLINE F4 operator-(F4 a) { return {-a.v}; }
QLUME_LANE_INLINE F4 operator/(F4 a, F4 b) { return {a.v / b.v}; }
QLUME_LANE_INLINE I4 operator<(F4 a, F4 b) { return {a.v < b.v}; }
QLUME_LANE_INLINE I4 operator<=(F4 a, F4 b) { return {a.v <= b.v}; }
QLUME_LANE_INLINE I4 operator>(F4 a, F4 b) { return {a.v > b.v}; }
QLUME_LANE_INLINE I4 operator>=(F4 a, F4 b) { return {a.v >= b.v}; }
QLUME_LANE_INLINE I4 operator==(F4 a, F4 b) { return {a.v == b.v}; }
QLUME_LANE_INLINE I4 operator!=(F4 a, F4 b) { return {a.v != b.v}; }
// The bits are kept and only the type changes: 1.0f becomes 0x3F800000, not 1. Use truncateToInt
// for the numeric value.
QLUME_LANE_INLINE I4 bitsOf(F4 a) { return {reinterpret_cast<NativeI4>(a.v)}; }
QLUME_LANE_INLINE F4 floatsOf(I4 a) { return {reinterpret_cast<NativeF4>(a.v)}; }
// Going through the integer select passes the chosen lane on bit for bit, so a -0 or a NaN arrives
// unchanged.
QLUME_LANE_INLINE F4 select(I4 mask, F4 a, F4 b) { return floatsOf(select(mask, bitsOf(a), bitsOf(b))); }
// 2.7 becomes 2 and -2.7 becomes -2. Beyond the int32_t range the processors disagree: NEON
// saturates, while SSE gives INT32_MIN, so such lanes must not reach a result.
QLUME_LANE_INLINE I4 truncateToInt(F4 a) { return {__builtin_convertvector(a.v, NativeI4)}; }
// Exact up to 2^24 in magnitude; 2^24 + 1 lies between two floats and is rounded.
QLUME_LANE_INLINE F4 toFloat(I4 a) { return {__builtin_convertvector(a.v, NativeF4)}; }
#endif

// The scalar is spread over four lanes first. A double constant is narrowed to float on the way
// in, so these forms never widen the arithmetic.
QLUME_LANE_INLINE F4 operator+(F4 a, float b) { return a + F4::all(b); }
QLUME_LANE_INLINE F4 operator+(float a, F4 b) { return F4::all(a) + b; }
QLUME_LANE_INLINE F4 operator-(F4 a, float b) { return a - F4::all(b); }
QLUME_LANE_INLINE F4 operator-(float a, F4 b) { return F4::all(a) - b; }
QLUME_LANE_INLINE F4 operator*(F4 a, float b) { return a * F4::all(b); }
QLUME_LANE_INLINE F4 operator*(float a, F4 b) { return F4::all(a) * b; }
QLUME_LANE_INLINE F4 operator/(F4 a, float b) { return a / F4::all(b); }
QLUME_LANE_INLINE F4 operator/(float a, F4 b) { return F4::all(a) / b; }

// std::min, std::max and std::clamp lane by lane, with their exact choices
// (std::min(a, b) is a unless b < a).
QLUME_LANE_INLINE F4 minLanes(F4 a, F4 b) { return select(b < a, b, a); }
// Equal lanes give a, and so does a lane where either value is NaN, because a < b is then false.
// Swapping the arguments can therefore change the result.
QLUME_LANE_INLINE F4 maxLanes(F4 a, F4 b) { return select(a < b, b, a); }
// The lower bound is tested first. With bounds 0 and 1, 1.2 fails v < lo, passes hi < v and
// becomes 1; a NaN fails both tests and comes through unchanged.
QLUME_LANE_INLINE F4 clampLanes(F4 v, F4 lo, F4 hi) { return select(v < lo, lo, select(hi < v, hi, v)); }

// The mask clears the sign bit alone, so -0 becomes +0.
QLUME_LANE_INLINE F4 absLanes(F4 a) { return floatsOf(bitsOf(a) & I4::all(0x7FFFFFFF)); }

// Zero where the mask is clear.
QLUME_LANE_INLINE F4 keep(I4 mask, F4 a) { return floatsOf(bitsOf(a) & mask); }

// Values below `threshold` in magnitude become 0 (denormal guard of recursive states).
QLUME_LANE_INLINE F4 flushLanes(F4 a, float threshold) { return keep(~(absLanes(a) < F4::all(threshold)), a); }

// Reads one float per lane from base + offset[lane]. The lanes are put
// together in registers: storing four floats and loading them as one vector
// would stall the load.
QLUME_LANE_INLINE F4 gather(const float* base, I4 offset)
{
#if QLUME_LANES_NEON32
    // Offsets count floats, not bytes. The first load fills all four lanes, so r is fully defined
    // before lanes 1 to 3 are replaced.
    int32_t o[4];
    offset.store(o);
    float32x4_t r = vld1q_dup_f32(base + o[0]);
    r = vld1q_lane_f32(base + o[1], r, 1);
    r = vld1q_lane_f32(base + o[2], r, 2);
    r = vld1q_lane_f32(base + o[3], r, 3);
    return {r};
#else
    // All four offsets are read whatever the lanes are used for, so a silent voice's lane needs a
    // valid offset too.
    return {NativeF4{base[offset.v[0]], base[offset.v[1]], base[offset.v[2]], base[offset.v[3]]}};
#endif
}

// ---------------------------------------------------------------------------
// Double-precision lanes, with their own masks.

#if QLUME_LANES_NEON32
struct L4 {
    // Masks for doubles are a type of their own, so an I4 mask cannot be handed to the double
    // select by mistake.
    int64_t v[4];
};
struct D4 {
    // A plain array, hence the double braces in the initialisers below: the outer pair is for the
    // struct, the inner for the array.
    double v[4];

    static QLUME_LANE_INLINE D4 all(double x) { return {{x, x, x, x}}; }
    static QLUME_LANE_INLINE D4 load(const double* p) { return {{p[0], p[1], p[2], p[3]}}; }
    static QLUME_LANE_INLINE D4 of(double a, double b, double c, double d) { return {{a, b, c, d}}; }
    QLUME_LANE_INLINE void store(double* p) const
    {
        for (int32_t l = 0; l < kLanes; ++l) {
            p[l] = v[l];
        }
    }
    QLUME_LANE_INLINE double operator[](int32_t lane) const { return v[lane]; }
    QLUME_LANE_INLINE void set(int32_t lane, double value) { v[lane] = value; }
};

// Expands to a whole function body, return included. The expression is evaluated once per lane and
// must use l as its index; r is taken for the result.
#define QLUME_D4_LANEWISE(result, expression) \
    result r;                                 \
    for (int32_t l = 0; l < kLanes; ++l) {    \
        r.v[l] = (expression);                \
    }                                         \
    return r

QLUME_LANE_INLINE D4 operator+(D4 a, D4 b) { QLUME_D4_LANEWISE(D4, a.v[l] + b.v[l]); }
QLUME_LANE_INLINE D4 operator-(D4 a, D4 b) { QLUME_D4_LANEWISE(D4, a.v[l] - b.v[l]); }
QLUME_LANE_INLINE D4 operator*(D4 a, D4 b) { QLUME_D4_LANEWISE(D4, a.v[l] * b.v[l]); }
QLUME_LANE_INLINE D4 operator/(D4 a, D4 b) { QLUME_D4_LANEWISE(D4, a.v[l] / b.v[l]); }
QLUME_LANE_INLINE L4 operator<(D4 a, D4 b) { QLUME_D4_LANEWISE(L4, a.v[l] < b.v[l] ? -1 : 0); }
QLUME_LANE_INLINE L4 operator>=(D4 a, D4 b) { QLUME_D4_LANEWISE(L4, a.v[l] >= b.v[l] ? -1 : 0); }
// Tests the lane as a whole instead of blending bits; for masks of 0 and -1 the outcome is the
// same as in the vector build.
QLUME_LANE_INLINE D4 select(L4 m, D4 a, D4 b) { QLUME_D4_LANEWISE(D4, m.v[l] != 0 ? a.v[l] : b.v[l]); }
QLUME_LANE_INLINE D4 absLanes(D4 a) { QLUME_D4_LANEWISE(D4, __builtin_fabs(a.v[l])); }
QLUME_LANE_INLINE D4 toDouble(F4 a)
{
    float x[4];
    a.store(x);
    return {{x[0], x[1], x[2], x[3]}};
}
QLUME_LANE_INLINE F4 toFloat(D4 a)
{
    // Each lane is rounded to single precision. The casts are written out because braces reject an
    // implicit narrowing from double.
    const float x[4] = {static_cast<float>(a.v[0]), static_cast<float>(a.v[1]), static_cast<float>(a.v[2]),
                        static_cast<float>(a.v[3])};
    return F4::load(x);
}
#undef QLUME_D4_LANEWISE
#else
struct L4 {
    NativeL4 v;
};
struct D4 {
    NativeD4 v;

    static QLUME_LANE_INLINE D4 all(double x) { return {NativeD4{x, x, x, x}}; }
    static QLUME_LANE_INLINE D4 of(double a, double b, double c, double d) { return {NativeD4{a, b, c, d}}; }
    static QLUME_LANE_INLINE D4 load(const double* p)
    {
        // A double array is normally aligned to 8 bytes only, while NativeD4 expects 32, so the
        // value is copied instead of read through a cast pointer.
        NativeD4 r;
        std::memcpy(&r, p, sizeof r);
        return {r};
    }
    QLUME_LANE_INLINE void store(double* p) const { std::memcpy(p, &v, sizeof v); }
    QLUME_LANE_INLINE double operator[](int32_t lane) const
    {
        double x;
        // Lane 3 starts at byte 3 * 8 = 24; as in the other types, the index must be 0..3.
        std::memcpy(&x, reinterpret_cast<const char*>(&v) + lane * sizeof x, sizeof x);
        return x;
    }
    QLUME_LANE_INLINE void set(int32_t lane, double value)
    {
        std::memcpy(reinterpret_cast<char*>(&v) + lane * sizeof value, &value, sizeof value);
    }
};

QLUME_LANE_INLINE D4 operator+(D4 a, D4 b) { return {a.v + b.v}; }
QLUME_LANE_INLINE D4 operator-(D4 a, D4 b) { return {a.v - b.v}; }
QLUME_LANE_INLINE D4 operator*(D4 a, D4 b) { return {a.v * b.v}; }
QLUME_LANE_INLINE D4 operator/(D4 a, D4 b) { return {a.v / b.v}; }
QLUME_LANE_INLINE L4 operator<(D4 a, D4 b) { return {a.v < b.v}; }
QLUME_LANE_INLINE L4 operator>=(D4 a, D4 b) { return {a.v >= b.v}; }
QLUME_LANE_INLINE D4 select(L4 m, D4 a, D4 b)
{
    // Bitwise operators do not exist for floating-point vectors. These casts between vectors of
    // equal size keep the bits and convert nothing.
    const NativeL4 x = reinterpret_cast<NativeL4>(a.v);
    const NativeL4 y = reinterpret_cast<NativeL4>(b.v);
    return {reinterpret_cast<NativeD4>((x & m.v) | (y & ~m.v))};
}
QLUME_LANE_INLINE D4 absLanes(D4 a)
{
    const NativeL4 x = reinterpret_cast<NativeL4>(a.v);
    // INT64_MAX has every bit set but the sign, so the AND removes the sign and leaves exponent
    // and fraction alone.
    return {reinterpret_cast<NativeD4>(x & NativeL4{INT64_MAX, INT64_MAX, INT64_MAX, INT64_MAX})};
}
// Widening is exact, so a float taken to double and back through toFloat keeps its value.
QLUME_LANE_INLINE D4 toDouble(F4 a) { return {__builtin_convertvector(a.v, NativeD4)}; }
QLUME_LANE_INLINE F4 toFloat(D4 a) { return {__builtin_convertvector(a.v, NativeF4)}; }
#endif

// A float argument is widened but keeps its single-precision rounding: 0.1f does not become 0.1.
// Division has no mixed form for doubles, so a scalar there goes through D4::all.
QLUME_LANE_INLINE D4 operator+(D4 a, double b) { return a + D4::all(b); }
QLUME_LANE_INLINE D4 operator+(double a, D4 b) { return D4::all(a) + b; }
QLUME_LANE_INLINE D4 operator-(D4 a, double b) { return a - D4::all(b); }
QLUME_LANE_INLINE D4 operator-(double a, D4 b) { return D4::all(a) - b; }
QLUME_LANE_INLINE D4 operator*(D4 a, double b) { return a * D4::all(b); }
QLUME_LANE_INLINE D4 operator*(double a, D4 b) { return D4::all(a) * b; }

// std::fmax(a, b) for lanes that are not NaN.
QLUME_LANE_INLINE D4 maxLanes(D4 a, D4 b) { return select(a < b, b, a); }

}  // namespace qlume
