// The envelope step and the driven state-variable filter of four voices at
// once: envStep and filterProcess in lane form. The envelope picks each
// lane's segment coefficients by its stage instead of branching, so voices
// in different stages still share one instruction stream.
#pragma once

#include "engine/Envelope.h"
#include "engine/Filter.h"
#include "engine/Lanes.h"

namespace qlume {

struct EnvLanes {
    F4 value;
    I4 stage;
    F4 sustain;
    F4 attackCoef;
    F4 attackAdd;
    F4 decayCoef;
    F4 decayAdd;
    F4 releaseCoef;
    F4 releaseAdd;
};

struct FilterLanes {
    F4 k;
    F4 a1;
    F4 a2;
    F4 a3;
    F4 ic1eq;
    F4 ic2eq;
};

namespace lanefilter {

// The same numbers as the one-voice envelope and filter.
constexpr float kReleaseEnd = 0.0005f;
constexpr float kFlushLevel = 1e-22f;
constexpr float kClipLimit = 4.97f;

}  // namespace lanefilter

QLUME_LANE_INLINE F4 envStepLanes(EnvLanes& e)
{
    using namespace lanefilter;
    const I4 attack = e.stage == I4::all(kEnvAttack);
    const I4 decay = e.stage == I4::all(kEnvDecay);
    const I4 sustain = e.stage == I4::all(kEnvSustain);
    const I4 release = e.stage == I4::all(kEnvRelease);
    // Idle lanes step with value * 1 + 0, sustaining ones with value * 0 + sustain.
    const F4 coef = select(attack, e.attackCoef,
                           select(decay, e.decayCoef,
                                  select(release, e.releaseCoef, keep(~sustain, F4::all(1.0f)))));
    const F4 add = select(attack, e.attackAdd,
                          select(decay, e.decayAdd, select(release, e.releaseAdd, keep(sustain, e.sustain))));
    F4 v = e.value * coef + add;
    // The one-voice step sets the sustain level itself, whatever the value was.
    v = select(sustain, e.sustain, v);
    const I4 attackDone = attack & (v >= F4::all(1.0f));
    const I4 decayDone = decay & (v <= e.sustain);
    const I4 releaseDone = release & (v <= F4::all(kReleaseEnd));
    v = select(attackDone, F4::all(1.0f), select(decayDone, e.sustain, keep(~releaseDone, v)));
    e.stage = select(attackDone, I4::all(kEnvDecay),
                     select(decayDone, I4::all(kEnvSustain), select(releaseDone, I4::all(kEnvIdle), e.stage)));
    e.value = v;
    return v;
}

QLUME_LANE_INLINE F4 softClipLanes(F4 y)
{
    using namespace lanefilter;
    const F4 y2 = y * y;
    const F4 r = y * (135135.0f + y2 * (17325.0f + y2 * (378.0f + y2))) /
                 (135135.0f + y2 * (62370.0f + y2 * (3150.0f + 28.0f * y2)));
    return select(y > F4::all(kClipLimit), F4::all(1.0f), select(y < F4::all(-kClipLimit), F4::all(-1.0f), r));
}

// One filter sample per lane. `drive` and `driveNormal` (1 / softClip(drive))
// are shared; coefficients come from the main filter's lanes.
QLUME_LANE_INLINE F4 filterLanes(FilterLanes& state, const FilterLanes& coefs, int32_t mode, float drive,
                                 float driveNormal, F4 x)
{
    using namespace lanefilter;
    if (drive > 1.0f) {
        x = softClipLanes(drive * x) * driveNormal;
    }
    const F4 d = x - state.ic2eq;
    const F4 band = coefs.a1 * state.ic1eq + coefs.a2 * d;
    const F4 low = state.ic2eq + coefs.a2 * state.ic1eq + coefs.a3 * d;
    state.ic1eq = flushLanes(2.0f * band - state.ic1eq, kFlushLevel);
    state.ic2eq = flushLanes(2.0f * low - state.ic2eq, kFlushLevel);
    const F4 high = x - coefs.k * band - low;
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
