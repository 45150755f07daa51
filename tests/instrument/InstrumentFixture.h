// A QLume built directly and driven block by block as the block frame would:
// buffers cleared (or pre-filled, standing in for the voices' mid signal),
// events sorted, transport in the context.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <vector>

#include "framework/ProcessContext.h"
#include "instrument/ParamIds.h"
#include "instrument/QLume.h"

namespace qlume::test {

struct Instrument {
    std::unique_ptr<QLume> q = std::make_unique<QLume>();
    std::vector<float> left, right;
    float* outputs[2] = {nullptr, nullptr};
    mpc::ProcessContext context;
    std::vector<mpc::MidiEventRecord> events;

    explicit Instrument(double rate = 48000.0)
    {
        context.sampleRate = rate;
        q->prepare(rate, 128);
        q->reset();
    }

    // Every output effect off, the gate open, unity output gain.
    void effectsOff()
    {
        q->setPlain(kEcho, 0.0f);
        q->setPlain(kHall, 0.0f);
        q->setPlain(kWidth, 0.0f);
        q->setPlain(kDepth009, 0.0f);
        q->setPlain(kVol, 0.0f);
        q->prepare(context.sampleRate, 128);  // reverb level and output gain straight to their targets
        q->reset();
    }

    void noteOn(int32_t frame, uint8_t note, uint8_t velocity = 100)
    {
        events.push_back({frame, 0x90, note, velocity, 3});
    }

    // One block of `frames` frames; `input`, when given, is what channel 0
    // holds before the voices add into it.
    void block(int32_t frames, const std::vector<float>* input = nullptr, int32_t channels = 2)
    {
        left.assign(static_cast<size_t>(frames), 0.0f);
        right.assign(static_cast<size_t>(frames), 0.0f);
        if (input)
            std::copy(input->begin(), input->begin() + frames, left.begin());
        outputs[0] = left.data();
        outputs[1] = right.data();
        context.outputs = outputs;
        context.numOutputs = channels;
        context.numFrames = frames;
        context.events = events.data();
        context.numEvents = static_cast<int32_t>(events.size());
        q->process(context);
        events.clear();
    }

    // Runs `total` frames in blocks of `size`, collecting both outputs.
    void run(int32_t total, std::vector<float>& outLeft, std::vector<float>& outRight, int32_t size = 128,
             const std::vector<float>* input = nullptr)
    {
        outLeft.clear();
        outRight.clear();
        for (int32_t at = 0; at < total; at += size) {
            const int32_t n = std::min(size, total - at);
            std::vector<float> slice;
            if (input)
                slice.assign(input->begin() + at, input->begin() + at + n);
            block(n, input ? &slice : nullptr);
            outLeft.insert(outLeft.end(), left.begin(), left.end());
            outRight.insert(outRight.end(), right.begin(), right.end());
        }
    }
};

inline bool silent(const std::vector<float>& x, size_t from = 0, size_t to = SIZE_MAX)
{
    for (size_t i = from; i < std::min(to, x.size()); ++i)
        if (x[i] != 0.0f)
            return false;
    return true;
}

}  // namespace qlume::test
