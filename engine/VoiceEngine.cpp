// Construction of the voice engine and its share of prepare and reset.
#include "engine/VoiceEngine.h"

#include <algorithm>
#include <cmath>

namespace qlume {

namespace {

// MPE pressure and slide are smoothed over 15 ms, the mod wheel over 10 ms.
constexpr float kExpressionSeconds = 0.015f;
constexpr float kModWheelSeconds = 0.01f;
// The highest usable filter cutoff, as a fraction of the sample rate.
constexpr float kMaxCutoffRatio = 0.49f;

// One-pole coefficient for time constant tau; 1 (no smoothing) when tau is
// at most one sample.
float smoothingCoef(float tau, float sampleRate)
{
    const float samples = tau * sampleRate;
    return samples <= 1.0f ? 1.0f : 1.0f - std::exp(-1.0f / samples);
}

void prepareFilter(FilterState& filter, float sampleRate)
{
    filter.sampleRate = sampleRate;
    filter.maxCutoff = kMaxCutoffRatio * sampleRate;
    filter.cutoff = -1.0f;
    filter.resonance = -1.0f;
}

void prepareEnvelope(EnvState& env, float sampleRate)
{
    env.sampleRate = sampleRate;
    envSetup(env, env.attackMs, env.decayMs, env.sustain, env.releaseMs);
}

}  // namespace

VoiceEngine::VoiceEngine()
{
    for (VoiceState& voice : voices) {
        initVoice(voice);
    }
}

void prepareEngine(VoiceEngine& engine, double sampleRate)
{
    const float fs = static_cast<float>(sampleRate);
    engine.envCacheValid = false;
    engine.lastGlideMs = -1.0f;

    const float expressionCoef = smoothingCoef(kExpressionSeconds, fs);
    for (VoiceState& voice : engine.voices) {
        voice.pressureCoef = expressionCoef;
        voice.slideCoef = expressionCoef;
        for (OscState* osc : {&voice.osc1, &voice.osc2, &voice.osc3, &voice.unisonLow, &voice.unisonHigh}) {
            prepareOsc(*osc, fs);
        }
        prepareFilter(voice.sideFilter, fs);
        prepareFilter(voice.mainFilter, fs);
        prepareEnvelope(voice.ampEnv, fs);
        prepareEnvelope(voice.filterEnv, fs);
    }

    lfoPrepare(engine.lfo, fs);

    engine.controller.modWheelCoef = smoothingCoef(kModWheelSeconds, fs);
    engine.controller.modWheel = engine.controller.modWheelTarget;
    engine.sampleRate = sampleRate;
}

void resetEngine(VoiceEngine& engine)
{
    for (VoiceState& voice : engine.voices) {
        voice.ampEnv.stage = kEnvIdle;
        voice.ampEnv.value = 0.0f;
        voice.filterEnv.stage = kEnvIdle;
        voice.filterEnv.value = 0.0f;
        voice.sideFilter.ic1eq = voice.sideFilter.ic2eq = 0.0f;
        voice.mainFilter.ic1eq = voice.mainFilter.ic2eq = 0.0f;
        voice.foldLastMid = voice.foldLastSide = 0.0f;
        voice.note = -1;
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

}  // namespace qlume
