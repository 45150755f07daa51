// One width's engine: the voices' lanes made, the engine's share of prepare
// and reset, and the entry points the engine reaches this width through.
#include "engine/VoiceEngine.h"

#include <algorithm>
#include <cmath>

#include "engine/Smoothing.h"

namespace qlume {
inline namespace QLUME_LANE_NAMESPACE {

namespace {

// MPE pressure and slide are smoothed over 15 ms, the mod wheel over 10 ms.
constexpr float kExpressionSeconds = 0.015f;
constexpr float kModWheelSeconds = 0.01f;

// One-pole coefficient for time constant tau in seconds.
float smoothingCoef(float tau, float sampleRate) { return onePoleCoef(tau * sampleRate); }

void prepareFilter(FilterState& filter)
{
    filter.cutoff = VF::all(-1.0f);
    filter.resonance = VF::all(-1.0f);
}

void prepareEnvelope(EnvState& env, float sampleRate)
{
    env.sampleRate = sampleRate;
    // The sustain level is kept in every lane alike; the set-up takes it back.
    envSetup(env, env.attackMs, env.decayMs, env.sustain[0], env.releaseMs);
}

// The voices' groups made in a new engine's storage, no note on any lane.
void startGroups(VoiceEngine& engine)
{
    for (VoiceState& group : voiceGroups(engine)) {
        new (&group) VoiceState;
        for (int32_t& note : group.note) {
            note = -1;
        }
    }
}

}  // namespace

const EngineLanes kEngineLanes = {kLanes,        startGroups, updateGroups, renderGroups, handleMidiInGroups,
                                  prepareGroups, resetGroups, laneStage};

void prepareGroups(VoiceEngine& engine, double sampleRate)
{
    const float fs = static_cast<float>(sampleRate);
    engine.envCacheValid = false;
    engine.lastGlideMs = -1.0f;

    const float expressionCoef = smoothingCoef(kExpressionSeconds, fs);
    for (VoiceState& group : voiceGroups(engine)) {
        group.pressureCoef = VF::all(expressionCoef);
        group.slideCoef = VF::all(expressionCoef);
        for (OscState& osc : group.osc) {
            prepareOsc(osc, fs);
        }
        group.filterSampleRate = fs;
        group.maxCutoff = kMaxCutoffRatio * fs;
        prepareFilter(group.mainFilter);
        prepareEnvelope(group.ampEnv, fs);
        prepareEnvelope(group.filterEnv, fs);
        group.noteTimeStep = 1.0 / static_cast<double>(fs);
        group.sweepTurnSine = std::sin(kOrbitSweepRate * group.noteTimeStep);
        group.sweepTurnCosine = std::cos(kOrbitSweepRate * group.noteTimeStep);
    }

    lfoPrepare(engine.lfo, fs);

    engine.controller.modWheelCoef = smoothingCoef(kModWheelSeconds, fs);
    engine.controller.modWheel = engine.controller.modWheelTarget;
    engine.sampleRate = sampleRate;
}

void resetGroups(VoiceEngine& engine)
{
    for (VoiceState& group : voiceGroups(engine)) {
        for (EnvState* env : {&group.ampEnv, &group.filterEnv}) {
            env->stage = VI::all(kEnvIdle);
            env->value = VF::all(0.0f);
        }
        for (FilterIntegrators* filter : {&group.sideFilter, &group.mainFilter.integrators}) {
            filter->ic1eq = VF::all(0.0f);
            filter->ic2eq = VF::all(0.0f);
        }
        group.foldLastMid = VF::all(0.0f);
        group.foldLastSide = VF::all(0.0f);
        for (int32_t& note : group.note) {
            note = -1;
        }
    }
    VoiceAllocator& alloc = engine.allocator;
    for (VoiceSlot& slot : alloc.slots) {
        freeSlot(slot);
    }
    alloc.noteOnCounter = 0;
    alloc.pedalDown = 0;
    alloc.lastNote = -1;
    engine.pitchBend.bendValue = 0.0f;
    engine.pitchBend.bendRatio = 1.0f;
    engine.controller.modWheel = engine.controller.modWheelTarget;
    lfoReset(engine.lfo);
}

}  // namespace QLUME_LANE_NAMESPACE
}  // namespace qlume
