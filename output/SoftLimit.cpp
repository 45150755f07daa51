// tanh for a whole block, computed in double precision from the float input by
// a short, branch-free formula, so the compiler runs the loop in SIMD lanes
// (four doubles per AVX2 register, two per NEON register). The library's float
// tanh is a scalar call with branches, about 125 instructions per sample on
// AArch64; as the last step of every frame it cost a tenth of the whole
// instrument. Here a sample takes about 22 instructions there, and about 70 on
// ARMv7, where the same code runs as scalar VFP doubles (against about 150).
//
// Accuracy: every step below has a relative error of a few 1e-16, so the
// double result lies within about 1e-15 of tanh(x), far inside the float
// rounding step (6e-8 relative). Rounding it to float therefore gives the
// correctly rounded tanh except for inputs whose exact tanh lies within about
// 1e-15 of the midpoint between two floats, where it may be the other
// neighbour, 1 ulp away; over all 2^32 inputs it agreed with the library's
// double tanh rounded to float everywhere. (The library's float tanh is up to
// 2 ulp from that.) Only IEEE additions, multiplications and one division are
// used (no library call, no fused multiply-add: the build keeps
// -ffp-contract=off), so all targets give the same samples bit for bit.
#include <algorithm>
#include <bit>
#include <cmath>

#include "output/DelayLine.h"
#include "output/SoftLimit.h"

namespace qlume {

namespace {

// tanh of any float above 9.0109 (26 ln 2 / 2) rounds to 1, since 1 - tanh(a)
// = 2 e^-2a / (1 + e^-2a) is then below half the float step under 1 (2^-25).
// Larger inputs, infinity included, are computed as this one, which keeps the
// power of two below small and gives exactly 1 after rounding. The clamp works
// on the bit pattern of |x| (ordered as unsigned integers for non-negative
// floats): a floating-point compare there lets the compiler split the loop
// into two paths, and then it no longer vectorises.
constexpr float kSaturation = 9.1f;
constexpr uint32_t kAbsMask = 0x7fffffffu;

constexpr double kInvLn2 = 1.4426950408889634;
// ln 2 split in two: the upper part has only 32 significant bits, so n * kLn2Hi
// is exact for the n <= 27 used here, and so is 2a - n * kLn2Hi.
constexpr double kLn2Hi = 0x1.62e42feep-1;
constexpr double kLn2Lo = 0x1.a39ef35793c76p-33;
// Adding 1.5 * 2^52 rounds a value below 2^51 to the nearest integer, which
// then sits in the low bits of the sum's bit pattern: no float-to-integer
// conversion (which AVX2 lacks for 64-bit integers) is needed.
constexpr double kShifter = 0x1.8p52;
constexpr uint64_t kOneBits = 0x3ff0000000000000u;  // bit pattern of 1.0
constexpr int kMantissaBits = 52;

// tanh(a) for 0 <= a <= kSaturation, in double precision.
//   tanh(a) = e / (e + 2) with e = expm1(2a), free of cancellation.
//   2a = n ln 2 + r, |r| <= ln 2 / 2, so expm1(2a) = 2^n expm1(r) + (2^n - 1);
//   for n >= 1 that sum is at least 0.41 of its larger term (expm1(r) >=
//   -0.293), so it loses at most a bit or two.
//   expm1(r) by its Taylor series to r^12: the first omitted term is below
//   2e-16 of the sum for |r| <= ln 2 / 2. For small inputs n = 0, and this is
//   the series of tanh itself, accurate to the last bit down to the smallest
//   denormal (nothing in it underflows).
double tanhPositive(double a)
{
    const double y = a + a;
    const double shifted = y * kInvLn2 + kShifter;
    const double n = shifted - kShifter;
    const double r = (y - n * kLn2Hi) - n * kLn2Lo;
    const double scale = std::bit_cast<double>((std::bit_cast<uint64_t>(shifted) << kMantissaBits) + kOneBits);

    double q = 1.0 / 479001600.0;  // 1/12!
    q = 1.0 / 39916800.0 + r * q;
    q = 1.0 / 3628800.0 + r * q;
    q = 1.0 / 362880.0 + r * q;
    q = 1.0 / 40320.0 + r * q;
    q = 1.0 / 5040.0 + r * q;
    q = 1.0 / 720.0 + r * q;
    q = 1.0 / 120.0 + r * q;
    q = 1.0 / 24.0 + r * q;
    q = 1.0 / 6.0 + r * q;
    q = 0.5 + r * q;
    const double em1r = r + (r * r) * q;  // expm1(r)

    const double e = scale * em1r + (scale - 1.0);  // expm1(2a); n = 0 gives em1r exactly
    return e / (e + 2.0);
}

}  // namespace

// Also built for AVX2 processors (chosen when the library loads): four
// samples per register instead of two.
#if defined(__x86_64__)
__attribute__((target_clones("arch=x86-64-v3", "default")))
#endif
void softLimitBlock(float* x, int32_t frames)
{
    const uint32_t saturation = std::bit_cast<uint32_t>(kSaturation);
    for (int32_t i = 0; i < frames; ++i) {
        const float v = x[i];
        const uint32_t magnitude = std::min(std::bit_cast<uint32_t>(v) & kAbsMask, saturation);
        const double t = tanhPositive(static_cast<double>(std::bit_cast<float>(magnitude)));
        // An exact 0 gives 0 with the sign of the input; the flush makes it +0.
        const float y = flushTiny(std::copysign(static_cast<float>(t), v));
        // NaN was clamped above like any large value: give it back unchanged.
        x[i] = v != v ? v : y;
    }
}

}  // namespace qlume
