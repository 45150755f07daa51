// The sine of a lane set of single-precision arguments at once (the
// polynomial of SinePolynomial.h). The library's sinf handles one argument
// per call and branches on its size; the voices need dozens of sines per
// frame (basic sine waves and the wavefolder's sums), all of moderate size,
// so one short polynomial on all lanes is several times cheaper. Within 2e-7
// of the exact sine for |x| < 8000.
#pragma once

#include "engine/Lanes.h"
#include "engine/SinePolynomial.h"

namespace qlume {

QLUME_LANE_INLINE VF sinLanes(VF x)
{
    using namespace sinepoly;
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
