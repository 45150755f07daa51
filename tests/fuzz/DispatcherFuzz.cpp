// The host surface with arbitrary calls: dispatcher opcodes with any index,
// value, text and float, set- and get-parameter, event lists and blocks, in
// any order. Pointers are what a host could pass: null, a text of the input's
// exact length (for the opcodes that read a text), or a large scratch block
// (for the ones that fill a record or read one). Afterwards every value must
// still lie within 0..1 and every block must have rendered clean samples.
#include <fuzzer/FuzzedDataProvider.h>

#include <cstring>
#include <iterator>
#include <string>
#include <vector>

#include "tests/fuzz/FuzzInstance.h"

namespace {

// Larger than any record or value block the plug-in reads or writes
// (the value exchange reads 4 + 4 x 145 bytes).
constexpr size_t kScratchBytes = 64 * 1024;
// Opcodes up to this cover the whole VST 2 range; others are drawn rarely.
constexpr int32_t kKnownOpcodes = 80;

enum Action : uint8_t { kDispatch, kSetParameter, kGetParameter, kEvents, kBlock, kActionCount };

int32_t pickOpcode(FuzzedDataProvider& input)
{
    if (input.ConsumeProbability<float>() < 0.9f)
        return input.ConsumeIntegralInRange<int32_t>(0, kKnownOpcodes);
    return input.ConsumeIntegral<int32_t>();
}

// The vendor-specific indices the plug-in answers: a fuzzer rarely guesses
// four exact bytes, so they are drawn by name now and then.
constexpr int32_t kVendorIndices[] = {vst2::fourCc('M', 'P', 'c', 's'), vst2::fourCc('M', 'P', 'E', 's')};

int32_t pickIndex(FuzzedDataProvider& input)
{
    switch (input.ConsumeIntegralInRange<int>(0, 3)) {
    case 0:
        return kVendorIndices[input.ConsumeIntegralInRange<size_t>(0, std::size(kVendorIndices) - 1)];
    case 1:
        return input.ConsumeIntegral<int32_t>();
    default:
        return input.ConsumeIntegralInRange<int32_t>(-2, 150);
    }
}

void addEvents(FuzzedDataProvider& input, fuzz::EventList& events)
{
    const int count = input.ConsumeIntegralInRange<int>(0, 64);
    for (int i = 0; i < count && !events.full(); ++i) {
        if (input.ConsumeProbability<float>() < 0.05f) {
            events.addNull();
            continue;
        }
        vst2::VstMidiEvent& event = events.add();
        event.type = input.ConsumeBool() ? vst2::kVstMidiType : input.ConsumeIntegral<int32_t>();
        event.byteSize = sizeof(vst2::VstMidiEvent);
        event.deltaFrames =
            input.ConsumeBool() ? input.ConsumeIntegralInRange<int32_t>(0, 1100) : input.ConsumeIntegral<int32_t>();
        for (char& byte : event.midiData)
            byte = static_cast<char>(input.ConsumeIntegral<uint8_t>());
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    FuzzedDataProvider input(data, size);
    vst2::AEffect* effect = fuzz::openInstance();
    static fuzz::Outputs outputs;
    static fuzz::EventList events;
    std::vector<uint8_t> scratch(kScratchBytes);

    while (input.remaining_bytes() > 0) {
        switch (input.ConsumeIntegralInRange<uint8_t>(0, kActionCount - 1)) {
        case kDispatch: {
            int32_t opcode = pickOpcode(input);
            const int32_t index = pickIndex(input);
            intptr_t value = input.ConsumeBool() ? input.ConsumeIntegralInRange<intptr_t>(-2, 300)
                                                 : input.ConsumeIntegral<intptr_t>();
            // A vendor index mostly goes with its opcode and one of the few operations.
            if ((index == kVendorIndices[0] || index == kVendorIndices[1]) &&
                input.ConsumeProbability<float>() < 0.8f) {
                opcode = vst2::effVendorSpecific;
                value = input.ConsumeIntegralInRange<intptr_t>(-1, 5);
            }
            float opt;
            const uint32_t optBits = input.ConsumeIntegral<uint32_t>();
            std::memcpy(&opt, &optBits, sizeof opt);
            const uint8_t pointerKind = input.ConsumeIntegralInRange<uint8_t>(0, 2);
            std::string text = input.ConsumeRandomLengthString(96);
            std::vector<char> exactText(text.begin(), text.end());
            exactText.push_back('\0');
            void* ptr = nullptr;
            intptr_t callValue = value;
            if (opcode == vst2::effClose) {
                fuzz::dispatch(effect, vst2::effClose);
                effect = fuzz::openInstance();
                break;
            }
            if (opcode == vst2::effProcessEvents) {
                events.clear();
                addEvents(input, events);
                ptr = pointerKind == 0 ? nullptr : events.list();
            } else if (opcode == vst2::effSetChunk) {
                // The size a host passes is the size of the block it owns.
                std::vector<uint8_t> bytes = input.ConsumeBytes<uint8_t>(input.ConsumeIntegralInRange<size_t>(0, 4096));
                callValue = static_cast<intptr_t>(bytes.size());
                fuzz::dispatch(effect, opcode, index, callValue, bytes.empty() ? nullptr : bytes.data(), opt);
                break;
            } else if (pointerKind == 1 && (opcode == vst2::effCanDo || opcode == vst2::effString2Parameter ||
                                            opcode == vst2::effSetProgramName)) {
                ptr = exactText.data();
            } else if (pointerKind != 0) {
                std::fill(scratch.begin(), scratch.end(), 0);
                std::memcpy(scratch.data(), text.data(), text.size());
                // The value exchange's count comes first in its block.
                if (input.ConsumeBool()) {
                    const int32_t count = effect->numParams;
                    std::memcpy(scratch.data(), &count, sizeof count);
                }
                ptr = scratch.data();
            }
            fuzz::dispatch(effect, opcode, index, callValue, ptr, opt);
            break;
        }
        case kSetParameter: {
            float v;
            const uint32_t bits = input.ConsumeIntegral<uint32_t>();
            std::memcpy(&v, &bits, sizeof v);
            effect->setParameter(effect, pickIndex(input),
                                 input.ConsumeBool() ? input.ConsumeFloatingPointInRange(-1.0f, 2.0f) : v);
            break;
        }
        case kGetParameter: {
            const float v = effect->getParameter(effect, pickIndex(input));
            if (!(v >= 0.0f && v <= 1.0f))
                fuzz::fault("getParameter outside 0..1");
            break;
        }
        case kEvents:
            events.clear();
            addEvents(input, events);
            fuzz::dispatch(effect, vst2::effProcessEvents, 0, 0, events.list());
            break;
        case kBlock:
            outputs.render(effect, input.ConsumeIntegralInRange<int32_t>(-1, 600));
            break;
        default:
            break;
        }
    }
    fuzz::checkParameters(effect);
    outputs.render(effect, 32);
    fuzz::dispatch(effect, vst2::effClose);
    return 0;
}
