// The voices' state in lanes, and the note handling's operations on the slot
// table (engine/VoicePool.h) and on single lanes.
#pragma once

#include <cmath>
#include <cstdint>

#include "engine/AdditiveOscillator.h"
#include "engine/Envelope.h"
#include "engine/Filter.h"
#include "engine/Oscillator.h"
#include "engine/VoicePool.h"
#include "engine/lanes/Lanes.h"

namespace qlume {
inline namespace QLUME_LANE_NAMESPACE {

constexpr int32_t kVoiceGroups = kVoiceCount / kLanes;
static_assert(kLanes <= 16, "a group's lanes fit the bits of VoiceState::tickAt");
constexpr int32_t kGroupOscillators = 5;  // osc1, osc2, osc3, unisonLow, unisonHigh
constexpr int32_t kOsc1 = 0;
constexpr int32_t kOsc2 = 1;
constexpr int32_t kOsc3 = 2;
constexpr int32_t kUnisonLow = 3;
constexpr int32_t kUnisonHigh = 4;

// The voices of one group, one voice per lane (all eight on x86_64 with AVX2,
// two groups of four elsewhere): lane l of every field is voice
// group * kLanes + l's. The voices' state lives here for good; note handling
// reads and writes one lane at a time, the renderer all of them at once.
struct VoiceState {
    // The spectral oscillator's phase 0..1 and the note time are only read
    // when a lane's phasors are made again (every 256 samples), so they are
    // not moved every sample: the phase is that of frame phaseFrame[l] of the
    // sub-block and runs on in one step to the frame a control step needs
    // (its increment changes only there) and to the sub-block's end; the note
    // time is that of the sub-block's start.
    VD enginePhase = VD::all(0.0);      // spectral oscillator phase 0..1
    VD engineIncrement = VD::all(0.0);  // its increment per sample, at most 0.49
    VD noteTime = VD::all(0.0);         // seconds since the voice started from silence
    SpectralState spectral;
    OscState osc[kGroupOscillators];  // osc1, osc2, osc3, unisonLow, unisonHigh
    // The lanes of plain numbers, where they leave the fields after them at
    // the places the frame loops were measured with (engine/PERFORMANCE.md).
    int32_t note[kLanes] = {};
    int32_t channel[kLanes] = {};
    uint32_t controlCounter[kLanes] = {};  // control step when the low 4 bits are 0
    int32_t phaseFrame[kLanes] = {};       // the frame of the sub-block enginePhase is at
    int32_t harmonics[kLanes] = {};        // each lane's spectral harmonic count
    VI active = VI::all(0);                // mask of the lanes whose voice sounds (with activeBits)
    VF pitchFactor = VF::all(1.0f);        // see pitchFactorNote
    FilterIntegrators sideFilter;          // on the main filter's coefficients
    VF foldLastMid = VF::all(0.0f);        // previous pre-fold samples, for the fold's interpolation
    VF foldLastSide = VF::all(0.0f);
    FilterState mainFilter;
    EnvState ampEnv;  // stage 0 = the voice is idle
    EnvState filterEnv;
    VF pitch = VF::all(0.0f);  // fractional MIDI note, glides toward pitchTarget
    VF pitchTarget = VF::all(0.0f);
    VF glideCoef = VF::all(1.0f);
    VF pressure = VF::all(0.0f);
    VF pressureTarget = VF::all(0.0f);
    VF pressureCoef = VF::all(1.0f);
    VF slide = VF::all(0.0f);
    VF slideTarget = VF::all(0.0f);
    VF slideCoef = VF::all(1.0f);
    VF velocityGain = VF::all(1.0f);
    // The voice gain with the pressure's share, 0.5 (1 + 0.5 pressure): made
    // before a sounding group's sub-block and wherever the pressure moves.
    VF pressureGain = VF::all(0.5f);
    // 2^((n - 69) / 12) for the note number n it was made for (-1: none yet):
    // the pitch rarely moves between control steps, its exponential is kept.
    VF pitchFactorNote = VF::all(-1.0f);
    // Made at the start of every sub-block from the fields above.
    uint32_t activeBits = 0;  // one bit per lane whose voice sounds (active)
    // Lanes with a control step at frame offsets r, r + 16, ...: one bit per
    // lane, in 16 bits (in 8 the four-lane x86_64 engine runs an instruction
    // more a frame). The group's plain numbers are kept together after its
    // lanes, where they pad least: an x86_64 instance has room for two
    // four-lane groups, each with its own copy of them.
    uint16_t tickAt[16] = {};
    // Whether a sounding lane's pitch, pressure or slide may still move
    // toward its target: targets change only at control steps and between
    // sub-blocks, so it is found then and the per-sample tests are skipped
    // while it is false.
    bool smoothing = true;

    // Shared by the group's voices.
    float drive = 1.0f;        // input drive factor of both filters, >= 1
    float driveNormal = 1.0f;  // 1 / softClip(drive)
    float filterSampleRate = 44100.0f;
    float maxCutoff = kMaxCutoffRatio * 44100.0f;
    double noteTimeStep = 1.0 / 44100.0;  // 1 / the oscillators' sample rate
    double sweepTurnSine = 0.0;           // "Orbit"'s sweep turn per sample: 0.31 rad/s * noteTimeStep
    double sweepTurnCosine = 1.0;
    // Room no code uses, 4 bytes a lane: with the groups 16 bytes a lane
    // closer the ARMv7 frame loop runs 11 instructions a frame more
    // (engine/PERFORMANCE.md).
    unsigned char spacing[4 * kLanes];
};

// Claims a slot for a new note (a free one, else by stealing) and returns it.
int32_t allocateVoice(VoiceAllocator& allocator, int32_t note, int32_t velocity, int32_t channel);

// Oldest active slot (only released or pedal-sustained ones unless
// includeHeld), or -1.
int32_t findVoiceToSteal(const VoiceAllocator& allocator, bool includeHeld);

// Sends both envelopes of lane `lane`'s voice into their release.
void releaseVoice(VoiceState& group, int32_t lane);

// Marks a slot free after its voice fell silent.
void freeSlot(VoiceSlot& slot);

// Whether a 0-based channel is a member channel of the configured MPE zone.
bool isMemberChannel(const MpeChannelState& mpe, int32_t channel);

}  // namespace QLUME_LANE_NAMESPACE
}  // namespace qlume
