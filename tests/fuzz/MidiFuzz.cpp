// MIDI intake and rendering with arbitrary events and transport: any status
// and data bytes, event types, offsets (negative, beyond the block, more
// than the queue holds), block sizes and the host's tempo, position and
// flags as raw bits, on a patch the input changes a little. Every block must
// render clean samples.
#include <fuzzer/FuzzedDataProvider.h>

#include <cstring>
#include <iterator>
#include <vector>

#include "tests/fuzz/FuzzInstance.h"

namespace {

// Rates a host may set; the instance is prepared once per rate and reset per input.
constexpr float kRates[] = {8000.0f, 44100.0f, 48000.0f, 96000.0f};

double rawDouble(FuzzedDataProvider& input)
{
    double value;
    const uint64_t bits = input.ConsumeIntegral<uint64_t>();
    std::memcpy(&value, &bits, sizeof value);
    return value;
}

void fillTransport(FuzzedDataProvider& input)
{
    vst2::VstTimeInfo& info = fuzz::timeInfo();
    info = {};
    info.flags = input.ConsumeIntegral<int32_t>();
    if (input.ConsumeBool()) {
        info.tempo = rawDouble(input);
        info.ppqPos = rawDouble(input);
        info.barStartPos = rawDouble(input);
    } else {
        info.tempo = input.ConsumeFloatingPointInRange(-10.0, 1000.0);
        info.ppqPos = input.ConsumeFloatingPointInRange(-1e3, 1e13);
    }
    info.timeSigNumerator = input.ConsumeIntegral<int32_t>();
    info.timeSigDenominator = input.ConsumeIntegral<int32_t>();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    static vst2::AEffect* effect = fuzz::openInstance();
    static fuzz::Outputs outputs;
    static fuzz::EventList events;
    static float currentRate = 0.0f;

    FuzzedDataProvider input(data, size);
    const float rate = kRates[input.ConsumeIntegralInRange<size_t>(0, std::size(kRates) - 1)];
    if (rate != currentRate) {
        fuzz::dispatch(effect, vst2::effSetSampleRate, 0, 0, nullptr, rate);
        currentRate = rate;
    }
    // Every input starts from the default patch, silent, then sets a few
    // parameters of its own so that every part of the engine gets played.
    static const std::vector<uint8_t> defaults = [] {
        void* chunk = nullptr;
        const intptr_t bytes = fuzz::dispatch(effect, vst2::effGetChunk, 0, 0, &chunk);
        const auto* first = static_cast<const uint8_t*>(chunk);
        return std::vector<uint8_t>(first, first + bytes);
    }();
    std::vector<uint8_t> chunk = defaults;
    fuzz::dispatch(effect, vst2::effSetChunk, 0, static_cast<intptr_t>(chunk.size()), chunk.data());
    const int changes = input.ConsumeIntegralInRange<int>(0, 16);
    for (int i = 0; i < changes; ++i)
        effect->setParameter(effect, input.ConsumeIntegralInRange<int32_t>(0, effect->numParams - 1),
                             input.ConsumeProbability<float>());
    fuzz::dispatch(effect, vst2::effMainsChanged, 0, 1);  // a reset: every input starts silent
    fuzz::timeInfo() = {};

    while (input.remaining_bytes() > 0) {
        events.clear();
        const int count = input.ConsumeIntegralInRange<int>(0, 40);
        for (int i = 0; i < count; ++i) {
            if (input.ConsumeProbability<float>() < 0.02f) {
                events.addNull();
                continue;
            }
            vst2::VstMidiEvent& event = events.add();
            const uint8_t kind = input.ConsumeIntegralInRange<uint8_t>(0, 15);
            event.type = kind < 14    ? vst2::kVstMidiType
                         : kind == 14 ? vst2::kVstSysExType
                                      : input.ConsumeIntegral<int32_t>();
            event.byteSize = sizeof(vst2::VstMidiEvent);
            event.deltaFrames =
                input.ConsumeBool() ? input.ConsumeIntegralInRange<int32_t>(0, 600) : input.ConsumeIntegral<int32_t>();
            for (char& byte : event.midiData)
                byte = static_cast<char>(input.ConsumeIntegral<uint8_t>());
        }
        // Now and then a flood past the queue's 1024 places.
        if (input.ConsumeProbability<float>() < 0.02f)
            while (!events.full()) {
                vst2::VstMidiEvent& event = events.add();
                event.type = vst2::kVstMidiType;
                event.midiData[0] = static_cast<char>(0x90 | (events.list()->numEvents & 15));
                event.midiData[1] = static_cast<char>(events.list()->numEvents & 127);
                event.midiData[2] = 100;
            }
        fuzz::dispatch(effect, vst2::effProcessEvents, 0, 0, events.list());
        if (input.ConsumeBool())
            fillTransport(input);
        outputs.render(effect, input.ConsumeIntegralInRange<int32_t>(-1, 2048));
    }
    return 0;
}
