// The voice's oscillator mix and wavefold, one sample at a time.
#include "engine/MixFold.h"

#include <algorithm>
#include <cmath>

#include "engine/AdditiveOscillator.h"

namespace qlume {

namespace {

// Share of the X-Morph crossfade and of the plain sum in the mix: the sum
// keeps all three oscillators faintly present at every morph position.
constexpr float kMorphWeight = 0.85f;
constexpr float kSumWeight = 0.3f;
// Each unison copy adds half the unison amount; the mix is renormalised by
// 1 + 0.85 * unison so that full unison is not much louder.
constexpr float kUnisonNormalise = 0.85f;
// The fold gain runs from 1 (no fold) to 8 at 100 %.
constexpr float kFoldGainRange = 7.0f;

}  // namespace

MidSide mixOscillators(VoiceState& voice, const EngineParams& params, float lfo)
{
    const float s1 = oscSample(voice.osc1);
    const float s2 = oscSample(voice.osc2);
    const float s3 = oscSample(voice.osc3);

    float spectral = 0.0f;
    if (params.spectralBlend > 0.0f) {
        const float colour = std::clamp(params.colour + 3.0f * lfo * params.morphMotion, 0.0f, 3.0f);
        spectral = static_cast<float>(
            spectralSample(params.engine, voice.enginePhase, voice.engineIncrement, colour, voice.noteTime));
    }
    const double phase = voice.enginePhase + voice.engineIncrement;
    voice.enginePhase = phase - std::floor(phase);
    voice.noteTime += 1.0 / static_cast<double>(voice.osc1.sampleRate);

    const float o1 = params.osc1Level * s1;
    const float o2 = params.osc2Level * (s2 + params.spectralBlend * (spectral - s2));
    const float o3 = params.osc3Level * s3;

    const float m = std::clamp(params.morph + lfo * params.morphMotion, 0.0f, 1.0f);
    const float x = m < 0.5f ? o1 + (o2 - o1) * 2.0f * m : o2 + (o3 - o2) * (2.0f * m - 1.0f);
    float mix = kMorphWeight * x + kSumWeight * (o1 + o2 + o3);

    float side = 0.0f;
    if (params.unison > 0.0f) {
        const float u1 = params.osc1Level * oscSample(voice.unisonLow);
        const float u2 = params.osc1Level * oscSample(voice.unisonHigh);
        const float n = 1.0f / (1.0f + kUnisonNormalise * params.unison);
        mix = n * (mix + 0.5f * params.unison * (u1 + u2));
        side = 0.01f * params.stereo * n * 0.5f * params.unison * (u1 - u2);
    }
    return {mix, side};
}

float foldSample(float x, float y, float gain)
{
    // The four arguments gain * (y + j (x - y) / 4), j = 1..4, are equally
    // spaced: one sine and cosine of the first and of the spacing give the
    // other three by the angle-addition rule.
    const float step = gain * 0.25f * (x - y);
    const float first = gain * y + step;
    float s = std::sin(first);
    float c = std::cos(first);
    const float sinStep = std::sin(step);
    const float cosStep = std::cos(step);
    float sum = s;
    for (int j = 1; j < 4; ++j) {
        const float rotated = s * cosStep + c * sinStep;
        c = c * cosStep - s * sinStep;
        s = rotated;
        sum += s;
    }
    return sum * 0.25f / std::sqrt(gain);
}

MidSide wavefold(VoiceState& voice, const EngineParams& params, float lfo, float mix, float side)
{
    const float k = std::clamp(0.01f * (params.fold + lfo * params.foldMotion), 0.0f, 1.0f);
    if (k <= 0.0f) {
        voice.foldLastMid = mix;
        voice.foldLastSide = side;
        return {mix, side};
    }
    const float gain = 1.0f + kFoldGainRange * k;
    const float midOut = mix + k * (foldSample(mix, voice.foldLastMid, gain) - mix);
    const float foldedSide =
        (voice.foldLastSide != 0.0f || side != 0.0f) ? foldSample(side, voice.foldLastSide, gain) : 0.0f;
    const float sideOut = side + k * (foldedSide - side);
    voice.foldLastMid = mix;
    voice.foldLastSide = side;
    return {midOut, sideOut};
}

}  // namespace qlume
