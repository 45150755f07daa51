// The voice pool: the slot table that decides which voice a note gets, the
// controller and pitch-bend state, and the engine's copy of the MPE settings
// with the per-channel expression. Plain numbers, the same at every lane width.
#pragma once

#include <cmath>
#include <cstdint>

namespace qlume {

constexpr int32_t kVoiceCount = 8;
constexpr int32_t kMidiChannels = 16;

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

}  // namespace qlume
