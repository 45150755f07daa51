// The voice engine driven as the output section's render loop drives it,
// without the master chain: the engine's own settings record, the control
// update, events at their frames, voices into mid and side buffers. Tests
// change the settings they are about; the rest stay at the values of the
// parameters' defaults.
#pragma once

#include <algorithm>
#include <cstdint>
#include <vector>

#include "engine/VoiceEngine.h"

namespace enginetest {

struct EngineRig {
    explicit EngineRig(double rate = 48000.0) : sampleRate(rate)
    {
        qlume::prepareEngine(engine, rate);
        qlume::resetEngine(engine);
    }
    EngineRig(const EngineRig&) = delete;  // `params` refers to this rig's own settings
    EngineRig& operator=(const EngineRig&) = delete;
    virtual ~EngineRig() = default;

    // What an instrument that links the MPE parameters hands over at their
    // defaults: MPE on, lower zone, 15 member channels, 48 semitones per-note
    // bend, pressure and slide routed.
    void linkMpe() { settings.mpe = {true, false, 15, 48, true, true}; }

    // Called at the start of every block, before the control update; a rig
    // that derives the settings from something else fills them here.
    virtual void readSettings() {}

    // Renders one block; events are applied at their frame offsets.
    void block(int32_t frames, const std::vector<mpc::MidiEventRecord>& events = {}, int32_t outputs = 2)
    {
        const size_t start = mid.size();
        mid.resize(start + static_cast<size_t>(frames), 0.0f);
        side.resize(start + static_cast<size_t>(frames), 0.0f);
        float* buffers[2] = {mid.data() + start, side.data() + start};
        context.outputs = buffers;
        context.numOutputs = outputs;
        context.numFrames = frames;
        context.sampleRate = sampleRate;
        readSettings();
        qlume::updateControls(engine, settings, context);
        int32_t position = 0;
        for (const mpc::MidiEventRecord& event : events) {
            const int32_t offset = std::min(event.frameOffset, frames);
            if (offset > position) {
                qlume::renderVoices(engine, context, position, offset);
                position = offset;
            }
            qlume::handleMidi(engine, event);
        }
        qlume::renderVoices(engine, context, position, frames);
        context.outputs = nullptr;
    }

    // Renders `frames` frames in blocks of at most `blockSize`.
    void run(int32_t frames, int32_t blockSize = 256)
    {
        while (frames > 0) {
            const int32_t n = std::min(frames, blockSize);
            block(n);
            frames -= n;
        }
    }

    qlume::EngineSettings settings;
    qlume::EngineParams& params = settings.params;
    // At the width this file is built for, so that the tests read the voices
    // the way the engine keeps them.
    qlume::VoiceEngine engine{qlume::kLanes};
    mpc::ProcessContext context;
    double sampleRate;
    std::vector<float> mid;
    std::vector<float> side;
};

inline mpc::MidiEventRecord midi(uint8_t status, uint8_t d1, uint8_t d2, int32_t frame = 0, uint8_t length = 3)
{
    mpc::MidiEventRecord e;
    e.frameOffset = frame;
    e.status = status;
    e.data1 = d1;
    e.data2 = d2;
    e.length = length;
    return e;
}

inline mpc::MidiEventRecord noteOn(int note, int velocity = 100, int channel = 0, int32_t frame = 0)
{
    return midi(static_cast<uint8_t>(0x90 | channel), static_cast<uint8_t>(note), static_cast<uint8_t>(velocity),
                frame);
}

inline mpc::MidiEventRecord noteOff(int note, int channel = 0, int32_t frame = 0)
{
    return midi(static_cast<uint8_t>(0x80 | channel), static_cast<uint8_t>(note), 0, frame);
}

inline mpc::MidiEventRecord controller(int number, int value, int channel = 0, int32_t frame = 0)
{
    return midi(static_cast<uint8_t>(0xB0 | channel), static_cast<uint8_t>(number), static_cast<uint8_t>(value), frame);
}

}  // namespace enginetest
