// Control-rate maths: 2^x and tan(x) of floats and the turn sin/cos(2 pi t)
// of doubles, each written once as a template on the value type, so single
// values (float, double) and the lanes (VF, VD) run the same operations in
// the same order and get the same bits. The library's exp2f,
// tanf, sin and cos take one argument per call and branch on its size; the
// control step needs them for every voice every 16 samples, and short
// branch-free polynomials on all lanes at once cost a fraction of the calls.
// The build keeps -ffp-contract=off, so no multiply-add is fused on one side
// only.
//
// Accuracy (checked against the double-precision library over dense sweeps):
//   exp2Of   |x| <= 125: within 1 ulp of the correctly rounded float.
//   tanOf    0 <= x < pi/2: within 1 ulp of the correctly rounded float.
//   turnOf   any |t| < 2^50: sine and cosine within 2e-16 of the exact value.
#pragma once

#include <cmath>
#include <cstdint>
#include <cstring>
#include <type_traits>

#include "engine/lanes/Lanes.h"

namespace qlume {
inline namespace QLUME_LANE_NAMESPACE {

namespace controlmath {

// ---------------------------------------------------------------------------
// The few operations the templates need, for single values and for lanes.

QLUME_UNIT_INLINE int32_t asBits(float x)
{
    int32_t b;
    std::memcpy(&b, &x, sizeof b);
    return b;
}
QLUME_UNIT_INLINE float fromBits(int32_t b)
{
    float x;
    std::memcpy(&x, &b, sizeof x);
    return x;
}
QLUME_UNIT_INLINE VI asBits(VF x) { return bitsOf(x); }
QLUME_UNIT_INLINE VF fromBits(VI b) { return floatsOf(b); }

// A constant shaped like x: itself for a float, in every lane for VF.
QLUME_UNIT_INLINE float like(float, float c) { return c; }
QLUME_UNIT_INLINE VF like(VF, float c) { return VF::all(c); }

QLUME_UNIT_INLINE int32_t shiftExponent(int32_t k) { return static_cast<int32_t>(static_cast<uint32_t>(k) << 23); }
QLUME_UNIT_INLINE VI shiftExponent(VI k) { return shiftLeft<23>(k); }

QLUME_UNIT_INLINE double choose(bool m, double a, double b) { return m ? a : b; }
QLUME_UNIT_INLINE VD choose(VM m, VD a, VD b) { return select(m, a, b); }
QLUME_UNIT_INLINE double absOf(double x) { return std::fabs(x); }
QLUME_UNIT_INLINE VD absOf(VD x) { return maxLanes(x, 0.0 - x); }

// ---------------------------------------------------------------------------
// Constants.

// Adding 1.5 * 2^23 (2^52 for doubles) rounds a number below 2^22 (2^51) to
// an integer, to nearest: the sum has no bits left below the units.
constexpr float kRoundFloat = 12582912.0f;
constexpr double kRoundDouble = 6755399441055744.0;
constexpr int32_t kOneBits = 0x3F800000;  // 1.0f: the exponent bias in place

// 2^r = 1 + r P(r) on |r| <= 1/2: near-minimax in relative error, the
// coefficients chosen one by one in float so each rounding is compensated by
// the next; 3e-9 relative before the float evaluation (0.05 ulp).
constexpr float kExp2C1 = 0x1.62e430p-1f;
constexpr float kExp2C2 = 0x1.ebfbdcp-3f;
constexpr float kExp2C3 = 0x1.c6af7ap-5f;
constexpr float kExp2C4 = 0x1.3b2dd2p-7f;
constexpr float kExp2C5 = 0x1.5f0948p-10f;
constexpr float kExp2C6 = 0x1.417a9cp-13f;

// tan(y) = y N(y^2) / D(y^2) on |y| <= pi/4: the fifth convergent of the
// continued fraction y / (1 - y^2 / (3 - y^2 / (5 - ...))), integer
// coefficients (exact in double); relative error 6e-11, far below a float's
// half ulp (3e-8), so rounding the double result gives the float tangent or
// its neighbour.
constexpr double kQuarterPi = 0.78539816339744830962;
constexpr double kHalfPiDouble = 1.57079632679489661923;

// sin(2 pi r) and cos(2 pi r) on |r| <= 1/8: the Taylor series economized
// with Chebyshev polynomials down to degrees 13 and 14; 1.3e-18 and 3e-20
// from the exact functions before rounding.
constexpr double kSin1 = 6.283185307179586;
constexpr double kSin3 = -41.34170224039941;
constexpr double kSin5 = 81.60524927583027;
constexpr double kSin7 = -76.70585967843733;
constexpr double kSin9 = 42.05868226436819;
constexpr double kSin11 = -15.093663120792403;
constexpr double kSin13 = 3.778090708763405;
constexpr double kCos2 = -19.739208802178716;
constexpr double kCos4 = 64.93939402266795;
constexpr double kCos6 = -85.45681720652276;
constexpr double kCos8 = 60.24464132887419;
constexpr double kCos10 = -26.42625090926917;
constexpr double kCos12 = 7.90309171786731;
constexpr double kCos14 = -1.6968500209613957;

}  // namespace controlmath

// 2^x for float or VF x, |x| <= 125. x = k + r with k the nearest integer
// (r = x - k is exact); 2^r from the polynomial lies in [0.707, 1.415], and
// adding k to its exponent field multiplies it by 2^k exactly. Integers give
// exact powers of two.
template <typename F>
QLUME_UNIT_INLINE F exp2Of(F x)
{
    using namespace controlmath;
    const F y = x + kRoundFloat;
    const F k = y - kRoundFloat;
    const F r = x - k;
    const F p = kExp2C1 + r * (kExp2C2 + r * (kExp2C3 + r * (kExp2C4 + r * (kExp2C5 + r * kExp2C6))));
    const F m = 1.0f + r * p;
    // The low bits of y hold k (offset by those of kRoundFloat).
    return fromBits(asBits(m) + shiftExponent(asBits(y) - asBits(like(y, kRoundFloat))));
}

// tan(x) for float or VF x, 0 <= x < pi/2, evaluated in double. Above pi/4,
// tan(x) = 1 / tan(pi/2 - x): pi/2 - x in double keeps the relative
// accuracy of the small argument right up to the last float below pi/2, and
// the reciprocal costs nothing more than swapping numerator and
// denominator before the one division.
template <typename F>
QLUME_UNIT_INLINE F tanOf(F x)
{
    using namespace controlmath;
    const auto xd = widen(x);
    using D = decltype(xd);
    const auto reflect = splat<D>(kQuarterPi) < xd;
    const D y = choose(reflect, kHalfPiDouble - xd, xd);
    const D u = y * y;
    const D n = y * (10395.0 + u * (-1260.0 + u * 21.0));
    const D d = 10395.0 + u * (-4725.0 + u * (210.0 - u));
    return narrow(choose(reflect, d, n) / choose(reflect, n, d));
}

// sin(2 pi t) and cos(2 pi t) for double or VD t (the turn of a phasor
// advancing t cycles per sample). t is reduced exactly, without rounding:
// t' = t - round(t) in [-1/2, 1/2], q = round(4 t') in -2..2 and
// r = t' - q/4 in [-1/8, 1/8]; the quarter turns q then permute and negate
// sine and cosine of 2 pi r with factors that are exactly 0 or +-1
// (cos(q pi/2) = 1 - |q|, sin(q pi/2) = q (2 - |q|)). Rounding dominates the
// error: at most about 1.5e-16.
template <typename D>
QLUME_UNIT_INLINE void turnOf(D t, D& sine, D& cosine)
{
    using namespace controlmath;
    const D whole = (t + kRoundDouble) - kRoundDouble;
    const D f = t - whole;
    const D q = (4.0 * f + kRoundDouble) - kRoundDouble;
    const D r = f - 0.25 * q;
    const D u = r * r;
    const D ps = kSin3 + u * (kSin5 + u * (kSin7 + u * (kSin9 + u * (kSin11 + u * kSin13))));
    const D s = kSin1 * r + r * (u * ps);
    const D pc = kCos4 + u * (kCos6 + u * (kCos8 + u * (kCos10 + u * (kCos12 + u * kCos14))));
    const D c = 1.0 + u * (kCos2 + u * pc);
    const D a = absOf(q);
    const D cq = 1.0 - a;
    const D sq = q * (2.0 - a);
    sine = s * cq + c * sq;
    cosine = c * cq - s * sq;
}

}  // namespace QLUME_LANE_NAMESPACE
}  // namespace qlume
