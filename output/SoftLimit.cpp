// tanh for a whole block, computed in double precision from the float input by
// a short, branch-free formula, so the compiler runs the loop in SIMD lanes
// (four doubles per AVX2 register, two per NEON register). The library's float
// tanh is a scalar call with branches, about 125 instructions per sample on
// AArch64; as the last step of every frame it cost a tenth of the whole
// instrument. Here a sample takes about 22 instructions there, and about 50 on
// ARMv7, where scalar VFP doubles first try a shorter form of the same
// result (see below; the form here alone took about 65, the library 150).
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

#include "engine/ExpSeries.h"
#include "engine/lanes/Target.h"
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
constexpr uint64_t kDoubleOneBits = 0x3ff0000000000000u;  // bit pattern of 1.0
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
    const double scale = std::bit_cast<double>((std::bit_cast<uint64_t>(shifted) << kMantissaBits) + kDoubleOneBits);

    const double q = expSeriesTail(r);
    const double em1r = r + (r * r) * q;  // expm1(r)

    const double e = scale * em1r + (scale - 1.0);  // expm1(2a); n = 0 gives em1r exactly
    return e / (e + 2.0);
}

// The samples one at a time with the short form first (below): where doubles
// run on the VFP unit, and where the build asks for it to check that form.
#if defined(QLUME_SOFTLIMIT_SCALAR)
constexpr bool kScalarTanh = true;
#else
constexpr bool kScalarTanh = kDoublesOnVfp;
#endif

// 32-bit ARM has no vector doubles, so the samples go one at a time through
// the scalar VFP unit, where the series above costs two instructions a term.
// There a shorter form comes first: 2a = (256 k + j) ln 2 / 256 + r with
// |r| <= ln 2 / 512, e^2a = 2^k 2^(j/256) e^r from a table of the 256 powers
// 2^(j/256) (each rounded to double), and expm1(r) by its series to r^3,
// whose first omitted term is below 1.1e-10 of the sum. That result rounds to
// the same float as the exact tanh unless the exact value lies that close to
// the midpoint between two floats, which the 29 bits that the rounding drops
// show; then (about 1 sample in 128) the full form above decides. Over all
// 2^32 inputs the samples equal those of the full form alone, bit for bit
// (checked exhaustively, built for x86_64 with QLUME_SOFTLIMIT_SCALAR and on
// ARMv7 under qemu). The other targets run the full form in vector lanes,
// where the table's scattered reads would cost more than the terms saved.

// 2^(j/256), j = 0 .. 255, rounded to double.
constexpr double kExp2Steps[256] = {
    0x1.0000000000000p+0, 0x1.00b1afa5abcbfp+0, 0x1.0163da9fb3335p+0, 0x1.02168143b0281p+0, 0x1.02c9a3e778061p+0,
    0x1.037d42e11bbccp+0, 0x1.04315e86e7f85p+0, 0x1.04e5f72f654b1p+0, 0x1.059b0d3158574p+0, 0x1.0650a0e3c1f89p+0,
    0x1.0706b29ddf6dep+0, 0x1.07bd42b72a836p+0, 0x1.0874518759bc8p+0, 0x1.092bdf66607e0p+0, 0x1.09e3ecac6f383p+0,
    0x1.0a9c79b1f3919p+0, 0x1.0b5586cf9890fp+0, 0x1.0c0f145e46c85p+0, 0x1.0cc922b7247f7p+0, 0x1.0d83b23395decp+0,
    0x1.0e3ec32d3d1a2p+0, 0x1.0efa55fdfa9c5p+0, 0x1.0fb66affed31bp+0, 0x1.1073028d7233ep+0, 0x1.11301d0125b51p+0,
    0x1.11edbab5e2ab6p+0, 0x1.12abdc06c31ccp+0, 0x1.136a814f204abp+0, 0x1.1429aaea92de0p+0, 0x1.14e95934f312ep+0,
    0x1.15a98c8a58e51p+0, 0x1.166a45471c3c2p+0, 0x1.172b83c7d517bp+0, 0x1.17ed48695bbc0p+0, 0x1.18af9388c8deap+0,
    0x1.1972658375d2fp+0, 0x1.1a35beb6fcb75p+0, 0x1.1af99f8138a1cp+0, 0x1.1bbe084045cd4p+0, 0x1.1c82f95281c6bp+0,
    0x1.1d4873168b9aap+0, 0x1.1e0e75eb44027p+0, 0x1.1ed5022fcd91dp+0, 0x1.1f9c18438ce4dp+0, 0x1.2063b88628cd6p+0,
    0x1.212be3578a819p+0, 0x1.21f49917ddc96p+0, 0x1.22bdda27912d1p+0, 0x1.2387a6e756238p+0, 0x1.2451ffb82140ap+0,
    0x1.251ce4fb2a63fp+0, 0x1.25e85711ece75p+0, 0x1.26b4565e27cddp+0, 0x1.2780e341ddf29p+0, 0x1.284dfe1f56381p+0,
    0x1.291ba7591bb70p+0, 0x1.29e9df51fdee1p+0, 0x1.2ab8a66d10f13p+0, 0x1.2b87fd0dad990p+0, 0x1.2c57e39771b2fp+0,
    0x1.2d285a6e4030bp+0, 0x1.2df961f641589p+0, 0x1.2ecafa93e2f56p+0, 0x1.2f9d24abd886bp+0, 0x1.306fe0a31b715p+0,
    0x1.31432edeeb2fdp+0, 0x1.32170fc4cd831p+0, 0x1.32eb83ba8ea32p+0, 0x1.33c08b26416ffp+0, 0x1.3496266e3fa2dp+0,
    0x1.356c55f929ff1p+0, 0x1.36431a2de883bp+0, 0x1.371a7373aa9cbp+0, 0x1.37f26231e754ap+0, 0x1.38cae6d05d866p+0,
    0x1.39a401b7140efp+0, 0x1.3a7db34e59ff7p+0, 0x1.3b57fbfec6cf4p+0, 0x1.3c32dc313a8e5p+0, 0x1.3d0e544ede173p+0,
    0x1.3dea64c123422p+0, 0x1.3ec70df1c5175p+0, 0x1.3fa4504ac801cp+0, 0x1.40822c367a024p+0, 0x1.4160a21f72e2ap+0,
    0x1.423fb2709468ap+0, 0x1.431f5d950a897p+0, 0x1.43ffa3f84b9d4p+0, 0x1.44e086061892dp+0, 0x1.45c2042a7d232p+0,
    0x1.46a41ed1d0057p+0, 0x1.4786d668b3237p+0, 0x1.486a2b5c13cd0p+0, 0x1.494e1e192aed2p+0, 0x1.4a32af0d7d3dep+0,
    0x1.4b17dea6db7d7p+0, 0x1.4bfdad5362a27p+0, 0x1.4ce41b817c114p+0, 0x1.4dcb299fddd0dp+0, 0x1.4eb2d81d8abffp+0,
    0x1.4f9b2769d2ca7p+0, 0x1.508417f4531eep+0, 0x1.516daa2cf6642p+0, 0x1.5257de83f4eefp+0, 0x1.5342b569d4f82p+0,
    0x1.542e2f4f6ad27p+0, 0x1.551a4ca5d920fp+0, 0x1.56070dde910d2p+0, 0x1.56f4736b527dap+0, 0x1.57e27dbe2c4cfp+0,
    0x1.58d12d497c7fdp+0, 0x1.59c0827ff07ccp+0, 0x1.5ab07dd485429p+0, 0x1.5ba11fba87a03p+0, 0x1.5c9268a5946b7p+0,
    0x1.5d84590998b93p+0, 0x1.5e76f15ad2148p+0, 0x1.5f6a320dceb71p+0, 0x1.605e1b976dc09p+0, 0x1.6152ae6cdf6f4p+0,
    0x1.6247eb03a5585p+0, 0x1.633dd1d1929fdp+0, 0x1.6434634ccc320p+0, 0x1.652b9febc8fb7p+0, 0x1.6623882552225p+0,
    0x1.671c1c70833f6p+0, 0x1.68155d44ca973p+0, 0x1.690f4b19e9538p+0, 0x1.6a09e667f3bcdp+0, 0x1.6b052fa75173ep+0,
    0x1.6c012750bdabfp+0, 0x1.6cfdcddd47645p+0, 0x1.6dfb23c651a2fp+0, 0x1.6ef9298593ae5p+0, 0x1.6ff7df9519484p+0,
    0x1.70f7466f42e87p+0, 0x1.71f75e8ec5f74p+0, 0x1.72f8286ead08ap+0, 0x1.73f9a48a58174p+0, 0x1.74fbd35d7cbfdp+0,
    0x1.75feb564267c9p+0, 0x1.77024b1ab6e09p+0, 0x1.780694fde5d3fp+0, 0x1.790b938ac1cf6p+0, 0x1.7a11473eb0187p+0,
    0x1.7b17b0976cfdbp+0, 0x1.7c1ed0130c132p+0, 0x1.7d26a62ff86f0p+0, 0x1.7e2f336cf4e62p+0, 0x1.7f3878491c491p+0,
    0x1.80427543e1a12p+0, 0x1.814d2add106d9p+0, 0x1.82589994cce13p+0, 0x1.8364c1eb941f7p+0, 0x1.8471a4623c7adp+0,
    0x1.857f4179f5b21p+0, 0x1.868d99b4492edp+0, 0x1.879cad931a436p+0, 0x1.88ac7d98a6699p+0, 0x1.89bd0a478580fp+0,
    0x1.8ace5422aa0dbp+0, 0x1.8be05bad61778p+0, 0x1.8cf3216b5448cp+0, 0x1.8e06a5e0866d9p+0, 0x1.8f1ae99157736p+0,
    0x1.902fed0282c8ap+0, 0x1.9145b0b91ffc6p+0, 0x1.925c353aa2fe2p+0, 0x1.93737b0cdc5e5p+0, 0x1.948b82b5f98e5p+0,
    0x1.95a44cbc8520fp+0, 0x1.96bdd9a7670b3p+0, 0x1.97d829fde4e50p+0, 0x1.98f33e47a22a2p+0, 0x1.9a0f170ca07bap+0,
    0x1.9b2bb4d53fe0dp+0, 0x1.9c49182a3f090p+0, 0x1.9d674194bb8d5p+0, 0x1.9e86319e32323p+0, 0x1.9fa5e8d07f29ep+0,
    0x1.a0c667b5de565p+0, 0x1.a1e7aed8eb8bbp+0, 0x1.a309bec4a2d33p+0, 0x1.a42c980460ad8p+0, 0x1.a5503b23e255dp+0,
    0x1.a674a8af46052p+0, 0x1.a799e1330b358p+0, 0x1.a8bfe53c12e59p+0, 0x1.a9e6b5579fdbfp+0, 0x1.ab0e521356ebap+0,
    0x1.ac36bbfd3f37ap+0, 0x1.ad5ff3a3c2774p+0, 0x1.ae89f995ad3adp+0, 0x1.afb4ce622f2ffp+0, 0x1.b0e07298db666p+0,
    0x1.b20ce6c9a8952p+0, 0x1.b33a2b84f15fbp+0, 0x1.b468415b749b1p+0, 0x1.b59728de5593ap+0, 0x1.b6c6e29f1c52ap+0,
    0x1.b7f76f2fb5e47p+0, 0x1.b928cf22749e4p+0, 0x1.ba5b030a1064ap+0, 0x1.bb8e0b79a6f1fp+0, 0x1.bcc1e904bc1d2p+0,
    0x1.bdf69c3f3a207p+0, 0x1.bf2c25bd71e09p+0, 0x1.c06286141b33dp+0, 0x1.c199bdd85529cp+0, 0x1.c2d1cd9fa652cp+0,
    0x1.c40ab5fffd07ap+0, 0x1.c544778fafb22p+0, 0x1.c67f12e57d14bp+0, 0x1.c7ba88988c933p+0, 0x1.c8f6d9406e7b5p+0,
    0x1.ca3405751c4dbp+0, 0x1.cb720dcef9069p+0, 0x1.ccb0f2e6d1675p+0, 0x1.cdf0b555dc3fap+0, 0x1.cf3155b5bab74p+0,
    0x1.d072d4a07897cp+0, 0x1.d1b532b08c968p+0, 0x1.d2f87080d89f2p+0, 0x1.d43c8eacaa1d6p+0, 0x1.d5818dcfba487p+0,
    0x1.d6c76e862e6d3p+0, 0x1.d80e316c98398p+0, 0x1.d955d71ff6075p+0, 0x1.da9e603db3285p+0, 0x1.dbe7cd63a8315p+0,
    0x1.dd321f301b460p+0, 0x1.de7d5641c0658p+0, 0x1.dfc97337b9b5fp+0, 0x1.e11676b197d17p+0, 0x1.e264614f5a129p+0,
    0x1.e3b333b16ee12p+0, 0x1.e502ee78b3ff6p+0, 0x1.e653924676d76p+0, 0x1.e7a51fbc74c83p+0, 0x1.e8f7977cdb740p+0,
    0x1.ea4afa2a490dap+0, 0x1.eb9f4867cca6ep+0, 0x1.ecf482d8e67f1p+0, 0x1.ee4aaa2188510p+0, 0x1.efa1bee615a27p+0,
    0x1.f0f9c1cb6412ap+0, 0x1.f252b376bba97p+0, 0x1.f3ac948dd7274p+0, 0x1.f50765b6e4540p+0, 0x1.f6632798844f8p+0,
    0x1.f7bfdad9cbe14p+0, 0x1.f91d802243c89p+0, 0x1.fa7c1819e90d8p+0, 0x1.fbdba3692d514p+0, 0x1.fd3c22b8f71f1p+0,
    0x1.fe9d96b2a23d9p+0,
};
constexpr double kStepsPerLn2 = 0x1.71547652b82fep+8;  // 256 / ln 2
// ln 2 / 256 split as ln 2 above: n * kStepHi is exact for n < 2^21.
constexpr double kStepHi = 0x1.62e42feep-9;
constexpr double kStepLo = 0x1.a39ef35793c76p-41;
constexpr int kStepBits = 8;  // 256 steps per power of two

// The double result's bits that rounding to float drops (29 of its 52
// fraction bits, for the normal floats that all unflushed results are), the
// pattern of a midpoint between two floats, and how far from it a result
// counts as too close: 2^21 units of the last double bit, 2^-32 of the
// result, twice the short form's largest error.
constexpr uint32_t kDroppedMask = (1u << 29) - 1u;
constexpr uint32_t kMidpoint = 1u << 28;
constexpr uint32_t kDoubt = 1u << 21;

// tanh(a) for 0 <= a <= kSaturation by the table, within 1.1e-10 of it.
// (This and the next two are not called where the vector form runs.)
[[maybe_unused]] double tanhStepped(double a)
{
    const double y = a + a;
    const double shifted = y * kStepsPerLn2 + kShifter;
    const double n = shifted - kShifter;
    const double r = (y - n * kStepHi) - n * kStepLo;
    const auto steps = static_cast<uint32_t>(std::bit_cast<uint64_t>(shifted));
    // 2^k times the table entry: exact, as k <= 26.
    const double power = std::bit_cast<double>(static_cast<uint64_t>((steps >> kStepBits) + 1023u) << kMantissaBits);
    const double scale = kExp2Steps[steps & 255u] * power;

    const double q = 0.5 + r * (1.0 / 6.0);
    const double em1r = r + (r * r) * q;  // expm1(r)

    const double e = scale * em1r + (scale - 1.0);
    return e / (e + 2.0);
}

// The full form, out of line: kept out of the loop, its constants do not
// take the loop's registers.
[[maybe_unused, gnu::noinline]] double tanhFull(double a) { return tanhPositive(a); }

// Whether t may round to another float than the exact tanh it approximates.
[[maybe_unused]] bool nearMidpoint(double t)
{
    const auto low = static_cast<uint32_t>(std::bit_cast<uint64_t>(t));
    return ((low + (kDoubt - kMidpoint)) & kDroppedMask) <= 2u * kDoubt;
}

}  // namespace

// Also built for AVX2 processors (chosen when the library loads): four
// samples per register instead of two.
QLUME_CLONES_AVX2
void softLimitBlock(float* x, int32_t frames)
{
    const uint32_t saturation = std::bit_cast<uint32_t>(kSaturation);
    if constexpr (kScalarTanh) {
        const uint32_t flush = std::bit_cast<uint32_t>(kFlushThreshold);
        for (int32_t i = 0; i < frames; ++i) {
            const uint32_t bits = std::bit_cast<uint32_t>(x[i]);
            const uint32_t magnitude = bits & kAbsMask;
            const double a = static_cast<double>(std::bit_cast<float>(std::min(magnitude, saturation)));
            double t = tanhStepped(a);
            if (nearMidpoint(t)) [[unlikely]]
                t = tanhFull(a);
            // The rules of the block loop below on the bits: tiny results (an
            // exact 0 of either sign too) give +0, the others the input's
            // sign; NaN (magnitude bits above those of infinity) stays.
            const uint32_t limited = std::bit_cast<uint32_t>(static_cast<float>(t));
            const uint32_t signedResult = limited < flush ? 0u : limited | (bits & ~kAbsMask);
            x[i] = std::bit_cast<float>(magnitude > 0x7f800000u ? bits : signedResult);
        }
    } else {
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
}

}  // namespace qlume
