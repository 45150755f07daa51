// The block frame: MIDI intake, preparation, transport, output clearing, the
// instrument's process call and MIDI output, all under flush-to-zero.
#include <algorithm>

#include "framework/BlockSteps.h"
#include "framework/FloatMode.h"
#include "host/Entry.h"

namespace mpc {

namespace {

using namespace vst2;

// What we ask the host's transport for: position, tempo, bar start, cycle
// and time signature (the flags that guard the fields we read).
constexpr intptr_t kTimeInfoMask =
    kVstPpqPosValid | kVstTempoValid | kVstBarsValid | kVstCyclePosValid | kVstTimeSigValid;
// Written into each outgoing event's byteSize. It matches the full size of VstMidiEvent, which
// host/Vst2Abi.h pins at 32 bytes.
constexpr int32_t kMidiEventByteSize = 32;

// Leaves the context as constructed when there is no host callback, no effect record or no time
// info, so a block still runs without a transport.
void fetchTransport(Plugin& plugin, ProcessContext& context)
{
    if (plugin.audioMaster == nullptr || plugin.effect == nullptr)
        return;
    // The host returns the address of its own record as an integer. The request mask travels in
    // the value argument, not in index or ptr.
    const auto* info = reinterpret_cast<const VstTimeInfo*>(
        plugin.audioMaster(plugin.effect, audioMasterGetTime, 0, kTimeInfoMask, nullptr, 0.0f));
    if (info == nullptr)
        return;
    // Values are copied below whether or not their valid bit is set. The bits go along in the same
    // HostTransport, so whoever reads a field has to check its flag first.
    const int32_t flags = info->flags;
    HostTransport transport;
    transport.playing = (flags & kVstTransportPlaying) != 0;
    transport.recording = (flags & kVstTransportRecording) != 0;
    transport.cycleActive = (flags & kVstTransportCycleActive) != 0;
    transport.tempoValid = (flags & kVstTempoValid) != 0;
    transport.ppqPosValid = (flags & kVstPpqPosValid) != 0;
    transport.barsValid = (flags & kVstBarsValid) != 0;
    transport.cyclePosValid = (flags & kVstCyclePosValid) != 0;
    transport.timeSigValid = (flags & kVstTimeSigValid) != 0;
    transport.tempo = info->tempo;
    transport.ppqPos = info->ppqPos;
    transport.barStartPos = info->barStartPos;
    transport.cycleStartPos = info->cycleStartPos;
    transport.cycleEndPos = info->cycleEndPos;
    transport.samplePos = info->samplePos;
    transport.timeSigNumerator = info->timeSigNumerator;
    transport.timeSigDenominator = info->timeSigDenominator;
    applyTransport(context, transport);
}

void sendMidiOut(Plugin& plugin)
{
    // The clamp keeps i below kMidiQueueSize even if the counter is larger.
    const int32_t count = std::min(plugin.midiOutCount, kMidiQueueSize);
    if (count > 0 && plugin.audioMaster != nullptr && plugin.effect != nullptr && plugin.midiOutput) {
        for (int32_t i = 0; i < count; ++i) {
            const MidiEventRecord& record = plugin.midiOutQueue[static_cast<size_t>(i)];
            VstMidiEvent& event = plugin.midiOutEvents[static_cast<size_t>(i)];
            // Resets the slot from an earlier block, so fields not assigned below, such as
            // noteLength and detune, go out as zero.
            event = VstMidiEvent{};
            event.type = kVstMidiType;
            event.byteSize = kMidiEventByteSize;
            event.deltaFrames = record.frameOffset;
            event.midiData[0] = static_cast<char>(record.status);
            event.midiData[1] = static_cast<char>(record.data1);
            event.midiData[2] = static_cast<char>(record.data2);
            // The list holds pointers into the plugin's own event array, not to locals, so they
            // stay valid through the host call.
            plugin.midiOutList.events[i] = reinterpret_cast<VstEvent*>(&event);
        }
        plugin.midiOutList.numEvents = count;
        plugin.midiOutList.reserved = 0;
        plugin.audioMaster(plugin.effect, audioMasterProcessEvents, 0, 0, &plugin.midiOutList, 0.0f);
    }
    // Runs even when nothing could be sent. Otherwise events meant for this block would go out
    // with a later one.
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
        // Type is checked before the cast because VstEvent and VstMidiEvent share just their first
        // four fields. Other kinds, such as SysEx, are skipped without ending the loop.
        if (event == nullptr || event->type != kVstMidiType)
            continue;
        const auto* midi = reinterpret_cast<const VstMidiEvent*>(event);
        if (!queueMidiEvent(plugin, midi->deltaFrames, static_cast<uint8_t>(midi->midiData[0]),
                            static_cast<uint8_t>(midi->midiData[1]), static_cast<uint8_t>(midi->midiData[2])))
            return;  // the first 1024 stay, the rest are dropped
    }
}

void processReplacing(AEffect* effect, float** inputs, float** outputs, int32_t sampleFrames)
{
    if (effect == nullptr || effect->object == nullptr || sampleFrames < 1)
        return;
    Plugin& plugin = *static_cast<Plugin*>(effect->object);
    // Lives until the function returns, so it covers the MIDI output step as well as the
    // instrument's processing.
    const ScopedFlushToZero flushToZero;

    prepareForBlock(plugin, sampleFrames);
    // Must precede the context setup, which hands the instrument a pointer to this same queue.
    orderEvents(plugin.midiInQueue.data(), plugin.midiInCount, sampleFrames);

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
    // Has to come before process, so that output events queued during the call count from zero.
    plugin.midiOutCount = 0;
    plugin.process(context);
    // Emptied after process, since context.events points into this queue during the call. Events
    // queued for the next block then start from the front.
    plugin.midiInCount = 0;
    sendMidiOut(plugin);
}

}  // namespace mpc
