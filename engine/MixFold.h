// Per-sample oscillator mix of a voice (X-Morph crossfade, spectral blend,
// unison pair with its stereo difference) and the sine wavefolder after it.
#pragma once

#include "engine/EngineParams.h"
#include "engine/Voice.h"

namespace qlume {

struct MidSide {
    float mid = 0.0f;
    float side = 0.0f;
};

// Renders one sample of the voice's oscillators (osc1, osc2, osc3, the
// spectral oscillator, the unison pair) and mixes them. lfo is the global
// LFO sample of this frame.
MidSide mixOscillators(VoiceState& voice, const EngineParams& params, float lfo);

// Folds the mix and the side signal; keeps the previous inputs for the
// fold's interpolation.
MidSide wavefold(VoiceState& voice, const EngineParams& params, float lfo, float mix, float side);

// The four-point interpolated sine fold of sample x after input y, gain g.
float foldSample(float x, float y, float gain);

}  // namespace qlume
