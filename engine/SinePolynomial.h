// The single-precision sine of the voices' lanes and of the chorus: the
// argument reduced by the nearest multiple of pi, then an odd polynomial.
// Within 2e-7 of the exact sine for |x| < 8000, and a fraction of the cost
// of the library's sinf, which handles every argument size and branches on
// it.
#pragma once

#include <cstdint>

namespace qlume {

namespace sinepoly {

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

}  // namespace sinepoly

// sin(x) for 0 <= x < 8000 (the lanes' sinLanes takes either sign).
inline float sinPolynomial(float x)
{
    using namespace sinepoly;
    // n = x / pi rounded to the nearest integer (x is not negative, so the
    // truncation of x / pi + 0.5 rounds); sin(x) = (-1)^n sin(x - n pi).
    const int32_t n = static_cast<int32_t>(x * kInvPi + 0.5f);
    const float nf = static_cast<float>(n);
    const float r = ((x - nf * kPiA) - nf * kPiB) - nf * kPiC;
    const float u = r * r;
    const float p = kSin3 + u * (kSin5 + u * (kSin7 + u * kSin9));
    const float s = r + r * (u * p);
    return (n & 1) != 0 ? -s : s;
}

}  // namespace qlume
