"""Deterministic elementary functions for the bank generator.

The system maths library may round sin, exp or log differently from one
machine to the next, which would change the last bit of a few samples and make
the generated bank differ between build machines. These versions use only
IEEE-754 basic operations (+, -, *, /, sqrt, ldexp, frexp), evaluated in a fixed
order, so every machine computes the same bits. They are accurate to a few
units in the last place, which is far more than the bank needs.
"""

import math

PI = 3.141592653589793
TWO_PI = 6.283185307179586
HALF_PI = 1.5707963267948966
LN2 = 0.6931471805599453

# Cody-Waite splits: the high parts have trailing zero bits, so k * high is
# exact for the reduction counts the generator produces.
_HALF_PI_HI = 1.5707963267341256
_HALF_PI_LO = 6.077100506506192e-11
_LN2_HI = 0.6931471803691238
_LN2_LO = 1.9082149292705877e-10


def _sin_poly(r):
    # Taylor series of sin on |r| <= pi/4; the next term is below 1e-17.
    r2 = r * r
    p = -1.0 / 1307674368000.0
    p = p * r2 + 1.0 / 6227020800.0
    p = p * r2 - 1.0 / 39916800.0
    p = p * r2 + 1.0 / 362880.0
    p = p * r2 - 1.0 / 5040.0
    p = p * r2 + 1.0 / 120.0
    p = p * r2 - 1.0 / 6.0
    return r + r * r2 * p


def _cos_poly(r):
    r2 = r * r
    p = 1.0 / 20922789888000.0
    p = p * r2 - 1.0 / 87178291200.0
    p = p * r2 + 1.0 / 479001600.0
    p = p * r2 - 1.0 / 3628800.0
    p = p * r2 + 1.0 / 40320.0
    p = p * r2 - 1.0 / 720.0
    p = p * r2 + 1.0 / 24.0
    p = p * r2 - 0.5
    return 1.0 + r2 * p


def _reduce(x):
    n = math.floor(x / HALF_PI + 0.5)
    r = (x - n * _HALF_PI_HI) - n * _HALF_PI_LO
    return int(n) & 3, r


def sin(x):
    q, r = _reduce(x)
    if q == 0:
        return _sin_poly(r)
    if q == 1:
        return _cos_poly(r)
    if q == 2:
        return -_sin_poly(r)
    return -_cos_poly(r)


def cos(x):
    q, r = _reduce(x)
    if q == 0:
        return _cos_poly(r)
    if q == 1:
        return -_sin_poly(r)
    if q == 2:
        return -_cos_poly(r)
    return _sin_poly(r)


def exp(x):
    if x < -745.0:
        return 0.0
    n = math.floor(x / LN2 + 0.5)
    r = (x - n * _LN2_HI) - n * _LN2_LO  # |r| <= 0.35
    p = 1.0 / 6227020800.0
    for d in (479001600.0, 39916800.0, 3628800.0, 362880.0, 40320.0, 5040.0, 720.0, 120.0,
              24.0, 6.0, 2.0, 1.0, 1.0):
        p = p * r + 1.0 / d
    return math.ldexp(p, int(n))


def log(x):
    if x <= 0.0:
        raise ValueError("log of a non-positive number")
    m, e = math.frexp(x)  # x = m * 2^e, 0.5 <= m < 1
    if m < 0.7071067811865476:
        m *= 2.0
        e -= 1
    z = (m - 1.0) / (m + 1.0)  # |z| <= 0.172
    z2 = z * z
    s = 0.0
    for d in (25.0, 23.0, 21.0, 19.0, 17.0, 15.0, 13.0, 11.0, 9.0, 7.0, 5.0, 3.0):
        s = (s + 1.0 / d) * z2
    return 2.0 * z * (1.0 + s) + e * _LN2_HI + e * _LN2_LO


def pow(x, y):
    if x == 0.0:
        return 0.0
    return exp(y * log(x))


def total(values):
    """Correctly rounded sum (the built-in sum changed its rounding in 3.12)."""
    return math.fsum(values)
