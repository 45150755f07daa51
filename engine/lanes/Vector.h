// The back end of the compiler's vector extensions: eight lanes on x86_64
// with AVX2, four on x86_64 without it and on AArch64, with the AArch64
// instructions the generic forms miss. Included by engine/lanes/Lanes.h.
#pragma once

#if defined(__aarch64__)
#include <arm_neon.h>
#endif

#include <array>
#include <cstdint>
#include <cstring>

#include "engine/lanes/LaneSet.h"

namespace qlume {
inline namespace QLUME_LANE_NAMESPACE {

#if QLUME_LANES_EIGHT
constexpr int32_t kLanes = 8;
constexpr int32_t kDoublePartLanes = 4;
#else
constexpr int32_t kLanes = 4;
constexpr int32_t kDoublePartLanes = 2;
#endif
typedef int32_t NativeI __attribute__((vector_size(4 * kLanes)));
typedef float NativeF __attribute__((vector_size(4 * kLanes)));
// Double lanes are kept as parts of the widest register the target has for
// them (four doubles on x86_64, two on AArch64). A single vector of all the
// lanes would be wider than any register, and the compiler then moves it
// through memory in pieces, stalling the loads that follow.
constexpr int32_t kDoubleParts = kLanes / kDoublePartLanes;
static_assert(kDoubleParts == 2, "two parts of doubles make one set of float lanes");
typedef int64_t NativeMPart __attribute__((vector_size(8 * kDoublePartLanes)));
typedef double NativeDPart __attribute__((vector_size(8 * kDoublePartLanes)));
typedef float NativeFPart __attribute__((vector_size(4 * kDoublePartLanes)));

using VI = LaneSet<NativeI, int32_t>;
using VF = LaneSet<NativeF, float>;
using VD = LaneSet<NativeDPart[kDoubleParts], double>;
struct VM {
    NativeMPart v[kDoubleParts];
};

// ---------------------------------------------------------------------------
// Integer lanes.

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
// Arithmetic shift: the sign bit comes in from the left.
template <int Bits>
QLUME_LANE_INLINE VI shiftRight(VI a)
{
    return {a.v >> Bits};
}

// True when any lane of a mask is set (on AArch64 the lanes' maximum, one
// instruction, instead of moving both halves out and joining them).
QLUME_LANE_INLINE bool anyLane(VI mask)
{
#if defined(__aarch64__)
    return vmaxvq_u32(vreinterpretq_u32_s32(mask.v)) != 0;
#else
    uint64_t x[kLanes / 2];
    std::memcpy(x, &mask.v, sizeof x);
    uint64_t any = 0;
    for (uint64_t word : x) {
        any |= word;
    }
    return any != 0;
#endif
}

// ---------------------------------------------------------------------------
// Single-precision lanes.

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
// Conversions: toward zero, as static_cast does (lanes out of range are the
// caller's to mask), and exact integer to float.
QLUME_LANE_INLINE VI truncateToInt(VF a) { return {__builtin_convertvector(a.v, NativeI)}; }
QLUME_LANE_INLINE VF toFloat(VI a) { return {__builtin_convertvector(a.v, NativeF)}; }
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

// Reads one float per lane from base + offset[lane]; the lanes are put
// together in registers (storing the floats and loading them as one vector
// would stall the load).
QLUME_LANE_INLINE VF gather(const float* base, VI offset)
{
    NativeF r;
    for (int32_t l = 0; l < kLanes; ++l) {
        r[l] = base[offset.v[l]];
    }
    return {r};
}

// Reads the two floats at `bytes[lane]` bytes from base, of every lane, into
// first and second: one 64-bit load per lane for both, then the pairs are
// sorted into two vectors in registers (half the loads of two gathers).
// Byte offsets are what the loads take as they are, so a caller that keeps
// them ready saves the shift per lane or per vector.
QLUME_LANE_INLINE void gatherPairsAt(const float* base, VI bytes, VF& first, VF& second)
{
    const char* const start = reinterpret_cast<const char*>(base);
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
}

// ---------------------------------------------------------------------------
// Double-precision lanes, a part at a time.

QLUME_LANE_INLINE NativeMPart partMask(NativeMPart m) { return m; }
QLUME_LANE_INLINE NativeDPart partSelect(NativeMPart m, NativeDPart a, NativeDPart b)
{
    return reinterpret_cast<NativeDPart>((reinterpret_cast<NativeMPart>(a) & m) |
                                         (reinterpret_cast<NativeMPart>(b) & ~m));
}

QLUME_LANE_INLINE VF toFloat(VD a)
{
#if defined(__aarch64__)
    // Narrowed into the low half, then the high half of the same register:
    // two instructions (the compiler's joining of two halves adds three).
    return {vcvt_high_f32_f64(vcvt_f32_f64(a.v[0]), a.v[1])};
#else
    const NativeFPart lo = __builtin_convertvector(a.v[0], NativeFPart);
    const NativeFPart hi = __builtin_convertvector(a.v[1], NativeFPart);
#if QLUME_LANES_EIGHT
    return {__builtin_shufflevector(lo, hi, 0, 1, 2, 3, 4, 5, 6, 7)};
#else
    return {__builtin_shufflevector(lo, hi, 0, 1, 2, 3)};
#endif
#endif
}
QLUME_LANE_INLINE VD widen(VF x)
{
    VD r;
#if QLUME_LANES_EIGHT
    r.v[0] = __builtin_convertvector(__builtin_shufflevector(x.v, x.v, 0, 1, 2, 3), NativeDPart);
    r.v[1] = __builtin_convertvector(__builtin_shufflevector(x.v, x.v, 4, 5, 6, 7), NativeDPart);
#else
    r.v[0] = __builtin_convertvector(__builtin_shufflevector(x.v, x.v, 0, 1), NativeDPart);
    r.v[1] = __builtin_convertvector(__builtin_shufflevector(x.v, x.v, 2, 3), NativeDPart);
#endif
    return r;
}

// One double per lane: values[index[lane]].
QLUME_LANE_INLINE VD gather(const double* values, const int32_t* index)
{
    VD r;
    for (int32_t i = 0; i < kDoubleParts; ++i) {
        for (int32_t l = 0; l < kDoublePartLanes; ++l) {
            r.v[i][l] = values[index[i * kDoublePartLanes + l]];
        }
    }
    return r;
}

// ---------------------------------------------------------------------------
// Lanes of rows (the output section's reverb lines: a lane per line).

// One float per lane from its own row: rows[lane][offset].
QLUME_LANE_INLINE VF loadEach(const float* const* rows, int32_t offset)
{
    NativeF v;
    for (int32_t l = 0; l < kLanes; ++l)
        v[l] = rows[l][offset];
    return {v};
}
QLUME_LANE_INLINE void storeEach(float* const* rows, int32_t offset, VF a)
{
    for (int32_t l = 0; l < kLanes; ++l)
        rows[l][offset] = a.v[l];
}
// Lane L of a value in a register (operator[] reads it from memory).
template <int32_t L>
QLUME_LANE_INLINE float laneOf(VF a)
{
    return a.v[L];
}
// Eight floats that lane work keeps from one frame to the next, and their
// lane values: one vector, which the compiler keeps in a register where the
// lanes are eight wide (a record of lane values it stores and loads on
// every frame).
typedef float EightFloats __attribute__((vector_size(8 * sizeof(float))));
using EightLanes = std::array<VF, 8 / kLanes>;
QLUME_LANE_INLINE EightLanes lanesOf(const EightFloats& e)
{
    EightLanes r;
    for (int32_t p = 0; p < 8 / kLanes; ++p)
        r[p] = VF::load(reinterpret_cast<const float*>(&e) + p * kLanes);
    return r;
}
QLUME_LANE_INLINE void keepLanes(EightFloats& e, const EightLanes& lanes)
{
    for (int32_t p = 0; p < 8 / kLanes; ++p)
        lanes[p].store(reinterpret_cast<float*>(&e) + p * kLanes);
}
// A butterfly of distance D across the lanes: lanes with bit D clear get
// a[l] + a[l + D], the others a[l - D] - a[l], as the partner plus the lane
// with its sign flipped (the same numbers: a + b = b + a, a + (-b) = a - b).
template <int32_t D>
QLUME_LANE_INLINE VF butterflyLanes(VF a)
{
    NativeI flip;
    for (int32_t l = 0; l < kLanes; ++l)
        flip[l] = (l & D) != 0 ? INT32_MIN : 0;
#if QLUME_LANES_EIGHT
    const NativeF partner = __builtin_shufflevector(a.v, a.v, 0 ^ D, 1 ^ D, 2 ^ D, 3 ^ D, 4 ^ D, 5 ^ D, 6 ^ D, 7 ^ D);
#else
    const NativeF partner = __builtin_shufflevector(a.v, a.v, 0 ^ D, 1 ^ D, 2 ^ D, 3 ^ D);
#endif
    return {partner + reinterpret_cast<NativeF>(reinterpret_cast<NativeI>(a.v) ^ flip)};
}

// The pointers the frame loops read through are held in a register where the
// lanes are four wide; the eight-lane loops keep them without it and run
// fewer instructions so (see holdInRegister).
constexpr bool kHoldPointers = !QLUME_LANES_EIGHT;

}  // namespace QLUME_LANE_NAMESPACE
}  // namespace qlume

#if defined(__aarch64__)
#include "engine/lanes/Neon.h"

namespace qlume {
inline namespace QLUME_LANE_NAMESPACE {

// The AArch64 instructions the generic forms of Operations.h miss.

// The magnitude as the vector absolute value, which clears the sign bit and
// nothing else (subnormals and NaNs pass) and, unlike the clearing with an
// immediate, keeps its operand.
QLUME_LANE_INLINE VF absLanes(VF a) { return {vabsq_f32(a.v)}; }

// x - floor(x) for +0 <= x < 2 as one rounding instruction and a subtraction
// (both exact, so the values of the generic form).
QLUME_LANE_INLINE VF wrapOnce(VF x) { return {x.v - vrndmq_f32(x.v)}; }

// Whether |a| > |b| in each lane (NaN in either is not): one comparison of
// magnitudes instead of two magnitudes and a comparison.
QLUME_LANE_INLINE VI magnitudeGreater(VF a, VF b)
{
    NativeI greater;
    asm("facgt %0.4s, %1.4s, %2.4s" : "=w"(greater) : "w"(a.v), "w"(b.v));
    return VI{greater};
}

// holdInRegister (engine/lanes/Operations.h) made after `after`.
template <typename T>
QLUME_LANE_INLINE void holdInRegister(T*& pointer, const VD& after)
{
    asm("" : "+r"(pointer) : "w"(after.v[0]), "w"(after.v[1]));
}
QLUME_LANE_INLINE void holdInRegister(VD& x, const VD& after)
{
    asm("" : "+w"(x.v[0]), "+w"(x.v[1]) : "w"(after.v[0]), "w"(after.v[1]));
}

// p[0] .. p[3], each in every lane of its own VD: one instruction (LD4R)
// loads the four neighbours into four registers, where loading and spreading
// each takes two.
QLUME_LANE_INLINE void broadcastFour(const double* p, VD* a)
{
    const float64x2x4_t v = vld4q_dup_f64(p);
#pragma GCC unroll 4
    for (int32_t j = 0; j < 4; ++j) {
        a[j].v[0] = v.val[j];
        a[j].v[1] = v.val[j];
    }
}

}  // namespace QLUME_LANE_NAMESPACE
}  // namespace qlume
#else
namespace qlume {
inline namespace QLUME_LANE_NAMESPACE {
constexpr int32_t kSumFrames = 1;  // the frames' lane sums a frame at a time
}  // namespace QLUME_LANE_NAMESPACE
}  // namespace qlume
#endif
