// One frame of a voice group: renderVoice's steps for all its voices at once
// (envelopes, control steps, smoothing, oscillators and spectral oscillator,
// mix, wavefold, filters, gain), with the values every voice of the frame
// shares taken from FrameValues instead of being recomputed per voice.
#include <algorithm>
#include <cmath>

#include "engine/LaneSine.h"
#include "engine/Smoothing.h"
#include "engine/VoiceEngine.h"
#include "engine/VoiceLanes.h"

namespace qlume {

namespace {

// The same numbers as the one-voice mix, fold and render.
constexpr float kFoldGainRange = 7.0f;
constexpr float kMorphWeight = 0.85f;
constexpr float kSumWeight = 0.3f;
constexpr float kUnisonNormalise = 0.85f;
constexpr float kVoiceGain = 0.5f;
constexpr float kPressureGain = 0.5f;

// Smoothing is rare (glide, MPE expression): the lanes that move take the
// one-voice step, the others are left exactly as they are, as smooth()
// leaves a value that sits on its target.
QLUME_LANE_INLINE void smoothLanes(VF& value, VF target, VF coef, VI active)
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

QLUME_LANE_INLINE bool anySmoothing(const VoiceLanes& g)
{
    return anyLane(g.active &
                   ((g.pitch != g.pitchTarget) | (g.pressure != g.pressureTarget) | (g.slide != g.slideTarget)));
}

// fold(x, y) of the wavefolder: the mean of sin(G (y + j (x - y) / 4)),
// j = 1..4, over sqrt(G). The four arguments are equally spaced (a + j d,
// j = 0..3), and such a sum has the closed form
//   sin(a + 1.5 d) sin(2 d) / sin(d / 2) = 4 sin(a + 1.5 d) cos(d / 2) cos(d),
// so one sine and one cosine take the place of four sines. The rounding
// stays that of the direct sum: the middle argument rounds as the last of
// the four would.
QLUME_LANE_INLINE VF foldLanes(VF x, VF y, const FrameValues& f)
{
    constexpr float kHalfPi = 1.57079632679f;
    const VF step = (f.foldGain * 0.25f) * (x - y);
    const VF middle = f.foldGain * y + 2.5f * step;
    // cos(d / 2) = sin(pi / 2 - |d / 2|).
    const VF halfStep = 0.5f * step;
    const VF c = sinLanes(VF::all(kHalfPi) - select(halfStep < VF::all(0.0f), -halfStep, halfStep));
    const VF sum = 4.0f * sinLanes(middle) * (c * (2.0f * (c * c) - 1.0f));
    return sum * f.foldScale;
}

QLUME_LANE_INLINE void addLanes(float& out, VF lanes)
{
    float x[kLanes];
    lanes.store(x);
    for (int32_t l = 0; l < kLanes; ++l) {
        out += x[l];
    }
}

QLUME_LANE_INLINE VD wrapOnce(VD x) { return select(x >= VD::all(1.0), x - 1.0, x); }

// Renders frame `frame` of the sub-block for the group and adds its
// sounding voices into mid[frame] and side[frame] (side may be null).
QLUME_LANE_INLINE void renderLanesFrame(VoiceLanes& g, VoiceEngine& engine, const FrameValues& values,
                                        const SpectralFrames& spectral, SpectralSums& sums, int32_t frame,
                                        float vibratoDepth, float* mid, float* side)
{
    const EngineParams& p = engine.params;
    const VF fe = envLanes(g.filterEnv);
    const VF ae = envLanes(g.ampEnv);

    if (const uint32_t ticks = g.tickAt[frame & (kControlInterval - 1)]; ticks != 0) {
        if (!engine.mpe.enabled) {
            controlLanes(g, engine, ticks, frame, values.lfo, vibratoDepth, fe);
        } else {
            for (int32_t l = 0; l < kLanes; ++l) {
                if ((ticks >> l) & 1u) {
                    laneControlTick(g, engine, l, frame, values.lfo, vibratoDepth, fe[l]);
                }
            }
        }
        g.smoothing = anySmoothing(g);
    }

    if (g.smoothing) {
        smoothLanes(g.pitch, g.pitchTarget, g.glideCoef, g.active);
        smoothLanes(g.pressure, g.pressureTarget, g.pressureCoef, g.active);
        smoothLanes(g.slide, g.slideTarget, g.slideCoef, g.active);
    }

    // Oscillators in the one-voice order: 1, 2, 3, spectral, unison pair.
    const VF s1 = oscLanes(g.osc[0]);
    // With the spectral oscillator fully in its place, oscillator 2's own
    // wave is not heard: o2 = level * (s2 + 1 * (p - s2)) is level * p up to
    // rounding, so its sample is not read (its phase and fade still move).
    VF s2 = VF::all(0.0f);
    if (p.spectralBlend == 1.0f) {
        skipOscLanes(g.osc[1]);
    } else {
        s2 = oscLanes(g.osc[1]);
    }
    const VF s3 = oscLanes(g.osc[2]);

    VF partials = VF::all(0.0f);
    if (p.spectralBlend > 0.0f) {
        if (g.spectral.fewestHarmonics != spectral.harmonics) {
            makeRunningSums(spectral, frame, sums);
        }
        partials = toFloat(spectralLanes(spectral, frame, sums, g.spectral, g.harmonics));
        if (spectral.recipe == kRecipeOrbit) {
            turnSweepLanes(g.spectral, g.sweepTurnSine, g.sweepTurnCosine);
        }
    }
    turnSpectralLanes(g.spectral);
    g.enginePhase = wrapOnce(g.enginePhase + g.engineIncrement);
    g.noteTime = g.noteTime + VD::all(g.noteTimeStep);

    const VF o1 = p.osc1Level * s1;
    const VF o2 = p.osc2Level * (s2 + p.spectralBlend * (partials - s2));
    const VF o3 = p.osc3Level * s3;
    const float m = values.morph;
    const VF x = m < 0.5f ? o1 + (o2 - o1) * 2.0f * m : o2 + (o3 - o2) * (2.0f * m - 1.0f);
    VF mix = kMorphWeight * x + kSumWeight * (o1 + o2 + o3);

    VF sideMix = VF::all(0.0f);
    if (p.unison > 0.0f) {
        const VF u1 = p.osc1Level * oscLanes(g.osc[3]);
        const VF u2 = p.osc1Level * oscLanes(g.osc[4]);
        const float n = 1.0f / (1.0f + kUnisonNormalise * p.unison);
        mix = n * (mix + 0.5f * p.unison * (u1 + u2));
        sideMix = 0.01f * p.stereo * n * 0.5f * p.unison * (u1 - u2);
    }

    VF folded = mix;
    VF foldedSide = sideMix;
    const float k = values.foldAmount;
    if (k > 0.0f) {
        folded = mix + k * (foldLanes(mix, g.foldLastMid, values) - mix);
        const VI sideMoves = (g.foldLastSide != VF::all(0.0f)) | (sideMix != VF::all(0.0f));
        if (anyLane(sideMoves)) {
            const VF f = keep(sideMoves, foldLanes(sideMix, g.foldLastSide, values));
            foldedSide = sideMix + k * (f - sideMix);
        } else {
            foldedSide = sideMix + k * (VF::all(0.0f) - sideMix);
        }
    }
    g.foldLastMid = mix;
    g.foldLastSide = sideMix;

    const VF out = filterLanes(g.mainFilter, g.mainFilter, p.filterMode, g.drive, g.driveNormal, folded);
    const VF gain = kVoiceGain * (1.0f + kPressureGain * g.pressure) * ae * g.velocityGain;
    if (side != nullptr && p.unison > 0.0f && p.stereo > 0.0f) {
        const VF s = filterLanes(g.sideFilter, g.mainFilter, p.filterMode, g.drive, g.driveNormal, foldedSide);
        addLanes(side[frame], keep(g.active, gain * s));
    } else if (p.unison > 0.0f && p.stereo > 0.0f) {
        // Mono output: the side filter still runs, as in the one-voice render.
        filterLanes(g.sideFilter, g.mainFilter, p.filterMode, g.drive, g.driveNormal, foldedSide);
    }
    addLanes(mid[frame], keep(g.active, gain * out));
}

// The values of frame `frame` of the sub-block that all voices share.
QLUME_LANE_INLINE FrameValues frameValues(const VoiceEngine& engine, int32_t frame)
{
    const EngineParams& p = engine.params;
    FrameValues f;
    f.lfo = engine.lfoBuffer[frame];
    f.morph = std::clamp(p.morph + f.lfo * p.morphMotion, 0.0f, 1.0f);
    f.foldAmount = std::clamp(0.01f * (p.fold + f.lfo * p.foldMotion), 0.0f, 1.0f);
    if (f.foldAmount > 0.0f) {
        f.foldGain = 1.0f + kFoldGainRange * f.foldAmount;
        f.foldScale = 0.25f / std::sqrt(f.foldGain);
    }
    return f;
}

// A group's voices one at a time, for a group the lanes cannot take.
void renderGroupByVoice(VoiceEngine& engine, int32_t first, float* mid, float* side, int32_t frames)
{
    for (int32_t v = first; v < first + kLanes; ++v) {
        if (engine.voices[v].ampEnv.stage != kEnvIdle) {
            renderVoice(engine, engine.voices[v], mid, side, frames, engine.vibratoDepth);
        }
    }
}

// The frame loop over the lane groups. On x86_64 it is also built for the
// processors with AVX2 (chosen when the library loads): the eight float
// lanes then fill one register instead of two, the double lanes two instead
// of four.
#if defined(__x86_64__)
__attribute__((target_clones("arch=x86-64-v3", "default")))
#endif
void renderFrames(VoiceLanes* groups, const bool* laned, VoiceEngine& engine, float* mid, float* side,
                  int32_t frames)
{
    const EngineParams& p = engine.params;
    for (int32_t g = 0; g < kVoiceGroups; ++g) {
        if (laned[g]) {
            groups[g].smoothing = anySmoothing(groups[g]);
            groups[g].filterEnv.resting = envResting(groups[g].filterEnv);
            groups[g].ampEnv.resting = envResting(groups[g].ampEnv);
            for (OscLanes& o : groups[g].osc) {
                o.fading = anyLane(o.fadeProgress < VF::all(1.0f));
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
    for (int32_t i = 0; i < frames; ++i) {
        const FrameValues values = frameValues(engine, i);
        for (int32_t g = 0; g < kVoiceGroups; ++g) {
            if (laned[g]) {
                renderLanesFrame(groups[g], engine, values, spectral, sums, i, engine.vibratoDepth, mid, side);
            }
        }
    }
}

static_assert(kSubBlockFrames <= kSpectralFrames, "a sub-block's amplitudes fit SpectralFrames");

}  // namespace

void renderVoicesInLanes(VoiceEngine& engine, float* mid, float* side, int32_t frames)
{
    VoiceLanes groups[kVoiceGroups];
    bool laned[kVoiceGroups] = {};
    for (int32_t g = 0; g < kVoiceGroups; ++g) {
        if (!loadVoiceLanes(groups[g], engine, g * kLanes)) {
            renderGroupByVoice(engine, g * kLanes, mid, side, frames);
        } else {
            laned[g] = groups[g].activeBits != 0;
        }
    }
    bool any = false;
    for (const bool l : laned) {
        any = any || l;
    }
    if (!any) {
        return;
    }
    renderFrames(groups, laned, engine, mid, side, frames);
    for (int32_t g = 0; g < kVoiceGroups; ++g) {
        if (laned[g]) {
            storeVoiceLanes(groups[g], engine, frames);
        }
    }
}

}  // namespace qlume
