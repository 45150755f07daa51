// Copying a voice group's state between its VoiceStates and the lanes,
// and the control step of one lane.
#include "engine/VoiceLanes.h"

#include <algorithm>
#include <cmath>

#include "engine/VoiceEngine.h"

namespace qlume {

namespace {

// Moves the voices of one lane group out of their VoiceStates into vector lanes and back, once per
// sub-block. loadVoiceLanes gathers the state, or returns false when the sounding voices differ in
// a value held once per group; storeVoiceLanes later scatters the sounding lanes back and advances
// their control counters. Between the two the lanes hold the current values and the VoiceStates
// lag behind. laneControlTick therefore copies the fields it needs into the VoiceState, runs
// controlTick there and fetches the results through loadControlResults, which the initial load
// also uses.
constexpr int32_t kLevelStride = WavetableBank::kTableStride;
// A whole table is its mip levels in a row, so a table offset and a level offset are kept apart
// and can be added.
constexpr int32_t kTableStride = WavetableBank::kLevelCount * WavetableBank::kTableStride;

// Maps an index 0 to 4 to an oscillator, in the order g.osc uses for both load and store. The
// decltype lets one body serve const and non-const voices. The index is not checked.
template <typename Voice>
auto& oscillator(Voice& v, int32_t index)
{
    decltype(&v.osc1) const all[kGroupOscillators] = {&v.osc1, &v.osc2, &v.osc3, &v.unisonLow, &v.unisonHigh};
    return *all[index];
}

// A negative table clamps to table 0, so callers for whom negative means "no table" test the sign
// first.
int32_t tableStart(int32_t table) { return std::clamp(table, 0, WavetableBank::kTableCount - 1) * kTableStride; }

// Lane l of every record field that a control step writes.
void loadControlResults(VoiceLanes& g, const VoiceEngine& engine, int32_t l)
{
    // Reads the VoiceState, so it must be current: after a store, or right after controlTick has
    // written it.
    const VoiceState& v = engine.voices[g.firstVoice + l];
    for (int32_t o = 0; o < kGroupOscillators; ++o) {
        const OscState& osc = oscillator(v, o);
        OscLanes& lanes = g.osc[o];
        // The clamped level serves the offsets alone; mipLevel itself goes into the lane
        // unclamped, so a store returns the voice's own value.
        const int32_t level = std::clamp(osc.mipLevel, 0, WavetableBank::kLevelCount - 1);
        lanes.frequency.set(l, osc.frequency);
        lanes.increment.set(l, osc.increment);
        lanes.mipFrequency.set(l, osc.mipFrequency);
        lanes.mipFraction.set(l, osc.mipFraction);
        lanes.mipLevel.set(l, osc.mipLevel);
        lanes.levelOffset.set(l, level * kLevelStride);
        // The last level has no successor. A step of 0 makes the "next" level the same one, so a
        // read there stays inside the table.
        lanes.nextLevelStep.set(l, level < WavetableBank::kLevelCount - 1 ? kLevelStride : 0);
    }
    g.pressureTarget.set(l, v.pressureTarget);
    g.slideTarget.set(l, v.slideTarget);
    // Taken from the main filter alone, because both filters run on one set of coefficients;
    // storeVoiceLanes writes that set to both.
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
    // Derived afresh from the increment, since the count has no field that is stored back. Whoever
    // changes it must call harmonicRange afterwards.
    g.harmonics[l] = harmonicsTaken(recipeHarmonics(engine.params.engine), increment);
}

// Gathers through plain arrays, one element per lane, then loads each array as a vector. Value and
// stage are later stored back; sustain and the coefficients are not.
void loadEnvelope(EnvLanes& e, const EnvState* const env[kLanes])
{
    float value[kLanes], sustain[kLanes], ac[kLanes], aa[kLanes], dc[kLanes], da[kLanes], rc[kLanes], ra[kLanes];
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

// `field` picks one float from a VoiceState; element l comes from v[l], silent voices included, so
// no lane is left undefined.
template <typename Field>
VF floatLanes(VoiceState* const v[kLanes], Field field)
{
    float x[kLanes];
    for (int32_t l = 0; l < kLanes; ++l) {
        x[l] = field(*v[l]);
    }
    return VF::load(x);
}

// The double counterpart of floatLanes, so the spectral phase and note time keep their full
// precision.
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

// After false, g is partly filled and must not be stored, as that would write stale lanes into
// voices. A wholly silent group returns true with activeBits 0, which makes a store do nothing.
// firstVoice + kLanes must not exceed the number of voices.
bool loadVoiceLanes(VoiceLanes& g, VoiceEngine& engine, int32_t firstVoice)
{
    VoiceState* v[kLanes];
    g.firstVoice = firstVoice;
    g.activeBits = 0;
    int32_t active[kLanes];
    for (int32_t l = 0; l < kLanes; ++l) {
        v[l] = &engine.voices[firstVoice + l];
        // The same fact in two forms: -1 sets all bits of a lane for use as a vector mask,
        // activeBits has one bit per lane. With just lanes 0 and 2 sounding, active starts -1, 0,
        // -1, 0 and activeBits is 5.
        active[l] = v[l]->ampEnv.stage != kEnvIdle ? -1 : 0;
        g.activeBits |= active[l] != 0 ? 1u << l : 0u;
    }
    g.active = VI::load(active);

    // What the lanes keep once per group must agree between the sounding voices.
    const VoiceState* lead = nullptr;
    // The first sounding voice leads and later sounding ones are compared with it, which is enough
    // to show that they all agree. Silent voices are skipped, so their leftover settings cannot
    // reject the group.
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
            // Compared exactly: the group renders with the lead's values, so even a small
            // difference would change another voice's sound.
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
    // Nothing sounds, so there is no lead to read shared values from; the remaining lanes keep
    // their former content.
    if (lead == nullptr) {
        return true;
    }
    // Main and side filter share g.drive. The loop has already matched both drives across the
    // voices, so testing the lead covers the group.
    if (lead->mainFilter.drive != lead->sideFilter.drive) {
        return false;
    }

    for (int32_t o = 0; o < kGroupOscillators; ++o) {
        OscLanes& lanes = g.osc[o];
        const OscState& shared = oscillator(*lead, o);
        lanes.wave = shared.wave;
        // Offset 0 is the first table, so -1 marks an oscillator without one.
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
            // The previous table differs per voice, so it is a lane value. Without one the offset
            // is 0, still a valid position, and the mask in previousIsTable tells the two cases
            // apart.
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
    // Makes up for the level softClip gives at full drive; at a drive of 1 or less the factor
    // stays 1.
    g.driveNormal = g.drive > 1.0f ? 1.0f / softClip(g.drive) : 1.0f;
    g.noteTimeStep = 1.0 / static_cast<double>(lead->osc1.sampleRate);
    // Sine and cosine of the angle the sweep turns in one sample, computed once here for the whole
    // group. They depend on noteTimeStep, set just above.
    g.sweepTurnSine = std::sin(kOrbitSweepRate * g.noteTimeStep);
    g.sweepTurnCosine = std::cos(kOrbitSweepRate * g.noteTimeStep);

    for (int32_t l = 0; l < kLanes; ++l) {
        loadControlResults(g, engine, l);
        SpectralPhasors& p = v[l]->phasors;
        // Needs the lane's increment, which loadControlResults has just set.
        syncTurn(g, p, l);
        // Kept phasors are valid just for the exact phase and note time they were stored with.
        // storeVoiceLanes records both as plain copies, so exact equality holds from one sub-block
        // to the next; if either was changed in between, the phasors are made anew.
        if (p.phase == v[l]->enginePhase && p.sweepTime == v[l]->noteTime) {
            g.spectral.sine.set(l, p.sine);
            g.spectral.cosine.set(l, p.cosine);
            g.spectral.sweepSine.set(l, p.sweepSine);
            g.spectral.sweepCosine.set(l, p.sweepCosine);
        } else {
            remakePhasors(g, l);
        }
    }
    // Must follow the loop, which sets the harmonic counts it reads.
    harmonicRange(g);

    for (uint32_t& bits : g.tickAt) {
        bits = 0;
    }
    for (int32_t l = 0; l < kLanes; ++l) {
        if ((g.activeBits >> l) & 1u) {
            // The lane's counter reaches a multiple of 16 at these offsets.
            const uint32_t first =
                (kControlInterval - (v[l]->controlCounter & (kControlInterval - 1))) & (kControlInterval - 1);
            g.tickAt[first] |= 1u << l;
        }
    }
    return true;
}

// Needs a g that loadVoiceLanes filled and returned true for. Fields not written here, such as
// wave, table and pulse width, stay as the VoiceState has them.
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
        // Both filters get the same cutoff and coefficients, while their states are written
        // separately below.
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
        // The stage must go back, as the next load decides from ampEnv.stage whether the voice
        // sounds.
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
        // Tags the phasors with the phase just written, and sweepTime likewise with the note time,
        // so that the next load can recognise and reuse them.
        v.phasors.phase = v.enginePhase;
        v.phasors.sine = g.spectral.sine[l];
        v.phasors.cosine = g.spectral.cosine[l];
        v.phasors.sweepTime = v.noteTime;
        v.phasors.sweepSine = g.spectral.sweepSine[l];
        v.phasors.sweepCosine = g.spectral.sweepCosine[l];
        // Keeps the 16-sample rhythm across sub-blocks: 35 + 64 = 99, and 99 & 15 is again 3.
        // Unsigned wrap-around does no harm, since 2^32 is a multiple of 16.
        v.controlCounter += static_cast<uint32_t>(frames);
    }
}

// The filter envelope comes in as an argument because the VoiceState's own copy dates from before
// the sub-block, as do other fields not refreshed here, such as the oscillators' phases.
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
    // The order matters: the new increment and harmonic count must be in the lane before
    // afterControlStep works on it, and harmonicRange comes last because this lane's count may
    // have moved the group's limits.
    loadControlResults(g, engine, l);
    afterControlStep(g, engine, l, frame);
    harmonicRange(g);
}

}  // namespace qlume
