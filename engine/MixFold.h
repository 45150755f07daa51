// The voices' oscillator mix (X-Morph crossfade, plain sum, unison pair with
// its stereo difference) and the sine wavefolder after it, for all the
// voices of a group at once (one voice per lane).
#pragma once

#include <algorithm>
#include <cmath>
#include <cstddef>

#include "engine/EngineParams.h"
#include "engine/LaneSine.h"
#include "engine/lanes/Factors.h"
#include "engine/lanes/Lanes.h"

namespace qlume {
inline namespace QLUME_LANE_NAMESPACE {

// Share of the X-Morph crossfade and of the plain sum in the mix: the sum
// keeps all three oscillators faintly present at every morph position.
constexpr float kMorphWeight = 0.85f;
constexpr float kSumWeight = 0.3f;
// Each unison copy adds half the unison amount; the mix is renormalised by
// 1 + 0.85 * unison so that full unison is not much louder.
constexpr float kUnisonNormalise = 0.85f;
// The fold gain runs from 1 (no fold) to 8 at 100 %.
constexpr float kFoldGainRange = 7.0f;

// The values of one frame that every voice shares. The fold's four factors
// follow each other in this order, so the fold takes them as one set
// (LaneFactors.h).
struct FrameValues {
    float lfo = 0.0f;
    float morph = 0.0f;           // X-Morph position, LFO-moved and limited to 0..1
    float foldAmount = 0.0f;      // K: 0 or less leaves the mix unfolded
    float foldGain = 1.0f;        // G = 1 + 7 K
    float foldScale = 1.0f;       // 1 / sqrt(G): the mean of four sines (their sum / 4), normalised
    float halfStepGain = 0.125f;  // G / 8: half the fold's step per unit of input change
};

static_assert(offsetof(FrameValues, foldGain) == offsetof(FrameValues, foldAmount) + sizeof(float) &&
                  offsetof(FrameValues, foldScale) == offsetof(FrameValues, foldAmount) + 2 * sizeof(float) &&
                  offsetof(FrameValues, halfStepGain) == offsetof(FrameValues, foldAmount) + 3 * sizeof(float),
              "the fold's factors side by side");

inline FrameValues frameValues(const EngineParams& p, float lfo)
{
    FrameValues f;
    f.lfo = lfo;
    f.morph = std::clamp(p.morph + lfo * p.morphMotion, 0.0f, 1.0f);
    f.foldAmount = std::clamp(0.01f * (p.fold + lfo * p.foldMotion), 0.0f, 1.0f);
    if (f.foldAmount > 0.0f) {
        f.foldGain = 1.0f + kFoldGainRange * f.foldAmount;
        f.foldScale = 1.0f / std::sqrt(f.foldGain);
        f.halfStepGain = f.foldGain * 0.125f;
    }
    return f;
}

// The X-Morph mix of the three oscillators' (levelled) samples at morph
// position m: a crossfade 1 -> 2 -> 3 plus a little of their sum. The
// doubling is exact, so (o2 - o1) * (2 m) rounds as (o2 - o1) * 2 * m does,
// with one multiplication of the lanes instead of two.
QLUME_UNIT_INLINE VF morphMix(VF o1, VF o2, VF o3, float m)
{
    const VF x = m < 0.5f ? o1 + (o2 - o1) * (2.0f * m) : o2 + (o3 - o2) * (2.0f * m - 1.0f);
    return kMorphWeight * x + kSumWeight * (o1 + o2 + o3);
}

// The unison pair's factors, the same for every frame of a block: the mix's
// renormalisation, each copy's weight and the stereo difference's weight
// (the products in the order unisonMix rounds them).
struct UnisonGains {
    float normal = 1.0f;  // 1 / (1 + 0.85 unison)
    float copy = 0.0f;    // 0.5 unison
    float side = 0.0f;    // 0.01 stereo * normal * 0.5 * unison
};

inline UnisonGains unisonGains(float unison, float stereo)
{
    UnisonGains u;
    u.normal = 1.0f / (1.0f + kUnisonNormalise * unison);
    u.copy = 0.5f * unison;
    u.side = 0.01f * stereo * u.normal * 0.5f * unison;
    return u;
}

// The unison pair's (levelled) samples u1, u2 added to the mix, which is
// renormalised; `side` receives their stereo difference.
QLUME_UNIT_INLINE VF unisonMix(VF mix, VF u1, VF u2, const UnisonGains& gains, VF& side)
{
    side = gains.side * (u1 - u2);
    return gains.normal * (mix + gains.copy * (u1 + u2));
}

namespace foldlanes {

constexpr float kHalfPi = 1.57079632679f;
// Up to this half step the cosine's argument pi / 2 - |d / 2| lies within
// -1.43 .. pi / 2, where the lane sine's reduction takes n = 0 (its argument
// over pi rounds to 0, the half at pi / 2 to even): it leaves the argument
// as it is, and the polynomial alone gives the same bits. The voices' steps
// stay far below it (about 0.6 at most at full fold).
constexpr float kNearHalfStep = 3.0f;

// The frame's fold factors as one set: K, G, 1 / sqrt(G), G / 8 in lanes 0..3.
QLUME_UNIT_INLINE FactorSet foldFactors(const FrameValues& f) { return factorSet(&f.foldAmount); }

// Half the step d = G (x - y) / 4, made directly (with G / 8 made once a
// frame).
QLUME_UNIT_INLINE VF halfStepOf(VF x, VF y, FactorSet g) { return times<3>(x - y, g); }

// Whether any lane's half step is beyond kNearHalfStep.
QLUME_UNIT_INLINE VI farStep(VF halfStep) { return magnitudeAbove(halfStep, kNearHalfStep); }

// The fold after input y with the half step of foldSample; `Near` when no
// lane's half step is beyond kNearHalfStep.
template <bool Near>
QLUME_UNIT_INLINE VF foldOf(VF y, VF halfStep, FactorSet g)
{
    // The middle's 2.5 d as 5 (d / 2): scaling by a power of two is exact,
    // so it rounds as 2.5 d would, with one product fewer.
    const VF middle = times<1>(y, g) + 5.0f * halfStep;
    const LaneSineParts s = sinParts(middle);
    // cos(d / 2) = sin(pi / 2 - |d / 2|), the magnitude by clearing the sign
    // bit (pi / 2 - 0 is the same for either zero).
    const VF quarter = VF::all(kHalfPi) - absLanes(halfStep);
    VF c;
    VI turns = s.turns;
    if constexpr (Near) {
        c = sinReduced(quarter);
    } else {
        const LaneSineParts cosine = sinParts(quarter);
        c = cosine.reduced;
        turns = turns ^ cosine.turns;
    }
    // The closed form's factor 4 and the mean's 1 / 4 cancel: the scale is
    // 1 / sqrt(G) alone. Powers of two round alike, so this is the value of
    // (4 s c') (0.25 / sqrt(G)) with two products fewer. Products round alike
    // for either sign, and 2 c^2 - 1 has none, so the sines' signs are put on
    // the product once.
    return withTurns(times<2>(s.reduced * (c * (2.0f * (c * c) - 1.0f)), g), turns);
}

// The folds of the mix and of the side signal.
struct FoldPair {
    VF mid;
    VF side;
};

template <bool Near>
QLUME_UNIT_INLINE FoldPair foldBoth(VF y, VF halfStep, VF sideY, VF sideHalfStep, FactorSet g)
{
    return {foldOf<Near>(y, halfStep, g), foldOf<Near>(sideY, sideHalfStep, g)};
}

}  // namespace foldlanes

// The fold of sample x after input y: the mean of sin(G (y + j (x - y) / 4)),
// j = 1..4, over sqrt(G). The four arguments are equally spaced (a + j d,
// j = 0..3), and such a sum has the closed form
//   sin(a + 1.5 d) sin(2 d) / sin(d / 2) = 4 sin(a + 1.5 d) cos(d / 2) cos(d),
// so one sine and one cosine take the place of four sines. The rounding
// stays that of the direct sum: the middle argument rounds as the last of
// the four would.
QLUME_UNIT_INLINE VF foldSample(VF x, VF y, const FrameValues& f)
{
    using namespace foldlanes;
    const FactorSet g = foldFactors(f);
    const VF halfStep = halfStepOf(x, y, g);
    return anyLane(farStep(halfStep)) ? foldOf<false>(y, halfStep, g) : foldOf<true>(y, halfStep, g);
}

// The wavefolder on the mix and, where it sounds, the side signal, blended
// in by the fold amount K; keeps the previous inputs for the next sample's
// interpolation. SideSounds: unison with stereo, the side signal is made and
// filtered. Without it the side is left as it is: it is 0 and not filtered
// or heard then. Where it sounds, a lane whose side is and
// was 0 folds it to 0 (the sine of 0 is 0), so both folds run without a
// test of the lanes, side by side: their four sines share the loaded
// constants, and one test of their steps serves both.
template <bool SideSounds>
QLUME_UNIT_INLINE void wavefold(VF& lastMid, VF& lastSide, const FrameValues& f, VF& mix, VF& side)
{
    using namespace foldlanes;
    const VF mixIn = mix;
    const VF sideIn = side;
    const float k = f.foldAmount;
    if (k > 0.0f) {
        if constexpr (SideSounds) {
            const FactorSet g = foldFactors(f);
            const VF halfStep = halfStepOf(mixIn, lastMid, g);
            const VF sideHalfStep = halfStepOf(sideIn, lastSide, g);
            const FoldPair folded = anyLane(farStep(halfStep) | farStep(sideHalfStep))
                                        ? foldBoth<false>(lastMid, halfStep, lastSide, sideHalfStep, g)
                                        : foldBoth<true>(lastMid, halfStep, lastSide, sideHalfStep, g);
            mix = mixIn + times<0>(folded.mid - mixIn, g);
            side = sideIn + times<0>(folded.side - sideIn, g);
        } else {
            mix = mixIn + k * (foldSample(mixIn, lastMid, f) - mixIn);
        }
    }
    lastMid = mixIn;
    lastSide = sideIn;
}

}  // namespace QLUME_LANE_NAMESPACE
}  // namespace qlume
