// The envelope step and the driven state-variable filter of a group of
// voices at once: envStep and filterProcess in lane form. The envelope picks each
// lane's segment coefficients by its stage instead of branching, so voices
// in different stages still share one instruction stream.
#pragma once

#include "engine/Envelope.h"
#include "engine/Filter.h"
#include "engine/Lanes.h"

namespace qlume {

struct EnvLanes {
    VF value;
    VI stage;
    VF sustain;
    VF attackCoef;
    VF attackAdd;
    VF decayCoef;
    VF decayAdd;
    VF releaseCoef;
    VF releaseAdd;
    // True when every lane holds its sustain level or is idle: a step then
    // changes nothing, and nothing else moves an envelope within a sub-block.
    bool resting = false;
};

struct FilterLanes {
    VF k;
    VF a1;
    VF a2;
    VF a3;
    VF ic1eq;
    VF ic2eq;
};

namespace lanefilter {

// The same numbers as the one-voice envelope and filter.
constexpr float kReleaseEnd = 0.0005f;
constexpr float kFlushLevel = 1e-22f;
constexpr float kClipLimit = 4.97f;

}  // namespace lanefilter

QLUME_LANE_INLINE VF envStepLanes(EnvLanes& e)
{
    using namespace lanefilter;
    const VI attack = e.stage == VI::all(kEnvAttack);
    const VI decay = e.stage == VI::all(kEnvDecay);
    const VI sustain = e.stage == VI::all(kEnvSustain);
    const VI release = e.stage == VI::all(kEnvRelease);
    // Idle lanes step with value * 1 + 0, sustaining ones with value * 0 + sustain.
    const VF coef = select(attack, e.attackCoef,
                           select(decay, e.decayCoef, select(release, e.releaseCoef, keep(~sustain, VF::all(1.0f)))));
    const VF add =
        select(attack, e.attackAdd, select(decay, e.decayAdd, select(release, e.releaseAdd, keep(sustain, e.sustain))));
    VF v = e.value * coef + add;
    // The one-voice step sets the sustain level itself, whatever the value was.
    v = select(sustain, e.sustain, v);
    const VI attackDone = attack & (v >= VF::all(1.0f));
    const VI decayDone = decay & (v <= e.sustain);
    const VI releaseDone = release & (v <= VF::all(kReleaseEnd));
    v = select(attackDone, VF::all(1.0f), select(decayDone, e.sustain, keep(~releaseDone, v)));
    e.stage = select(attackDone, VI::all(kEnvDecay),
                     select(decayDone, VI::all(kEnvSustain), select(releaseDone, VI::all(kEnvIdle), e.stage)));
    e.value = v;
    return v;
}

// Whether every lane is idle or sustains at exactly its sustain level.
QLUME_LANE_INLINE bool envResting(const EnvLanes& e)
{
    const VI holding = (e.stage == VI::all(kEnvSustain)) & (e.value == e.sustain);
    return !anyLane(~(holding | (e.stage == VI::all(kEnvIdle))));
}

// envStepLanes, skipped while the envelope rests.
QLUME_LANE_INLINE VF envLanes(EnvLanes& e) { return e.resting ? e.value : envStepLanes(e); }

QLUME_LANE_INLINE VF softClipLanes(VF y)
{
    using namespace lanefilter;
    const VF y2 = y * y;
    const VF r = y * (135135.0f + y2 * (17325.0f + y2 * (378.0f + y2))) /
                 (135135.0f + y2 * (62370.0f + y2 * (3150.0f + 28.0f * y2)));
    return select(y > VF::all(kClipLimit), VF::all(1.0f), select(y < VF::all(-kClipLimit), VF::all(-1.0f), r));
}

// One filter sample per lane. `drive` and `driveNormal` (1 / softClip(drive))
// are shared; coefficients come from the main filter's lanes.
QLUME_LANE_INLINE VF filterLanes(FilterLanes& state, const FilterLanes& coefs, int32_t mode, float drive,
                                 float driveNormal, VF x)
{
    using namespace lanefilter;
    if (drive > 1.0f) {
        x = softClipLanes(drive * x) * driveNormal;
    }
    const VF d = x - state.ic2eq;
    const VF band = coefs.a1 * state.ic1eq + coefs.a2 * d;
    const VF low = state.ic2eq + coefs.a2 * state.ic1eq + coefs.a3 * d;
    state.ic1eq = flushLanes(2.0f * band - state.ic1eq, kFlushLevel);
    state.ic2eq = flushLanes(2.0f * low - state.ic2eq, kFlushLevel);
    const VF high = x - coefs.k * band - low;
    switch (mode) {
    case kFilterBandPass:
        return band;
    case kFilterHighPass:
        return high;
    case kFilterNotch:
        return low + high;
    default:
        return low;
    }
}

}  // namespace qlume
