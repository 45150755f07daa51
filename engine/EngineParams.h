// The voice engine's block values: every synthesis parameter the voices need,
// converted once per block into ready-to-use numbers. The instrument fills
// them (as part of EngineSettings) and the control update copies them in;
// while a block renders, the oscillators, voices, filter and LFO read only
// this record. The member initialisers are the values at the parameters'
// defaults.
#pragma once

#include <cstdint>

namespace qlume {

struct EngineParams {
    int32_t osc1Wave = 2;  // basic wave of oscillator 1 (0 sine .. 3 pulse)
    int32_t osc2Wave = 2;
    int32_t osc3Wave = 0;
    int32_t osc1Octave = 0;
    int32_t osc2Octave = 0;
    int32_t osc2Semi = 0;
    int32_t filterMode = 0;  // 0 LP, 1 BP, 2 HP, 3 notch
    float osc2DetuneCents = 8.0f;
    float osc1Level = 1.0f;  // levels and amounts are fractions of 1
    float osc2Level = 0.6f;
    float pulseWidth = 0.5f;
    float glideMs = 0.0f;
    float cutoffHz = 4000.0f;
    float resonance = 0.2f;
    float envAmount = 0.4f;
    float drive = 0.0f;
    float keyTrack = 0.5f;
    float velocitySens = 0.6f;
    float lfoPitch = 0.0f;  // semitones
    float lfoFilter = 0.0f;
    float wheelVib = 0.5f;   // semitones
    float osc1Ratio = 1.0f;  // frequency factors
    float osc2Ratio = 1.0f;
    float osc2DetuneRatio = 1.0046316744f;  // 8 cents
    float unisonRatio = 1.0069555501f;      // 12 cents
    float unison = 0.0f;
    float stereo = 75.0f;     // percent
    float fold = 0.0f;        // percent
    float foldMotion = 0.0f;  // percent
    float spectralBlend = 0.56f;
    float colour = 1.41f;  // 0..3
    int32_t engine = 0;    // spectral recipe: 0 Table, 1 Fold, 2 Orbit
    float osc3Ratio = 0.5f;
    float osc3Level = 0.48f;
    float morph = 0.38f;
    float morphMotion = 0.07f;
};

// Unison with a stereo side: the side signal is made and its filter runs
// (and decays), with a mono output too.
inline bool sideFilterRuns(const EngineParams& p) { return p.unison > 0.0f && p.stereo > 0.0f; }

}  // namespace qlume
