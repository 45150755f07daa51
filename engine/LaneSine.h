// The sine of a lane set of single-precision arguments at once. The
// library's sinf handles one argument per call and branches on its size; the
// voices need up to 80 sines per frame (basic sine waves and the
// wavefolder's four-point sums), all of moderate size, so one short
// polynomial on all lanes is several times cheaper. Within 2e-7 of the exact sine for |x| < 8000.
#pragma once

#include "engine/Lanes.h"

namespace qlume {

namespace lanesine {

// pi split into three parts with few significant bits each, so that n * kPiA
// and n * kPiB are exact and x - n * pi keeps its accuracy (|n| < 2^16).
constexpr float kPiA = 3.140625f;
constexpr float kPiB = 9.67502593994140625e-4f;
constexpr float kPiC = 1.509957990978376432e-7f;
constexpr float kInvPi = 0.318309886183790671538f;
// sin(r) = r + r^3 P(r^2) on |r| <= pi/2: a near-minimax cubic in r^2,
// absolute error 2.7e-8 before rounding.
constexpr float kSin3 = -0.1666666596382118729f;
constexpr float kSin5 = 0.0083332421350969387576f;
constexpr float kSin7 = -0.00019822739488631101798f;
constexpr float kSin9 = 2.6347563918117812731e-6f;

}  // namespace lanesine

QLUME_LANE_INLINE VF sinLanes(VF x)
{
    using namespace lanesine;
    // n = x / pi rounded to the nearest integer; sin(x) = (-1)^n sin(x - n pi).
    const VF half = floatsOf((bitsOf(x) & VI::all(INT32_MIN)) | bitsOf(VF::all(0.5f)));
    const VI n = truncateToInt(x * kInvPi + half);
    const VF nf = toFloat(n);
    const VF r = ((x - nf * kPiA) - nf * kPiB) - nf * kPiC;
    const VF u = r * r;
    const VF p = kSin3 + u * (kSin5 + u * (kSin7 + u * kSin9));
    const VF s = r + r * (u * p);
    // Odd n flips the sign bit.
    return floatsOf(bitsOf(s) ^ shiftLeft<31>(n & VI::all(1)));
}

}  // namespace qlume
