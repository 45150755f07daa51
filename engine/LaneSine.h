// The sine of a lane set of single-precision arguments at once (the
// polynomial of SinePolynomial.h). The library's sinf handles one argument
// per call and branches on its size; the voices need dozens of sines per
// frame (basic sine waves and the wavefolder's sums), all of moderate size,
// so one short polynomial on all lanes is several times cheaper. Within 2e-7
// of the exact sine for |x| < 8000.
#pragma once

#include "engine/SinePolynomial.h"
#include "engine/lanes/Factors.h"
#include "engine/lanes/Lanes.h"

namespace qlume {
inline namespace QLUME_LANE_NAMESPACE {

namespace lanesine {
// 1.5 * 2^23: see sinLanes.
constexpr float kRoundToInteger = 12582912.0f;
// pi in two parts: kPiA (the polynomial's, 8 significant bits, so n * kPiA
// and x - n * kPiA are exact for |n| < 2^16) and the rest of pi rounded to
// single precision, within 5.2e-12 of it. For the voices' arguments (|n| of
// a few tens at most) the rest's error, n * 5.2e-12, and the rounding of
// n * kPiRest stay far below the polynomial's, and up to |x| = 8000 the sine
// still keeps within 2e-7: one product and one subtraction fewer than a
// three-part reduction.
constexpr float kPiRest = 9.676535846665501594543457e-4f;

// The sine's four factors (the additions' constants are the others), held
// together (LaneFactors.h).
inline constexpr float kFactors[4] = {sinepoly::kInvPi, sinepoly::kPiA, kPiRest, sinepoly::kSin9};

}  // namespace lanesine

// sin(x) in two parts: the polynomial's sine of the reduced argument and
// the word whose lowest bit is the parity of the multiple n of pi taken off,
// sin(x) = (-1)^n reduced. Products of sines can multiply the parts and
// flip the sign once for all of them.
struct LaneSineParts {
    VF reduced;
    VI turns;
};

// The polynomial alone: sin(r) for |r| <= pi / 2, the reduced argument.
QLUME_UNIT_INLINE VF sinReduced(VF r, FactorSet f = factorSet(lanesine::kFactors))
{
    using namespace sinepoly;
    const VF u = r * r;
    const VF p = kSin3 + u * (kSin5 + u * (kSin7 + times<3>(u, f)));
    return r + r * (u * p);
}

QLUME_UNIT_INLINE LaneSineParts sinParts(VF x)
{
    using namespace sinepoly;
    using lanesine::kRoundToInteger;
    // n = x / pi rounded to the nearest integer; sin(x) = (-1)^n sin(x - n pi).
    // Adding 1.5 * 2^23 rounds x / pi (below 2^22 in magnitude) to an
    // integer, which the sum then holds in its low bits: n without a
    // conversion either way, and its parity is the sum's lowest bit (the bits
    // of 1.5 * 2^23 are even). Halves round to even, where a truncation of
    // x / pi +- 0.5 rounded them away from zero; at a half both choices leave
    // |x - n pi| = pi / 2 and the same sine.
    //
    // The multiple is taken as -n = 1.5 * 2^23 - y (exact), so the one
    // constant serves both: a difference with it would be compiled as the sum
    // with its negation, a second constant. Adding -n pi rounds as
    // subtracting n pi does; only x = -0 reduces to +0 (n = 0), which no
    // voice argument is.
    const FactorSet f = factorSet(lanesine::kFactors);
    const VF y = times<0>(x, f) + kRoundToInteger;
    const VF minusN = kRoundToInteger - y;
    const VF r = (x + times<1>(minusN, f)) + times<2>(minusN, f);
    return {sinReduced(r, f), bitsOf(y)};
}

// Odd n flips the sign bit.
QLUME_UNIT_INLINE VF withTurns(VF reduced, VI turns) { return floatsOf(bitsOf(reduced) ^ shiftLeft<31>(turns)); }

QLUME_UNIT_INLINE VF sinLanes(VF x)
{
    const LaneSineParts s = sinParts(x);
    return withTurns(s.reduced, s.turns);
}

// sinPolynomial of every lane, with its own reduction (the nearest multiple n
// of pi found by truncating x / pi + 0.5, pi taken off in three parts): the
// same bits as sinPolynomial lane by lane, for 0 <= x < 8000 (0 or a normal
// number: 32-bit ARM's NEON reads a subnormal as 0).
QLUME_UNIT_INLINE VF sinPolynomialLanes(VF x)
{
    using namespace sinepoly;
    const VI n = truncateToInt(x * kInvPi + 0.5f);
    const VF nf = toFloat(n);
    const VF r = ((x - nf * kPiA) - nf * kPiB) - nf * kPiC;
    return withTurns(sinReduced(r), n);
}

}  // namespace QLUME_LANE_NAMESPACE
}  // namespace qlume
