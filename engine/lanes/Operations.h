// The lane operations written once over every back end, from the back end's
// own operations. Included by engine/lanes/Lanes.h after the back end.
//
// An operation given here as a template over its lane type (`template
// <Is<VF> F>`) is the form every target can use; a back end with a better
// instruction for it declares it for its own types, a plain function that
// overload resolution prefers to the template.
#pragma once

#include <concepts>
#include <cstdint>
#include <type_traits>

namespace qlume {
inline namespace QLUME_LANE_NAMESPACE {

template <typename T, typename Lanes>
concept Is = std::same_as<T, Lanes>;

// ---------------------------------------------------------------------------
// Single-precision lanes.

// std::min lane by lane, with its exact choice (a unless b < a).
QLUME_LANE_INLINE VF minLanes(VF a, VF b) { return select(b < a, b, a); }

// The magnitude: the sign bit cleared.
template <Is<VF> F>
QLUME_LANE_INLINE F absLanes(F a)
{
    return floatsOf(bitsOf(a) & VI::all(0x7FFFFFFF));
}

// x - floor(x) for +0 <= x < 2: x - 1 where x >= 1, else x (NaN stays NaN).
template <Is<VF> F>
QLUME_LANE_INLINE F wrapOnce(F x)
{
    return select(x >= VF::all(1.0f), x - 1.0f, x);
}

// Zero where the mask is clear.
QLUME_LANE_INLINE VF keep(VI mask, VF a) { return floatsOf(bitsOf(a) & mask); }

// Whether |a| > |b| in each lane (NaN in either is not).
template <Is<VF> F>
QLUME_LANE_INLINE VI magnitudeGreater(F a, F b)
{
    return absLanes(a) > absLanes(b);
}

// Whether each lane's magnitude is above `threshold` (positive, so its
// magnitude is itself).
QLUME_LANE_INLINE VI magnitudeAbove(VF a, float threshold) { return magnitudeGreater(a, VF::all(threshold)); }

// Values below `threshold` (positive) in magnitude become 0 (denormal guard
// of recursive states): one comparison of magnitudes and one clearing of
// the lanes below.
QLUME_LANE_INLINE VF flushLanes(VF a, float threshold) { return keep(~magnitudeGreater(VF::all(threshold), a), a); }

// The truncation of `a` limited to 0 .. 2^Bits - 1; negative values and NaN
// give 0. Values past the top are taken as the top before the conversion
// (NaN passes, as it compares false, and converts to 0 or, on x86_64, to the
// lowest integer) and the integer limit at 0 follows.
template <int Bits, Is<VF> F>
QLUME_LANE_INLINE VI truncateBelowPowerOfTwo(F a)
{
    static_assert(Bits > 0 && Bits < 31, "a power of two of the integer lanes");
    const float top = static_cast<float>((1 << Bits) - 1);
    return maxLanes(truncateToInt(select(VF::all(top) < a, VF::all(top), a)), VI::all(0));
}

// std::fmax / std::fmin with a constant second argument (that is not NaN).
QLUME_LANE_INLINE VF fmaxOf(VF a, float c) { return select(a >= VF::all(c), a, VF::all(c)); }
QLUME_LANE_INLINE VF fminOf(VF a, float c) { return select(a <= VF::all(c), a, VF::all(c)); }

// ---------------------------------------------------------------------------
// Double-precision lanes, with their own masks, a part at a time (a part is a
// lane where the target has no double vectors).

QLUME_LANE_INLINE int64_t partMask(bool b) { return b ? -1 : 0; }
QLUME_LANE_INLINE double partSelect(int64_t m, double a, double b) { return m != 0 ? a : b; }

#define QLUME_PARTWISE(result, expression)       \
    result r;                                    \
    for (int32_t i = 0; i < kDoubleParts; ++i) { \
        r.v[i] = (expression);                   \
    }                                            \
    return r

QLUME_LANE_INLINE VD operator+(VD a, VD b) { QLUME_PARTWISE(VD, a.v[i] + b.v[i]); }
QLUME_LANE_INLINE VD operator-(VD a, VD b) { QLUME_PARTWISE(VD, a.v[i] - b.v[i]); }
QLUME_LANE_INLINE VD operator*(VD a, VD b) { QLUME_PARTWISE(VD, a.v[i] * b.v[i]); }
QLUME_LANE_INLINE VD operator/(VD a, VD b) { QLUME_PARTWISE(VD, a.v[i] / b.v[i]); }
QLUME_LANE_INLINE VM operator<(VD a, VD b) { QLUME_PARTWISE(VM, partMask(a.v[i] < b.v[i])); }
QLUME_LANE_INLINE VM operator>=(VD a, VD b) { QLUME_PARTWISE(VM, partMask(a.v[i] >= b.v[i])); }
QLUME_LANE_INLINE VD select(VM m, VD a, VD b) { QLUME_PARTWISE(VD, partSelect(m.v[i], a.v[i], b.v[i])); }
#undef QLUME_PARTWISE

QLUME_LANE_INLINE VD operator+(VD a, double b) { return a + VD::all(b); }
QLUME_LANE_INLINE VD operator+(double a, VD b) { return VD::all(a) + b; }
QLUME_LANE_INLINE VD operator-(VD a, double b) { return a - VD::all(b); }
QLUME_LANE_INLINE VD operator-(double a, VD b) { return VD::all(a) - b; }
QLUME_LANE_INLINE VD operator*(VD a, double b) { return a * VD::all(b); }
QLUME_LANE_INLINE VD operator*(double a, VD b) { return VD::all(a) * b; }

// std::fmax(a, b) for lanes that are not NaN (and of plain numbers alike).
QLUME_LANE_INLINE VD maxLanes(VD a, VD b) { return select(a < b, b, a); }
QLUME_LANE_INLINE double maxLanes(double a, double b) { return a < b ? b : a; }

// One double per lane: values[index[lane]].
template <Is<VD> D = VD>
QLUME_LANE_INLINE D gather(const double* values, const int32_t* index)
{
    D r;
    for (int32_t l = 0; l < kLanes; ++l) {
        r.v[l] = values[index[l]];
    }
    return r;
}

// p[0] .. p[3], each in every lane of its own VD.
template <Is<VD> D>
QLUME_LANE_INLINE void broadcastFour(const double* p, D* a)
{
#pragma GCC unroll 4
    for (int32_t j = 0; j < 4; ++j) {
        a[j] = VD::all(p[j]);
    }
}

// Floats to doubles and back, lane by lane (and of plain numbers alike).
QLUME_LANE_INLINE double widen(float x) { return static_cast<double>(x); }
QLUME_LANE_INLINE float narrow(double x) { return static_cast<float>(x); }
QLUME_LANE_INLINE VF narrow(VD x) { return toFloat(x); }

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

// ---------------------------------------------------------------------------
// The lanes of frames summed into consecutive outputs, kSumFrames frames at a
// time: out[i + f] plus lane 0, lane 1, ... of frame f, added in that order.

template <>
struct FrameSumsOf<1> {
    float v;
};
using FrameSums = FrameSumsOf<kSumFrames>;
template <Is<FrameSumsOf<1>> S = FrameSums>
QLUME_LANE_INLINE S loadFrameSums(const float* out)
{
    return {*out};
}
template <Is<FrameSumsOf<1>> S>
QLUME_LANE_INLINE void addLaneSums(S& sum, const VF* frames)
{
    float x[kLanes];
    frames[0].store(x);
    for (int32_t l = 0; l < kLanes; ++l) {
        sum.v += x[l];
    }
}
template <Is<FrameSumsOf<1>> S>
QLUME_LANE_INLINE void storeFrameSums(float* out, S sum)
{
    *out = sum.v;
}

// ---------------------------------------------------------------------------
// holdInRegister, the register-allocation barrier: an empty statement (no
// instruction) after which the compiler must take the value as it finds it
// in its register. It then does not make the value again from its parts at
// every use (two instructions for a table's address, four loads for a set of
// constants), and with a second operand `after` it makes the value only once
// `after` is made, so it does not make it early and keep it aside on the
// stack. It changes no result, only what the compiler keeps in registers,
// and it is compiled only where the instruction counts show it pays
// (engine/PERFORMANCE.md): the pointers' form where the back end says so
// (kHoldPointers), the vectors' forms in the ARM back ends.
template <typename T>
QLUME_LANE_INLINE void holdInRegister(T*& pointer)
{
    if constexpr (kHoldPointers) {
        asm("" : "+r"(pointer));
    }
}

}  // namespace QLUME_LANE_NAMESPACE
}  // namespace qlume
