// ADSR envelopes: one-pole exponential segments computed per sample, for
// all the voices of a group at once (one voice per lane). A voice whose
// amplitude envelope is at stage 0 is idle.
#pragma once

#include <cstdint>

#include "engine/lanes/Lanes.h"

namespace qlume {
inline namespace QLUME_LANE_NAMESPACE {

constexpr int32_t kEnvIdle = 0;
constexpr int32_t kEnvAttack = 1;
constexpr int32_t kEnvDecay = 2;
constexpr int32_t kEnvSustain = 3;
constexpr int32_t kEnvRelease = 4;

// The release ends (value 0, idle) once the value is this small (about -66 dB).
constexpr float kReleaseEnd = 0.0005f;

// One envelope of each voice of a group: lane l is voice l's. The times are
// the group's (every voice gets the same set-up); the coefficients are kept
// per lane so that each lane picks its segment's by its stage.
struct EnvState {
    float sampleRate = 44100.0f;
    float attackMs = 5.0f;
    float decayMs = 100.0f;
    float releaseMs = 100.0f;
    VF sustain = VF::all(0.8f);
    // Until envSetup runs every segment completes in one sample (coefficient 0).
    VF attackCoef = VF::all(0.0f);
    VF attackAdd = VF::all(1.3f);
    VF decayCoef = VF::all(0.0f);
    VF decayAdd = VF::all(0.8f - 0.0001f);
    VF releaseCoef = VF::all(0.0f);
    VF releaseAdd = VF::all(-0.0001f);
    VI stage = VI::all(kEnvIdle);  // 0 idle, 1 attack, 2 decay, 3 sustain, 4 release
    VF value = VF::all(0.0f);
    // True when every lane holds its sustain level or is idle: a step then
    // changes nothing, and nothing else moves an envelope within a sub-block.
    bool resting = false;
};

// Stores the times (ms) and sustain level (clamped to 0..1) and derives the
// per-sample coefficients from sampleRate, for every lane. The values are
// left untouched.
void envSetup(EnvState& env, float attackMs, float decayMs, float sustain, float releaseMs);

// One sample of every lane; returns the new values. Each lane takes its
// segment's coefficients by its stage instead of branching, so voices in
// different stages share one instruction stream.
QLUME_UNIT_INLINE VF envStep(EnvState& e)
{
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
    // A sustaining lane takes the sustain level itself, whatever its value was
    // (a changed sustain level applies at once).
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
QLUME_UNIT_INLINE bool envResting(const EnvState& e)
{
    const VI holding = (e.stage == VI::all(kEnvSustain)) & (e.value == e.sustain);
    return !anyLane(~(holding | (e.stage == VI::all(kEnvIdle))));
}

// envStep, skipped while the envelope rests (see `resting`).
QLUME_UNIT_INLINE VF envFrame(EnvState& e) { return e.resting ? e.value : envStep(e); }

// Note start of lane `lane`: back to the attack from the present value
// (which is not touched).
inline void envStart(EnvState& env, int32_t lane) { env.stage.set(lane, kEnvAttack); }

// Note end of lane `lane`: into the release from any stage but idle.
inline void envRelease(EnvState& env, int32_t lane)
{
    if (env.stage[lane] != kEnvIdle) {
        env.stage.set(lane, kEnvRelease);
    }
}

}  // namespace QLUME_LANE_NAMESPACE
}  // namespace qlume
