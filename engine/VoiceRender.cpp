// Rendering the sounding voices: sub-blocks of at most 64 frames sharing one
// LFO buffer and one vibrato depth, each voice group a frame at a time with
// all its voices side by side in lanes: per sample the envelopes, a control
// step on each voice's 16-sample grid, smoothing, oscillators and spectral
// oscillator, mix, wavefold, filters and gain. The values every voice of a
// frame shares are made once per frame (FrameValues).
#include <algorithm>
#include <cmath>

#include "engine/LaneSine.h"
#include "engine/MixFold.h"
#include "engine/Smoothing.h"
#include "engine/VoiceEngine.h"

namespace qlume {
inline namespace QLUME_LANE_NAMESPACE {

namespace {

// Each voice contributes at half level; MPE pressure adds up to 50 %.
constexpr float kVoiceGain = 0.5f;
constexpr float kPressureGain = 0.5f;

// Smoothing is rare (glide, MPE expression): the lanes that move take the
// one-pole step of Smoothing.h lane by lane, the others are left exactly as
// they are, as that step leaves a value that sits on its target.
QLUME_UNIT_INLINE void smoothLanes(VF& value, VF target, VF coef, VI active)
{
    if (!anyLane(active & (value != target))) {
        return;
    }
    float v[kLanes], t[kLanes], c[kLanes];
    value.store(v);
    target.store(t);
    coef.store(c);
    for (int32_t l = 0; l < kLanes; ++l) {
        smooth(v[l], t[l], c[l]);
    }
    value = VF::load(v);
}

QLUME_UNIT_INLINE VF pressureGainOf(VF pressure) { return kVoiceGain * (1.0f + kPressureGain * pressure); }

QLUME_UNIT_INLINE bool anySmoothing(const VoiceState& g)
{
    return anyLane(g.active &
                   ((g.pitch != g.pitchTarget) | (g.pressure != g.pressureTarget) | (g.slide != g.slideTarget)));
}

// The voices' samples of a sub-block, kept per frame as the groups' lanes
// and added into the output after the frames: out[i] + lane 0 + lane 1 + ...
// of each sounding group in turn, the order in which a frame at a time
// would add them, so the sums are the same. On ARM four frames' lanes are
// read at once, sorted into one vector per lane, so each addition serves
// four frames instead of one.
struct FrameLanes {
    VF lanes[kVoiceGroups][kSubBlockFrames];
};

void addFrameLanes(float* out, const FrameLanes& voices, const bool* sounding, int32_t frames)
{
    int32_t i = 0;
    for (; i + kSumFrames <= frames; i += kSumFrames) {
        FrameSums sum = loadFrameSums(out + i);
        for (int32_t g = 0; g < kVoiceGroups; ++g) {
            if (sounding[g]) {
                addLaneSums(sum, &voices.lanes[g][i]);
            }
        }
        storeFrameSums(out + i, sum);
    }
    for (; i < frames; ++i) {
        float sum = out[i];
        for (int32_t g = 0; g < kVoiceGroups; ++g) {
            if (sounding[g]) {
                float x[kLanes];
                voices.lanes[g][i].store(x);
                for (int32_t l = 0; l < kLanes; ++l) {
                    sum += x[l];
                }
            }
        }
        out[i] = sum;
    }
}

// The sub-block's choices of what a frame computes, made once from the
// parameters and the drive (set for every group alike) (a flag is tested in one load and branch, a parameter's
// comparison takes a load, the comparison and often its constant).
struct FrameWork {
    bool skipOsc2 = false;    // the spectral oscillator takes oscillator 2's place entirely
    bool spectral = false;    // the spectral oscillator is heard
    bool unison = false;      // the unison pair plays
    bool sideFilter = false;  // unison with a stereo side: the side filter runs
    bool driven = false;      // the filters' drive is above 1 (the groups share it)
};

FrameWork frameWork(const EngineParams& p, const VoiceState& group)
{
    FrameWork w;
    w.skipOsc2 = p.spectralBlend == 1.0f;
    w.spectral = p.spectralBlend > 0.0f;
    w.unison = p.unison > 0.0f;
    w.sideFilter = sideFilterRuns(p);
    w.driven = group.drive > 1.0f;
    return w;
}

// Renders frame `frame` of the sub-block for the group and adds its
// sounding voices into mid[frame] and, with SideFilter (work.sideFilter,
// fixed for the loop that calls it), side[frame].
// The group is reached only through g here (engine gives the parameters and
// the pitch offset's cache): said with __restrict, so the parameters read
// after the group's stores need not be read again.
template <bool SideFilter>
QLUME_UNIT_INLINE void renderFrame(VoiceState& __restrict g, VoiceEngine& engine, const FrameValues& values,
                                   const FrameWork& work, const UnisonGains& unison, const SpectralFrames& spectral,
                                   SpectralSums& sums, int32_t frame, float vibratoDepth, VF* mid, VF* side,
                                   const float* bank)
{
    const EngineParams& p = engine.params;
    const VF fe = envFrame(g.filterEnv);

    if (const uint32_t ticks = g.tickAt[frame & (kControlInterval - 1)]; ticks != 0) {
        controlStep(g, engine, ticks, frame, values.lfo, vibratoDepth, fe);
        g.smoothing = anySmoothing(g);
    }

    if (g.smoothing) {
        smoothLanes(g.pitch, g.pitchTarget, g.glideCoef, g.active);
        smoothLanes(g.pressure, g.pressureTarget, g.pressureCoef, g.active);
        g.pressureGain = pressureGainOf(g.pressure);
        smoothLanes(g.slide, g.slideTarget, g.slideCoef, g.active);
    }

    // Oscillators in this order: spectral, 1, 2, 3, unison pair (each has
    // its own state; the spectral one, the largest, first leaves one value
    // to keep across the others instead of three across it).
    VF partials = VF::all(0.0f);
    if (work.spectral) {
        if (g.spectral.fewestHarmonics != spectral.harmonics) {
            makeRunningSums(spectral, frame, sums);
        }
        partials = toFloat(spectralLanes(spectral, frame, sums, g.spectral, g.harmonics));
        if (spectral.recipe == kRecipeOrbit) {
            turnSweepLanes(g.spectral, g.sweepTurnSine, g.sweepTurnCosine);
        }
    }
    turnSpectralState(g.spectral);

    const VF s1 = oscSample(g.osc[kOsc1], bank);
    // With the spectral oscillator fully in its place, oscillator 2's own
    // wave is not heard: o2 = level * (s2 + 1 * (p - s2)) is level * p up to
    // rounding, so its sample is not read (its phase and fade still move).
    VF s2 = VF::all(0.0f);
    if (work.skipOsc2) {
        skipOscSample(g.osc[kOsc2]);
    } else {
        s2 = oscSample(g.osc[kOsc2], bank);
    }
    const VF s3 = oscSample(g.osc[kOsc3], bank);

    const VF o1 = p.osc1Level * s1;
    const VF o2 = p.osc2Level * (s2 + p.spectralBlend * (partials - s2));
    const VF o3 = p.osc3Level * s3;
    VF mix = morphMix(o1, o2, o3, values.morph);

    VF sideMix = VF::all(0.0f);
    if (work.unison) {
        const VF u1 = p.osc1Level * oscSample(g.osc[kUnisonLow], bank);
        const VF u2 = p.osc1Level * oscSample(g.osc[kUnisonHigh], bank);
        mix = unisonMix(mix, u1, u2, unison, sideMix);
    }

    wavefold<SideFilter>(g.foldLastMid, g.foldLastSide, values, mix, sideMix);

    // With unison and a stereo side the side filter runs, with a mono output
    // too.
    VF sideOut = VF::all(0.0f);
    VF out;
    if constexpr (SideFilter) {
        out = filterProcessPair(g.mainFilter, g.sideFilter, p.filterMode, work.driven, g.drive, g.driveNormal, mix,
                                sideMix, sideOut);
    } else {
        out = filterProcess(g.mainFilter.integrators, g.mainFilter, p.filterMode, work.driven, g.drive, g.driveNormal,
                            mix);
    }
    // The amplitude envelope moves on its own: stepped where it is used, its
    // value needs no register (or stack slot) across the oscillators and
    // filters.
    const VF ae = envFrame(g.ampEnv);
    const VF gain = g.pressureGain * ae * g.velocityGain;
    if constexpr (SideFilter) {
        side[frame] = keep(g.active, gain * sideOut);
    }
    mid[frame] = keep(g.active, gain * out);
}

// What a sub-block needs of a group before its first frame: which lanes
// sound, on which frames each steps, the harmonic counts (the recipe may have
// changed) and the flags that let the frames skip work.
void startSubBlock(VoiceState& g, const VoiceEngine& engine)
{
    int32_t active[kLanes];
    g.activeBits = 0;
    for (int32_t l = 0; l < kLanes; ++l) {
        active[l] = g.ampEnv.stage[l] != kEnvIdle ? -1 : 0;
        g.activeBits |= active[l] != 0 ? 1u << l : 0u;
    }
    g.active = VI::load(active);
    for (uint16_t& bits : g.tickAt) {
        bits = 0;
    }
    const int32_t recipe = recipeHarmonics(engine.params.engine);
    for (int32_t l = 0; l < kLanes; ++l) {
        g.harmonics[l] = harmonicsTaken(recipe, g.engineIncrement[l]);
        if ((g.activeBits >> l) & 1u) {
            // The lane's counter reaches a multiple of 16 at these offsets.
            const uint32_t first =
                (kControlInterval - (g.controlCounter[l] & (kControlInterval - 1))) & (kControlInterval - 1);
            g.tickAt[first] |= 1u << l;
        }
    }
    harmonicRange(g);
}

// The frames of a sub-block, each for every sounding group in turn.
template <bool SideFilter>
QLUME_UNIT_INLINE void renderFrameLoop(VoiceEngine& engine, const bool* sounding, FrameLanes& mid, FrameLanes* side,
                                       int32_t frames, const FrameWork& work, const UnisonGains& unison,
                                       const SpectralFrames& spectral, SpectralSums& sums, const float* bank)
{
    const EngineParams& p = engine.params;
    VoiceGroups& groups = voiceGroups(engine);
    // Set for the sub-block before its frames (the voices' state does not hold it).
    const float vibratoDepth = engine.vibratoDepth;
    for (int32_t i = 0; i < frames; ++i) {
        const FrameValues values = frameValues(p, engine.lfoBuffer[i]);
        for (int32_t g = 0; g < kVoiceGroups; ++g) {
            if (sounding[g]) {
                renderFrame<SideFilter>(groups[g], engine, values, work, unison, spectral, sums, i, vibratoDepth,
                                        mid.lanes[g], SideFilter ? side->lanes[g] : nullptr, bank);
            }
        }
    }
}

// The frame loop over the lane groups. The eight-lane engine is built for
// AVX2 processors (chosen when the library loads), where the eight float
// lanes fill one register, the double lanes two.
QLUME_LANE_CLONES
void renderFrames(VoiceEngine& engine, const bool* sounding, FrameLanes& mid, FrameLanes& side, int32_t frames)
{
    const EngineParams& p = engine.params;
    for (int32_t g = 0; g < kVoiceGroups; ++g) {
        if (sounding[g]) {
            VoiceState& group = voiceGroups(engine)[g];
            group.smoothing = anySmoothing(group);
            group.pressureGain = pressureGainOf(group.pressure);
            group.filterEnv.resting = envResting(group.filterEnv);
            group.ampEnv.resting = envResting(group.ampEnv);
            for (OscState& o : group.osc) {
                startOscSubBlock(o);
            }
        }
    }
    // Not initialised: the frames' amplitudes are made below before they are
    // read, and the running sums when a frame first needs them.
    SpectralFrames spectral;
    SpectralSums sums;
    if (p.spectralBlend > 0.0f) {
        float colour[kSubBlockFrames] = {};
        for (int32_t i = 0; i < frames; ++i) {
            colour[i] = std::clamp(p.colour + 3.0f * engine.lfoBuffer[i] * p.morphMotion, 0.0f, 3.0f);
        }
        prepareSpectralFrames(spectral, p.engine, colour, frames);
    }
    const UnisonGains unison = unisonGains(p.unison, p.stereo);
    const FrameWork work = frameWork(p, voiceGroups(engine)[0]);
    // The wavetable bank's address, held in a register for the whole loop.
    const float* bank = bankSamples();
    holdInRegister(bank);
    // The frame loop is made twice, with and without the side filter: the
    // one without keeps no side output in its registers.
    if (work.sideFilter) {
        renderFrameLoop<true>(engine, sounding, mid, &side, frames, work, unison, spectral, sums, bank);
    } else {
        renderFrameLoop<false>(engine, sounding, mid, nullptr, frames, work, unison, spectral, sums, bank);
    }
}

static_assert(kSubBlockFrames <= kSpectralFrames, "a sub-block's amplitudes fit SpectralFrames");

// One sub-block of every sounding voice into mid and side (side may be null).
void renderSubBlock(VoiceEngine& engine, float* mid, float* side, int32_t frames)
{
    bool sounding[kVoiceGroups] = {};
    bool any = false;
    for (int32_t g = 0; g < kVoiceGroups; ++g) {
        startSubBlock(voiceGroups(engine)[g], engine);
        sounding[g] = voiceGroups(engine)[g].activeBits != 0;
        any = any || sounding[g];
    }
    if (!any) {
        return;
    }
    // The idle lanes of a sounding group run along with it, but an idle
    // voice is not rendered: of what a note start from silence keeps, only
    // the filter envelope (its attack starts from the present value) can be
    // moved by that, and it is put back.
    VF filterEnvValue[kVoiceGroups];
    VI filterEnvStage[kVoiceGroups];
    for (int32_t g = 0; g < kVoiceGroups; ++g) {
        filterEnvValue[g] = voiceGroups(engine)[g].filterEnv.value;
        filterEnvStage[g] = voiceGroups(engine)[g].filterEnv.stage;
    }
    // Not initialised: the sounding groups' frames are written before they are added.
    FrameLanes midLanes;
    FrameLanes sideLanes;
    // The side lanes are written whenever the side filter runs, and added
    // only where there is a side output.
    const bool sideMoves = side != nullptr && sideFilterRuns(engine.params);
    renderFrames(engine, sounding, midLanes, sideLanes, frames);
    addFrameLanes(mid, midLanes, sounding, frames);
    if (sideMoves) {
        addFrameLanes(side, sideLanes, sounding, frames);
    }
    for (int32_t g = 0; g < kVoiceGroups; ++g) {
        VoiceState& group = voiceGroups(engine)[g];
        if (sounding[g]) {
            // Every lane of a sounding group runs on, the idle ones too.
            for (int32_t l = 0; l < kLanes; ++l) {
                runEnginePhase(group, l, frames);
                group.phaseFrame[l] = 0;
            }
            group.noteTime = group.noteTime + VD::all(static_cast<double>(frames) * group.noteTimeStep);
        }
        group.filterEnv.value = select(group.active, group.filterEnv.value, filterEnvValue[g]);
        group.filterEnv.stage = select(group.active, group.filterEnv.stage, filterEnvStage[g]);
        for (int32_t l = 0; l < kLanes; ++l) {
            if ((group.activeBits >> l) & 1u) {
                group.controlCounter[l] += static_cast<uint32_t>(frames);
            }
        }
    }
}

}  // namespace

void renderGroups(VoiceEngine& engine, const mpc::ProcessContext& context, int32_t first, int32_t end)
{
    if (context.outputs == nullptr || context.numOutputs < 1 || context.outputs[0] == nullptr) {
        return;
    }
    float* const midBuffer = context.outputs[0];
    float* const sideBuffer = (context.numOutputs >= 2) ? context.outputs[1] : nullptr;

    int32_t a = first;
    while (a < end) {
        const int32_t n = std::min(end - a, kSubBlockFrames);
        ControllerState& wheel = engine.controller;
        // A wheel on its target stays there: the steps end once it arrives.
        for (int32_t j = 0; j < n && wheel.modWheel != wheel.modWheelTarget; ++j) {
            wheel.modWheel = modWheelStep(wheel.modWheel, wheel.modWheelTarget, wheel.modWheelCoef);
        }
        lfoRun(engine.lfo, engine.lfoBuffer, n);
        engine.vibratoDepth = engine.params.lfoPitch + engine.params.wheelVib * wheel.modWheel;

        bool sounding[kVoiceCount];
        for (int32_t v = 0; v < kVoiceCount; ++v) {
            sounding[v] = laneSounds(engine, v);
        }
        renderSubBlock(engine, midBuffer + a, sideBuffer != nullptr ? sideBuffer + a : nullptr, n);
        for (int32_t v = 0; v < kVoiceCount; ++v) {
            if (sounding[v] && !laneSounds(engine, v)) {
                freeSlot(engine.allocator.slots[v]);
            }
        }
        a += n;
    }
}

}  // namespace QLUME_LANE_NAMESPACE
}  // namespace qlume
