// The block frame: event intake, preparation, transport, output clearing,
// MIDI output and flush-to-zero.
#include <gtest/gtest.h>

#include <cfenv>
#include <cmath>
#include <vector>

#include "framework/FloatMode.h"
#include "tests/framework/TestInstrument.h"

using namespace testing_fw;
using namespace vst2;

namespace {

// Drives whole blocks through an instrument's processReplacing and checks what the instrument saw
// and what came back. A test hands an Instance its events through effProcessEvents, then renders;
// the instrument records its events, context and counters, and the host log keeps what was sent
// out. Intake and rendering are separate calls, so events wait in a queue until a block with
// frames takes them. Counters and queues carry over between renders of one Instance, so the order
// of calls within a test matters.
VstMidiEvent midi(int32_t delta, uint8_t status, uint8_t d1 = 0, uint8_t d2 = 0)
{
    VstMidiEvent e{};
    e.type = kVstMidiType;
    e.byteSize = sizeof(VstMidiEvent);
    e.deltaFrames = delta;
    e.midiData[0] = static_cast<char>(status);
    e.midiData[1] = static_cast<char>(d1);
    e.midiData[2] = static_cast<char>(d2);
    return e;
}

// Hands a list of events (as the host lays it out) to effProcessEvents.
struct EventList {
    // Owns the events. The entries of pointers refer into this vector, so adding to it after
    // finish could reallocate it and leave them dangling.
    std::vector<VstMidiEvent> storage;
    std::vector<VstEvent*> pointers;
    std::vector<uint8_t> block;

    VstEvents* build()
    {
        block.assign(sizeof(VstEvents) + pointers.size() * sizeof(VstEvent*), 0);
        auto* list = reinterpret_cast<VstEvents*>(block.data());
        list->numEvents = static_cast<int32_t>(pointers.size());
        std::copy(pointers.begin(), pointers.end(), &list->events[0]);
        return list;
    }
    void add(const VstMidiEvent& event) { storage.push_back(event); }
    // Call once, after the last add and before build: it appends the address of each stored event,
    // and a second call would append them again.
    void finish()
    {
        for (VstMidiEvent& e : storage)
            pointers.push_back(reinterpret_cast<VstEvent*>(&e));
    }
};

void send(Instance& instance, std::vector<VstMidiEvent> events)
{
    EventList list;
    list.storage = std::move(events);
    list.storage.reserve(list.storage.size());
    list.finish();
    ASSERT_EQ(instance.call(effProcessEvents, 0, 0, list.build()), 1);
}

// Two output channels prefilled with 7. The order of the members matters: left is built before
// right copies it, and both exist before outputs takes their addresses. A copy of this struct
// would still point at the original's samples.
struct Buffers {
    explicit Buffers(int32_t frames) : left(static_cast<size_t>(frames), 7.0f), right(left) {}
    std::vector<float> left, right;
    float* outputs[2] = {left.data(), right.data()};
};

void render(Instance& instance, int32_t frames, float** inputs = nullptr)
{
    Buffers buffers(frames);
    instance.effect->processReplacing(instance.effect, inputs, buffers.outputs, frames);
}

}  // namespace

TEST(BlockFrame, EventsAreSortedStablyAndClamped)
{
    Instance instance;
    send(instance, {midi(5, 0x90, 60, 100), midi(2, 0x90, 62, 90), midi(2, 0x80, 62, 0), midi(-3, 0xB0, 1, 64),
                    midi(64, 0x90, 70, 1), midi(1000, 0x80, 70, 0)});
    render(instance, 64);
    const std::vector<mpc::MidiEventRecord>& got = instance.plugin().events;
    ASSERT_EQ(got.size(), 6u);
    // With 64 frames the offsets are limited to 0..63: -3 becomes 0, while 64 and 1000 both become
    // 63. Events that share an offset keep the order in which they were sent, so at 2 the note-on
    // still precedes its note-off.
    const int32_t offsets[] = {0, 2, 2, 5, 63, 63};
    const uint8_t statuses[] = {0xB0, 0x90, 0x80, 0x90, 0x90, 0x80};
    for (size_t i = 0; i < got.size(); ++i) {
        EXPECT_EQ(got[i].frameOffset, offsets[i]) << i;
        EXPECT_EQ(got[i].status, statuses[i]) << i;
    }
    EXPECT_EQ(got[1].data1, 62);
    EXPECT_EQ(got[1].data2, 90);
    EXPECT_EQ(instance.plugin().midiInCount, 0);
}

TEST(BlockFrame, MessageLengthsFollowTheStatusByte)
{
    Instance instance;
    // 0x45 is a data byte, not a status, and is given length 3. Program change (0xC5) and channel
    // pressure (0xD0, 0xDF) take 2, and the messages from 0xF0 up are decided one by one.
    const uint8_t statuses[] = {0x90, 0x45, 0xC5, 0xD0, 0xDF, 0xE0, 0xF2, 0xF1, 0xF3, 0xF8, 0xF0, 0xFF};
    const uint8_t lengths[] = {3, 3, 2, 2, 2, 3, 3, 2, 2, 1, 1, 1};
    std::vector<VstMidiEvent> events;
    for (uint8_t s : statuses)
        events.push_back(midi(0, s));
    send(instance, events);
    render(instance, 16);
    ASSERT_EQ(instance.plugin().events.size(), std::size(statuses));
    for (size_t i = 0; i < std::size(statuses); ++i)
        EXPECT_EQ(instance.plugin().events[i].length, lengths[i]) << i;
}

TEST(BlockFrame, QueueHoldsThe1024FirstMidiEvents)
{
    Instance instance;
    VstEvent sysex{};
    sysex.type = kVstSysExType;
    EventList list;
    for (int i = 0; i < 1030; ++i)
        list.add(midi(0, 0x90, static_cast<uint8_t>(i & 0x7F), 1));
    list.finish();
    list.pointers.insert(list.pointers.begin(), {&sysex, nullptr});  // not counted
    ASSERT_EQ(instance.call(effProcessEvents, 0, 0, list.build()), 1);
    EXPECT_EQ(instance.plugin().midiInCount, 1024);
    // 1023 & 0x7F is 127, so this slot holds the event with i = 1023. Had the sysex or null entry
    // taken a slot, it would hold an earlier event, such as 126 for i = 1022.
    EXPECT_EQ(instance.plugin().midiInQueue[1023].data1, 1023 & 0x7F);

    // Intake accumulates over calls until a block empties the queue; a
    // block of no frames touches nothing.
    render(instance, 0);
    EXPECT_EQ(instance.plugin().processCount, 0);
    EXPECT_EQ(instance.plugin().midiInCount, 1024);
    render(instance, 32);
    EXPECT_EQ(instance.plugin().events.size(), 1024u);
    EXPECT_EQ(instance.plugin().midiInCount, 0);
}

TEST(BlockFrame, PreparesAndResetsWhenDue)
{
    Instance instance;
    TestInstrument& plugin = instance.plugin();
    render(instance, 64);
    EXPECT_EQ(plugin.prepareCount, 1);
    EXPECT_EQ(plugin.preparedRate, 44100.0);
    EXPECT_EQ(plugin.preparedBlockSize, 128);
    EXPECT_EQ(plugin.resetCount, 0);

    plugin.resetPending.store(1);
    render(instance, 64);
    // The second block shows that the pending flag is used up by the first: the count stays at 1.
    render(instance, 64);
    EXPECT_EQ(plugin.resetCount, 1);

    instance.call(effSetBlockSize, 0, 256);
    instance.call(effMainsChanged, 0, 1);
    EXPECT_EQ(plugin.prepareCount, 2);
    // 512 frames exceed the announced 256. The stored maximum grows to 512, yet the instrument is
    // not prepared a second time.
    render(instance, 512);
    EXPECT_EQ(plugin.maxBlockSize, 512);
    EXPECT_EQ(plugin.prepareCount, 2);

    plugin.maxBlockSize = 0;  // no size known: the block's own
    plugin.prepared = false;
    render(instance, 48);
    EXPECT_EQ(plugin.preparedBlockSize, 48);
}

TEST(BlockFrame, ContextCarriesBuffersAndDefaultsWithoutTransport)
{
    Instance instance;
    instance.call(effSetSampleRate, 0, 0, nullptr, 48000.0f);
    render(instance, 33);
    const mpc::ProcessContext& c = instance.plugin().lastContext;
    EXPECT_EQ(c.numFrames, 33);
    EXPECT_EQ(c.numInputs, 2);
    EXPECT_EQ(c.numOutputs, 2);
    EXPECT_EQ(c.sampleRate, 48000.0);
    EXPECT_FALSE(c.timeInfoValid);
    EXPECT_FALSE(c.ppqPosValid);
    EXPECT_FALSE(c.transportPlaying);
    EXPECT_EQ(c.tempo, 120.0);
    EXPECT_EQ(c.timeSigNumerator, 4);
    EXPECT_EQ(c.timeSigDenominator, 4);
    EXPECT_EQ(instance.host.timeMask,
              kVstPpqPosValid | kVstTempoValid | kVstBarsValid | kVstCyclePosValid | kVstTimeSigValid);
}

TEST(BlockFrame, TransportFieldsFollowTheirFlags)
{
    Instance instance;
    HostLog& host = instance.host;
    host.answerTime = true;
    host.timeInfo.tempo = 140.0;
    host.timeInfo.ppqPos = 8.5;
    host.timeInfo.barStartPos = 8.0;
    host.timeInfo.cycleStartPos = 4.0;
    host.timeInfo.cycleEndPos = 12.0;
    host.timeInfo.samplePos = 1234.0;
    host.timeInfo.timeSigNumerator = 7;
    host.timeInfo.timeSigDenominator = 8;
    host.timeInfo.flags = kVstTransportPlaying | kVstTransportCycleActive;  // no validity bits
    render(instance, 16);
    mpc::ProcessContext c = instance.plugin().lastContext;
    EXPECT_TRUE(c.timeInfoValid);
    EXPECT_TRUE(c.transportPlaying);
    EXPECT_TRUE(c.transportCycleActive);
    EXPECT_FALSE(c.transportRecording);
    EXPECT_FALSE(c.tempoValid);
    // The host's 140 is ignored without kVstTempoValid, as are the positions and the 7/8 signature
    // without their bits. The transport bits and samplePos need no validity bit, so they come
    // through.
    EXPECT_EQ(c.tempo, 120.0);
    EXPECT_EQ(c.ppqPos, 0.0);
    EXPECT_EQ(c.barStartPos, 0.0);
    EXPECT_EQ(c.cycleEndPos, 0.0);
    EXPECT_EQ(c.samplePos, 1234.0);
    EXPECT_EQ(c.timeSigNumerator, 4);

    host.timeInfo.flags = kVstTransportRecording | kVstTempoValid | kVstPpqPosValid | kVstBarsValid |
                          kVstCyclePosValid | kVstTimeSigValid;
    render(instance, 16);
    c = instance.plugin().lastContext;
    EXPECT_TRUE(c.tempoValid && c.ppqPosValid && c.transportRecording);
    // The second answer lacks the playing bit, so the flag must not linger from the previous
    // block.
    EXPECT_FALSE(c.transportPlaying);
    EXPECT_EQ(c.tempo, 140.0);
    EXPECT_EQ(c.ppqPos, 8.5);
    EXPECT_EQ(c.barStartPos, 8.0);
    EXPECT_EQ(c.cycleStartPos, 4.0);
    EXPECT_EQ(c.cycleEndPos, 12.0);
    EXPECT_EQ(c.timeSigNumerator, 7);
    EXPECT_EQ(c.timeSigDenominator, 8);
}

TEST(BlockFrame, OutputsAreClearedExceptInPlaceBuffers)
{
    Instance instance;
    TestInstrument& plugin = instance.plugin();
    std::vector<float> shared(16, 3.0f), other(16, 5.0f), input2(16, 1.0f);
    // Output 0 shares its memory with input 0, so clearing it would wipe the input before the
    // instrument reads it. Its 3s must survive, while the separate output 1 goes from 5 to 0.
    float* inputs[] = {shared.data(), input2.data()};
    float* outputs[] = {shared.data(), other.data()};
    bool otherZero = false;
    plugin.onProcess = [&](TestInstrument&, const mpc::ProcessContext& c) {
        otherZero = std::all_of(c.outputs[1], c.outputs[1] + 16, [](float x) { return x == 0.0f; });
    };
    instance.effect->processReplacing(instance.effect, inputs, outputs, 16);
    EXPECT_EQ(plugin.firstOutputAtStart, 3.0f);
    EXPECT_TRUE(otherZero);
    EXPECT_EQ(plugin.lastContext.inputs, inputs);

    // A null buffer is skipped; a null list too.
    plugin.onProcess = nullptr;
    float* sparse[] = {nullptr, other.data()};
    other.assign(16, 5.0f);
    instance.effect->processReplacing(instance.effect, nullptr, sparse, 16);
    EXPECT_EQ(other[15], 0.0f);
    instance.effect->processReplacing(instance.effect, nullptr, nullptr, 16);
    EXPECT_EQ(plugin.processCount, 3);
}

TEST(BlockFrame, MidiOutputReachesTheHost)
{
    Instance instance;
    TestInstrument& plugin = instance.plugin();
    plugin.onProcess = [](TestInstrument& p, const mpc::ProcessContext&) {
        EXPECT_EQ(p.midiOutCount, 0);
        p.midiOutQueue[0] = {3, 0x91, 64, 99, 3};
        p.midiOutQueue[1] = {9, 0x81, 64, 0, 3};
        p.midiOutCount = 2;
    };
    render(instance, 32);
    // Both events travel in one list: one call to the host with two entries.
    ASSERT_EQ(instance.host.midiSent.size(), 1u);
    const std::vector<VstMidiEvent>& sent = instance.host.midiSent[0];
    ASSERT_EQ(sent.size(), 2u);
    EXPECT_EQ(sent[0].type, kVstMidiType);
    EXPECT_EQ(sent[0].byteSize, 32);
    EXPECT_EQ(sent[0].deltaFrames, 3);
    EXPECT_EQ(static_cast<uint8_t>(sent[0].midiData[0]), 0x91);
    EXPECT_EQ(sent[0].midiData[1], 64);
    EXPECT_EQ(sent[0].midiData[2], 99);
    EXPECT_EQ(sent[0].midiData[3], 0);
    EXPECT_EQ(sent[0].noteLength, 0);
    EXPECT_EQ(sent[1].deltaFrames, 9);
    EXPECT_EQ(plugin.midiOutCount, 0);

    plugin.midiOutput = false;  // switched off: nothing is sent
    // The callback still queues two events; they are dropped and the count returns to 0, so
    // nothing is left over for a later block.
    render(instance, 32);
    EXPECT_EQ(instance.host.midiSent.size(), 1u);
    EXPECT_EQ(plugin.midiOutCount, 0);
}

TEST(BlockFrame, MidiOutputNeedsAHost)
{
    Instance instance(&makeTestInstrument, false);
    instance.plugin().onProcess = [](TestInstrument& p, const mpc::ProcessContext&) {
        p.midiOutQueue[0] = {0, 0x90, 1, 1, 3};
        p.midiOutCount = 1;
    };
    render(instance, 8);
    EXPECT_EQ(instance.plugin().midiOutCount, 0);
}

TEST(BlockFrame, FlushesDenormalsAndRestoresTheCallersMode)
{
    Instance instance;
    TestInstrument& plugin = instance.plugin();
    // volatile keeps the compiler from working out the products in advance; they must be computed
    // at run time under the mode in force.
    volatile float tiny = 1e-38f;  // smallest normals
    volatile float scale = 1e-3f;
    volatile float denormal = 1e-40f;  // an operand that is already denormal
    volatile float two = 2.0f;
    float product = -1.0f, passed = -1.0f;
    mpc::FloatControlWord during = 0;
    plugin.onProcess = [&](TestInstrument&, const mpc::ProcessContext&) {
        during = mpc::readFloatControl();
        // 1e-38 * 1e-3 is about 1e-41 and 1e-40 * 2 is 2e-40, both below the smallest normal float
        // (about 1.18e-38), so they come out as 0 here by flushing.
        product = tiny * scale;
        passed = denormal * two;
    };

    // Outside a block the result is a denormal; inside it is zero.
    ASSERT_NE(tiny * scale, 0.0f);
    ASSERT_EQ(std::fpclassify(tiny * scale), FP_SUBNORMAL);
    std::fesetround(FE_UPWARD);  // an unusual caller mode that must survive the block
    const mpc::FloatControlWord before = mpc::readFloatControl();
    render(instance, 8);
    // Read before the rounding mode is put back, or the comparison with before would fail on the
    // rounding bits. Nearest is restored ahead of the checks so that later code does not round
    // upward.
    const mpc::FloatControlWord after = mpc::readFloatControl();
    std::fesetround(FE_TONEAREST);
    EXPECT_EQ(product, 0.0f);
    EXPECT_EQ(passed, 0.0f);
    EXPECT_EQ(during & mpc::kFlushToZeroBits, mpc::kFlushToZeroBits);
    EXPECT_EQ(after, before);
    EXPECT_EQ(before & mpc::kFlushToZeroBits, 0u);

    // A block left by an exception restores the mode as well.
    plugin.throwInProcess = true;
    const mpc::FloatControlWord beforeThrow = mpc::readFloatControl();
    // The exception passes through processReplacing to the caller, so the mode has to be restored
    // during unwinding.
    EXPECT_THROW(render(instance, 8), std::runtime_error);
    EXPECT_EQ(mpc::readFloatControl(), beforeThrow);
    EXPECT_EQ(during & mpc::kFlushToZeroBits, mpc::kFlushToZeroBits);
    EXPECT_NE(tiny * scale, 0.0f);
}
