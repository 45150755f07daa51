// What the voice engine is told once per block, in its own units: the block
// values, the two envelopes' times, the oscillators' shape choices, the LFO,
// the pitch-bend range and the MPE configuration. The instrument fills it
// from its parameters at the block start; the engine knows no parameter.
// The member initialisers are the values at the parameters' defaults, so a
// test sets only what it is about.
#pragma once

#include <cstdint>

#include "engine/EngineParams.h"
#include "engine/Lfo.h"

namespace qlume {

struct EnvelopeSettings {
    float attackMs = 5.0f;
    float decayMs = 200.0f;
    float sustain = 0.8f;  // level, 0..1
    float releaseMs = 200.0f;
};

struct LfoSettings {
    int32_t shape = kLfoSine;  // 0 sine .. 4 sample and hold; others are limited to that range
    bool sync = false;         // the rate follows the host tempo (and the phase its song position)
    float beats = 1.0f;        // length of one cycle in beats, read while synced
    float rateHz = 5.0f;       // the free rate, read while not synced
};

// The MPE zone and routing as the framework's MPE settings give them.
struct MpeConfig {
    bool enabled = false;
    bool upperZone = false;
    int32_t memberCount = 15;
    int32_t perNoteBendRange = 48;  // semitones
    bool pressureRouted = false;
    bool slideRouted = false;
};

struct EngineSettings {
    EngineParams params;  // the block values, copied into the engine as they are
    EnvelopeSettings ampEnv;
    EnvelopeSettings filterEnv{5.0f, 300.0f, 0.2f, 300.0f};
    // Shape choices of oscillators 1 to 3 (unison follows oscillator 1):
    // 0 plays the oscillator's basic wave, 1..4 a basic wave, 5.. a bank table.
    // Values outside 0..kShapeMax are limited to that range.
    int32_t shape1 = 0;
    int32_t shape2 = 0;
    int32_t shape3 = 0;
    LfoSettings lfo;
    float bendRange = 2.0f;  // semitones of a full pitch-bend
    MpeConfig mpe;
};

}  // namespace qlume
