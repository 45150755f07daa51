// The one-lane back end: plain numbers, the reference build every width's
// bits are compared with (QLUME_LANE_WIDTH=1). Masks are all ones (-1) or
// zero like the vectors'. Included by engine/lanes/Lanes.h.
#pragma once

#include <array>
#include <cstdint>
#include <cstring>

#include "engine/lanes/LaneSet.h"

namespace qlume {
inline namespace QLUME_LANE_NAMESPACE {

constexpr int32_t kLanes = 1;
using NativeI = int32_t;
using NativeF = float;
constexpr int32_t kDoubleParts = 1;
using NativeDPart = double;
using NativeMPart = int64_t;

using VI = LaneSet<NativeI, int32_t>;
using VF = LaneSet<NativeF, float>;
using VD = LaneSet<NativeDPart[kDoubleParts], double>;
struct VM {
    NativeMPart v[kDoubleParts];
};

QLUME_LANE_INLINE int32_t maskOf(bool b) { return b ? -1 : 0; }

// ---------------------------------------------------------------------------
// Integer lanes (wrapping as the vectors' do).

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

// ---------------------------------------------------------------------------
// Single-precision lanes.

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
QLUME_LANE_INLINE VI bitsOf(VF a) { return {__builtin_bit_cast(int32_t, a.v)}; }
QLUME_LANE_INLINE VF floatsOf(VI a) { return {__builtin_bit_cast(float, a.v)}; }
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

QLUME_LANE_INLINE VF gather(const float* base, VI offset) { return {base[offset.v]}; }
QLUME_LANE_INLINE void gatherPairsAt(const float* base, VI bytes, VF& first, VF& second)
{
    const float* const at = reinterpret_cast<const float*>(reinterpret_cast<const char*>(base) + bytes.v);
    first = {at[0]};
    second = {at[1]};
}

// ---------------------------------------------------------------------------
// Double-precision lanes.

QLUME_LANE_INLINE VF toFloat(VD a) { return {static_cast<float>(a.v[0])}; }
QLUME_LANE_INLINE VD widen(VF x)
{
    VD r;
    r.v[0] = static_cast<double>(x.v);
    return r;
}

// ---------------------------------------------------------------------------
// Lanes of rows (the output section's reverb lines: a lane per line).

QLUME_LANE_INLINE VF loadEach(const float* const* rows, int32_t offset) { return {rows[0][offset]}; }
QLUME_LANE_INLINE void storeEach(float* const* rows, int32_t offset, VF a) { rows[0][offset] = a.v; }
using EightLanes = std::array<VF, 8>;
using EightFloats = EightLanes;
QLUME_LANE_INLINE EightLanes lanesOf(const EightFloats& e) { return e; }
QLUME_LANE_INLINE void keepLanes(EightFloats& e, const EightLanes& lanes) { e = lanes; }
template <int32_t L>
QLUME_LANE_INLINE float laneOf(VF a)
{
    static_assert(L == 0, "one lane");
    return a.v;
}

// The frames' lane sums are made a frame at a time, and the pointers the
// frame loops read through are held in a register (see holdInRegister).
constexpr int32_t kSumFrames = 1;
constexpr bool kHoldPointers = true;

}  // namespace QLUME_LANE_NAMESPACE
}  // namespace qlume
