// What every fuzz target shares: a Q-LUME instance made through the same
// entry the exported VSTPluginMain uses, a host callback that answers the
// time query with whatever the input asks for, and a block renderer that
// stops the run (a crash libFuzzer keeps) on any output sample that is NaN,
// infinite or subnormal.
#pragma once

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "host/Entry.h"
#include "host/Vst2Abi.h"
#include "instrument/QLume.h"

namespace fuzz {

// The transport the callback hands out; inputs fill it with raw bits.
inline vst2::VstTimeInfo& timeInfo()
{
    static vst2::VstTimeInfo info{};
    return info;
}

inline intptr_t hostCallback(vst2::AEffect*, int32_t opcode, int32_t, intptr_t, void*, float)
{
    if (opcode == vst2::audioMasterVersion)
        return 2400;
    if (opcode == vst2::audioMasterGetTime)
        return reinterpret_cast<intptr_t>(&timeInfo());
    return 0;
}

inline mpc::Plugin* makeQLume() { return new QLume(); }

inline vst2::AEffect* openInstance()
{
    vst2::AEffect* effect = mpc::createEffect(&hostCallback, &makeQLume);
    if (!effect)
        std::abort();
    return effect;
}

inline intptr_t dispatch(vst2::AEffect* effect, int32_t opcode, int32_t index = 0, intptr_t value = 0,
                         void* ptr = nullptr, float opt = 0.0f)
{
    return effect->dispatcher(effect, opcode, index, value, ptr, opt);
}

// A finding: libFuzzer saves the input that got here.
[[noreturn]] inline void fault(const char* what)
{
    std::fprintf(stderr, "fuzz finding: %s\n", what);
    std::abort();
}

inline void checkSamples(const float* samples, int32_t frames)
{
    for (int32_t i = 0; i < frames; ++i) {
        const int kind = std::fpclassify(samples[i]);
        if (kind == FP_NAN || kind == FP_INFINITE)
            fault("non-finite output sample");
        if (kind == FP_SUBNORMAL)
            fault("subnormal output sample");
    }
}

// Every stored value stays a number within 0..1 whatever the host sent.
inline void checkParameters(vst2::AEffect* effect)
{
    for (int32_t i = 0; i < effect->numParams; ++i) {
        const float value = effect->getParameter(effect, i);
        if (!(value >= 0.0f && value <= 1.0f))
            fault("parameter value outside 0..1");
    }
}

// Two output channels, large enough for any block the targets render.
class Outputs {
public:
    static constexpr int32_t kMaxFrames = 4096;
    Outputs() : left(kMaxFrames), right(kMaxFrames), pointers{left.data(), right.data()} {}

    void render(vst2::AEffect* effect, int32_t frames)
    {
        if (frames > kMaxFrames)
            frames = kMaxFrames;
        effect->processReplacing(effect, nullptr, pointers, frames);
        if (frames < 1)
            return;
        checkSamples(left.data(), frames);
        checkSamples(right.data(), frames);
    }

private:
    std::vector<float> left, right;
    float* pointers[2];
};

// A VstEvents list built from fuzz bytes. VstEvents ends in a two-element
// pointer array that hosts over-allocate, so the list lives in a byte block.
class EventList {
public:
    static constexpr int32_t kMaxEvents = 1200;  // beyond the 1024 the plug-in queues

    EventList() : events(kMaxEvents), block(offsetof(vst2::VstEvents, events) + kMaxEvents * sizeof(void*)) {}
    void clear() { count = 0; }
    bool full() const { return count == kMaxEvents; }
    vst2::VstMidiEvent& add()
    {
        vst2::VstMidiEvent& event = events[static_cast<size_t>(count)];
        event = {};
        pointerAt(count) = reinterpret_cast<vst2::VstEvent*>(&event);
        ++count;
        return event;
    }
    // A slot that holds no event: hosts are not supposed to send one.
    void addNull() { pointerAt(count++) = nullptr; }
    vst2::VstEvents* list()
    {
        auto* header = reinterpret_cast<vst2::VstEvents*>(block.data());
        header->numEvents = count;
        header->reserved = 0;
        return header;
    }

private:
    vst2::VstEvent*& pointerAt(int32_t i)
    {
        auto** slots = reinterpret_cast<vst2::VstEvent**>(block.data() + offsetof(vst2::VstEvents, events));
        return slots[i];
    }
    int32_t count = 0;
    std::vector<vst2::VstMidiEvent> events;
    std::vector<unsigned char> block;  // operator new aligns it for the pointers
};

}  // namespace fuzz
