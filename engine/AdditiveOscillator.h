// The additive spectral oscillator: up to 16 harmonics of one phase, after
// one of three recipes, for a group of voices at once (one voice per lane),
// in double precision. Each harmonic at or above 0.45 cycles per sample is
// dropped, and the sum is divided by the sum of the (absolute) amplitudes
// taken, so the peak never exceeds 1 whatever the colour. Three things make
// it cheap:
//  - The amplitudes depend on the colour only, and the colour (with its LFO
//    motion) is the same for every voice in a frame: they are made once per
//    frame for all voices, for a whole sub-block at once (SpectralFrames),
//    with their sums, so a voice's normalising sum is one look-up.
//    "Orbit"'s per-voice sweep only weighs its odd against its even
//    harmonics, so it enters as two factors on two partial sums.
//  - The fundamental's sine and cosine come from a phasor turned by the
//    phase increment every sample, re-made exactly from the phase every 256
//    samples (every 16th control step) so its rounding never builds up.
//  - The weighed sum of the harmonics' sines is made by Clenshaw's
//    recurrence on sin((k+1)x) = 2 cos(x) sin(kx) - sin((k-1)x) (or its
//    step of 2x for the odd and even harmonics apart): one multiply, one
//    addition and one subtraction per harmonic, and no sine of an upper
//    harmonic is made at all (the error stays near 1e-15).
#pragma once

#include <cstdint>

#include "engine/Modes.h"
#include "engine/lanes/Lanes.h"

namespace qlume {
inline namespace QLUME_LANE_NAMESPACE {

// The recipes' numbers.
namespace additive {

// Harmonics at or above this many cycles per sample would alias.
constexpr double kHighestTaken = 0.45;
// The fundamental's increment stays below half the sample rate.
constexpr double kMaxEngineIncrement = 0.49;
constexpr int32_t kTableHarmonicCount = 8;
constexpr int32_t kSeriesHarmonicCount = 16;
// Colour spans four spectra: 0..3, interpolated between neighbouring rows.
constexpr float kMaxColour = 3.0f;
constexpr int32_t kLastLowerRow = 2;
// "Orbit": the series ratio g = e^(-0.1 (3 - colour) - 0.08) runs from about
// 0.68 (colour 0, fast fall-off) to 0.92 (colour 3).
constexpr double kOrbitSlope = 0.1;
constexpr double kOrbitOffset = 0.08;
// The sweep weighs the odd harmonics by 0.35 + 0.65 w, the even ones by
// 0.35 + 0.65 (1 - w).
constexpr double kOrbitFloor = 0.35;
constexpr double kOrbitSwing = 0.65;
// With w = 0.5 + 0.5 s (s the sweep's sine) the two weights are M + B s and
// M - B s: one product and two sums per sample instead of seven operations.
constexpr double kOrbitMiddle = kOrbitFloor + 0.5 * kOrbitSwing;
constexpr double kOrbitHalfSwing = 0.5 * kOrbitSwing;
// Every third harmonic is stronger.
constexpr double kOrbitThirdWeight = 0.48;
constexpr double kOrbitOtherWeight = 0.26;

}  // namespace additive

// "Orbit"'s sweep of energy between odd and even harmonics: 0.31 rad per
// second of note time, a period of about 20 s.
constexpr double kOrbitSweepRate = 0.31;

// The colour limited to 0..3, and 0 for NaN (the callers keep it within
// 0..3; anything else is pulled in so the row index stays valid). Two plain
// selections the compiler turns into a maximum and a minimum, so loops over
// frames have no branch.
inline float limitColour(float colour)
{
    const float c = colour > 0.0f ? colour : 0.0f;
    return c < additive::kMaxColour ? c : additive::kMaxColour;
}

// A colour as the lower of the two rows it lies between and the weight of
// the row above.
struct Colour {
    int32_t row;  // lower row 0..2
    float mix;    // weight of row + 1, 0..1
};

inline Colour splitColour(float colour)
{
    const float c = limitColour(colour);
    int32_t row = static_cast<int32_t>(c);
    if (row > additive::kLastLowerRow) {
        row = additive::kLastLowerRow;
    }
    return {row, c - static_cast<float>(row)};
}

constexpr int32_t kSpectralMaxHarmonics = additive::kSeriesHarmonicCount;

// The harmonics a recipe has: 8 for "Table", 16 for the others.
constexpr int32_t recipeHarmonics(int32_t recipe)
{
    return recipe == kRecipeFold || recipe == kRecipeOrbit ? kSpectralMaxHarmonics : additive::kTableHarmonicCount;
}

// Longest stretch of frames whose amplitudes are made at once (the engine's
// sub-block).
constexpr int32_t kSpectralFrames = 64;

// The amplitudes of every frame of a sub-block, made from each frame's
// (limited, LFO-moved) colour. Frame-major: a frame's amplitudes lie side by
// side, so the renderer takes them four at a time (one instruction on
// AArch64 loads four and spreads each over a register of its own).
struct SpectralFrames {
    int32_t recipe = kRecipeTable;
    int32_t harmonics = 8;  // harmonics a recipe has: 8 for "Table", 16 otherwise
    // Frame i's amplitudes at [i]:
    // "Table", "Fold": a_k of harmonic k at [k - 1] (0 for Fold's even ones).
    // "Orbit": g^k times the harmonic's weight, without the odd/even balance
    // of the sweep; [0] holds a_1 = g.
    double amplitude[kSpectralFrames][kSpectralMaxHarmonics];
    // "Table", "Fold": the normalising sum over all the recipe's harmonics.
    // "Orbit": the sum over the odd harmonics 3..16.
    double total[kSpectralFrames];
    // "Table", "Fold": what a voice that takes all harmonics divides by,
    // the larger of total and 1.
    double divisor[kSpectralFrames];
    // "Orbit": the sum over the even harmonics 2..16.
    double evenTotal[kSpectralFrames];
    // "Orbit": the normalising sum a_1 + (M + B s) total + (M - B s) evenTotal
    // as normMiddle + B s normSwing: a_1 + M (total + evenTotal) and
    // total - evenTotal.
    double normMiddle[kSpectralFrames];
    double normSwing[kSpectralFrames];
};

// The normalising sums of one frame at every harmonic count K, for voices
// that take fewer than all harmonics (made only when such a voice sounds).
struct SpectralSums {
    int32_t frame = -1;  // the frame they were made for
    // "Table", "Fold": the sum over harmonics 1..K at [K]; "Orbit": over the odd 3..K.
    double sumTo[kSpectralMaxHarmonics + 1];
    // "Orbit": the sum over the even harmonics 2..K, and a_1 when K >= 1.
    double evenSumTo[kSpectralMaxHarmonics + 1];
    double firstTo[kSpectralMaxHarmonics + 1];
    // "Orbit": normMiddle and normSwing (SpectralFrames) of harmonics up to K.
    double normMiddleTo[kSpectralMaxHarmonics + 1];
    double normSwingTo[kSpectralMaxHarmonics + 1];
};

// "Orbit"'s two normalising parts (SpectralFrames::normMiddle, normSwing)
// from a_1 and the odd and even sums, made alike for all harmonics and for
// fewer, so both give the same numbers at K = 16.
inline double orbitNormMiddle(double first, double odd, double even)
{
    return first + additive::kOrbitMiddle * (odd + even);
}
inline double orbitNormSwing(double odd, double even) { return odd - even; }

// Makes the amplitudes of `frames` frames (at most kSpectralFrames) from
// their colours.
void prepareSpectralFrames(SpectralFrames& frames, int32_t recipe, const float* colour, int32_t count);

// The sums of frame `frame` (once per frame).
void makeRunningSums(const SpectralFrames& frames, int32_t frame, SpectralSums& sums);

// The lanes of one voice group's spectral oscillator.
// The phasors are kept from sub-block to sub-block: a note start from
// silence sets them for phase 0, the control steps turn them for new
// increments, and every 256 samples they are made again exactly.
struct SpectralState {
    VD sine = VD::all(0.0);  // sin(2 pi enginePhase)
    VD cosine = VD::all(1.0);
    VD turnIncrement = VD::all(0.0);  // increment the turn was made for
    VD turnSine = VD::all(0.0);       // sin(2 pi turnIncrement): the phasor's turn per sample
    VD turnCosine = VD::all(1.0);
    VD harmonics = VD::all(0.0);  // K: how many harmonics lie below 0.45 cycles per sample (0..16)
    VD sweepSine = VD::all(0.0);  // "Orbit": sin(0.31 noteTime)
    VD sweepCosine = VD::all(1.0);
    int32_t fewestHarmonics = 0;  // smallest and largest K of the group's sounding voices
    int32_t mostHarmonics = 0;
};

// Number of harmonics of a recipe that lie below 0.45 cycles per sample at
// this increment (0 at 0.45 and above: the oscillator is silent there, and
// for a negative increment).
int32_t harmonicsTaken(int32_t harmonics, double increment);

namespace lanespectral {

// The first Count amplitudes of a frame's row, each in every lane of its
// own VD.
template <int32_t Count>
QLUME_UNIT_INLINE void loadAmplitudes(const double* row, VD* a)
{
    static_assert(Count % 4 == 0, "whole groups of four");
#pragma GCC unroll 4
    for (int32_t k = 0; k < Count; k += 4) {
        broadcastFour(row + k, a + k);
    }
}

// Zero for harmonic k in the lanes that do not take it (a[k - 1] holds its
// amplitude). Only made when some sounding lane takes fewer than all of a
// recipe's harmonics; otherwise nothing is masked and the harmonic loops
// below have a fixed length, which the compiler unrolls.
template <int32_t Count>
QLUME_UNIT_INLINE void maskUntaken(const SpectralState& s, VD* a)
{
    for (int32_t k = s.fewestHarmonics + 1; k <= Count; ++k) {
        a[k - 1] = select(s.harmonics >= VD::all(k), a[k - 1], VD::all(0.0));
    }
}

// A per-lane look-up in one of the frame's running sums; when every lane
// takes all harmonics it is the total for all.
template <bool AllTaken>
QLUME_UNIT_INLINE VD sumAt(const double* sums, const int32_t* count, double total)
{
    return AllTaken ? VD::all(total) : gather(sums, count);
}

// "Table", "Fold": the larger of the sum of the amplitudes taken and 1.
template <bool AllTaken>
QLUME_UNIT_INLINE VD divisorOf(const SpectralFrames& f, int32_t i, const SpectralSums& sums, const int32_t* count)
{
    return AllTaken ? VD::all(f.divisor[i]) : maxLanes(gather(sums.sumTo, count), VD::all(1.0));
}

// Clenshaw's recurrence for a sum of c_k sin(k x) over the harmonics
// k = First, First + Step, ..., Last (c_k at a[k - 1]): the sines obey
// sin((k + Step) x) = alpha sin(k x) - sin((k - Step) x) with
// alpha = 2 cos(Step x), and b_k = c_k + alpha b_(k+Step) - b_(k+2 Step), run
// from the top down, gives the sum from the two lowest b and the lowest
// sines alone. That is one multiply, one addition and one subtraction per
// harmonic, where making each sine and weighing it took two of each; the
// rounding stays near 1e-15 of the sum of the amplitudes.
// Returns b_First and b_(First+Step).
template <typename D, int32_t First, int32_t Last, int32_t Step>
QLUME_UNIT_INLINE void clenshaw(const D* a, D alpha, D& low, D& next)
{
    static_assert(Last - Step >= First, "two harmonics at least");
    D above = a[Last - 1];
    D b = a[Last - Step - 1] + alpha * above;
#pragma GCC unroll 8
    for (int32_t k = Last - 2 * Step; k >= First; k -= Step) {
        const D lower = a[k - 1] + alpha * b - above;
        above = b;
        b = lower;
    }
    low = b;
    next = above;
}

// 2 cos(2x) = 2 (1 - 2 sin^2 x).
template <typename D>
QLUME_UNIT_INLINE D twoCosDouble(D sine)
{
    return 2.0 * (1.0 - 2.0 * (sine * sine));
}

// "Table": harmonics 1..8; sin(0 x) = 0 leaves b_1 sin x.
template <bool AllTaken>
QLUME_UNIT_INLINE VD tableLanes(const SpectralFrames& f, int32_t i, const SpectralSums& sums, const SpectralState& s,
                                const int32_t* count)
{
    VD a[additive::kTableHarmonicCount];
    loadAmplitudes<additive::kTableHarmonicCount>(f.amplitude[i], a);
    if (!AllTaken) {
        maskUntaken<additive::kTableHarmonicCount>(s, a);
    }
    VD b1, b2;
    clenshaw<VD, 1, additive::kTableHarmonicCount, 1>(a, 2.0 * s.cosine, b1, b2);
    return (b1 * s.sine) / divisorOf<AllTaken>(f, i, sums, count);
}

// "Fold": the odd harmonics 1..15 in steps of 2x; sin(-x) = -sin x leaves
// (b_1 + b_3) sin x.
template <bool AllTaken>
QLUME_UNIT_INLINE VD foldLanes(const SpectralFrames& f, int32_t i, const SpectralSums& sums, const SpectralState& s,
                               const int32_t* count)
{
    VD a[kSpectralMaxHarmonics];
    loadAmplitudes<kSpectralMaxHarmonics>(f.amplitude[i], a);
    if (!AllTaken) {
        maskUntaken<kSpectralMaxHarmonics>(s, a);
    }
    VD b1, b3;
    clenshaw<VD, 1, kSpectralMaxHarmonics - 1, 2>(a, twoCosDouble(s.sine), b1, b3);
    return ((b1 + b3) * s.sine) / divisorOf<AllTaken>(f, i, sums, count);
}

// "Orbit" from the odd recurrence's b_3 and b_5 and the even one's b_2 (on
// alpha = 2 cos 2x), a_1, the phasor's sine and cosine, the sweep's sine
// and the normalising parts: the fundamental, and the odd (3..15) and even
// (2..16) upper harmonics apart, weighed by each voice's sweep w. The odd
// sum is the "Fold" one without harmonic 1 (b_1 = alpha b_3 - b_5); the even
// one has sin(0 x) = 0 below its lowest and is b_2 sin 2x. Written once over
// VD and a single lane's double.
template <typename D>
QLUME_UNIT_INLINE D orbitFrom(D alpha, D b3, D b5, D b2, D first, D sine, D cosine, D sweepSine, D normMiddle,
                              D normSwing)
{
    // The fundamental's sine factored out of the three parts: the odd sum
    // is (alpha b_3 - b_5 + b_3) sin x, the even one b_2 2 cos x sin x.
    const D odd = (alpha * b3 - b5) + b3;
    const D even = b2 * (2.0 * cosine);
    const D swing = additive::kOrbitHalfSwing * sweepSine;
    const D oddBalance = additive::kOrbitMiddle + swing;
    const D evenBalance = additive::kOrbitMiddle - swing;
    const D sum = (first + oddBalance * odd + evenBalance * even) * sine;
    const D norm = normMiddle + swing * normSwing;
    return sum / maxLanes(norm, splat<D>(1.0));
}

// "Orbit" from the amplitudes a[k - 1], each in every lane.
template <typename D>
QLUME_UNIT_INLINE D orbitOf(const D* a, D sine, D cosine, D sweepSine, D normMiddle, D normSwing)
{
    const D alpha = twoCosDouble(sine);
    D b3, b5, b2, b4;
    clenshaw<D, 3, kSpectralMaxHarmonics - 1, 2>(a, alpha, b3, b5);
    clenshaw<D, 2, kSpectralMaxHarmonics, 2>(a, alpha, b2, b4);
    return orbitFrom(alpha, b3, b5, b2, a[0], sine, cosine, sweepSine, normMiddle, normSwing);
}

}  // namespace lanespectral
}  // namespace QLUME_LANE_NAMESPACE
}  // namespace qlume

// orbitAllTaken, with the versions tuned for the ARM targets.
#include "engine/kernels/Orbit.h"

namespace qlume {
inline namespace QLUME_LANE_NAMESPACE {
namespace lanespectral {

// "Orbit" for the group. With every harmonic taken the lanes share the
// frame's normalising parts (orbitAllTaken).
template <bool AllTaken>
QLUME_UNIT_INLINE VD orbitLanes(const SpectralFrames& f, int32_t i, const SpectralSums& sums, const SpectralState& s,
                                const int32_t* count)
{
    const double* row = f.amplitude[i];
    if constexpr (AllTaken) {
        const double middle = f.normMiddle[i];
        const double swing = f.normSwing[i];
        return orbitAllTaken(row, s, middle, swing);
    }
    VD a[kSpectralMaxHarmonics];
    loadAmplitudes<kSpectralMaxHarmonics>(row, a);
    maskUntaken<kSpectralMaxHarmonics>(s, a);
    return orbitOf<VD>(a, s.sine, s.cosine, s.sweepSine, sumAt<AllTaken>(sums.normMiddleTo, count, f.normMiddle[i]),
                       sumAt<AllTaken>(sums.normSwingTo, count, f.normSwing[i]));
}

}  // namespace lanespectral

// One sample per lane of frame i from the present phasor (it is not
// turned); `count` holds each lane's K, and `sums` are frame i's running
// sums when a lane takes fewer than all harmonics.
QLUME_UNIT_INLINE VD spectralLanes(const SpectralFrames& f, int32_t i, const SpectralSums& sums, const SpectralState& s,
                                   const int32_t* count)
{
    using namespace lanespectral;
    const bool all = s.fewestHarmonics == f.harmonics;
    switch (f.recipe) {
    case kRecipeFold:
        return all ? foldLanes<true>(f, i, sums, s, count) : foldLanes<false>(f, i, sums, s, count);
    case kRecipeOrbit:
        return all ? orbitLanes<true>(f, i, sums, s, count) : orbitLanes<false>(f, i, sums, s, count);
    default:
        return all ? tableLanes<true>(f, i, sums, s, count) : tableLanes<false>(f, i, sums, s, count);
    }
}

// Turns the phasor by one sample's increment.
QLUME_UNIT_INLINE void turnSpectralState(SpectralState& s)
{
    const VD sine = s.sine * s.turnCosine + s.cosine * s.turnSine;
    s.cosine = s.cosine * s.turnCosine - s.sine * s.turnSine;
    s.sine = sine;
}

// Turns "Orbit"'s sweep phasor by one sample of note time.
QLUME_UNIT_INLINE void turnSweepLanes(SpectralState& s, double turnSine, double turnCosine)
{
    const VD sine = s.sweepSine * turnCosine + s.sweepCosine * turnSine;
    s.sweepCosine = s.sweepCosine * turnCosine - s.sweepSine * turnSine;
    s.sweepSine = sine;
}

}  // namespace QLUME_LANE_NAMESPACE
}  // namespace qlume
