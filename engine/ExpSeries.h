// The tail of the exponential's Taylor series, sum of x^(k-2) / k! for k = 2..12,
// by Horner's rule: exp(x) = 1 + x (1 + x T(x)) and expm1(x) = x + x^2 T(x).
// For the soft limit's reduced arguments (|x| <= ln 2 / 2) the first omitted
// term, x^13 / 13!, is about 2e-16. Shared by the spectral oscillator's sweep
// ratio and the output's soft limit, so the series is written once.
#pragma once

namespace qlume {

inline double expSeriesTail(double x)
{
    double t = 1.0 / 479001600.0;  // 1/12!
    t = 1.0 / 39916800.0 + x * t;
    t = 1.0 / 3628800.0 + x * t;
    t = 1.0 / 362880.0 + x * t;
    t = 1.0 / 40320.0 + x * t;
    t = 1.0 / 5040.0 + x * t;
    t = 1.0 / 720.0 + x * t;
    t = 1.0 / 120.0 + x * t;
    t = 1.0 / 24.0 + x * t;
    t = 1.0 / 6.0 + x * t;
    return 0.5 + x * t;
}

}  // namespace qlume
