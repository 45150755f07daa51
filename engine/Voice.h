// The voice pool: the voices' state in lanes, the slot table that decides which
// voice a note gets, the controller and pitch-bend state, and the engine's
// copy of the MPE settings with the per-channel expression.
#pragma once

#include <cmath>
#include <cstdint>

#include "engine/AdditiveOscillator.h"
#include "engine/Envelope.h"
#include "engine/Filter.h"
#include "engine/Lanes.h"
#include "engine/Oscillator.h"

namespace qlume {

constexpr int32_t kVoiceCount = 8;
constexpr int32_t kMidiChannels = 16;

constexpr int32_t kVoiceGroups = kVoiceCount / kLanes;
constexpr int32_t kGroupOscillators = 5;  // osc1, osc2, osc3, unisonLow, unisonHigh
constexpr int32_t kOsc1 = 0;
constexpr int32_t kOsc2 = 1;
constexpr int32_t kOsc3 = 2;
constexpr int32_t kUnisonLow = 3;
constexpr int32_t kUnisonHigh = 4;

// The voices of one group, one voice per lane (all eight on x86_64, two
// groups of four on ARM): lane l of every field is voice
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
    FilterState sideFilter;           // its integrators only: it uses the main filter's coefficients
    VF foldLastMid = VF::all(0.0f);   // previous pre-fold samples, for the fold's interpolation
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
    VF pitchFactor = VF::all(1.0f);
    int32_t note[kLanes] = {};
    int32_t channel[kLanes] = {};
    uint32_t controlCounter[kLanes] = {};  // control step when the low 4 bits are 0
    int32_t phaseFrame[kLanes] = {};       // the frame of the sub-block enginePhase is at
    // Shared by the group's voices.
    float drive = 1.0f;        // input drive factor of both filters, >= 1
    float driveNormal = 1.0f;  // 1 / softClip(drive)
    float filterSampleRate = 44100.0f;
    float maxCutoff = kMaxCutoffRatio * 44100.0f;
    double noteTimeStep = 1.0 / 44100.0;  // 1 / the oscillators' sample rate
    double sweepTurnSine = 0.0;           // "Orbit"'s sweep turn per sample: 0.31 rad/s * noteTimeStep
    double sweepTurnCosine = 1.0;

    // Made at the start of every sub-block from the fields above.
    VI active = VI::all(0);          // mask of the lanes whose voice sounds
    uint32_t activeBits = 0;         // the same as one bit per lane
    uint32_t tickAt[16] = {};        // lanes with a control step at frame offsets r, r + 16, ...
    int32_t harmonics[kLanes] = {};  // each lane's spectral harmonic count
    // Whether a sounding lane's pitch, pressure or slide may still move
    // toward its target: targets change only at control steps and between
    // sub-blocks, so it is found then and the per-sample tests are skipped
    // while it is false.
    bool smoothing = true;
};

struct VoiceSlot {
    int32_t note = -1;
    int32_t velocity = 0;
    int32_t channel = 0;
    uint8_t active = 0;     // the voice is sounding
    uint8_t held = 0;       // the key is down
    uint8_t sustained = 0;  // released while the pedal was down
    uint32_t age = 0;       // note-on sequence number; smaller = older
};

struct VoiceAllocator {
    VoiceSlot slots[kVoiceCount];
    uint32_t noteOnCounter = 0;
    uint8_t pedalDown = 0;
    int32_t lastNote = -1;
};

struct ControllerState {
    float modWheel = 0.0f;
    float modWheelTarget = 0.0f;
    float modWheelCoef = 1.0f;
};

struct PitchBendState {
    float bendValue = 0.0f;  // -1 .. 8191/8192
    float bendRange = 2.0f;  // semitones
    float bendRatio = 1.0f;  // bendRatioFor(bendValue, bendRange)
};

// The frequency factor of a bend value (-1..1) over a range in semitones.
inline float bendRatioFor(float value, float range) { return std::exp2(value * range / 12.0f); }

struct MpeChannelState {
    bool enabled = false;
    bool upperZone = false;
    int32_t memberCount = 15;
    int32_t perNoteBendRange = 48;
    bool pressureRouted = false;
    bool slideRouted = false;
    float channelBend[kMidiChannels] = {};
    float channelPressure[kMidiChannels] = {};
    float channelSlide[kMidiChannels] = {64.0f / 127.0f, 64.0f / 127.0f, 64.0f / 127.0f, 64.0f / 127.0f,
                                         64.0f / 127.0f, 64.0f / 127.0f, 64.0f / 127.0f, 64.0f / 127.0f,
                                         64.0f / 127.0f, 64.0f / 127.0f, 64.0f / 127.0f, 64.0f / 127.0f,
                                         64.0f / 127.0f, 64.0f / 127.0f, 64.0f / 127.0f, 64.0f / 127.0f};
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

}  // namespace qlume
