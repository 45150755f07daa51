// The spectral oscillator of a group of voices at once, in double precision like
// spectralSample. Three things make it cheap:
//  - The amplitudes depend on the colour only, and the colour (with its LFO
//    motion) is the same for every voice in a frame: they are made once per
//    frame for all voices (SpectralFrame), with their running sums, so a
//    voice's normalising sum is one look-up by its number of harmonics.
//    "Orbit"'s per-voice sweep only weighs its odd against its even
//    harmonics, so it enters as two factors on two partial sums.
//  - The fundamental's sine and cosine come from a phasor turned by the
//    phase increment every sample, re-made exactly from the phase at every
//    control step (every 16 samples) so its rounding never builds up.
//  - The upper harmonics follow from the fundamental by the Chebyshev
//    recurrence sin((k+1)x) = 2 cos(x) sin(kx) - sin((k-1)x): one multiply
//    and one subtraction each (its error stays below 1e-14 for 16 harmonics).
#pragma once

#include <cstdint>

#include "engine/Lanes.h"
#include "engine/Spectral.h"

namespace qlume {

constexpr int32_t kSpectralMaxHarmonics = 16;

// Amplitudes of one frame's colour.
struct SpectralFrame {
    int32_t recipe = kRecipeTable;
    int32_t harmonics = 8;  // harmonics a recipe has: 8 for "Table", 16 otherwise
    float colour = -1.0f;   // the colour these were made for; -1 = none yet
    // "Table", "Fold": a_k of harmonic k at [k - 1] (0 for Fold's even ones).
    // "Orbit": g^k times the harmonic's weight, without the odd/even balance
    // of the sweep; [0] holds a_1 = g.
    double amplitude[kSpectralMaxHarmonics] = {};
    // "Table", "Fold": the normalising sum of harmonics 1..K at [K].
    // "Orbit": the sum of amplitude[] over the odd harmonics 3..K at [K].
    double sumTo[kSpectralMaxHarmonics + 1] = {};
    // "Orbit": the sum over the even harmonics 2..K, and a_1 when K >= 1.
    double evenSumTo[kSpectralMaxHarmonics + 1] = {};
    double firstTo[kSpectralMaxHarmonics + 1] = {};
};

// Makes the amplitudes for a frame whose (limited, LFO-moved) colour is
// `colour`; does nothing when they are already made for it.
void prepareSpectralFrame(SpectralFrame& frame, int32_t recipe, float colour);

// The lanes of one voice group's spectral oscillator.
struct SpectralLanes {
    VD sine;          // sin(2 pi enginePhase)
    VD cosine;
    VD turnSine;      // sin(2 pi engineIncrement): the phasor's turn per sample
    VD turnCosine;
    VD harmonics;     // K: how many harmonics lie below 0.45 cycles per sample (0..16)
    VD sweepSine;     // "Orbit": sin(0.31 noteTime)
    VD sweepCosine;
    int32_t fewestHarmonics = 0;  // smallest and largest K of the group's sounding voices
    int32_t mostHarmonics = 0;
};

// Number of harmonics of a recipe that lie below 0.45 cycles per sample at
// this increment (0 at 0.45 and above, as spectralSample's silence).
int32_t harmonicsTaken(int32_t harmonics, double increment);

namespace lanespectral {

// Harmonic k's term, or 0 in lanes that do not take harmonic k. When every
// sounding lane takes all of a recipe's harmonics (AllTaken, the usual case)
// nothing is masked and the harmonic loops below have a fixed length, which
// the compiler unrolls.
template <bool AllTaken>
QLUME_LANE_INLINE VD taken(const SpectralLanes& s, int32_t k, VD term)
{
    if (AllTaken || k <= s.fewestHarmonics) {
        return term;
    }
    return select(s.harmonics >= VD::all(k), term, VD::all(0.0));
}

// A per-lane look-up in one of the frame's running sums.
QLUME_LANE_INLINE VD sumAt(const double* sums, const int32_t* count)
{
    return gather(sums, count);
}

// "Table": harmonics 1..8.
template <bool AllTaken>
QLUME_LANE_INLINE VD tableLanes(const SpectralFrame& f, const SpectralLanes& s, const int32_t* count)
{
    const int32_t n = AllTaken ? 8 : s.mostHarmonics;
    const VD twoCos = 2.0 * s.cosine;
    VD previous = VD::all(0.0);
    VD present = s.sine;
    VD sum = VD::all(0.0);
#pragma GCC unroll 8
    for (int32_t k = 1; k <= n; ++k) {
        sum = sum + taken<AllTaken>(s, k, f.amplitude[k - 1] * present);
        const VD next = twoCos * present - previous;
        previous = present;
        present = next;
    }
    return sum / maxLanes(sumAt(f.sumTo, count), VD::all(1.0));
}

// "Fold": the odd harmonics 1..15, by sin((k+2)x) = 2 cos(2x) sin(kx) - sin((k-2)x).
template <bool AllTaken>
QLUME_LANE_INLINE VD foldLanes(const SpectralFrame& f, const SpectralLanes& s, const int32_t* count)
{
    const int32_t n = AllTaken ? kSpectralMaxHarmonics : s.mostHarmonics;
    const VD twoCos2 = 2.0 * (1.0 - 2.0 * (s.sine * s.sine));
    VD previous = VD::all(0.0) - s.sine;  // sin(-x)
    VD present = s.sine;
    VD sum = VD::all(0.0);
#pragma GCC unroll 8
    for (int32_t k = 1; k <= n; k += 2) {
        sum = sum + taken<AllTaken>(s, k, f.amplitude[k - 1] * present);
        const VD next = twoCos2 * present - previous;
        previous = present;
        present = next;
    }
    return sum / maxLanes(sumAt(f.sumTo, count), VD::all(1.0));
}

// "Orbit": the fundamental, and the odd and even upper harmonics apart,
// weighed by each voice's sweep w.
template <bool AllTaken>
QLUME_LANE_INLINE VD orbitLanes(const SpectralFrame& f, const SpectralLanes& s, const int32_t* count)
{
    const int32_t n = AllTaken ? kSpectralMaxHarmonics : s.mostHarmonics;
    const VD twoCos = 2.0 * s.cosine;
    VD previous = VD::all(0.0);
    VD present = s.sine;
    const VD first = n >= 1 ? taken<AllTaken>(s, 1, f.amplitude[0] * present) : VD::all(0.0);
    VD odd = VD::all(0.0);
    VD even = VD::all(0.0);
#pragma GCC unroll 16
    for (int32_t k = 2; k <= n; ++k) {
        const VD next = twoCos * present - previous;
        previous = present;
        present = next;
        const VD term = taken<AllTaken>(s, k, f.amplitude[k - 1] * present);
        if ((k & 1) != 0) {
            odd = odd + term;
        } else {
            even = even + term;
        }
    }
    const VD w = 0.5 + 0.5 * s.sweepSine;
    const VD oddBalance = 0.35 + 0.65 * w;
    const VD evenBalance = 0.35 + 0.65 * (1.0 - w);
    const VD sum = first + oddBalance * odd + evenBalance * even;
    const VD norm = sumAt(f.firstTo, count) + oddBalance * sumAt(f.sumTo, count) +
                    evenBalance * sumAt(f.evenSumTo, count);
    return sum / maxLanes(norm, VD::all(1.0));
}

}  // namespace lanespectral

// One sample per lane from the present phasor (it is not turned); `count`
// holds each lane's K.
QLUME_LANE_INLINE VD spectralLanes(const SpectralFrame& f, const SpectralLanes& s, const int32_t* count)
{
    using namespace lanespectral;
    const bool all = s.fewestHarmonics == f.harmonics;
    switch (f.recipe) {
    case kRecipeFold:
        return all ? foldLanes<true>(f, s, count) : foldLanes<false>(f, s, count);
    case kRecipeOrbit:
        return all ? orbitLanes<true>(f, s, count) : orbitLanes<false>(f, s, count);
    default:
        return all ? tableLanes<true>(f, s, count) : tableLanes<false>(f, s, count);
    }
}

// Turns the phasor by one sample's increment.
QLUME_LANE_INLINE void turnSpectralLanes(SpectralLanes& s)
{
    const VD sine = s.sine * s.turnCosine + s.cosine * s.turnSine;
    s.cosine = s.cosine * s.turnCosine - s.sine * s.turnSine;
    s.sine = sine;
}

// Turns "Orbit"'s sweep phasor by one sample of note time.
QLUME_LANE_INLINE void turnSweepLanes(SpectralLanes& s, double turnSine, double turnCosine)
{
    const VD sine = s.sweepSine * turnCosine + s.sweepCosine * turnSine;
    s.sweepCosine = s.sweepCosine * turnCosine - s.sweepSine * turnSine;
    s.sweepSine = sine;
}

}  // namespace qlume
