// Once per block, before any event of the block and before any sample: the
// instrument's settings become the block values, and what the voices need is
// pushed into all eight of them. Parameter changes therefore take effect at
// block boundaries; within a block only MIDI changes anything.
#include <algorithm>
#include <cmath>

#include "engine/Smoothing.h"
#include "engine/VoiceEngine.h"

namespace qlume {
// Copies the block's settings into the engine, derives the bend ratio and the LFO's rate from
// them, then writes envelope coefficients, glide, wave shapes, pulse width and drive into every
// voice group. Envelopes and glide are set up again only when their settings differ from the
// values cached in the engine. Their coefficients also depend on the sample rate, so prepareGroups
// must invalidate both caches.
inline namespace QLUME_LANE_NAMESPACE {

namespace {

constexpr int32_t kLfoShapeMax = kLfoSampleHold;
// Host tempi outside 1..999 BPM are not trusted; 120 BPM stands in for them.
constexpr double kFallbackTempo = 120.0;

void updateLfo(LfoState& lfo, const LfoSettings& settings, const mpc::ProcessContext& context)
{
    lfo.shape = std::clamp(settings.shape, 0, kLfoShapeMax);
    float rate;
    if (settings.sync) {
        lfo.beats = settings.beats;
        // Written as an accepted range, so a NaN tempo fails both comparisons and takes the
        // fallback too.
        const double tempo = (context.tempo > 1.0 && context.tempo < 999.0) ? context.tempo : kFallbackTempo;
        // Seconds per cycle: 1 beat at 120 BPM gives 0.5 s, hence a rate of 2 Hz.
        const double period = static_cast<double>(lfo.beats) * 60.0 / tempo;
        rate = period > 0.0 ? static_cast<float>(1.0 / period) : 0.0f;
        // Without a running transport and a valid position the phase is left alone and runs on
        // from where it was.
        if (context.transportPlaying && context.ppqPosValid) {
            const double x = context.ppqPos / static_cast<double>(lfo.beats);
            double phase = x - std::trunc(x);
            // trunc rounds toward zero, so a negative song position leaves a negative fraction:
            // -0.25 cycles becomes phase 0.75.
            if (phase < 0.0) {
                phase += 1.0;
            }
            // A phase that rounds up to 1 in single precision is the cycle start.
            const float locked = static_cast<float>(phase);
            lfo.phase = locked < 1.0f ? locked : 0.0f;
        }
    } else {
        rate = settings.rateHz;
    }
    lfo.rateHz = rate;
    lfo.increment = lfoIncrement(rate, lfo.sampleRate);
}

}  // namespace

void updateGroups(VoiceEngine& engine, const EngineSettings& settings, const mpc::ProcessContext& context)
{
    engine.params = settings.params;
    const EngineParams& p = engine.params;

    PitchBendState& bend = engine.pitchBend;
    bend.bendRange = settings.bendRange;
    // Made again each block because a changed range alters the ratio even while the bend value
    // stands still.
    bend.bendRatio = bendRatioFor(bend.bendValue, bend.bendRange);

    engine.mpe.enabled = settings.mpe.enabled;
    engine.mpe.upperZone = settings.mpe.upperZone;
    engine.mpe.memberCount = settings.mpe.memberCount;
    engine.mpe.perNoteBendRange = settings.mpe.perNoteBendRange;
    engine.mpe.pressureRouted = settings.mpe.pressureRouted;
    engine.mpe.slideRouted = settings.mpe.slideRouted;

    updateLfo(engine.lfo, settings.lfo, context);

    const EnvelopeSettings& amp = settings.ampEnv;
    const EnvelopeSettings& filter = settings.filterEnv;
    const float envValues[8] = {amp.attackMs,    amp.decayMs,    amp.sustain,    amp.releaseMs,
                                filter.attackMs, filter.decayMs, filter.sustain, filter.releaseMs};
    // Starts true after prepareGroups has cleared the flag, which forces a set-up even with equal
    // settings.
    bool envChanged = !engine.envCacheValid;
    for (int32_t i = 0; i < 8 && !envChanged; ++i) {
        envChanged = envValues[i] != engine.envCache[i];
    }
    const bool glideChanged = p.glideMs != engine.lastGlideMs;
    // The time goes in as samples: 50 ms at 48 kHz is 2400. The 1.0 is never written to a group.
    const float glideCoef =
        glideChanged ? onePoleCoef(p.glideMs * 0.001f * static_cast<float>(context.sampleRate)) : 1.0f;

    const int32_t shape1 = std::clamp(settings.shape1, 0, kShapeMax);
    const int32_t shape2 = std::clamp(settings.shape2, 0, kShapeMax);
    const int32_t shape3 = std::clamp(settings.shape3, 0, kShapeMax);
    const float pulseWidth = std::clamp(p.pulseWidth, 0.05f, 0.95f);
    // Maps the drive amount 0..1 to a gain of 1..10, so 0.5 gives 5.5; negative amounts stay at 1.
    const float drive = std::max(1.0f + 9.0f * p.drive, 1.0f);

    for (VoiceState& group : voiceGroups(engine)) {
        if (envChanged) {
            envSetup(group.ampEnv, envValues[0], envValues[1], envValues[2], envValues[3]);
            envSetup(group.filterEnv, envValues[4], envValues[5], envValues[6], envValues[7]);
        }
        if (glideChanged) {
            group.glideCoef = VF::all(glideCoef);
        }
        selectShape(group.osc[kOsc1], shape1, p.osc1Wave);
        selectShape(group.osc[kOsc2], shape2, p.osc2Wave);
        selectShape(group.osc[kOsc3], shape3, p.osc3Wave);
        selectShape(group.osc[kUnisonLow], shape1, p.osc1Wave);
        selectShape(group.osc[kUnisonHigh], shape1, p.osc1Wave);
        for (OscState& osc : group.osc) {
            osc.pulseWidth = pulseWidth;
        }
        group.drive = drive;
        group.driveNormal = driveNormal(drive);
    }

    // Cached as received, before envSetup clamps the sustain, so the next block compares like with
    // like.
    std::copy(envValues, envValues + 8, engine.envCache);
    engine.envCacheValid = true;
    engine.lastGlideMs = p.glideMs;
}

}  // namespace QLUME_LANE_NAMESPACE
}  // namespace qlume
