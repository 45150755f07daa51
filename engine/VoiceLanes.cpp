// Copying a voice group's state between its VoiceStates and the lanes,
// and the control step of one lane.
#include "engine/VoiceLanes.h"

#include <algorithm>
#include <cmath>

#include "engine/ControlMath.h"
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
        lanes.frequency.set(l, osc.frequency);
        lanes.increment.set(l, osc.increment);
        lanes.mipFrequency.set(l, osc.mipFrequency);
        lanes.mipFraction.set(l, osc.mipFraction);
        lanes.mipLevel.set(l, osc.mipLevel);
        lanes.levelOffset.set(l, level * kLevelStride);
        lanes.nextLevelStep.set(l, level < WavetableBank::kLevelCount - 1 ? kLevelStride : 0);
    }
    g.pressureTarget.set(l, v.pressureTarget);
    g.slideTarget.set(l, v.slideTarget);
    g.mainFilter.k.set(l, v.mainFilter.k);
    g.mainFilter.a1.set(l, v.mainFilter.a1);
    g.mainFilter.a2.set(l, v.mainFilter.a2);
    g.mainFilter.a3.set(l, v.mainFilter.a3);
    g.mainCutoff.set(l, v.mainFilter.cutoff);
    g.mainResonance.set(l, v.mainFilter.resonance);
    g.mainG.set(l, v.mainFilter.g);
    g.pitchFactorNote.set(l, v.pitchFactorNote);
    g.pitchFactor.set(l, v.pitchFactor);

    const double increment = v.engineIncrement;
    g.engineIncrement.set(l, increment);
    g.harmonics[l] = harmonicsTaken(recipeHarmonics(engine.params.engine), increment);
}

}  // namespace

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
    double counts[kLanes];
    for (int32_t i = 0; i < kLanes; ++i) {
        counts[i] = g.harmonics[i];
    }
    g.spectral.harmonics = VD::load(counts);
}

namespace {

// The turn of lane l's phasor for its present increment, made only when the
// increment changed (with the same turnOf as afterControlLanes, which makes
// them for all its lanes at once).
void syncTurn(VoiceLanes& g, SpectralPhasors& p, int32_t l)
{
    const double increment = g.engineIncrement[l];
    if (increment != p.turnIncrement) {
        p.turnIncrement = increment;
        turnOf(increment, p.turnSine, p.turnCosine);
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
    float value[kLanes], sustain[kLanes], ac[kLanes], aa[kLanes], dc[kLanes], da[kLanes], rc[kLanes],
        ra[kLanes];
    int32_t stage[kLanes];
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
    e.value = VF::load(value);
    e.stage = VI::load(stage);
    e.sustain = VF::load(sustain);
    e.attackCoef = VF::load(ac);
    e.attackAdd = VF::load(aa);
    e.decayCoef = VF::load(dc);
    e.decayAdd = VF::load(da);
    e.releaseCoef = VF::load(rc);
    e.releaseAdd = VF::load(ra);
}

template <typename Field>
VF floatLanes(VoiceState* const v[kLanes], Field field)
{
    float x[kLanes];
    for (int32_t l = 0; l < kLanes; ++l) {
        x[l] = field(*v[l]);
    }
    return VF::load(x);
}

template <typename Field>
VD doubleLanes(VoiceState* const v[kLanes], Field field)
{
    double x[kLanes];
    for (int32_t l = 0; l < kLanes; ++l) {
        x[l] = field(*v[l]);
    }
    return VD::load(x);
}

}  // namespace

bool loadVoiceLanes(VoiceLanes& g, VoiceEngine& engine, int32_t firstVoice)
{
    VoiceState* v[kLanes];
    g.firstVoice = firstVoice;
    g.activeBits = 0;
    int32_t active[kLanes];
    for (int32_t l = 0; l < kLanes; ++l) {
        v[l] = &engine.voices[firstVoice + l];
        active[l] = v[l]->ampEnv.stage != kEnvIdle ? -1 : 0;
        g.activeBits |= active[l] != 0 ? 1u << l : 0u;
    }
    g.active = VI::load(active);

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
                a.fadeIncrement != b.fadeIncrement || a.sampleRate != b.sampleRate ||
                a.mipSampleRate != b.mipSampleRate) {
                return false;
            }
        }
        const FilterState& a = lead->mainFilter;
        const FilterState& b = v[l]->mainFilter;
        if (a.drive != b.drive || lead->sideFilter.drive != v[l]->sideFilter.drive || a.sampleRate != b.sampleRate ||
            a.maxCutoff != b.maxCutoff) {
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
        lanes.sampleRate = shared.sampleRate;
        lanes.mipSampleRate = shared.mipSampleRate;
        float phase[kLanes], triangle[kLanes], fade[kLanes];
        int32_t previous[kLanes], previousIsTable[kLanes];
        for (int32_t l = 0; l < kLanes; ++l) {
            const OscState& osc = oscillator(*v[l], o);
            phase[l] = osc.phase;
            triangle[l] = osc.triangleState;
            fade[l] = osc.fadeProgress;
            previous[l] = osc.previousTable >= 0 ? tableStart(osc.previousTable) : 0;
            previousIsTable[l] = osc.previousTable >= 0 ? -1 : 0;
        }
        lanes.phase = VF::load(phase);
        lanes.triangleState = VF::load(triangle);
        lanes.fadeProgress = VF::load(fade);
        lanes.previousOffset = VI::load(previous);
        lanes.previousIsTable = VI::load(previousIsTable);
    }

    const EnvState* filterEnv[kLanes];
    const EnvState* ampEnv[kLanes];
    for (int32_t l = 0; l < kLanes; ++l) {
        filterEnv[l] = &v[l]->filterEnv;
        ampEnv[l] = &v[l]->ampEnv;
    }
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
    g.filterSampleRate = lead->mainFilter.sampleRate;
    g.maxCutoff = lead->mainFilter.maxCutoff;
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
            const OscLanes& lanes = g.osc[o];
            osc.phase = lanes.phase[l];
            osc.triangleState = lanes.triangleState[l];
            osc.fadeProgress = lanes.fadeProgress[l];
            osc.frequency = lanes.frequency[l];
            osc.increment = lanes.increment[l];
            osc.mipFrequency = lanes.mipFrequency[l];
            osc.mipLevel = lanes.mipLevel[l];
            osc.mipFraction = lanes.mipFraction[l];
        }
        v.engineIncrement = g.engineIncrement[l];
        v.pressureTarget = g.pressureTarget[l];
        v.slideTarget = g.slideTarget[l];
        v.pitchFactorNote = g.pitchFactorNote[l];
        v.pitchFactor = g.pitchFactor[l];
        for (FilterState* f : {&v.mainFilter, &v.sideFilter}) {
            f->cutoff = g.mainCutoff[l];
            f->resonance = g.mainResonance[l];
            f->g = g.mainG[l];
            f->k = g.mainFilter.k[l];
            f->a1 = g.mainFilter.a1[l];
            f->a2 = g.mainFilter.a2[l];
            f->a3 = g.mainFilter.a3[l];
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
    afterControlStep(g, engine, l, frame);
    harmonicRange(g);
}

// Under vibrato every lane's increment changes every step: one turnOf on all
// lanes then replaces a sine and a cosine per lane, and the group's turns are
// copied to and from memory once instead of lane by lane. Built for AVX2
// processors as well, where the double lanes take half the instructions.
#if defined(__x86_64__)
__attribute__((target_clones("arch=x86-64-v3", "default")))
#endif
void afterControlLanes(VoiceLanes& g, VoiceEngine& engine, uint32_t ticking, int32_t frame)
{
    double increment[kLanes];
    g.engineIncrement.store(increment);
    VoiceState* const v = &engine.voices[g.firstVoice];
    uint32_t moved = 0;
    for (int32_t l = 0; l < kLanes; ++l) {
        moved |= static_cast<uint32_t>(increment[l] != v[l].phasors.turnIncrement) << l;
    }
    const uint32_t changed = moved & ticking;
    if (changed != 0) {
        VD sine, cosine;
        turnOf(g.engineIncrement, sine, cosine);
        double s[kLanes], c[kLanes];
        sine.store(s);
        cosine.store(c);
        for (int32_t l = 0; l < kLanes; ++l) {
            if ((changed >> l) & 1u) {
                SpectralPhasors& p = v[l].phasors;
                p.turnIncrement = increment[l];
                p.turnSine = s[l];
                p.turnCosine = c[l];
            }
        }
    }

    const int32_t recipe = recipeHarmonics(engine.params.engine);
    double turnSine[kLanes], turnCosine[kLanes];
    g.spectral.turnSine.store(turnSine);
    g.spectral.turnCosine.store(turnCosine);
    for (int32_t l = 0; l < kLanes; ++l) {
        if (((ticking >> l) & 1u) == 0) {
            continue;
        }
        g.harmonics[l] = harmonicsTaken(recipe, increment[l]);
        turnSine[l] = v[l].phasors.turnSine;
        turnCosine[l] = v[l].phasors.turnCosine;
        if (((v[l].controlCounter + static_cast<uint32_t>(frame)) & kResyncMask) == 0) {
            remakePhasors(g, l);
        }
    }
    g.spectral.turnSine = VD::load(turnSine);
    g.spectral.turnCosine = VD::load(turnCosine);
}

void afterControlStep(VoiceLanes& g, VoiceEngine& engine, int32_t l, int32_t frame)
{
    VoiceState& v = engine.voices[g.firstVoice + l];
    g.harmonics[l] = harmonicsTaken(recipeHarmonics(engine.params.engine), g.engineIncrement[l]);
    syncTurn(g, v.phasors, l);
    // The turned phasors drift by a few units in the last place per sample;
    // every 16th control step (256 samples) makes them exactly again.
    if (((v.controlCounter + static_cast<uint32_t>(frame)) & kResyncMask) == 0) {
        remakePhasors(g, l);
    }
}

}  // namespace qlume
