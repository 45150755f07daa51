// All voice-engine state of one instrument instance and the five operations
// it is driven with: the block's control update, rendering a stretch of
// frames, one MIDI event (these three from the output section's render loop),
// and the engine's share of prepare and reset. Plain records and fixed arrays only; nothing here allocates.
#pragma once

#include <cstdint>

#include "engine/EngineParams.h"
#include "engine/EngineSettings.h"
#include "engine/LaneAdditive.h"
#include "engine/Lfo.h"
#include "engine/Voice.h"
#include "framework/ProcessContext.h"

namespace qlume {

// Longest stretch rendered with one LFO buffer and one vibrato depth.
constexpr int32_t kSubBlockFrames = 64;
// Pitch, oscillator frequencies and filter coefficients move every 16 samples.
constexpr uint32_t kControlInterval = 16;

struct VoiceEngine {
    VoiceEngine();

    EngineParams params;
    VoiceState voices[kVoiceCount];
    VoiceAllocator allocator;
    ControllerState controller;
    PitchBendState pitchBend;
    MpeChannelState mpe;
    LfoState lfo;
    // Control-update caches: envelopes and glide are set up again only when
    // their parameters change (and always after prepare).
    bool envCacheValid = false;
    // Amplitude attack, decay, sustain, release, then the filter envelope's,
    // as last applied to the voices.
    float envCache[8] = {5.0f, 200.0f, 0.8f, 200.0f, 5.0f, 300.0f, 0.2f, 300.0f};
    float lastGlideMs = -1.0f;
    float lfoBuffer[kSubBlockFrames] = {};
    float vibratoDepth = 0.0f;  // semitones, fixed for a sub-block
    // 2^(x / 12) for the pitch offset x in semitones it was made for: every
    // voice stepping on the same frame shares the LFO's offset.
    float offsetFactorSemitones = 0.0f;
    float offsetFactor = 1.0f;
    double sampleRate = 44100.0;  // the prepared rate
    // The spectral amplitudes of the last rendered frame's colour.
    // Voices render side by side in SIMD lanes; false renders them one by
    // one (the plain reference the lane renderer is tested against).
    bool laneRendering = true;
};

// The block's control update from the instrument's settings; `context` gives
// the sample rate and the (sanitised) tempo and song position.
void updateControls(VoiceEngine& engine, const EngineSettings& settings, const mpc::ProcessContext& context);
void renderVoices(VoiceEngine& engine, const mpc::ProcessContext& context, int32_t first, int32_t end);
void handleMidi(VoiceEngine& engine, const mpc::MidiEventRecord& event);
void prepareEngine(VoiceEngine& engine, double sampleRate);  // engine steps of prepare
void resetEngine(VoiceEngine& engine);                       // engine steps of reset

// Pieces of the above, for the render driver and the tests.
void setSustainPedal(VoiceEngine& engine, bool down);
void allNotesOff(VoiceEngine& engine);
void renderVoice(VoiceEngine& engine, VoiceState& voice, float* mid, float* side, int32_t frames, float vibratoDepth);
void controlTick(VoiceEngine& engine, VoiceState& voice, float lfo, float vibratoDepth, float filterEnv);
// The two exponentials of a control step's pitch, kept while their argument
// stays the same: 2^((n - 69) / 12) of the voice's note number n, and
// 2^(x / 12) of the LFO's (and MPE bend's) offset x in semitones.
float pitchFactor(VoiceState& voice, float n);
float offsetFactor(VoiceEngine& engine, float semitones);

}  // namespace qlume
