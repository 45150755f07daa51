// The binding-neutral steps of an audio block.
#include "framework/BlockSteps.h"

#include <algorithm>

namespace mpc {

// Gives each short MIDI message its byte count and carries events, transport and buffers into the
// form a plugin instance works on. Queueing appends a record, length included, at midiInCount in
// the instance's own queue, while the ordering step rearranges in place whatever array of records
// it is handed. Preparation and reset act on flags kept in the same instance. The transport and
// clearing steps keep no state and touch only what their arguments point to.
uint8_t midiMessageLength(uint8_t status)
{
    if (status < 0xF0)
        return (status & 0xE0) == 0xC0 ? 2 : 3;  // program change, channel pressure: 2
    if (status == 0xF2)
        return 3;  // song position
    if (status == 0xF1 || status == 0xF3)
        return 2;  // time code, song select
    return 1;
}

bool queueMidiEvent(Plugin& plugin, int32_t frameOffset, uint8_t status, uint8_t data1, uint8_t data2)
{
    // Tested before midiInCount is advanced, so a refused event changes neither the count nor a
    // record.
    if (plugin.midiInCount >= kMidiQueueSize)
        return false;
    MidiEventRecord& record = plugin.midiInQueue[static_cast<size_t>(plugin.midiInCount++)];
    record.frameOffset = std::max(frameOffset, 0);
    record.status = status;
    record.data1 = data1;
    record.data2 = data2;
    record.length = midiMessageLength(status);
    return true;
}

void prepareForBlock(Plugin& plugin, int32_t frames)
{
    // Preparation comes before the reset check, so a pending reset always runs on a prepared
    // instance.
    if (!plugin.prepared) {
        plugin.prepare(plugin.sampleRate, plugin.maxBlockSize > 0 ? plugin.maxBlockSize : frames);
        plugin.prepared = true;
    }
    // The exchange reads and clears the flag in one step, so a request arriving meanwhile stays
    // set for the next block. Its acquire pairs with the release store in Plugin::valueExchange.
    if (plugin.resetPending.exchange(0, std::memory_order_acq_rel) != 0)
        plugin.reset();
    if (frames > plugin.maxBlockSize)
        plugin.maxBlockSize = frames;
}

void orderEvents(MidiEventRecord* records, int32_t count, int32_t frames)
{
    // Insertion sort: stable, in place, and quick on the nearly sorted lists hosts send.
    for (int32_t i = 1; i < count; ++i) {
        const MidiEventRecord moving = records[i];
        int32_t j = i;
        // The strict comparison stops at an equal offset, which is what keeps arrival order.
        for (; j > 0 && records[j - 1].frameOffset > moving.frameOffset; --j)
            records[j] = records[j - 1];
        records[j] = moving;
    }
    // Clamping must follow the sort: with 64 frames, offsets 70 and 64 sort to 64, 70 and both
    // become 63, still in time order. Clamped first, they would tie and stay reversed.
    for (int32_t i = 0; i < count; ++i)
        if (records[i].frameOffset >= frames)
            records[i].frameOffset = frames - 1;
}

void applyTransport(ProcessContext& context, const HostTransport& transport)
{
    context.timeInfoValid = true;
    context.transportPlaying = transport.playing;
    context.transportRecording = transport.recording;
    context.transportCycleActive = transport.cycleActive;
    context.tempoValid = transport.tempoValid;
    context.ppqPosValid = transport.ppqPosValid;
    if (transport.tempoValid)
        context.tempo = transport.tempo;
    if (transport.ppqPosValid)
        context.ppqPos = transport.ppqPos;
    if (transport.barsValid)
        context.barStartPos = transport.barStartPos;
    if (transport.cyclePosValid) {
        context.cycleStartPos = transport.cycleStartPos;
        context.cycleEndPos = transport.cycleEndPos;
    }
    context.samplePos = transport.samplePos;
    if (transport.timeSigValid) {
        context.timeSigNumerator = transport.timeSigNumerator;
        context.timeSigDenominator = transport.timeSigDenominator;
    }
}

void clearOutputs(float** inputs, float** outputs, int32_t numInputs, int32_t numOutputs, int32_t frames)
{
    if (outputs == nullptr)
        return;
    for (int32_t c = 0; c < numOutputs; ++c) {
        float* buffer = outputs[c];
        if (buffer == nullptr)
            continue;
        // Every input is compared, not just the one with the same index, because zeroing a shared
        // buffer would erase input samples.
        bool inPlace = false;
        if (inputs != nullptr)
            for (int32_t i = 0; i < numInputs && !inPlace; ++i)
                inPlace = inputs[i] == buffer;
        if (!inPlace)
            std::fill(buffer, buffer + frames, 0.0f);
    }
}

}  // namespace mpc
