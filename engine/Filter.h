// Per-voice state-variable filter (trapezoidal integration) in four modes,
// preceded by a normalised soft-clip drive.
#pragma once

#include <cstdint>

namespace qlume {

// Numbers of the filter and of its cutoff targets, shared by the one-voice
// and the lane control steps.
// The float value of pi the coefficients are made with.
inline constexpr float kPi = 3.1415927f;
// Resonance 0 gives damping 2 (no peak), full resonance 0.02 (a peak of 50).
inline constexpr float kMaxDamping = 2.0f;
inline constexpr float kDampingRange = 1.98f;
// Modulation is limited to +-10 octaves before the exponential.
inline constexpr float kMaxOctaves = 10.0f;
// The lowest cutoff a modulated filter reaches.
inline constexpr float kMinCutoff = 5.0f;
// Key tracking is centred on middle C.
inline constexpr float kKeyTrackCentre = 60.0f;
inline constexpr float kHighestNote = 127.0f;
// Depth at full amount: LFO 4 octaves, filter envelope 8 octaves.
inline constexpr float kLfoOctaves = 4.0f;
inline constexpr float kEnvOctaves = 8.0f;

constexpr int32_t kFilterLowPass = 0;
constexpr int32_t kFilterBandPass = 1;
constexpr int32_t kFilterHighPass = 2;
constexpr int32_t kFilterNotch = 3;

struct FilterState {
    float cutoff = -1.0f;     // Hz the coefficients were made for; -1 = none yet
    float resonance = -1.0f;  // 0..1 the coefficients were made for; -1 = none yet
    float sampleRate = 44100.0f;
    float maxCutoff = 0.49f * 44100.0f;
    float g = 0.0f;   // tan(pi * cutoff / sampleRate)
    float k = 2.0f;   // damping 2 - 1.98 * resonance
    float a1 = 1.0f;  // 1 / (1 + g * (g + k))
    float a2 = 0.0f;  // g * a1
    float a3 = 0.0f;  // g * a2
    float ic1eq = 0.0f;
    float ic2eq = 0.0f;
    float drive = 1.0f;  // input drive factor >= 1
};

struct FilterTarget {
    float cutoff;     // Hz, within 5 .. maxCutoff
    float resonance;  // 0..1
};

// Cutoff and resonance a voice's filter should have at a control step.
//   filter            the voice's main filter (for its maxCutoff)
//   cutoffHz          the cutoff parameter in Hz
//   resonance         the resonance parameter as a fraction (may be out of 0..1)
//   expressionOctaves 2 * slide + 3 * pressure with MPE enabled, else 0
//   lfo               the LFO sample of this frame (-1..1)
//   lfoFilter         LFO-to-cutoff depth as a fraction (4 octaves at 1)
//   filterEnv         the filter envelope's present value
//   envAmount         envelope-to-cutoff depth as a fraction (8 octaves at 1)
//   pitch             the voice's gliding pitch as a note number
//   keyTrack          key tracking as a fraction (1 = one octave per octave, around note 60)
FilterTarget filterTarget(const FilterState& filter, float cutoffHz, float resonance, float expressionOctaves,
                          float lfo, float lfoFilter, float filterEnv, float envAmount, float pitch, float keyTrack);

// Makes the main filter's coefficients for (cutoff, resonance) when either
// differs from what they were made for, then copies them to the side filter
// (whose integrators and drive stay its own).
void filterSetup(FilterState& main, FilterState& side, float cutoff, float resonance);

// One sample in mode 0 LP, 1 BP, 2 HP, 3 notch.
float filterProcess(FilterState& filter, int32_t mode, float x);

// Odd rational approximation of tanh, saturating at exactly +-1 beyond +-4.97.
float softClip(float y);

}  // namespace qlume
