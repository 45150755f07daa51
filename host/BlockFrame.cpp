// The block frame: MIDI intake, preparation, transport, output clearing, the
// instrument's process call and MIDI output, all under flush-to-zero.
#include <algorithm>

#include "host/Entry.h"
#include "host/FloatMode.h"

namespace mpc {

namespace {

using namespace vst2;

// What we ask the host's transport for: position, tempo, bar start, cycle
// and time signature (the flags that guard the fields we read).
constexpr intptr_t kTimeInfoMask =
    kVstPpqPosValid | kVstTempoValid | kVstBarsValid | kVstCyclePosValid | kVstTimeSigValid;
constexpr int32_t kMidiEventByteSize = 32;

uint8_t messageLength(uint8_t status)
{
    if (status < 0xF0)
        return (status & 0xE0) == 0xC0 ? 2 : 3;  // program change, channel pressure: 2
    if (status == 0xF2)
        return 3;  // song position
    if (status == 0xF1 || status == 0xF3)
        return 2;  // time code, song select
    return 1;
}

// Stable insertion sort by frame offset: equal offsets keep arrival order.
void sortByOffset(MidiEventRecord* records, int32_t count)
{
    for (int32_t i = 1; i < count; ++i) {
        const MidiEventRecord moving = records[i];
        int32_t j = i;
        for (; j > 0 && records[j - 1].frameOffset > moving.frameOffset; --j)
            records[j] = records[j - 1];
        records[j] = moving;
    }
}

void fetchTransport(Plugin& plugin, ProcessContext& context)
{
    if (plugin.audioMaster == nullptr || plugin.effect == nullptr)
        return;
    const auto* info = reinterpret_cast<const VstTimeInfo*>(
        plugin.audioMaster(plugin.effect, audioMasterGetTime, 0, kTimeInfoMask, nullptr, 0.0f));
    if (info == nullptr)
        return;
    const int32_t flags = info->flags;
    context.timeInfoValid = true;
    context.transportPlaying = (flags & kVstTransportPlaying) != 0;
    context.transportRecording = (flags & kVstTransportRecording) != 0;
    context.transportCycleActive = (flags & kVstTransportCycleActive) != 0;
    context.tempoValid = (flags & kVstTempoValid) != 0;
    context.ppqPosValid = (flags & kVstPpqPosValid) != 0;
    if (context.tempoValid)
        context.tempo = info->tempo;
    if (context.ppqPosValid)
        context.ppqPos = info->ppqPos;
    if (flags & kVstBarsValid)
        context.barStartPos = info->barStartPos;
    if (flags & kVstCyclePosValid) {
        context.cycleStartPos = info->cycleStartPos;
        context.cycleEndPos = info->cycleEndPos;
    }
    context.samplePos = info->samplePos;
    if (flags & kVstTimeSigValid) {
        context.timeSigNumerator = info->timeSigNumerator;
        context.timeSigDenominator = info->timeSigDenominator;
    }
}

// Clears every output buffer except one that is also an input (in place).
void clearOutputs(float** inputs, float** outputs, int32_t numInputs, int32_t numOutputs, int32_t frames)
{
    if (outputs == nullptr)
        return;
    for (int32_t c = 0; c < numOutputs; ++c) {
        float* buffer = outputs[c];
        if (buffer == nullptr)
            continue;
        bool inPlace = false;
        if (inputs != nullptr)
            for (int32_t i = 0; i < numInputs && !inPlace; ++i)
                inPlace = inputs[i] == buffer;
        if (!inPlace)
            std::fill(buffer, buffer + frames, 0.0f);
    }
}

void sendMidiOut(Plugin& plugin)
{
    const int32_t count = std::min(plugin.midiOutCount, kMidiQueueSize);
    if (count > 0 && plugin.audioMaster != nullptr && plugin.effect != nullptr && plugin.midiOutput) {
        for (int32_t i = 0; i < count; ++i) {
            const MidiEventRecord& record = plugin.midiOutQueue[static_cast<size_t>(i)];
            VstMidiEvent& event = plugin.midiOutEvents[static_cast<size_t>(i)];
            event = VstMidiEvent{};
            event.type = kVstMidiType;
            event.byteSize = kMidiEventByteSize;
            event.deltaFrames = record.frameOffset;
            event.midiData[0] = static_cast<char>(record.status);
            event.midiData[1] = static_cast<char>(record.data1);
            event.midiData[2] = static_cast<char>(record.data2);
            plugin.midiOutList.events[i] = reinterpret_cast<VstEvent*>(&event);
        }
        plugin.midiOutList.numEvents = count;
        plugin.midiOutList.reserved = 0;
        plugin.audioMaster(plugin.effect, audioMasterProcessEvents, 0, 0, &plugin.midiOutList, 0.0f);
    }
    plugin.midiOutCount = 0;
}

}  // namespace

void queueEvents(Plugin& plugin, const VstEvents& events)
{
    if (events.numEvents < 1)
        return;
    VstEvent* const* list = events.events;
    for (int32_t i = 0; i < events.numEvents; ++i) {
        const VstEvent* event = list[i];
        if (event == nullptr || event->type != kVstMidiType)
            continue;
        if (plugin.midiInCount >= kMidiQueueSize)
            return;  // the first 1024 stay, the rest are dropped
        const auto* midi = reinterpret_cast<const VstMidiEvent*>(event);
        MidiEventRecord& record = plugin.midiInQueue[static_cast<size_t>(plugin.midiInCount++)];
        record.frameOffset = std::max(midi->deltaFrames, 0);
        record.status = static_cast<uint8_t>(midi->midiData[0]);
        record.data1 = static_cast<uint8_t>(midi->midiData[1]);
        record.data2 = static_cast<uint8_t>(midi->midiData[2]);
        record.length = messageLength(record.status);
    }
}

void processReplacing(AEffect* effect, float** inputs, float** outputs, int32_t sampleFrames)
{
    if (effect == nullptr || effect->object == nullptr || sampleFrames < 1)
        return;
    Plugin& plugin = *static_cast<Plugin*>(effect->object);
    const ScopedFlushToZero flushToZero;

    if (!plugin.prepared) {
        plugin.prepare(plugin.sampleRate, plugin.maxBlockSize > 0 ? plugin.maxBlockSize : sampleFrames);
        plugin.prepared = true;
    }
    if (plugin.resetPending.exchange(0, std::memory_order_acq_rel) != 0)
        plugin.reset();
    if (sampleFrames > plugin.maxBlockSize)
        plugin.maxBlockSize = sampleFrames;

    sortByOffset(plugin.midiInQueue.data(), plugin.midiInCount);
    for (int32_t i = 0; i < plugin.midiInCount; ++i) {
        MidiEventRecord& record = plugin.midiInQueue[static_cast<size_t>(i)];
        if (record.frameOffset >= sampleFrames)
            record.frameOffset = sampleFrames - 1;
    }

    ProcessContext context;
    fetchTransport(plugin, context);
    context.inputs = inputs;
    context.outputs = outputs;
    context.numInputs = plugin.numInputs;
    context.numOutputs = plugin.numOutputs;
    context.numFrames = sampleFrames;
    context.events = plugin.midiInQueue.data();
    context.numEvents = plugin.midiInCount;
    context.sampleRate = plugin.sampleRate;

    clearOutputs(inputs, outputs, plugin.numInputs, plugin.numOutputs, sampleFrames);
    plugin.midiOutCount = 0;
    plugin.process(context);
    plugin.midiInCount = 0;
    sendMidiOut(plugin);
}

}  // namespace mpc
