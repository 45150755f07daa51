// orbitAllTaken: "Orbit" of a group's lanes at one frame with every harmonic
// taken (the lanes share the frame's normalising parts), in the version each
// target runs best, beside its generic twin orbitAllTakenGeneric; the kernel
// tests compare the two bit for bit. Included by engine/AdditiveOscillator.h
// where the pieces it is made of are defined.
#pragma once

#include <cstdint>

#include "engine/lanes/Lanes.h"

namespace qlume {
inline namespace QLUME_LANE_NAMESPACE {
namespace lanespectral {

// The generic twin: the amplitudes each in every lane, then orbitOf.
QLUME_UNIT_INLINE VD orbitAllTakenGeneric(const double* row, const SpectralState& s, double middle, double swing)
{
    VD a[kSpectralMaxHarmonics];
    loadAmplitudes<kSpectralMaxHarmonics>(row, a);
    return orbitOf<VD>(a, s.sine, s.cosine, s.sweepSine, VD::all(middle), VD::all(swing));
}

#if QLUME_LANES_NEON32
// 32-bit ARM (whose double lanes are scalar instructions anyway) makes it a
// lane at a time, reading the amplitudes from memory: the four lanes'
// recurrences side by side need more registers than it has, and the spills
// and reloads cost more than reading the amplitudes once per lane.
QLUME_UNIT_INLINE VD orbitAllTaken(const double* row, const SpectralState& s, double middle, double swing)
{
    VD r;
#pragma GCC unroll 1
    for (int32_t l = 0; l < kLanes; ++l) {
        r.v[l] = orbitOf<double>(row, s.sine.v[l], s.cosine.v[l], s.sweepSine.v[l], middle, swing);
    }
    return r;
}
#elif defined(__aarch64__) && !QLUME_LANES_ONE
// Harmonics k + 1 .. k + 4 of a frame (row[k] .. row[k + 3]) each in every
// lane, loaded only once `after` is made (holdInRegister ties the load to
// that value): left free, the compiler loads all sixteen amplitudes first,
// and with the two recurrences of both halves of the lanes that is more
// values than the 32 registers hold, so it puts some aside on the stack and
// fetches them back every sample.
QLUME_UNIT_INLINE void loadFourAfter(const double* row, int32_t k, VD after, VD* a)
{
    const double* p = row + k;
    holdInRegister(p, after);
    broadcastFour(p, a + k);
}

// x, taken as made only once `after` is: holdInRegister keeps the compiler
// from making the parts of the sample that need no recurrence (from the
// cosine and the sweep) ahead of it, where they too would wait on the stack.
QLUME_UNIT_INLINE VD once(VD x, VD after)
{
    holdInRegister(x, after);
    return x;
}

// One step of a recurrence of orbitOf: b_k = c_k + alpha b_(k+2) - b_(k+4).
QLUME_UNIT_INLINE void clenshawStep(VD c, VD alpha, VD& b, VD& above)
{
    const VD lower = c + alpha * b - above;
    above = b;
    b = lower;
}

// AArch64: orbitOf's recurrences (the same operations in the same order, so
// the same numbers) with the amplitudes loaded four at a time as they are
// needed, each group a step of the recurrences ahead.
QLUME_UNIT_INLINE VD orbitAllTaken(const double* row, const SpectralState& s, double middle, double swing)
{
    const VD alpha = twoCosDouble(s.sine);
    VD a[kSpectralMaxHarmonics];
    loadFourAfter(row, 12, alpha, a);
    loadFourAfter(row, 8, alpha, a);
    VD evenAbove = a[15];
    VD even = a[13] + alpha * evenAbove;
    VD oddAbove = a[14];
    VD odd = a[12] + alpha * oddAbove;
    clenshawStep(a[11], alpha, even, evenAbove);
    clenshawStep(a[10], alpha, odd, oddAbove);
    loadFourAfter(row, 4, even, a);
    clenshawStep(a[9], alpha, even, evenAbove);
    clenshawStep(a[8], alpha, odd, oddAbove);
    clenshawStep(a[7], alpha, even, evenAbove);
    clenshawStep(a[6], alpha, odd, oddAbove);
    loadFourAfter(row, 0, even, a);
    clenshawStep(a[5], alpha, even, evenAbove);
    clenshawStep(a[4], alpha, odd, oddAbove);
    clenshawStep(a[3], alpha, even, evenAbove);
    clenshawStep(a[2], alpha, odd, oddAbove);
    clenshawStep(a[1], alpha, even, evenAbove);
    return orbitFrom(alpha, odd, oddAbove, even, a[0], s.sine, once(s.cosine, even), once(s.sweepSine, even),
                     VD::all(middle), VD::all(swing));
}
#else
QLUME_UNIT_INLINE VD orbitAllTaken(const double* row, const SpectralState& s, double middle, double swing)
{
    return orbitAllTakenGeneric(row, s, middle, swing);
}
#endif

}  // namespace lanespectral
}  // namespace QLUME_LANE_NAMESPACE
}  // namespace qlume
