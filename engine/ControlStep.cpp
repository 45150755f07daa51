// The control step of the lanes of a voice group that step on the same
// frame (the voices of a chord start together, so they step together): note
// frequency, the oscillators' frequencies and mip levels, the spectral
// oscillator's increment with its harmonic count and phasor turn, and the
// filter's cutoff and coefficients. The exponentials, tangents and phasor
// turns are the branch-free ones of engine/ControlMath.h, made for all lanes
// at once.
#include <algorithm>
#include <cmath>

#include "engine/ControlMath.h"
#include "engine/VoiceEngine.h"

namespace qlume {
inline namespace QLUME_LANE_NAMESPACE {

namespace {

constexpr double kTwoPiDouble = 6.283185307179586;
// The phasors are made again from the phase every 256 samples.
constexpr uint32_t kResyncMask = 255;

QLUME_UNIT_INLINE VI laneMask(uint32_t bits)
{
    int32_t m[kLanes];
    for (int32_t l = 0; l < kLanes; ++l) {
        m[l] = ((bits >> l) & 1u) != 0 ? -1 : 0;
    }
    return VI::load(m);
}

// MPE's per-channel expression of the lanes of `ticking`: the new pressure
// and slide targets and the per-note bend in semitones.
void mpeTargets(VoiceState& g, const MpeChannelState& mpe, uint32_t ticking, VF& noteBend)
{
    float pressure[kLanes], slide[kLanes], bend[kLanes];
    g.pressureTarget.store(pressure);
    g.slideTarget.store(slide);
    for (int32_t l = 0; l < kLanes; ++l) {
        bend[l] = 0.0f;
        if (((ticking >> l) & 1u) == 0) {
            continue;
        }
        const int32_t c = g.channel[l];
        pressure[l] = mpe.pressureRouted ? mpe.channelPressure[c] : 0.0f;
        slide[l] = mpe.slideRouted ? 2.0f * mpe.channelSlide[c] - 1.0f : 0.0f;
        if (isMemberChannel(mpe, c)) {
            bend[l] = mpe.channelBend[c] * static_cast<float>(mpe.perNoteBendRange);
        }
    }
    g.pressureTarget = VF::load(pressure);
    g.slideTarget = VF::load(slide);
    noteBend = VF::load(bend);
}

// Under vibrato every lane's increment changes every step: one turnOf on all
// lanes then replaces a sine and a cosine per lane. Every 16th control step
// of a lane (256 samples) makes its phasors exactly again: turned, they
// drift by a few units in the last place per sample. The harmonic counts are
// made again for the lanes whose increment `moved`: the others keep the count
// of the same recipe and increment (the recipe is fixed within a sub-block,
// whose start makes every lane's count).
QLUME_UNIT_INLINE void afterControlStep(VoiceState& g, VoiceEngine& engine, uint32_t ticking, uint32_t moved,
                                        int32_t frame)
{
    SpectralState& s = g.spectral;
    double increment[kLanes], made[kLanes];
    g.engineIncrement.store(increment);
    s.turnIncrement.store(made);
    uint32_t changed = 0;
    for (int32_t l = 0; l < kLanes; ++l) {
        changed |= static_cast<uint32_t>(increment[l] != made[l]) << l;
    }
    changed &= ticking;
    if (changed != 0) {
        VD sine, cosine;
        turnOf(g.engineIncrement, sine, cosine);
        double ts[kLanes], tc[kLanes], ns[kLanes], nc[kLanes];
        s.turnSine.store(ts);
        s.turnCosine.store(tc);
        sine.store(ns);
        cosine.store(nc);
        for (int32_t l = 0; l < kLanes; ++l) {
            if ((changed >> l) & 1u) {
                made[l] = increment[l];
                ts[l] = ns[l];
                tc[l] = nc[l];
            }
        }
        s.turnIncrement = VD::load(made);
        s.turnSine = VD::load(ts);
        s.turnCosine = VD::load(tc);
    }
    const int32_t recipe = recipeHarmonics(engine.params.engine);
    for (int32_t l = 0; l < kLanes; ++l) {
        if (((ticking >> l) & 1u) == 0) {
            continue;
        }
        if ((moved >> l) & 1u) {
            g.harmonics[l] = harmonicsTaken(recipe, increment[l]);
        }
        if (((g.controlCounter[l] + static_cast<uint32_t>(frame)) & kResyncMask) == 0) {
            remakePhasors(g, l, frame);
        }
    }
}

}  // namespace

void harmonicRange(VoiceState& g)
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

void runEnginePhase(VoiceState& g, int32_t l, int32_t frame)
{
    const int32_t frames = frame - g.phaseFrame[l];
    if (frames > 0) {
        // Below 64 * 0.49 + 1, so the truncation is the whole part.
        const double x = g.enginePhase[l] + static_cast<double>(frames) * g.engineIncrement[l];
        g.enginePhase.set(l, x - static_cast<double>(static_cast<int32_t>(x)));
        g.phaseFrame[l] = frame;
    }
}

void remakePhasors(VoiceState& g, int32_t l, int32_t frame)
{
    runEnginePhase(g, l, frame);
    const double phase = kTwoPiDouble * g.enginePhase[l];
    const double sweep = kOrbitSweepRate * (g.noteTime[l] + static_cast<double>(frame) * g.noteTimeStep);
    g.spectral.sine.set(l, std::sin(phase));
    g.spectral.cosine.set(l, std::cos(phase));
    g.spectral.sweepSine.set(l, std::sin(sweep));
    g.spectral.sweepCosine.set(l, std::cos(sweep));
}

float offsetFactor(VoiceEngine& engine, float semitones)
{
    if (semitones != engine.offsetFactorSemitones) {
        engine.offsetFactorSemitones = semitones;
        engine.offsetFactor = exp2Of(semitones / 12.0f);
    }
    return engine.offsetFactor;
}

// Built like the frame loop for AVX2 processors as well (see VoiceRender.cpp).
QLUME_LANE_CLONES
void controlStep(VoiceState& g, VoiceEngine& engine, uint32_t ticking, int32_t frame, float lfo, float vibratoDepth,
                 const VF& filterEnv)
{
    const EngineParams& p = engine.params;
    const MpeChannelState& mpe = engine.mpe;
    // The spectral phase at the increment it ran with until this frame.
    for (int32_t l = 0; l < kLanes; ++l) {
        if ((ticking >> l) & 1u) {
            runEnginePhase(g, l, frame);
        }
    }
    const VI mask = laneMask(ticking);
    const VF n = osclanes::clampOf(g.pitch, 0.0f, kHighestNote);

    // The pitch factor 2^((n - 69) / 12), made again where n moved (held
    // notes without glide skip the exponential).
    const VI moved = mask & (n != g.pitchFactorNote);
    if (anyLane(moved)) {
        g.pitchFactor = select(moved, exp2Of((n - 69.0f) / VF::all(12.0f)), g.pitchFactor);
        g.pitchFactorNote = select(moved, n, g.pitchFactorNote);
    }

    // F = 440 2^((n - 69) / 12) bendRatio 2^((noteBend + depth lfo) / 12),
    // the cutoff moved by MPE's expression octaves 2 slide + 3 pressure
    // (before this frame's smoothing). Without MPE the targets are 0 and the
    // offset is the same for every lane.
    VF f;
    VF cutoff;
    if (mpe.enabled) {
        VF noteBend;
        mpeTargets(g, mpe, ticking, noteBend);
        const VF offset = exp2Of((noteBend + vibratoDepth * lfo) / VF::all(12.0f));
        f = 440.0f * g.pitchFactor * engine.pitchBend.bendRatio * offset;
        const VF expression = 2.0f * g.slide + 3.0f * g.pressure;
        cutoff =
            filterCutoff(p.cutoffHz, g.maxCutoff, expression, lfo, p.lfoFilter, filterEnv, p.envAmount, n, p.keyTrack);
    } else {
        g.pressureTarget = keep(~mask, g.pressureTarget);
        g.slideTarget = keep(~mask, g.slideTarget);
        const float noteBend = 0.0f;
        const float offset = offsetFactor(engine, noteBend + vibratoDepth * lfo);
        f = 440.0f * g.pitchFactor * engine.pitchBend.bendRatio * offset;
        const float expression = 0.0f;
        cutoff =
            filterCutoff(p.cutoffHz, g.maxCutoff, expression, lfo, p.lfoFilter, filterEnv, p.envAmount, n, p.keyTrack);
    }

    // The oscillators' increments and mip levels follow from their
    // frequencies (and the rates, which remake them themselves): where no
    // ticking lane's frequency moved by a bit, they are left as they are.
    // Oscillator 1's is tested first: with a moving pitch it alone decides.
    const VF f1 = f * p.osc1Ratio;
    const VF fLow = f1 / VF::all(p.unisonRatio);
    const VF fHigh = f1 * p.unisonRatio;
    const VF f3 = f * p.osc3Ratio;
    const VF f2 = f * p.osc2Ratio * p.osc2DetuneRatio;
    const auto kept = [](VF frequency, const OscState& o) { return bitsOf(frequency) == bitsOf(o.frequency); };
    if (anyLane(mask & ~kept(f1, g.osc[kOsc1])) ||
        anyLane(mask & ~(kept(fLow, g.osc[kUnisonLow]) & kept(fHigh, g.osc[kUnisonHigh]) & kept(f3, g.osc[kOsc3]) &
                         kept(f2, g.osc[kOsc2])))) {
        setOscFrequency(g.osc[kUnisonLow], fLow, mask);
        setOscFrequency(g.osc[kUnisonHigh], fHigh, mask);
        setOscFrequency(g.osc[kOsc3], f3, mask);
        setOscFrequency(g.osc[kOsc1], f1, mask);
        setOscFrequency(g.osc[kOsc2], f2, mask);
    }

    // engineIncrement = min(f2 / sampleRate, 0.49) in double (std::min(a, b)
    // is b only where b < a).
    const VD ratio = widen(g.osc[kOsc2].frequency) / VD::all(engine.sampleRate);
    const VD limit = VD::all(additive::kMaxEngineIncrement);
    double next[kLanes], increment[kLanes];
    select(limit < ratio, limit, ratio).store(next);
    g.engineIncrement.store(increment);
    uint32_t incrementMoved = 0;
    for (int32_t l = 0; l < kLanes; ++l) {
        if ((ticking >> l) & 1u) {
            incrementMoved |= static_cast<uint32_t>(next[l] != increment[l]) << l;
            increment[l] = next[l];
        }
    }
    g.engineIncrement = VD::load(increment);

    filterSetup(g.mainFilter, mask, cutoff, filterResonance(p.resonance), g.filterSampleRate);
    filterFlush(g.mainFilter.integrators, mask);
    // The side filter runs (and decays) only with unison stereo.
    if (sideFilterRuns(p)) {
        filterFlush(g.sideFilter, mask);
    }

    afterControlStep(g, engine, ticking, incrementMoved, frame);
    // The range of the counts, made at the sub-block's start, moves only with them.
    if (incrementMoved != 0) {
        harmonicRange(g);
    }
}

}  // namespace QLUME_LANE_NAMESPACE
}  // namespace qlume
