// What one audio block hands to the instrument: buffers, queued MIDI and the
// host's transport.
#pragma once

#include <cstdint>

namespace mpc {

// The most MIDI events queued for one block, in either direction.
constexpr int kMidiQueueSize = 1024;

// Carries one block's audio pointers, ordered MIDI events and transport readings to the instrument
// as plain data, with defaults that stand wherever the host supplies nothing.
struct MidiEventRecord {
    int32_t frameOffset = 0;
    uint8_t status = 0;
    uint8_t data1 = 0;
    uint8_t data2 = 0;
    uint8_t length = 0;
};
static_assert(sizeof(MidiEventRecord) == 8);

// The pointers are borrowed: events refers to the plug-in's own queue, which is emptied after
// process returns, so read it during the call.
struct ProcessContext {
    float** inputs = nullptr;
    float** outputs = nullptr;
    int32_t numInputs = 0;
    int32_t numOutputs = 0;
    int32_t numFrames = 0;
    const MidiEventRecord* events = nullptr;
    int32_t numEvents = 0;
    double sampleRate = 44100.0;
    bool timeInfoValid = false;
    bool transportPlaying = false;
    bool transportRecording = false;
    bool transportCycleActive = false;
    bool tempoValid = false;
    bool ppqPosValid = false;
    double tempo = 120.0;
    double ppqPos = 0.0;
    double barStartPos = 0.0;
    double cycleStartPos = 0.0;
    double cycleEndPos = 0.0;
    double samplePos = 0.0;
    int32_t timeSigNumerator = 4;
    int32_t timeSigDenominator = 4;
};

}  // namespace mpc
