// The voices' state-variable filter (trapezoidal integration) in four modes,
// preceded by a normalised soft-clip drive, for all the voices of a group at
// once (one voice per lane): its cutoff targets and coefficient set-up at
// control rate and its per-sample step.
#pragma once

#include <cstdint>

#include "engine/ControlMath.h"
#include "engine/Flush.h"
#include "engine/Modes.h"
#include "engine/lanes/Lanes.h"

namespace qlume {
inline namespace QLUME_LANE_NAMESPACE {

// The float value of pi the coefficients are made with.
inline constexpr float kPi = 3.1415927f;
// Resonance 0 gives damping 2 (no peak), full resonance 0.02 (a peak of 50).
inline constexpr float kMaxDamping = 2.0f;
inline constexpr float kDampingRange = 1.98f;
// Modulation is limited to +-10 octaves before the exponential.
inline constexpr float kMaxOctaves = 10.0f;
// The lowest cutoff a modulated filter reaches.
inline constexpr float kMinCutoff = 5.0f;
// Key tracking is centred on middle C.
inline constexpr float kKeyTrackCentre = 60.0f;
inline constexpr float kHighestNote = 127.0f;
// Depth at full amount: LFO 4 octaves, filter envelope 8 octaves.
inline constexpr float kLfoOctaves = 4.0f;
inline constexpr float kEnvOctaves = 8.0f;
// Beyond this the rational tanh approximation is replaced by its limit 1.
inline constexpr float kClipLimit = 4.97f;
// Its square rounded to float. Rounded squares keep the order of the
// magnitudes, and those of 4.97 and of the next float above it round apart
// (their gap, about 4.7e-6, is over two units of the square's last place), so
// y * y > kClipLimitSquared exactly when |y| > kClipLimit.
inline constexpr float kClipLimitSquared = kClipLimit * kClipLimit;
// The highest usable filter cutoff, as a fraction of the sample rate.
inline constexpr float kMaxCutoffRatio = 0.49f;

// A filter's two integrators, for each voice of a group. The side filter
// is only these: it runs on the main filter's coefficients.
struct FilterIntegrators {
    VF ic1eq = VF::all(0.0f);
    VF ic2eq = VF::all(0.0f);
};

// The main filter of each voice of a group: its coefficients and its
// integrators.
struct FilterState {
    VF cutoff = VF::all(-1.0f);     // Hz the coefficients were made for; -1 = none yet
    VF resonance = VF::all(-1.0f);  // 0..1 the coefficients were made for; -1 = none yet
    VF g = VF::all(0.0f);           // tan(pi * cutoff / sampleRate)
    VF k = VF::all(2.0f);           // damping 2 - 1.98 * resonance
    VF a1 = VF::all(1.0f);          // 1 / (1 + g * (g + k))
    VF a2 = VF::all(0.0f);          // g * a1
    VF a3 = VF::all(0.0f);          // g * a2
    FilterIntegrators integrators;
};

// The cutoff each lane's filter should have at a control step.
//   cutoffHz          the cutoff parameter in Hz
//   maxCutoff         the highest cutoff, 0.49 of the sample rate
//   expressionOctaves 2 * slide + 3 * pressure with MPE enabled, else 0
//   lfo               the LFO sample of this frame (-1..1)
//   lfoFilter         LFO-to-cutoff depth as a fraction (4 octaves at 1)
//   filterEnv         the filter envelope's present values
//   envAmount         envelope-to-cutoff depth as a fraction (8 octaves at 1)
//   pitch             the voices' gliding pitch as note numbers
//   keyTrack          key tracking as a fraction (1 = one octave per octave, around note 60)
template <typename Expression>
QLUME_UNIT_INLINE VF filterCutoff(float cutoffHz, float maxCutoff, Expression expressionOctaves, float lfo,
                                  float lfoFilter, VF filterEnv, float envAmount, VF pitch, float keyTrack)
{
    const VF n = fminOf(fmaxOf(pitch, 0.0f), kHighestNote);
    VF octaves = expressionOctaves + kLfoOctaves * lfo * lfoFilter + kEnvOctaves * filterEnv * envAmount +
                 (n - kKeyTrackCentre) * keyTrack / VF::all(12.0f);
    octaves = fminOf(fmaxOf(octaves, -kMaxOctaves), kMaxOctaves);
    const VF fc = cutoffHz * exp2Of(octaves);
    return fmaxOf(fminOf(fc, maxCutoff), kMinCutoff);
}

// The resonance the filters take: the parameter limited to 0..1.
inline float filterResonance(float resonance) { return std::fmax(std::fmin(resonance, 1.0f), 0.0f); }

// Makes the coefficients in the lanes of `mask` whose cutoff or resonance
// differs from what their coefficients were made for.
QLUME_UNIT_INLINE void filterSetup(FilterState& f, VI mask, VF cutoff, float resonance, float sampleRate)
{
    const VI changed = mask & ((cutoff != f.cutoff) | (VF::all(resonance) != f.resonance));
    if (!anyLane(changed)) {
        return;
    }
    const VF gain = tanOf(kPi * cutoff / VF::all(sampleRate));
    const float k = kMaxDamping - kDampingRange * resonance;
    const VF a1 = 1.0f / (1.0f + gain * (gain + k));
    const VF a2 = gain * a1;
    const VF a3 = gain * a2;
    f.cutoff = select(changed, cutoff, f.cutoff);
    f.resonance = select(changed, VF::all(resonance), f.resonance);
    f.g = select(changed, gain, f.g);
    f.k = select(changed, VF::all(k), f.k);
    f.a1 = select(changed, a1, f.a1);
    f.a2 = select(changed, a2, f.a2);
    f.a3 = select(changed, a3, f.a3);
}

// The integrators in the lanes of `mask` that have decayed below the flush
// level become 0. It runs at the control step instead of after every sample:
// a sounding filter's states are far above the level, and a decaying one
// reaches 0 at most 15 samples later.
QLUME_UNIT_INLINE void filterFlush(FilterIntegrators& f, VI mask)
{
    f.ic1eq = select(mask, flushLanes(f.ic1eq, kFlushThreshold), f.ic1eq);
    f.ic2eq = select(mask, flushLanes(f.ic2eq, kFlushThreshold), f.ic2eq);
}

// Odd rational approximation of tanh, saturating at exactly +-1 beyond +-4.97.
QLUME_UNIT_INLINE VF softClip(VF y)
{
    const VF y2 = y * y;
    const VF r = y * (135135.0f + y2 * (17325.0f + y2 * (378.0f + y2))) /
                 (135135.0f + y2 * (62370.0f + y2 * (3150.0f + 28.0f * y2)));
    // Beyond the limit either way the result is 1 with the sign of y: the
    // square, already made, compared with the limit's, and y's sign bit put
    // into 1's bits with one bit selection.
    const VF limit = floatsOf(select(VI::all(INT32_MIN), bitsOf(y), VI::all(controlmath::kOneBits)));
    return select(y2 > VF::all(kClipLimitSquared), limit, r);
}

// 1 / softClip(drive): the drive's normalisation, so that a full-scale input
// stays at full scale; 1 without drive.
inline float driveNormal(float drive) { return drive > 1.0f ? 1.0f / softClip(VF::all(drive))[0] : 1.0f; }

// One filter sample per lane in mode 0 LP, 1 BP, 2 HP, 3 notch, of an input
// already driven: the coefficients come from `coefs` (the main filter's),
// the integrators from `state`.
QLUME_UNIT_INLINE VF filterStep(FilterIntegrators& state, const FilterState& coefs, int32_t mode, VF x)
{
    const VF d = x - state.ic2eq;
    const VF band = coefs.a1 * state.ic1eq + coefs.a2 * d;
    const VF low = state.ic2eq + coefs.a2 * state.ic1eq + coefs.a3 * d;
    state.ic1eq = 2.0f * band - state.ic1eq;
    state.ic2eq = 2.0f * low - state.ic2eq;
    // The low pass first: it is the usual mode, and a switch would test it
    // last.
    if (mode == kFilterLowPass) {
        return low;
    }
    const VF high = x - coefs.k * band - low;
    if (mode == kFilterBandPass) {
        return band;
    }
    if (mode == kFilterHighPass) {
        return high;
    }
    return mode == kFilterNotch ? low + high : low;
}

// One filter sample of input x, driven first where `driven` (drive > 1):
// `drive` and its `normal` are the group's, the coefficients come from
// `coefs`.
QLUME_UNIT_INLINE VF filterProcess(FilterIntegrators& state, const FilterState& coefs, int32_t mode, bool driven,
                                   float drive, float normal, VF x)
{
    if (driven) {
        x = softClip(drive * x) * normal;
    }
    return filterStep(state, coefs, mode, x);
}

QLUME_UNIT_INLINE VF filterProcess(FilterIntegrators& state, const FilterState& coefs, int32_t mode, float drive,
                                   float normal, VF x)
{
    return filterProcess(state, coefs, mode, drive > 1.0f, drive, normal, x);
}

// The main and the side filter's samples of inputs x and sideX in one step:
// the two soft clips of the drive then share their constants (nine loads and
// moves) and the drive's test.
QLUME_UNIT_INLINE VF filterProcessPair(FilterState& main, FilterIntegrators& side, int32_t mode, bool driven,
                                       float drive, float normal, VF x, VF sideX, VF& sideOut)
{
    if (driven) {
        x = softClip(drive * x) * normal;
        sideX = softClip(drive * sideX) * normal;
    }
    sideOut = filterStep(side, main, mode, sideX);
    return filterStep(main.integrators, main, mode, x);
}

}  // namespace QLUME_LANE_NAMESPACE
}  // namespace qlume
