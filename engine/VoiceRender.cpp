// Rendering the sounding voices: sub-blocks of at most 64 frames sharing one
// LFO buffer and one vibrato depth; per voice a 16-sample control grid for
// pitch, oscillator frequencies and the filter, and per-sample envelopes,
// smoothing, oscillators, fold, filter and gain.
#include <algorithm>
#include <cmath>

#include "engine/ControlMath.h"
#include "engine/MixFold.h"
#include "engine/Smoothing.h"
#include "engine/VoiceEngine.h"
#include "engine/VoiceLanes.h"

namespace qlume {

namespace {

// The spectral oscillator's increment stays below half the sample rate.
constexpr double kMaxEngineIncrement = 0.49;
// Each voice contributes at half level; MPE pressure adds up to 50 %.
constexpr float kVoiceGain = 0.5f;
constexpr float kPressureGain = 0.5f;

}  // namespace

float pitchFactor(VoiceState& voice, float n)
{
    if (n != voice.pitchFactorNote) {
        voice.pitchFactorNote = n;
        voice.pitchFactor = exp2Of((n - 69.0f) / 12.0f);
    }
    return voice.pitchFactor;
}

float offsetFactor(VoiceEngine& engine, float semitones)
{
    if (semitones != engine.offsetFactorSemitones) {
        engine.offsetFactorSemitones = semitones;
        engine.offsetFactor = exp2Of(semitones / 12.0f);
    }
    return engine.offsetFactor;
}

void controlTick(VoiceEngine& engine, VoiceState& voice, float lfo, float vibratoDepth, float filterEnv)
{
    const EngineParams& p = engine.params;
    const MpeChannelState& mpe = engine.mpe;
    const float n = std::clamp(voice.pitch, 0.0f, 127.0f);

    float noteBend = 0.0f;
    float octaves = 0.0f;
    if (mpe.enabled) {
        const int32_t c = voice.channel;
        voice.pressureTarget = mpe.pressureRouted ? mpe.channelPressure[c] : 0.0f;
        voice.slideTarget = mpe.slideRouted ? 2.0f * mpe.channelSlide[c] - 1.0f : 0.0f;
        if (isMemberChannel(mpe, c)) {
            noteBend = mpe.channelBend[c] * static_cast<float>(mpe.perNoteBendRange);
        }
        octaves = 2.0f * voice.slide + 3.0f * voice.pressure;
    } else {
        voice.pressureTarget = 0.0f;
        voice.slideTarget = 0.0f;
    }

    const float f = 440.0f * pitchFactor(voice, n) * engine.pitchBend.bendRatio *
                    offsetFactor(engine, noteBend + vibratoDepth * lfo);
    const float f1 = f * p.osc1Ratio;
    setOscFrequency(voice.unisonLow, f1 / p.unisonRatio);
    setOscFrequency(voice.unisonHigh, f1 * p.unisonRatio);
    setOscFrequency(voice.osc3, f * p.osc3Ratio);
    setOscFrequency(voice.osc1, f1);
    setOscFrequency(voice.osc2, f * p.osc2Ratio * p.osc2DetuneRatio);
    voice.engineIncrement =
        std::min(static_cast<double>(voice.osc2.frequency) / engine.sampleRate, kMaxEngineIncrement);

    const FilterTarget target = filterTarget(voice.mainFilter, p.cutoffHz, p.resonance, octaves, lfo, p.lfoFilter,
                                             filterEnv, p.envAmount, n, p.keyTrack);
    filterSetup(voice.mainFilter, voice.sideFilter, target.cutoff, target.resonance);
}

void renderVoice(VoiceEngine& engine, VoiceState& voice, float* mid, float* side, int32_t frames, float vibratoDepth)
{
    const EngineParams& p = engine.params;
    const bool sideFiltered = p.unison > 0.0f && p.stereo > 0.0f;
    for (int32_t i = 0; i < frames; ++i) {
        const float fe = envStep(voice.filterEnv);
        const float ae = envStep(voice.ampEnv);
        const float lfo = engine.lfoBuffer[i];
        if ((voice.controlCounter & (kControlInterval - 1)) == 0) {
            controlTick(engine, voice, lfo, vibratoDepth, fe);
        }
        voice.controlCounter += 1;

        smooth(voice.pitch, voice.pitchTarget, voice.glideCoef);
        smooth(voice.pressure, voice.pressureTarget, voice.pressureCoef);
        smooth(voice.slide, voice.slideTarget, voice.slideCoef);

        const MidSide mixed = mixOscillators(voice, p, lfo);
        const MidSide folded = wavefold(voice, p, lfo, mixed.mid, mixed.side);

        const float m = filterProcess(voice.mainFilter, p.filterMode, folded.mid);
        const float s = sideFiltered ? filterProcess(voice.sideFilter, p.filterMode, folded.side) : 0.0f;

        const float gain = kVoiceGain * (1.0f + kPressureGain * voice.pressure) * ae * voice.velocityGain;
        if (side != nullptr) {
            side[i] += gain * s;
        }
        mid[i] += gain * m;
    }
}

namespace {}  // namespace

void renderVoices(VoiceEngine& engine, const mpc::ProcessContext& context, int32_t first, int32_t end)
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
        for (int32_t j = 0; j < n; ++j) {
            // A wheel on its target stays there: the step is skipped.
            if (wheel.modWheel != wheel.modWheelTarget) {
                wheel.modWheel = modWheelStep(wheel.modWheel, wheel.modWheelTarget, wheel.modWheelCoef);
            }
            engine.lfoBuffer[j] = lfoTick(engine.lfo);
        }
        engine.vibratoDepth = engine.params.lfoPitch + engine.params.wheelVib * wheel.modWheel;

        float* const mid = midBuffer + a;
        float* const side = sideBuffer != nullptr ? sideBuffer + a : nullptr;
        bool sounding[kVoiceCount];
        for (int32_t v = 0; v < kVoiceCount; ++v) {
            sounding[v] = engine.voices[v].ampEnv.stage != kEnvIdle;
        }
        if (engine.laneRendering) {
            renderVoicesInLanes(engine, mid, side, n);
        } else {
            for (int32_t v = 0; v < kVoiceCount; ++v) {
                if (sounding[v]) {
                    renderVoice(engine, engine.voices[v], mid, side, n, engine.vibratoDepth);
                }
            }
        }
        for (int32_t v = 0; v < kVoiceCount; ++v) {
            if (sounding[v] && engine.voices[v].ampEnv.stage == kEnvIdle) {
                freeSlot(engine.allocator.slots[v]);
            }
        }
        a += n;
    }
}

}  // namespace qlume
