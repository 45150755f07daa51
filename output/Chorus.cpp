#include "output/Chorus.h"

#if defined(__ARM_NEON)
#include <arm_neon.h>
#endif

#include "engine/lanes/Target.h"

namespace qlume {

ChorusBlock chorusSetup(float width, double sampleRate)
{
    ChorusBlock b;
    b.phaseIncrement = static_cast<float>(kChorusRateHz / sampleRate);
    b.sampleRate = static_cast<float>(sampleRate);
    b.amount = width * kChorusAmountPerPercent;
    return b;
}

namespace {

#if defined(__ARM_NEON)
// sinPolynomial (engine/SinePolynomial.h) in four lanes, each lane doing its
// operations in the same order. NEON arithmetic flushes subnormal numbers,
// which none of these steps meets: the arguments are 0 or at least 2 pi
// 2^-24, so every nonzero intermediate lies far above the smallest normal.
float32x4_t sineLanes(float32x4_t x)
{
    using namespace sinepoly;
    const int32x4_t n = vcvtq_s32_f32(vaddq_f32(vmulq_f32(x, vdupq_n_f32(kInvPi)), vdupq_n_f32(0.5f)));
    const float32x4_t nf = vcvtq_f32_s32(n);
    float32x4_t r = vsubq_f32(x, vmulq_f32(nf, vdupq_n_f32(kPiA)));
    r = vsubq_f32(r, vmulq_f32(nf, vdupq_n_f32(kPiB)));
    r = vsubq_f32(r, vmulq_f32(nf, vdupq_n_f32(kPiC)));
    const float32x4_t u = vmulq_f32(r, r);
    float32x4_t p = vaddq_f32(vdupq_n_f32(kSin7), vmulq_f32(u, vdupq_n_f32(kSin9)));
    p = vaddq_f32(vdupq_n_f32(kSin5), vmulq_f32(u, p));
    p = vaddq_f32(vdupq_n_f32(kSin3), vmulq_f32(u, p));
    const float32x4_t s = vaddq_f32(r, vmulq_f32(r, vmulq_f32(u, p)));
    // (-1)^n as the sign bit of n's lowest bit.
    const uint32x4_t sign = vshlq_n_u32(vreinterpretq_u32_s32(n), 31);
    return vreinterpretq_f32_u32(veorq_u32(vreinterpretq_u32_f32(s), sign));
}
#endif

}  // namespace

// Also built for AVX2 processors (chosen when the library loads): eight
// samples per register instead of four.
QLUME_CLONES_AVX2
void chorusRun(ChorusState& state, const ChorusBlock& b, ChorusTaps& taps, int32_t frames)
{
    // The arguments of the run's sines: 2 pi times each sample's new phase.
    alignas(16) float x[kChorusRunFrames];
    float phase = state.chorusPhase;
    for (int32_t i = 0; i < frames; ++i) {
        phase += b.phaseIncrement;
        if (phase >= 1.0f)
            phase -= 1.0f;
        x[i] = kTwoPi * phase;
    }
    state.chorusPhase = phase;
#if defined(__ARM_NEON)
    // 32-bit ARM compilers keep float loops out of the NEON registers, as
    // their arithmetic flushes subnormals; so the lanes are written out. A
    // last partial group works on zeros in the arrays' spare entries.
    for (int32_t i = frames; i % 4 != 0; ++i)
        x[i] = 0.0f;
    const float32x4_t fs = vdupq_n_f32(b.sampleRate);
    for (int32_t i = 0; i < frames; i += 4) {
        const float32x4_t depth = vmulq_f32(vdupq_n_f32(kChorusDepth), sineLanes(vld1q_f32(x + i)));
        const float32x4_t left = vmulq_f32(vaddq_f32(vdupq_n_f32(kChorusLeftDelay), depth), fs);
        const float32x4_t right = vmulq_f32(vsubq_f32(vdupq_n_f32(kChorusRightDelay), depth), fs);
        const int32x4_t leftWhole = vcvtq_s32_f32(left);
        const int32x4_t rightWhole = vcvtq_s32_f32(right);
        vst1q_s32(taps.leftWhole + i, leftWhole);
        vst1q_s32(taps.rightWhole + i, rightWhole);
        vst1q_f32(taps.leftFraction + i, vsubq_f32(left, vcvtq_f32_s32(leftWhole)));
        vst1q_f32(taps.rightFraction + i, vsubq_f32(right, vcvtq_f32_s32(rightWhole)));
    }
#else
    for (int32_t i = 0; i < frames; ++i) {
        const float s = chorusSine(x[i]);
        const float left = chorusLeftDelay(b, s);
        const float right = chorusRightDelay(b, s);
        taps.leftWhole[i] = static_cast<int32_t>(left);
        taps.rightWhole[i] = static_cast<int32_t>(right);
        taps.leftFraction[i] = left - static_cast<float>(taps.leftWhole[i]);
        taps.rightFraction[i] = right - static_cast<float>(taps.rightWhole[i]);
    }
#endif
}

}  // namespace qlume
