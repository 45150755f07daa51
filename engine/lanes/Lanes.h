// Voices side by side: small value types holding one number per voice
// ("lane"), with the arithmetic, comparisons and selections the voice
// renderer needs. Lane l of every result depends only on lane l of the
// operands (anyLane alone looks at all lanes, and the voice code uses it
// only to skip work that leaves every sounding voice's result as it is), so
// the voice code, written once over these types, computes the same for a
// voice at any width: a build with one lane (QLUME_LANE_WIDTH=1: plain
// numbers) renders the same bits as the vector builds. VF holds floats, VI 32-bit integers (and the masks of float
// comparisons: all ones for true, zero for false), VD doubles and VM the
// masks of double comparisons.
//
// The lanes are built on the compiler's vector extensions. On x86_64 with
// AVX2 all eight voices share one set of lanes, one AVX register per VF. An
// x86_64 processor without AVX2 runs the engine built four lanes wide, in two
// groups of one SSE register each: eight lanes there took two registers per
// value and spilled. On ARM the lanes are four wide, one NEON register (eight-wide values there
// cost about 60 % more instructions in the compiler's split form), so the
// voices render in two groups. 32-bit ARM compilers put float vectors into
// NEON registers only through intrinsics: there the float and integer lanes
// use the NEON intrinsics, and since NEON there has no double precision and
// no division, double lanes and divisions run lane by lane.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <type_traits>

#include "engine/lanes/Target.h"

#if defined(QLUME_LANE_WIDTH) && QLUME_LANE_WIDTH == 1
#define QLUME_LANES_ONE 1
#define QLUME_LANES_NEON32 0
#define QLUME_LANES_EIGHT 0
#define QLUME_LANE_NAMESPACE lanes1
#elif defined(__ARM_NEON) && !defined(__aarch64__)
#include <arm_neon.h>
#define QLUME_LANES_ONE 0
#define QLUME_LANES_NEON32 1
#define QLUME_LANES_EIGHT 0
#define QLUME_LANE_NAMESPACE lanes4
#else
#if defined(__aarch64__)
#include <arm_neon.h>
#endif
#define QLUME_LANES_ONE 0
#define QLUME_LANES_NEON32 0
// x86_64 keeps all eight voices in one set of lanes where AVX2 holds them in
// one register; the engine built four lanes wide (QLUME_LANE_WIDTH=4) is the
// one processors without AVX2 run, in two groups like ARM.
#if defined(__x86_64__) && !(defined(QLUME_LANE_WIDTH) && QLUME_LANE_WIDTH == 4)
#define QLUME_LANES_EIGHT 1
#define QLUME_LANE_NAMESPACE lanes8
#else
#define QLUME_LANES_EIGHT 0
#define QLUME_LANE_NAMESPACE lanes4
#endif
#endif

#define QLUME_LANE_INLINE inline __attribute__((always_inline))

// The hot functions of the x86_64 engines are built twice, and the library
// picks one when it loads: the eight-lane engine for AVX2 processors (where
// an instance runs it) and the baseline (where a test may); the four-lane one
// for SSE4.2 processors (x86-64-v2: rounding and blending in one instruction
// each, about 6 % fewer instructions a frame) and the baseline.
#if QLUME_LANES_EIGHT
#define QLUME_LANE_CLONES QLUME_CLONES_AVX2
#elif !QLUME_LANES_ONE
#define QLUME_LANE_CLONES QLUME_CLONES_SSE42
#else
#define QLUME_LANE_CLONES
#endif

namespace qlume {
// The alignment of the widest lanes any engine of this target is built with
// (eight floats on x86_64, four on ARM): the same for every width, as the
// storage of an engine's voices is laid out alike at all of them.
#if defined(__x86_64__)
constexpr size_t kWidestLaneAlign = 32;
#elif defined(__aarch64__)
constexpr size_t kWidestLaneAlign = 16;
#else
constexpr size_t kWidestLaneAlign = 8;  // 32-bit ARM aligns its NEON vectors to 8 bytes
#endif
// Whether every engine of this build has the same lanes: all but x86_64's,
// which is built at two widths.
#if defined(__x86_64__) && !QLUME_LANES_ONE
constexpr bool kOneWidth = false;
#else
constexpr bool kOneWidth = true;
#endif
}  // namespace qlume

// Everything made of lanes lives in a namespace named for the width
// (qlume::lanes8, qlume::lanes4, qlume::lanes1), so that engines built at two
// widths link into one library; code of one width names it as plain qlume.
namespace qlume {
inline namespace QLUME_LANE_NAMESPACE {

#if QLUME_LANES_ONE
constexpr int32_t kLanes = 1;
using NativeI = int32_t;
using NativeF = float;
#elif QLUME_LANES_NEON32
constexpr int32_t kLanes = 4;
using NativeI = int32x4_t;
using NativeF = float32x4_t;
#else
#if QLUME_LANES_EIGHT
constexpr int32_t kLanes = 8;
#else
constexpr int32_t kLanes = 4;
#endif
typedef int32_t NativeI __attribute__((vector_size(4 * kLanes)));
typedef float NativeF __attribute__((vector_size(4 * kLanes)));
#if QLUME_LANES_EIGHT
constexpr int32_t kDoublePartLanes = 4;
#else
constexpr int32_t kDoublePartLanes = 2;
#endif
constexpr int32_t kDoubleParts = kLanes / kDoublePartLanes;
typedef int64_t NativeMPart __attribute__((vector_size(8 * kDoublePartLanes)));
typedef double NativeDPart __attribute__((vector_size(8 * kDoublePartLanes)));
typedef float NativeFPart __attribute__((vector_size(4 * kDoublePartLanes)));
#endif

#if QLUME_LANES_NEON32
// The NEON broadcasts, loads and stores of the two element types.
QLUME_LANE_INLINE int32x4_t neonAll(int32_t x) { return vdupq_n_s32(x); }
QLUME_LANE_INLINE float32x4_t neonAll(float x) { return vdupq_n_f32(x); }
QLUME_LANE_INLINE int32x4_t neonLoad(const int32_t* p) { return vld1q_s32(p); }
QLUME_LANE_INLINE float32x4_t neonLoad(const float* p) { return vld1q_f32(p); }
QLUME_LANE_INLINE void neonStore(int32_t* p, int32x4_t v) { vst1q_s32(p, v); }
QLUME_LANE_INLINE void neonStore(float* p, float32x4_t v) { vst1q_f32(p, v); }
#endif

// The lanes of element type E in one value N (the target's vector, or at one
// lane the number itself): the broadcast, the loads and stores and the
// single lanes, alike for the integer lanes (VI) and the float lanes (VF).
template <typename N, typename E>
struct LaneSet {
    N v;

    static QLUME_LANE_INLINE LaneSet all(E x)
    {
#if QLUME_LANES_ONE
        return {x};
#elif QLUME_LANES_NEON32
        return {neonAll(x)};
#else
        // The vector-and-number operation broadcasts x with one instruction
        // (a vector built lane by lane is compiled as one insertion per
        // lane); for floats x - 0, which keeps the sign of a zero.
        if constexpr (std::is_floating_point_v<E>) {
            return {x - N{}};
        } else {
            return {N{} + x};
        }
#endif
    }
    static QLUME_LANE_INLINE LaneSet load(const E* p)
    {
#if QLUME_LANES_ONE
        return {*p};
#elif QLUME_LANES_NEON32
        return {neonLoad(p)};
#else
        N r;
        std::memcpy(&r, p, sizeof r);
        return {r};
#endif
    }
    QLUME_LANE_INLINE void store(E* p) const
    {
#if QLUME_LANES_ONE
        *p = v;
#elif QLUME_LANES_NEON32
        neonStore(p, v);
#else
        std::memcpy(p, &v, sizeof v);
#endif
    }
    // Single lanes are read and written in place in memory: rebuilding the
    // whole vector would stall on the store it was just made from.
    QLUME_LANE_INLINE E operator[](int32_t lane) const
    {
        E x;
        std::memcpy(&x, reinterpret_cast<const char*>(&v) + lane * sizeof x, sizeof x);
        return x;
    }
    QLUME_LANE_INLINE void set(int32_t lane, E value)
    {
        std::memcpy(reinterpret_cast<char*>(&v) + lane * sizeof value, &value, sizeof value);
    }
};

using VI = LaneSet<NativeI, int32_t>;
using VF = LaneSet<NativeF, float>;

// ---------------------------------------------------------------------------
// Integer lanes.

#if QLUME_LANES_ONE
// One lane: plain numbers, the masks all ones (-1) or zero like the vectors'.
QLUME_LANE_INLINE int32_t maskOf(bool b) { return b ? -1 : 0; }
QLUME_LANE_INLINE VI operator+(VI a, VI b)
{
    return {static_cast<int32_t>(static_cast<uint32_t>(a.v) + static_cast<uint32_t>(b.v))};
}
QLUME_LANE_INLINE VI operator-(VI a, VI b)
{
    return {static_cast<int32_t>(static_cast<uint32_t>(a.v) - static_cast<uint32_t>(b.v))};
}
QLUME_LANE_INLINE VI operator&(VI a, VI b) { return {a.v & b.v}; }
QLUME_LANE_INLINE VI operator|(VI a, VI b) { return {a.v | b.v}; }
QLUME_LANE_INLINE VI operator^(VI a, VI b) { return {a.v ^ b.v}; }
QLUME_LANE_INLINE VI operator~(VI a) { return {~a.v}; }
QLUME_LANE_INLINE VI operator==(VI a, VI b) { return {maskOf(a.v == b.v)}; }
QLUME_LANE_INLINE VI select(VI mask, VI a, VI b) { return {(a.v & mask.v) | (b.v & ~mask.v)}; }
template <int Bits>
QLUME_LANE_INLINE VI shiftLeft(VI a)
{
    return {static_cast<int32_t>(static_cast<uint32_t>(a.v) << Bits)};
}
// Arithmetic shift: the sign bit comes in from the left.
template <int Bits>
QLUME_LANE_INLINE VI shiftRight(VI a)
{
    return {a.v >> Bits};
}

QLUME_LANE_INLINE VI maxLanes(VI a, VI b) { return {a.v > b.v ? a.v : b.v}; }

QLUME_LANE_INLINE bool anyLane(VI mask) { return mask.v != 0; }
#else
#if QLUME_LANES_NEON32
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
template <int Bits>
QLUME_LANE_INLINE VI shiftRight(VI a)
{
    return {vshrq_n_s32(a.v, Bits)};
}
#else
QLUME_LANE_INLINE VI operator+(VI a, VI b) { return {a.v + b.v}; }
QLUME_LANE_INLINE VI operator-(VI a, VI b) { return {a.v - b.v}; }
QLUME_LANE_INLINE VI operator&(VI a, VI b) { return {a.v & b.v}; }
QLUME_LANE_INLINE VI operator|(VI a, VI b) { return {a.v | b.v}; }
QLUME_LANE_INLINE VI operator^(VI a, VI b) { return {a.v ^ b.v}; }
QLUME_LANE_INLINE VI operator~(VI a) { return {~a.v}; }
QLUME_LANE_INLINE VI operator==(VI a, VI b) { return {a.v == b.v}; }
QLUME_LANE_INLINE VI select(VI mask, VI a, VI b) { return {(a.v & mask.v) | (b.v & ~mask.v)}; }
QLUME_LANE_INLINE VI maxLanes(VI a, VI b) { return {a.v > b.v ? a.v : b.v}; }
template <int Bits>
QLUME_LANE_INLINE VI shiftLeft(VI a)
{
    return {a.v << Bits};
}
template <int Bits>
QLUME_LANE_INLINE VI shiftRight(VI a)
{
    return {a.v >> Bits};
}
#endif

// True when any lane of a mask is set (on AArch64 the lanes' maximum,
// one instruction, instead of moving both halves out and joining them).
QLUME_LANE_INLINE bool anyLane(VI mask)
{
#if defined(__aarch64__)
    return vmaxvq_u32(vreinterpretq_u32_s32(mask.v)) != 0;
#elif QLUME_LANES_NEON32
    // The halves joined in the vector unit, then one 64-bit move out.
    const int32x2_t half = vorr_s32(vget_low_s32(mask.v), vget_high_s32(mask.v));
    return vget_lane_u64(vreinterpret_u64_s32(half), 0) != 0;
#endif
    uint64_t x[kLanes / 2];
    std::memcpy(x, &mask.v, sizeof x);
    uint64_t any = 0;
    for (uint64_t word : x) {
        any |= word;
    }
    return any != 0;
}

#endif  // QLUME_LANES_ONE

// ---------------------------------------------------------------------------
// Single-precision lanes.

#if QLUME_LANES_ONE
QLUME_LANE_INLINE VF operator+(VF a, VF b) { return {a.v + b.v}; }
QLUME_LANE_INLINE VF operator-(VF a, VF b) { return {a.v - b.v}; }
QLUME_LANE_INLINE VF operator*(VF a, VF b) { return {a.v * b.v}; }
QLUME_LANE_INLINE VF operator-(VF a) { return {-a.v}; }
QLUME_LANE_INLINE VF operator/(VF a, VF b) { return {a.v / b.v}; }
QLUME_LANE_INLINE VI operator<(VF a, VF b) { return {maskOf(a.v < b.v)}; }
QLUME_LANE_INLINE VI operator<=(VF a, VF b) { return {maskOf(a.v <= b.v)}; }
QLUME_LANE_INLINE VI operator>(VF a, VF b) { return {maskOf(a.v > b.v)}; }
QLUME_LANE_INLINE VI operator>=(VF a, VF b) { return {maskOf(a.v >= b.v)}; }
QLUME_LANE_INLINE VI operator==(VF a, VF b) { return {maskOf(a.v == b.v)}; }
QLUME_LANE_INLINE VI operator!=(VF a, VF b) { return {maskOf(a.v != b.v)}; }
QLUME_LANE_INLINE VI bitsOf(VF a)
{
    int32_t b;
    std::memcpy(&b, &a.v, sizeof b);
    return {b};
}
QLUME_LANE_INLINE VF floatsOf(VI a)
{
    float x;
    std::memcpy(&x, &a.v, sizeof x);
    return {x};
}
QLUME_LANE_INLINE VF select(VI mask, VF a, VF b) { return floatsOf(select(mask, bitsOf(a), bitsOf(b))); }
// Toward zero; out of range (and NaN) gives INT32_MIN, as the vector
// conversion instructions do (those lanes are the caller's to mask).
QLUME_LANE_INLINE VI truncateToInt(VF a)
{
    return {a.v > -2147483648.0f && a.v < 2147483648.0f ? static_cast<int32_t>(a.v) : INT32_MIN};
}
QLUME_LANE_INLINE VF toFloat(VI a) { return {static_cast<float>(a.v)}; }
QLUME_LANE_INLINE VF operator+(VF a, float b) { return {a.v + b}; }
QLUME_LANE_INLINE VF operator+(float a, VF b) { return {a + b.v}; }
QLUME_LANE_INLINE VF operator-(VF a, float b) { return {a.v - b}; }
QLUME_LANE_INLINE VF operator-(float a, VF b) { return {a - b.v}; }
QLUME_LANE_INLINE VF operator*(VF a, float b) { return {a.v * b}; }
QLUME_LANE_INLINE VF operator*(float a, VF b) { return {a * b.v}; }
QLUME_LANE_INLINE VF operator/(float a, VF b) { return {a / b.v}; }
#else
#if QLUME_LANES_NEON32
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
#undef QLUME_NEON_COMPARE
QLUME_LANE_INLINE VI operator!=(VF a, VF b) { return ~(a == b); }
QLUME_LANE_INLINE VF select(VI mask, VF a, VF b) { return {vbslq_f32(vreinterpretq_u32_s32(mask.v), a.v, b.v)}; }
QLUME_LANE_INLINE VI bitsOf(VF a) { return {vreinterpretq_s32_f32(a.v)}; }
QLUME_LANE_INLINE VF floatsOf(VI a) { return {vreinterpretq_f32_s32(a.v)}; }
// Conversions: toward zero, as static_cast does (lanes out of range are the
// caller's to mask), and exact integer to float.
QLUME_LANE_INLINE VI truncateToInt(VF a) { return {vcvtq_s32_f32(a.v)}; }
QLUME_LANE_INLINE VF toFloat(VI a) { return {vcvtq_f32_s32(a.v)}; }
#else
QLUME_LANE_INLINE VF operator+(VF a, VF b) { return {a.v + b.v}; }
QLUME_LANE_INLINE VF operator-(VF a, VF b) { return {a.v - b.v}; }
QLUME_LANE_INLINE VF operator*(VF a, VF b) { return {a.v * b.v}; }
QLUME_LANE_INLINE VF operator-(VF a) { return {-a.v}; }
QLUME_LANE_INLINE VF operator/(VF a, VF b) { return {a.v / b.v}; }
QLUME_LANE_INLINE VI operator<(VF a, VF b) { return {a.v < b.v}; }
QLUME_LANE_INLINE VI operator<=(VF a, VF b) { return {a.v <= b.v}; }
QLUME_LANE_INLINE VI operator>(VF a, VF b) { return {a.v > b.v}; }
QLUME_LANE_INLINE VI operator>=(VF a, VF b) { return {a.v >= b.v}; }
QLUME_LANE_INLINE VI operator==(VF a, VF b) { return {a.v == b.v}; }
QLUME_LANE_INLINE VI operator!=(VF a, VF b) { return {a.v != b.v}; }
QLUME_LANE_INLINE VI bitsOf(VF a) { return {reinterpret_cast<NativeI>(a.v)}; }
QLUME_LANE_INLINE VF floatsOf(VI a) { return {reinterpret_cast<NativeF>(a.v)}; }
QLUME_LANE_INLINE VF select(VI mask, VF a, VF b) { return floatsOf(select(mask, bitsOf(a), bitsOf(b))); }
QLUME_LANE_INLINE VI truncateToInt(VF a) { return {__builtin_convertvector(a.v, NativeI)}; }
QLUME_LANE_INLINE VF toFloat(VI a) { return {__builtin_convertvector(a.v, NativeF)}; }
#endif

#if QLUME_LANES_NEON32
QLUME_LANE_INLINE VF operator+(VF a, float b) { return a + VF::all(b); }
QLUME_LANE_INLINE VF operator+(float a, VF b) { return VF::all(a) + b; }
QLUME_LANE_INLINE VF operator-(VF a, float b) { return a - VF::all(b); }
QLUME_LANE_INLINE VF operator-(float a, VF b) { return VF::all(a) - b; }
QLUME_LANE_INLINE VF operator*(VF a, float b) { return a * VF::all(b); }
QLUME_LANE_INLINE VF operator*(float a, VF b) { return VF::all(a) * b; }
QLUME_LANE_INLINE VF operator/(float a, VF b) { return VF::all(a) / b; }
#else
// The compiler's own vector-and-number operations: the number is broadcast
// with one instruction (a vector built from it lane by lane is sometimes
// compiled as one insertion per lane).
QLUME_LANE_INLINE VF operator+(VF a, float b) { return {a.v + b}; }
QLUME_LANE_INLINE VF operator+(float a, VF b) { return {a + b.v}; }
QLUME_LANE_INLINE VF operator-(VF a, float b) { return {a.v - b}; }
QLUME_LANE_INLINE VF operator-(float a, VF b) { return {a - b.v}; }
QLUME_LANE_INLINE VF operator*(VF a, float b) { return {a.v * b}; }
QLUME_LANE_INLINE VF operator*(float a, VF b) { return {a * b.v}; }
QLUME_LANE_INLINE VF operator/(float a, VF b) { return {a / b.v}; }
#endif

#endif  // QLUME_LANES_ONE

// std::min and std::clamp lane by lane, with their exact choices
// (std::min(a, b) is a unless b < a).
QLUME_LANE_INLINE VF minLanes(VF a, VF b) { return select(b < a, b, a); }

// The magnitude: the sign bit cleared. On AArch64 as the vector absolute
// value, which clears that bit and nothing else (subnormals and NaNs pass)
// and, unlike the clearing with an immediate, keeps its operand.
QLUME_LANE_INLINE VF absLanes(VF a)
{
#if defined(__aarch64__) && !QLUME_LANES_ONE
    return {vabsq_f32(a.v)};
#else
    return floatsOf(bitsOf(a) & VI::all(0x7FFFFFFF));
#endif
}

// x - floor(x) for +0 <= x < 2: x - 1 where x >= 1, else x (NaN stays NaN).
// On AArch64 the floor is one rounding instruction, and x - floor(x) is
// those same values (both subtractions are exact); elsewhere a comparison
// and a selection (no rounding to an integer in the base instruction sets).
QLUME_LANE_INLINE VF wrapOnce(VF x)
{
#if defined(__aarch64__) && !QLUME_LANES_ONE
    return {x.v - vrndmq_f32(x.v)};
#else
    return select(x >= VF::all(1.0f), x - 1.0f, x);
#endif
}

// Zero where the mask is clear.
QLUME_LANE_INLINE VF keep(VI mask, VF a) { return floatsOf(bitsOf(a) & mask); }

// Whether |a| > |b| in each lane (NaN in either is not). On the ARM targets
// that is one comparison of magnitudes instead of two magnitudes and a
// comparison.
QLUME_LANE_INLINE VI magnitudeGreater(VF a, VF b)
{
#if QLUME_LANES_NEON32
    uint32x4_t greater;
    asm("vacgt.f32 %q0, %q1, %q2" : "=w"(greater) : "w"(a.v), "w"(b.v));
    return {vreinterpretq_s32_u32(greater)};
#elif defined(__aarch64__) && !QLUME_LANES_ONE
    NativeI greater;
    asm("facgt %0.4s, %1.4s, %2.4s" : "=w"(greater) : "w"(a.v), "w"(b.v));
    return VI{greater};
#else
    return absLanes(a) > absLanes(b);
#endif
}

// Whether each lane's magnitude is above `threshold` (positive, so its
// magnitude is itself).
QLUME_LANE_INLINE VI magnitudeAbove(VF a, float threshold) { return magnitudeGreater(a, VF::all(threshold)); }

// Values below `threshold` (positive) in magnitude become 0 (denormal guard
// of recursive states): one comparison of magnitudes and one clearing of
// the lanes below on the ARM targets.
QLUME_LANE_INLINE VF flushLanes(VF a, float threshold) { return keep(~magnitudeGreater(VF::all(threshold), a), a); }

// The truncation of `a` limited to 0 .. 2^Bits - 1; negative values and NaN
// give 0. On the ARM targets the conversion saturates (and gives 0 for NaN),
// a saturating shift left into unsigned lanes takes the negative ones to 0
// and every one of 2^Bits or more to all ones, and the shift back leaves
// 2^Bits - 1 of those: two integer shifts instead of two float limits and
// their two constants. Elsewhere values past the top are taken as the top
// before the conversion (NaN passes, as it compares false, and converts to
// 0 or, on x86_64, to the lowest integer) and the integer limit at 0
// follows.
template <int Bits>
QLUME_LANE_INLINE VI truncateBelowPowerOfTwo(VF a)
{
    static_assert(Bits > 0 && Bits < 31, "a power of two of the integer lanes");
#if QLUME_LANES_NEON32 || (defined(__aarch64__) && !QLUME_LANES_ONE)
    const int32x4_t whole = vcvtq_s32_f32(a.v);
    return {vreinterpretq_s32_u32(vshrq_n_u32(vqshluq_n_s32(whole, 32 - Bits), 32 - Bits))};
#else
    const float top = static_cast<float>((1 << Bits) - 1);
    return maxLanes(truncateToInt(select(VF::all(top) < a, VF::all(top), a)), VI::all(0));
#endif
}

#if QLUME_LANES_ONE
QLUME_LANE_INLINE VF gather(const float* base, VI offset) { return {base[offset.v]}; }
QLUME_LANE_INLINE void gatherPairsAt(const float* base, VI bytes, VF& first, VF& second)
{
    const float* const at = reinterpret_cast<const float*>(reinterpret_cast<const char*>(base) + bytes.v);
    first = {at[0]};
    second = {at[1]};
}
#else
// Reads one float per lane from base + offset[lane]; the lanes are put
// together in registers (storing the floats and loading them as one vector
// would stall the load).
QLUME_LANE_INLINE VF gather(const float* base, VI offset)
{
#if QLUME_LANES_NEON32
    int32_t o[kLanes];
    offset.store(o);
    float32x4_t r = vld1q_dup_f32(base + o[0]);
    r = vld1q_lane_f32(base + o[1], r, 1);
    r = vld1q_lane_f32(base + o[2], r, 2);
    r = vld1q_lane_f32(base + o[3], r, 3);
    return {r};
#else
    NativeF r;
    for (int32_t l = 0; l < kLanes; ++l) {
        r[l] = base[offset.v[l]];
    }
    return {r};
#endif
}

// Reads the two floats at `bytes[lane]` bytes from base, of every lane, into
// first and second: one 64-bit load per lane for both, then the pairs are
// sorted into two vectors in registers (half the loads of two gathers).
// Byte offsets are what the loads take as they are, so a caller that keeps
// them ready saves the shift per lane or per vector.
QLUME_LANE_INLINE void gatherPairsAt(const float* base, VI bytes, VF& first, VF& second)
{
    const char* const start = reinterpret_cast<const char*>(base);
#if QLUME_LANES_NEON32
    int32_t o[kLanes];
    bytes.store(o);
    const float32x4_t lo = vcombine_f32(vld1_f32(reinterpret_cast<const float*>(start + o[0])),
                                        vld1_f32(reinterpret_cast<const float*>(start + o[1])));
    const float32x4_t hi = vcombine_f32(vld1_f32(reinterpret_cast<const float*>(start + o[2])),
                                        vld1_f32(reinterpret_cast<const float*>(start + o[3])));
    const float32x4x2_t sorted = vuzpq_f32(lo, hi);
    first = {sorted.val[0]};
    second = {sorted.val[1]};
#else
    typedef double PairVector __attribute__((vector_size(4 * kLanes)));  // kLanes / 2 pairs
    PairVector lo, hi;
    for (int32_t l = 0; l < kLanes / 2; ++l) {
        double a, b;
        std::memcpy(&a, start + bytes.v[l], sizeof a);
        std::memcpy(&b, start + bytes.v[l + kLanes / 2], sizeof b);
        lo[l] = a;
        hi[l] = b;
    }
    const NativeF x = reinterpret_cast<NativeF>(lo);
    const NativeF y = reinterpret_cast<NativeF>(hi);
#if QLUME_LANES_EIGHT
    first = {__builtin_shufflevector(x, y, 0, 2, 4, 6, 8, 10, 12, 14)};
    second = {__builtin_shufflevector(x, y, 1, 3, 5, 7, 9, 11, 13, 15)};
#else
    first = {__builtin_shufflevector(x, y, 0, 2, 4, 6)};
    second = {__builtin_shufflevector(x, y, 1, 3, 5, 7)};
#endif
#endif
}

#endif

// Reads base[offset[lane]] and base[offset[lane] + 1] of every lane.
QLUME_LANE_INLINE void gatherPairs(const float* base, VI offset, VF& first, VF& second)
{
    gatherPairsAt(base, shiftLeft<2>(offset), first, second);
}

// ---------------------------------------------------------------------------
// Double-precision lanes, with their own masks.

#if QLUME_LANES_ONE
struct VM {
    int64_t v;
};
struct VD {
    double v;

    static QLUME_LANE_INLINE VD all(double x) { return {x}; }
    static QLUME_LANE_INLINE VD load(const double* p) { return {*p}; }
    QLUME_LANE_INLINE void store(double* p) const { *p = v; }
    QLUME_LANE_INLINE double operator[](int32_t) const { return v; }
    QLUME_LANE_INLINE void set(int32_t, double value) { v = value; }
};

QLUME_LANE_INLINE VD operator+(VD a, VD b) { return {a.v + b.v}; }
QLUME_LANE_INLINE VD operator-(VD a, VD b) { return {a.v - b.v}; }
QLUME_LANE_INLINE VD operator*(VD a, VD b) { return {a.v * b.v}; }
QLUME_LANE_INLINE VD operator/(VD a, VD b) { return {a.v / b.v}; }
QLUME_LANE_INLINE VM operator<(VD a, VD b) { return {a.v < b.v ? -1 : 0}; }
QLUME_LANE_INLINE VM operator>=(VD a, VD b) { return {a.v >= b.v ? -1 : 0}; }
QLUME_LANE_INLINE VD select(VM m, VD a, VD b) { return {m.v != 0 ? a.v : b.v}; }
QLUME_LANE_INLINE VF toFloat(VD a) { return {static_cast<float>(a.v)}; }
#elif QLUME_LANES_NEON32
struct VM {
    int64_t v[kLanes];
};
struct VD {
    double v[kLanes];

    static QLUME_LANE_INLINE VD all(double x) { return {{x, x, x, x}}; }
    static QLUME_LANE_INLINE VD load(const double* p) { return {{p[0], p[1], p[2], p[3]}}; }
    QLUME_LANE_INLINE void store(double* p) const
    {
        for (int32_t l = 0; l < kLanes; ++l) {
            p[l] = v[l];
        }
    }
    QLUME_LANE_INLINE double operator[](int32_t lane) const { return v[lane]; }
    QLUME_LANE_INLINE void set(int32_t lane, double value) { v[lane] = value; }
};

#define QLUME_VD_LANEWISE(result, expression) \
    result r;                                 \
    for (int32_t l = 0; l < kLanes; ++l) {    \
        r.v[l] = (expression);                \
    }                                         \
    return r

QLUME_LANE_INLINE VD operator+(VD a, VD b) { QLUME_VD_LANEWISE(VD, a.v[l] + b.v[l]); }
QLUME_LANE_INLINE VD operator-(VD a, VD b) { QLUME_VD_LANEWISE(VD, a.v[l] - b.v[l]); }
QLUME_LANE_INLINE VD operator*(VD a, VD b) { QLUME_VD_LANEWISE(VD, a.v[l] * b.v[l]); }
QLUME_LANE_INLINE VD operator/(VD a, VD b) { QLUME_VD_LANEWISE(VD, a.v[l] / b.v[l]); }
QLUME_LANE_INLINE VM operator<(VD a, VD b) { QLUME_VD_LANEWISE(VM, a.v[l] < b.v[l] ? -1 : 0); }
QLUME_LANE_INLINE VM operator>=(VD a, VD b) { QLUME_VD_LANEWISE(VM, a.v[l] >= b.v[l] ? -1 : 0); }
QLUME_LANE_INLINE VD select(VM m, VD a, VD b) { QLUME_VD_LANEWISE(VD, m.v[l] != 0 ? a.v[l] : b.v[l]); }
QLUME_LANE_INLINE VF toFloat(VD a)
{
    const float x[kLanes] = {static_cast<float>(a.v[0]), static_cast<float>(a.v[1]), static_cast<float>(a.v[2]),
                             static_cast<float>(a.v[3])};
    return VF::load(x);
}
#undef QLUME_VD_LANEWISE
#else
// Double lanes are kept as parts of the widest register the target has for
// them (four doubles on x86_64, two on AArch64). A single vector of all the
// lanes would be wider than any register, and the compiler then moves it
// through memory in pieces, stalling the loads that follow.
struct VM {
    NativeMPart p[kDoubleParts];
};
struct VD {
    NativeDPart p[kDoubleParts];

    static QLUME_LANE_INLINE VD all(double x)
    {
        static_assert(kDoubleParts == 2);
        const NativeDPart part = x - NativeDPart{};  // x in every lane (x - 0 keeps the sign of a zero)
        return {{part, part}};
    }
    static QLUME_LANE_INLINE VD load(const double* x)
    {
        VD r;
        std::memcpy(&r.p, x, sizeof r.p);
        return r;
    }
    QLUME_LANE_INLINE void store(double* x) const { std::memcpy(x, &p, sizeof p); }
    QLUME_LANE_INLINE double operator[](int32_t lane) const
    {
        double x;
        std::memcpy(&x, reinterpret_cast<const char*>(&p) + lane * sizeof x, sizeof x);
        return x;
    }
    QLUME_LANE_INLINE void set(int32_t lane, double value)
    {
        std::memcpy(reinterpret_cast<char*>(&p) + lane * sizeof value, &value, sizeof value);
    }
};

#define QLUME_VD_PARTWISE(result, expression)    \
    result r;                                    \
    for (int32_t i = 0; i < kDoubleParts; ++i) { \
        r.p[i] = (expression);                   \
    }                                            \
    return r

QLUME_LANE_INLINE VD operator+(VD a, VD b) { QLUME_VD_PARTWISE(VD, a.p[i] + b.p[i]); }
QLUME_LANE_INLINE VD operator-(VD a, VD b) { QLUME_VD_PARTWISE(VD, a.p[i] - b.p[i]); }
QLUME_LANE_INLINE VD operator*(VD a, VD b) { QLUME_VD_PARTWISE(VD, a.p[i] * b.p[i]); }
QLUME_LANE_INLINE VD operator/(VD a, VD b) { QLUME_VD_PARTWISE(VD, a.p[i] / b.p[i]); }
QLUME_LANE_INLINE VM operator<(VD a, VD b) { QLUME_VD_PARTWISE(VM, a.p[i] < b.p[i]); }
QLUME_LANE_INLINE VM operator>=(VD a, VD b) { QLUME_VD_PARTWISE(VM, a.p[i] >= b.p[i]); }
QLUME_LANE_INLINE VD select(VM m, VD a, VD b)
{
    QLUME_VD_PARTWISE(VD, reinterpret_cast<NativeDPart>((reinterpret_cast<NativeMPart>(a.p[i]) & m.p[i]) |
                                                        (reinterpret_cast<NativeMPart>(b.p[i]) & ~m.p[i])));
}
#undef QLUME_VD_PARTWISE
QLUME_LANE_INLINE VF toFloat(VD a)
{
    static_assert(kDoubleParts == 2, "two parts make one set of float lanes");
#if defined(__aarch64__)
    // Narrowed into the low half, then the high half of the same register:
    // two instructions (the compiler's joining of two halves adds three).
    return {vcvt_high_f32_f64(vcvt_f32_f64(a.p[0]), a.p[1])};
#else
    const NativeFPart lo = __builtin_convertvector(a.p[0], NativeFPart);
    const NativeFPart hi = __builtin_convertvector(a.p[1], NativeFPart);
#if QLUME_LANES_EIGHT
    return {__builtin_shufflevector(lo, hi, 0, 1, 2, 3, 4, 5, 6, 7)};
#else
    return {__builtin_shufflevector(lo, hi, 0, 1, 2, 3)};
#endif
#endif
}
#endif

QLUME_LANE_INLINE VD operator+(VD a, double b) { return a + VD::all(b); }
QLUME_LANE_INLINE VD operator+(double a, VD b) { return VD::all(a) + b; }
QLUME_LANE_INLINE VD operator-(VD a, double b) { return a - VD::all(b); }
QLUME_LANE_INLINE VD operator-(double a, VD b) { return VD::all(a) - b; }
QLUME_LANE_INLINE VD operator*(VD a, double b) { return a * VD::all(b); }
QLUME_LANE_INLINE VD operator*(double a, VD b) { return VD::all(a) * b; }

// std::fmax(a, b) for lanes that are not NaN.
QLUME_LANE_INLINE VD maxLanes(VD a, VD b) { return select(a < b, b, a); }

// One double per lane: values[index[lane]].
QLUME_LANE_INLINE VD gather(const double* values, const int32_t* index)
{
#if QLUME_LANES_ONE
    return {values[index[0]]};
#elif QLUME_LANES_NEON32
    VD r;
    for (int32_t l = 0; l < kLanes; ++l) {
        r.v[l] = values[index[l]];
    }
    return r;
#else
    VD r;
    for (int32_t i = 0; i < kDoubleParts; ++i) {
        for (int32_t l = 0; l < kDoublePartLanes; ++l) {
            r.p[i][l] = values[index[i * kDoublePartLanes + l]];
        }
    }
    return r;
#endif
}

// Floats to doubles and back, lane by lane (and of plain numbers alike).
QLUME_LANE_INLINE double widen(float x) { return static_cast<double>(x); }
QLUME_LANE_INLINE float narrow(double x) { return static_cast<float>(x); }
QLUME_LANE_INLINE VF narrow(VD x) { return toFloat(x); }
QLUME_LANE_INLINE VD widen(VF x)
{
#if QLUME_LANES_ONE
    return {static_cast<double>(x.v)};
#elif QLUME_LANES_NEON32
    VD r;
    for (int32_t l = 0; l < kLanes; ++l) {
        r.v[l] = static_cast<double>(x[l]);
    }
    return r;
#else
    static_assert(kDoubleParts == 2, "two parts make one set of float lanes");
    VD r;
#if QLUME_LANES_EIGHT
    r.p[0] = __builtin_convertvector(__builtin_shufflevector(x.v, x.v, 0, 1, 2, 3), NativeDPart);
    r.p[1] = __builtin_convertvector(__builtin_shufflevector(x.v, x.v, 4, 5, 6, 7), NativeDPart);
#else
    r.p[0] = __builtin_convertvector(__builtin_shufflevector(x.v, x.v, 0, 1), NativeDPart);
    r.p[1] = __builtin_convertvector(__builtin_shufflevector(x.v, x.v, 2, 3), NativeDPart);
#endif
    return r;
#endif
}

// The lanes of frames summed into consecutive outputs, kSumFrames frames at a
// time: out[i + f] plus lane 0, lane 1, ... of frame f, added in that order.
// NEON's interleaving load sorts four frames' lanes into one vector per lane,
// so each addition serves four frames; elsewhere it is a frame at a time.
#if defined(__ARM_NEON) && !QLUME_LANES_ONE
constexpr int32_t kSumFrames = 4;
static_assert(kLanes == 4, "four frames of four lanes in four registers");
struct FrameSums {
    float32x4_t v;
};
QLUME_LANE_INLINE FrameSums loadFrameSums(const float* out) { return {vld1q_f32(out)}; }
QLUME_LANE_INLINE void addLaneSums(FrameSums& sum, const VF* frames)
{
    const float32x4x4_t v = vld4q_f32(reinterpret_cast<const float*>(frames));
    sum.v = vaddq_f32(sum.v, v.val[0]);
    sum.v = vaddq_f32(sum.v, v.val[1]);
    sum.v = vaddq_f32(sum.v, v.val[2]);
    sum.v = vaddq_f32(sum.v, v.val[3]);
}
QLUME_LANE_INLINE void storeFrameSums(float* out, FrameSums sum) { vst1q_f32(out, sum.v); }
#else
constexpr int32_t kSumFrames = 1;
struct FrameSums {
    float v;
};
QLUME_LANE_INLINE FrameSums loadFrameSums(const float* out) { return {*out}; }
QLUME_LANE_INLINE void addLaneSums(FrameSums& sum, const VF* frames)
{
    float x[kLanes];
    frames[0].store(x);
    for (int32_t l = 0; l < kLanes; ++l) {
        sum.v += x[l];
    }
}
QLUME_LANE_INLINE void storeFrameSums(float* out, FrameSums sum) { *out = sum.v; }
#endif

// Keeps a pointer the loop reads through in a register as it is: the empty
// statement (no instruction) hides where the value comes from, so the
// compiler does not make it again from its parts (two instructions for a
// table's address) at every use. Where the lanes are four wide (and at one
// lane); the eight-lane engine's loops keep the pointer without it and run
// fewer instructions so.
template <typename T>
QLUME_LANE_INLINE void holdInRegister(T*& pointer)
{
#if QLUME_LANES_EIGHT
    (void)pointer;
#else
    asm("" : "+r"(pointer));
#endif
}

// p[0] .. p[3], each in every lane of its own VD. AArch64 loads the four
// neighbours into four registers with one instruction (LD4R), where loading
// and spreading each takes two.
QLUME_LANE_INLINE void broadcastFour(const double* p, VD* a)
{
#if defined(__aarch64__) && !QLUME_LANES_ONE
    const float64x2x4_t v = vld4q_dup_f64(p);
#pragma GCC unroll 4
    for (int32_t j = 0; j < 4; ++j) {
        a[j].p[0] = v.val[j];
        a[j].p[1] = v.val[j];
    }
#else
#pragma GCC unroll 4
    for (int32_t j = 0; j < 4; ++j) {
        a[j] = VD::all(p[j]);
    }
#endif
}

// std::fmax / std::fmin with a constant second argument (that is not NaN).
QLUME_LANE_INLINE VF fmaxOf(VF a, float c) { return select(a >= VF::all(c), a, VF::all(c)); }
QLUME_LANE_INLINE VF fminOf(VF a, float c) { return select(a <= VF::all(c), a, VF::all(c)); }

// A number in every lane, or the plain number: code written once over the
// lanes and over a single lane's double.
template <typename D>
QLUME_LANE_INLINE D splat(double x)
{
    if constexpr (std::is_same_v<std::remove_cv_t<D>, double>) {
        return x;
    } else {
        return D::all(x);
    }
}
}  // namespace QLUME_LANE_NAMESPACE
}  // namespace qlume
