// The voice pool: the per-voice record, the slot table that decides which
// voice a note gets, the controller and pitch-bend state, and the engine's
// copy of the MPE settings with the per-channel expression.
#pragma once

#include <cstdint>

#include "engine/Envelope.h"
#include "engine/Filter.h"
#include "engine/Oscillator.h"

namespace qlume {

constexpr int32_t kVoiceCount = 8;
constexpr int32_t kMidiChannels = 16;

// The lane renderer's phasors of a voice's spectral oscillator, kept between
// sub-blocks so they need not be made again from the phase each time. Each
// holds the phase (or note time) it was made for: a voice whose phase was
// set anew (a note start) no longer matches and gets fresh ones.
struct SpectralPhasors {
    double phase = -1.0;  // enginePhase the phasor belongs to
    double sine = 0.0;    // sin(2 pi phase)
    double cosine = 1.0;
    double turnIncrement = -1.0;  // increment the turn was made for
    double turnSine = 0.0;        // sin(2 pi turnIncrement)
    double turnCosine = 1.0;
    double sweepTime = -1.0;  // noteTime the "Orbit" sweep phasor belongs to
    double sweepSine = 0.0;   // sin(0.31 sweepTime)
    double sweepCosine = 1.0;
};

struct VoiceState {
    double enginePhase = 0.0;      // spectral oscillator phase 0..1
    double engineIncrement = 0.0;  // its increment per sample, at most 0.49
    double noteTime = 0.0;         // seconds since the voice started from silence
    SpectralPhasors phasors;
    OscState osc1;
    OscState osc2;
    OscState osc3;
    OscState unisonLow;
    OscState unisonHigh;
    FilterState sideFilter;
    float foldLastMid = 0.0f;  // previous pre-fold samples, for the fold's interpolation
    float foldLastSide = 0.0f;
    FilterState mainFilter;
    EnvState ampEnv;  // stage 0 = the voice is idle
    EnvState filterEnv;
    float pitch = 0.0f;  // fractional MIDI note, glides toward pitchTarget
    float pitchTarget = 0.0f;
    float glideCoef = 1.0f;
    float pressure = 0.0f;
    float pressureTarget = 0.0f;
    float pressureCoef = 1.0f;
    float slide = 0.0f;
    float slideTarget = 0.0f;
    float slideCoef = 1.0f;
    int32_t note = -1;
    int32_t channel = 0;
    float velocityGain = 1.0f;
    uint32_t controlCounter = 0;  // control step when the low 4 bits are 0
    // 2^((n - 69) / 12) for the note number n it was made for (-1: none yet):
    // the pitch rarely moves between control steps, its exponential is kept.
    float pitchFactorNote = -1.0f;
    float pitchFactor = 1.0f;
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
    float bendRatio = 1.0f;
};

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

// The construction values of a voice.
void initVoice(VoiceState& voice);

// Claims a slot for a new note (a free one, else by stealing) and returns it.
int32_t allocateVoice(VoiceAllocator& allocator, int32_t note, int32_t velocity, int32_t channel);

// Oldest active slot (only released or pedal-sustained ones unless
// includeHeld), or -1.
int32_t findVoiceToSteal(const VoiceAllocator& allocator, bool includeHeld);

// Sends both envelopes of a sounding voice into their release.
void releaseVoice(VoiceState& voice);

// Marks a slot free after its voice fell silent.
void freeSlot(VoiceSlot& slot);

// Whether a 0-based channel is a member channel of the configured MPE zone.
bool isMemberChannel(const MpeChannelState& mpe, int32_t channel);

}  // namespace qlume
