// Copying a voice group's state between its four VoiceStates and the lanes,
// and the control step of one lane.
#include "engine/VoiceLanes.h"

#include <algorithm>
#include <cmath>

#include "engine/VoiceEngine.h"

namespace qlume {

namespace {

constexpr double kTwoPi = 6.283185307179586;
// "Orbit"'s sweep turns at 0.31 rad per second of note time.
constexpr double kOrbitSweepRate = 0.31;
// The lanes' phasors are made again from the phase every 256 samples.
constexpr uint32_t kResyncMask = 255;
constexpr int32_t kLevelStride = WavetableBank::kTableStride;
constexpr int32_t kTableStride = WavetableBank::kLevelCount * WavetableBank::kTableStride;

template <typename Voice>
auto& oscillator(Voice& v, int32_t index)
{
    decltype(&v.osc1) const all[kGroupOscillators] = {&v.osc1, &v.osc2, &v.osc3, &v.unisonLow, &v.unisonHigh};
    return *all[index];
}

int32_t recipeHarmonics(int32_t recipe)
{
    return recipe == kRecipeFold || recipe == kRecipeOrbit ? kSpectralMaxHarmonics : 8;
}

int32_t tableStart(int32_t table)
{
    return std::clamp(table, 0, WavetableBank::kTableCount - 1) * kTableStride;
}

// Lane l of every record field that a control step writes.
void loadControlResults(VoiceLanes& g, const VoiceEngine& engine, int32_t l)
{
    const VoiceState& v = engine.voices[g.firstVoice + l];
    for (int32_t o = 0; o < kGroupOscillators; ++o) {
        const OscState& osc = oscillator(v, o);
        OscLanes& lanes = g.osc[o];
        const int32_t level = std::clamp(osc.mipLevel, 0, WavetableBank::kLevelCount - 1);
        lanes.increment.set(l, osc.increment);
        lanes.mipFraction.set(l, osc.mipFraction);
        lanes.levelOffset.set(l, level * kLevelStride);
        lanes.nextLevelStep.set(l, level < WavetableBank::kLevelCount - 1 ? kLevelStride : 0);
    }
    g.pressureTarget.set(l, v.pressureTarget);
    g.slideTarget.set(l, v.slideTarget);
    g.mainFilter.k.set(l, v.mainFilter.k);
    g.mainFilter.a1.set(l, v.mainFilter.a1);
    g.mainFilter.a2.set(l, v.mainFilter.a2);
    g.mainFilter.a3.set(l, v.mainFilter.a3);

    const double increment = v.engineIncrement;
    g.engineIncrement.set(l, increment);
    g.harmonics[l] = harmonicsTaken(recipeHarmonics(engine.params.engine), increment);
}

// The group's smallest and largest harmonic count among its sounding voices.
void harmonicRange(VoiceLanes& g)
{
    int32_t fewest = kSpectralMaxHarmonics;
    int32_t most = 0;
    for (int32_t i = 0; i < kLanes; ++i) {
        if ((g.activeBits >> i) & 1u) {
            fewest = std::min(fewest, g.harmonics[i]);
            most = std::max(most, g.harmonics[i]);
        }
    }
    g.spectral.fewestHarmonics = fewest;
    g.spectral.mostHarmonics = most;
    g.spectral.harmonics = D4::of(g.harmonics[0], g.harmonics[1], g.harmonics[2], g.harmonics[3]);
}

// The turn of lane l's phasor for its present increment, made only when the
// increment changed.
void syncTurn(VoiceLanes& g, SpectralPhasors& p, int32_t l)
{
    const double increment = g.engineIncrement[l];
    if (increment != p.turnIncrement) {
        p.turnIncrement = increment;
        p.turnSine = std::sin(kTwoPi * increment);
        p.turnCosine = std::cos(kTwoPi * increment);
    }
    g.spectral.turnSine.set(l, p.turnSine);
    g.spectral.turnCosine.set(l, p.turnCosine);
}

// Lane l's phasor and sweep made exactly from its phase and note time.
void remakePhasors(VoiceLanes& g, int32_t l)
{
    const double phase = kTwoPi * g.enginePhase[l];
    const double sweep = kOrbitSweepRate * g.noteTime[l];
    g.spectral.sine.set(l, std::sin(phase));
    g.spectral.cosine.set(l, std::cos(phase));
    g.spectral.sweepSine.set(l, std::sin(sweep));
    g.spectral.sweepCosine.set(l, std::cos(sweep));
}

void loadEnvelope(EnvLanes& e, const EnvState* const env[kLanes])
{
    float value[4], sustain[4], ac[4], aa[4], dc[4], da[4], rc[4], ra[4];
    int32_t stage[4];
    for (int32_t l = 0; l < kLanes; ++l) {
        value[l] = env[l]->value;
        stage[l] = env[l]->stage;
        sustain[l] = env[l]->sustain;
        ac[l] = env[l]->attackCoef;
        aa[l] = env[l]->attackAdd;
        dc[l] = env[l]->decayCoef;
        da[l] = env[l]->decayAdd;
        rc[l] = env[l]->releaseCoef;
        ra[l] = env[l]->releaseAdd;
    }
    e.value = F4::load(value);
    e.stage = I4::load(stage);
    e.sustain = F4::load(sustain);
    e.attackCoef = F4::load(ac);
    e.attackAdd = F4::load(aa);
    e.decayCoef = F4::load(dc);
    e.decayAdd = F4::load(da);
    e.releaseCoef = F4::load(rc);
    e.releaseAdd = F4::load(ra);
}

template <typename Field>
F4 floatLanes(VoiceState* const v[kLanes], Field field)
{
    const float x[4] = {field(*v[0]), field(*v[1]), field(*v[2]), field(*v[3])};
    return F4::load(x);
}

template <typename Field>
D4 doubleLanes(VoiceState* const v[kLanes], Field field)
{
    const double x[4] = {field(*v[0]), field(*v[1]), field(*v[2]), field(*v[3])};
    return D4::load(x);
}

}  // namespace

bool loadVoiceLanes(VoiceLanes& g, VoiceEngine& engine, int32_t firstVoice)
{
    VoiceState* v[kLanes];
    g.firstVoice = firstVoice;
    g.activeBits = 0;
    int32_t active[4];
    for (int32_t l = 0; l < kLanes; ++l) {
        v[l] = &engine.voices[firstVoice + l];
        active[l] = v[l]->ampEnv.stage != kEnvIdle ? -1 : 0;
        g.activeBits |= active[l] != 0 ? 1u << l : 0u;
    }
    g.active = I4::load(active);

    // What the lanes keep once per group must agree between the sounding voices.
    const VoiceState* lead = nullptr;
    for (int32_t l = 0; l < kLanes; ++l) {
        if (active[l] == 0) {
            continue;
        }
        if (lead == nullptr) {
            lead = v[l];
            continue;
        }
        for (int32_t o = 0; o < kGroupOscillators; ++o) {
            const OscState& a = oscillator(*lead, o);
            const OscState& b = oscillator(*v[l], o);
            if (a.wave != b.wave || a.table != b.table || a.pulseWidth != b.pulseWidth ||
                a.fadeIncrement != b.fadeIncrement) {
                return false;
            }
        }
        if (lead->mainFilter.drive != v[l]->mainFilter.drive || lead->sideFilter.drive != v[l]->sideFilter.drive ||
            lead->osc1.sampleRate != v[l]->osc1.sampleRate) {
            return false;
        }
    }
    if (lead == nullptr) {
        return true;
    }
    if (lead->mainFilter.drive != lead->sideFilter.drive) {
        return false;
    }

    for (int32_t o = 0; o < kGroupOscillators; ++o) {
        OscLanes& lanes = g.osc[o];
        const OscState& shared = oscillator(*lead, o);
        lanes.wave = shared.wave;
        lanes.tableOffset = shared.table >= 0 ? tableStart(shared.table) : -1;
        lanes.pulseWidth = shared.pulseWidth;
        lanes.fadeIncrement = shared.fadeIncrement;
        float phase[4], triangle[4], fade[4];
        int32_t previous[4], previousIsTable[4];
        for (int32_t l = 0; l < kLanes; ++l) {
            const OscState& osc = oscillator(*v[l], o);
            phase[l] = osc.phase;
            triangle[l] = osc.triangleState;
            fade[l] = osc.fadeProgress;
            previous[l] = osc.previousTable >= 0 ? tableStart(osc.previousTable) : 0;
            previousIsTable[l] = osc.previousTable >= 0 ? -1 : 0;
        }
        lanes.phase = F4::load(phase);
        lanes.triangleState = F4::load(triangle);
        lanes.fadeProgress = F4::load(fade);
        lanes.previousOffset = I4::load(previous);
        lanes.previousIsTable = I4::load(previousIsTable);
    }

    const EnvState* filterEnv[kLanes] = {&v[0]->filterEnv, &v[1]->filterEnv, &v[2]->filterEnv, &v[3]->filterEnv};
    const EnvState* ampEnv[kLanes] = {&v[0]->ampEnv, &v[1]->ampEnv, &v[2]->ampEnv, &v[3]->ampEnv};
    loadEnvelope(g.filterEnv, filterEnv);
    loadEnvelope(g.ampEnv, ampEnv);

    g.mainFilter.ic1eq = floatLanes(v, [](const VoiceState& x) { return x.mainFilter.ic1eq; });
    g.mainFilter.ic2eq = floatLanes(v, [](const VoiceState& x) { return x.mainFilter.ic2eq; });
    g.sideFilter.ic1eq = floatLanes(v, [](const VoiceState& x) { return x.sideFilter.ic1eq; });
    g.sideFilter.ic2eq = floatLanes(v, [](const VoiceState& x) { return x.sideFilter.ic2eq; });
    g.foldLastMid = floatLanes(v, [](const VoiceState& x) { return x.foldLastMid; });
    g.foldLastSide = floatLanes(v, [](const VoiceState& x) { return x.foldLastSide; });
    g.pitch = floatLanes(v, [](const VoiceState& x) { return x.pitch; });
    g.glideCoef = floatLanes(v, [](const VoiceState& x) { return x.glideCoef; });
    g.pressure = floatLanes(v, [](const VoiceState& x) { return x.pressure; });
    g.pressureCoef = floatLanes(v, [](const VoiceState& x) { return x.pressureCoef; });
    g.slide = floatLanes(v, [](const VoiceState& x) { return x.slide; });
    g.slideCoef = floatLanes(v, [](const VoiceState& x) { return x.slideCoef; });
    g.pitchTarget = floatLanes(v, [](const VoiceState& x) { return x.pitchTarget; });
    g.velocityGain = floatLanes(v, [](const VoiceState& x) { return x.velocityGain; });
    g.enginePhase = doubleLanes(v, [](const VoiceState& x) { return x.enginePhase; });
    g.noteTime = doubleLanes(v, [](const VoiceState& x) { return x.noteTime; });

    g.drive = lead->mainFilter.drive;
    g.driveNormal = g.drive > 1.0f ? 1.0f / softClip(g.drive) : 1.0f;
    g.noteTimeStep = 1.0 / static_cast<double>(lead->osc1.sampleRate);
    g.sweepTurnSine = std::sin(kOrbitSweepRate * g.noteTimeStep);
    g.sweepTurnCosine = std::cos(kOrbitSweepRate * g.noteTimeStep);

    for (int32_t l = 0; l < kLanes; ++l) {
        loadControlResults(g, engine, l);
        SpectralPhasors& p = v[l]->phasors;
        syncTurn(g, p, l);
        if (p.phase == v[l]->enginePhase && p.sweepTime == v[l]->noteTime) {
            g.spectral.sine.set(l, p.sine);
            g.spectral.cosine.set(l, p.cosine);
            g.spectral.sweepSine.set(l, p.sweepSine);
            g.spectral.sweepCosine.set(l, p.sweepCosine);
        } else {
            remakePhasors(g, l);
        }
    }
    harmonicRange(g);

    for (uint32_t& bits : g.tickAt) {
        bits = 0;
    }
    for (int32_t l = 0; l < kLanes; ++l) {
        if ((g.activeBits >> l) & 1u) {
            // The lane's counter reaches a multiple of 16 at these offsets.
            const uint32_t first = (kControlInterval - (v[l]->controlCounter & (kControlInterval - 1))) &
                                   (kControlInterval - 1);
            g.tickAt[first] |= 1u << l;
        }
    }
    return true;
}

void storeVoiceLanes(const VoiceLanes& g, VoiceEngine& engine, int32_t frames)
{
    for (int32_t l = 0; l < kLanes; ++l) {
        if (((g.activeBits >> l) & 1u) == 0) {
            continue;
        }
        VoiceState& v = engine.voices[g.firstVoice + l];
        for (int32_t o = 0; o < kGroupOscillators; ++o) {
            OscState& osc = oscillator(v, o);
            osc.phase = g.osc[o].phase[l];
            osc.triangleState = g.osc[o].triangleState[l];
            osc.fadeProgress = g.osc[o].fadeProgress[l];
        }
        v.filterEnv.value = g.filterEnv.value[l];
        v.filterEnv.stage = g.filterEnv.stage[l];
        v.ampEnv.value = g.ampEnv.value[l];
        v.ampEnv.stage = g.ampEnv.stage[l];
        v.mainFilter.ic1eq = g.mainFilter.ic1eq[l];
        v.mainFilter.ic2eq = g.mainFilter.ic2eq[l];
        v.sideFilter.ic1eq = g.sideFilter.ic1eq[l];
        v.sideFilter.ic2eq = g.sideFilter.ic2eq[l];
        v.foldLastMid = g.foldLastMid[l];
        v.foldLastSide = g.foldLastSide[l];
        v.pitch = g.pitch[l];
        v.pressure = g.pressure[l];
        v.slide = g.slide[l];
        v.enginePhase = g.enginePhase[l];
        v.noteTime = g.noteTime[l];
        v.phasors.phase = v.enginePhase;
        v.phasors.sine = g.spectral.sine[l];
        v.phasors.cosine = g.spectral.cosine[l];
        v.phasors.sweepTime = v.noteTime;
        v.phasors.sweepSine = g.spectral.sweepSine[l];
        v.phasors.sweepCosine = g.spectral.sweepCosine[l];
        v.controlCounter += static_cast<uint32_t>(frames);
    }
}

void laneControlTick(VoiceLanes& g, VoiceEngine& engine, int32_t l, int32_t frame, float lfo, float vibratoDepth,
                     float filterEnv)
{
    VoiceState& v = engine.voices[g.firstVoice + l];
    v.pitch = g.pitch[l];
    v.pressure = g.pressure[l];
    v.slide = g.slide[l];
    for (int32_t o = 0; o < kGroupOscillators; ++o) {
        oscillator(v, o).fadeProgress = g.osc[o].fadeProgress[l];
    }
    controlTick(engine, v, lfo, vibratoDepth, filterEnv);
    loadControlResults(g, engine, l);
    syncTurn(g, v.phasors, l);
    harmonicRange(g);
    // The turned phasors drift by a few units in the last place per sample;
    // every 16th control step (256 samples) makes them exactly again.
    if (((v.controlCounter + static_cast<uint32_t>(frame)) & kResyncMask) == 0) {
        remakePhasors(g, l);
    }
}

}  // namespace qlume
