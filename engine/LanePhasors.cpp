// The spectral oscillator's upkeep in the lanes: the harmonic counts and
// their range, the phasors' turns for new increments, and their remaking from
// the phase every 256 samples, after the control steps and when a group is
// loaded.
#include <algorithm>
#include <cmath>

#include "engine/ControlMath.h"
#include "engine/VoiceEngine.h"
#include "engine/VoiceLanes.h"

namespace qlume {

namespace {

constexpr double kTwoPi = 6.283185307179586;
// The lanes' phasors are made again from the phase every 256 samples.
constexpr uint32_t kResyncMask = 255;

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
