// What rough hosts do around the blocks: change the sample rate and block
// size while the plug-in is switched on, switch it off and on between
// blocks, send blocks longer than announced, process in place, pass null
// output pointers, and flood it with odd MIDI.
#include <algorithm>
#include <cstddef>
#include <vector>

#include "tools/qlume/CrashGuard.h"
#include "tools/qlume/validate/Session.h"
#include "tools/qlume/validate/Validate.h"

namespace qlume::validate {

namespace {

// Shared by the checks that keep one block size; oddMidi also takes its in-block event offsets
// from it, 0 to 127.
constexpr int32_t kBlock = 128;

// Queues notes first and renders second, so that each block's events reach the plug-in before its
// audio call. It does not end with a release: a caller that waits for silence afterwards calls
// releaseAll itself.
void playSome(Session& session, Random& random, int blocks, int32_t frames, const std::string& where)
{
    for (int i = 0; i < blocks; ++i) {
        session.playRandomNotes(random, frames, 3);
        session.render(frames, where);
    }
}

// Calls setUp once and from then on changes the rate and block size by bare dispatches, with notes
// still sounding. The closing silence test shows whether a voice or a tail got stuck in one of the
// changes.
std::string changesWhileOn(const CheckContext& context)
{
    Session session(context.pluginPath);
    Random random(context.seed, "setup-changes");
    PluginHost& host = session.host();
    session.setUp(44100.0, 256);
    playSome(session, random, 8, 256, "44100 Hz before the changes");
    // The rate is a float because effSetSampleRate takes it in the dispatcher's float argument.
    struct Change {
        float rate;
        int32_t block;
    };
    // Starting from 44100 Hz and 256 frames, the first step changes the rate alone, the second the
    // block size alone (256 to 1024), and the others both at once. The last entry leaves the
    // plug-in at 48000 Hz, which the silence message below names.
    const Change changes[] = {{96000.0f, 256},   {96000.0f, 1024}, {22050.0f, 64},
                              {192000.0f, 4096}, {8000.0f, 17},    {48000.0f, 512}};
    for (const Change& change : changes) {
        // No switch-off first: the host changes the set-up under a running plug-in.
        host.dispatch(vst2::effSetSampleRate, 0, 0, nullptr, change.rate);
        host.dispatch(vst2::effSetBlockSize, 0, change.block);
        // The two dispatches above go past setUp, so the session has to be told of the new values
        // before it renders with them.
        session.noteSetUpChanged(change.rate);
        playSome(
            session, random, 6, change.block,
            format("after switching to %g Hz and %d frames while on", static_cast<double>(change.rate), change.block));
    }
    session.releaseAll();
    session.expectSilence(tailBoundSeconds(session), kSilenceHoldSeconds, silenceFloor(context),
                          "48000 Hz after the changes");
    return format("%zu rate and block-size changes while switched on, notes sounding; silent afterwards",
                  std::size(changes));
}

// Each round plays two blocks and then picks one way of switching. The next round renders at once,
// without a new setUp, so every case has to end with the plug-in on.
std::string switchChurn(const CheckContext& context)
{
    Session session(context.pluginPath);
    Random random(context.seed, "switch-churn");
    PluginHost& host = session.host();
    session.setUp(48000.0, kBlock);
    // The check is registered from strictness 6, so levels 6 to 9 run 30 rounds and 10 upwards
    // runs 100.
    const int rounds = context.strictness >= 10 ? 100 : 30;
    for (int round = 0; round < rounds; ++round) {
        playSome(session, random, 2, kBlock, format("switch cycle %d", round + 1));
        switch (random.range(0, 3)) {
        case 0:  // off and on, the polite way
            host.suspend();
            host.resume();
            break;
        // The plug-in is on already when a round gets here, so both calls repeat a state it is in,
        // with no switch-off between them.
        case 1:  // on twice in a row
            host.dispatch(vst2::effMainsChanged, 0, 1);
            host.dispatch(vst2::effMainsChanged, 0, 1);
            break;
        case 2:  // off twice, then on, without the process calls
            host.dispatch(vst2::effMainsChanged, 0, 0);
            host.dispatch(vst2::effMainsChanged, 0, 0);
            host.dispatch(vst2::effMainsChanged, 0, 1);
            break;
        default:  // stop and start processing only
            host.dispatch(vst2::effStopProcess);
            host.dispatch(vst2::effStartProcess);
            break;
        }
    }
    // The last round may have left notes sounding, and the tail bound only means something once
    // they are released.
    session.releaseAll();
    session.expectSilence(tailBoundSeconds(session), kSilenceHoldSeconds, silenceFloor(context), "after the switching");
    return format("%d switch-off/switch-on rounds between blocks with notes sounding; silent afterwards", rounds);
}

// setUp announces 64 frames and nothing later corrects it, so the plug-in cannot prepare for the
// longer blocks.
std::string longerBlocks(const CheckContext& context)
{
    Session session(context.pluginPath);
    Random random(context.seed, "longer-blocks");
    session.setUp(44100.0, 64);
    // From one frame over the announced size up to 1024 times that size; each length is rendered
    // twice, so the second block starts from what the first one left behind.
    const int32_t sizes[] = {65, 512, 2048, 16384, 65536};
    for (int32_t frames : sizes)
        playSome(session, random, 2, frames, format("a %d-frame block after announcing 64", frames));
    // Returning to the announced size shows whether the long blocks damaged any state that
    // ordinary blocks depend on.
    playSome(session, random, 4, 64, "64-frame blocks after the long ones");
    return "blocks of 65 to 65536 frames after announcing 64: clean output";
}

// With shared buffers, a plug-in that writes an output sample before it has read the input at that
// place reads its own output back.
std::string inPlace(const CheckContext& context)
{
    Session session(context.pluginPath);
    Random random(context.seed, "in-place");
    session.setUp(44100.0, kBlock);
    for (int i = 0; i < 40; ++i) {
        session.playRandomNotes(random, kBlock, 3);
        session.render(kBlock, "an in-place block", Buffers::inPlace);
    }
    // No new notes are queued here; the block only goes back to separate buffers, to see that
    // nothing still relies on the shared ones.
    session.render(kBlock, "a separate block after in-place ones");
    return format("40 blocks whose input buffers are the output buffers (%d in, %d out): clean output",
                  session.numInputs(), session.numOutputs());
}

// Ten rounds of three layouts, each odd block followed by a normal one, make 60 blocks in all.
std::string nullOutputs(const CheckContext& context)
{
    Session session(context.pluginPath);
    Random random(context.seed, "null-outputs");
    session.setUp(44100.0, kBlock);
    // layouts and names run in parallel and are read with the same index k, so a new entry has to
    // go into both at the same place.
    const Buffers layouts[] = {Buffers::secondNull, Buffers::allNull, Buffers::noList};
    const char* names[] = {"the second output pointer null", "every output pointer null", "a null output list"};
    for (int round = 0; round < 10; ++round)
        for (size_t k = 0; k < std::size(layouts); ++k) {
            // Notes are queued for the odd block itself, so the plug-in has events to handle while
            // it has nowhere to write the sound.
            session.playRandomNotes(random, kBlock, 3);
            session.render(kBlock, format("a block with %s", names[k]), layouts[k]);
            session.render(kBlock, format("a normal block after one with %s", names[k]));
        }
    return "blocks with the second output, every output and the whole list null, between normal blocks";
}

// A block's events exactly as listed (unsorted, odd offsets and bytes,
// system-exclusive and unknown types), beyond what Session queues.
class RawEvents {
public:
    // Takes the frame and all three bytes unchecked, since wrong values are what the caller wants
    // to send.
    void midi(int32_t frame, uint8_t status, uint8_t data1, uint8_t data2)
    {
        vst2::VstMidiEvent event{};
        event.type = vst2::kVstMidiType;
        event.byteSize = sizeof(vst2::VstMidiEvent);
        event.deltaFrames = frame;
        event.midiData[0] = static_cast<char>(status);
        event.midiData[1] = static_cast<char>(data1);
        event.midiData[2] = static_cast<char>(data2);
        midi_.push_back(event);
        // Keeps an index, not an address, because midi_ may move its elements as it grows. A MIDI
        // event, a system-exclusive and another MIDI event are noted as {0, 0}, {1, 0}, {0, 1}.
        order_.push_back({0, midi_.size() - 1});
    }
    void sysex(int32_t frame)
    {
        SysexEvent event{};
        event.type = vst2::kVstSysExType;
        event.byteSize = sizeof(SysexEvent);
        event.deltaFrames = frame;
        event.dumpBytes = static_cast<int32_t>(sizeof dump_);
        // Points into this very object, so a RawEvents must not be copied or moved between this
        // call and send.
        event.sysexDump = dump_;
        sysex_.push_back(event);
        order_.push_back({1, sysex_.size() - 1});
    }
    // Only the type is odd: the record is a full VstMidiEvent with a matching byteSize, kept in
    // midi_ under kind 0, so a plug-in that reads the whole record stays within valid memory.
    void unknownType(int32_t frame, int32_t type)
    {
        vst2::VstMidiEvent event{};
        event.type = type;
        event.byteSize = sizeof(vst2::VstMidiEvent);
        event.deltaFrames = frame;
        midi_.push_back(event);
        order_.push_back({0, midi_.size() - 1});
    }
    size_t size() const { return order_.size(); }
    // Builds one event list in the order the events were added, without sorting by frame, hands it
    // over and empties the object for the next block.
    void send(PluginHost& host)
    {
        // VstEvents declares only a short pointer array at its end, so the list is laid out by
        // hand from that array's offset. With 8-byte pointers, 8192 events take 65536 bytes after
        // the header.
        const size_t header = offsetof(vst2::VstEvents, events);
        // Filling with zeros also clears the header's reserved field.
        block_.assign(header + order_.size() * sizeof(vst2::VstEvent*), 0);
        auto* list = reinterpret_cast<vst2::VstEvents*>(block_.data());
        list->numEvents = static_cast<int32_t>(order_.size());
        auto** pointers = reinterpret_cast<vst2::VstEvent**>(block_.data() + header);
        // Addresses are taken only now, when no further push_back can move the records.
        for (size_t i = 0; i < order_.size(); ++i)
            pointers[i] = order_[i].first == 0 ? reinterpret_cast<vst2::VstEvent*>(&midi_[order_[i].second])
                                               : reinterpret_cast<vst2::VstEvent*>(&sysex_[order_[i].second]);
        host.dispatch(vst2::effProcessEvents, 0, 0, list);
        // All three lists are emptied together, because the indexes in order_ count from the start
        // of the other two.
        midi_.clear();
        sysex_.clear();
        order_.clear();
    }

private:
    // The interface's system-exclusive event record.
    struct SysexEvent {
        // The first four fields have to stay in VstEvent's order: send passes this record through
        // a VstEvent pointer, and the receiver looks at the type before it knows which record it
        // has.
        int32_t type;
        int32_t byteSize;
        int32_t deltaFrames;
        int32_t flags;
        int32_t dumpBytes;
        intptr_t reserved1;
        char* sysexDump;
        intptr_t reserved2;
    };
    // Begins with 0xF0 and ends with 0xF7, the MIDI bytes that open and close a system-exclusive
    // message; dumpBytes counts both, 6 in all.
    char dump_[6] = {'\xF0', 0x7E, 0x7F, 0x09, 0x01, '\xF7'};
    std::vector<vst2::VstMidiEvent> midi_;
    std::vector<SysexEvent> sysex_;
    // The kind (0 for midi_, 1 for sysex_) and the index in that vector, in sending order.
    std::vector<std::pair<int, size_t>> order_;
    std::vector<unsigned char> block_;
};

// Sends its events past the session's own note queue, so it cannot leave the release to
// releaseAll; it ends every key on every channel by hand before it waits for silence.
std::string oddMidi(const CheckContext& context)
{
    Session session(context.pluginPath);
    Random random(context.seed, "midi-robustness");
    PluginHost& host = session.host();
    session.setUp(44100.0, kBlock);
    RawEvents events;
    // A flood: 8192 note-ons and note-offs in one block, far more than any queue.
    for (int i = 0; i < 4096; ++i) {
        // 16 divides 128, so a key keeps to one channel: i = 17 and i = 145 both give channel 1,
        // key 17. Each of the 128 pairs comes up 32 times.
        const uint8_t channel = static_cast<uint8_t>(i & 15);
        const uint8_t key = static_cast<uint8_t>(i % 128);
        // The two offsets are drawn independently, so a note-off may come before its note-on and
        // leave the note held until the releases at the end.
        events.midi(random.range(0, kBlock - 1), static_cast<uint8_t>(0x90 | channel), key, 100);
        events.midi(random.range(0, kBlock - 1), static_cast<uint8_t>(0x80 | channel), key, 0);
    }
    events.send(host);
    session.render(kBlock, "a block after 8192 events");
    // Offsets out of order, negative and beyond the block; odd bytes and types.
    for (int round = 0; round < 20; ++round) {
        for (int i = 0; i < 32; ++i) {
            // The second chance is drawn only if the first fails: about 20% of the offsets are
            // negative, 16% lie past the block and 64% inside it.
            const int32_t frame = random.chance(0.2)   ? random.range(-1000, -1)
                                  : random.chance(0.2) ? random.range(kBlock, 100000)
                                                       : random.range(0, kBlock - 1);
            switch (random.range(0, 5)) {
            case 0:
                events.sysex(frame);
                break;
            case 1:
                events.unknownType(frame, random.range(2, 100));
                break;
            case 2:  // a data byte where a status belongs, or a system message
                events.midi(frame, random.byte(), random.byte(), random.byte());
                break;
            default:
                // The status runs from 0x80 to 0xEF, the channel messages, and the mask keeps both
                // data bytes within 0 to 127, so these events are well formed except perhaps for
                // their offset.
                events.midi(frame, static_cast<uint8_t>(0x80 + random.range(0, 0x6F)), random.byte() & 0x7F,
                            random.byte() & 0x7F);
                break;
            }
        }
        events.send(host);
        session.render(kBlock, format("a block after odd events (round %d)", round + 1));
    }
    // Every key off on every channel, a channel per block (a host paces its
    // queue), then the sound must end.
    for (int channel = 0; channel < 16; ++channel) {
        // A block carries 128 note-offs and three more messages, 131 events, all at frame 0.
        for (int key = 0; key < 128; ++key)
            events.midi(0, static_cast<uint8_t>(0x80 | channel), static_cast<uint8_t>(key), 0);
        // The random messages above may have pressed the pedal, and a held pedal would keep notes
        // sounding after their note-offs.
        events.midi(0, static_cast<uint8_t>(0xB0 | channel), 64, 0);   // sustain pedal up
        events.midi(0, static_cast<uint8_t>(0xB0 | channel), 123, 0);  // all notes off
        // The low seven bits come first: 64 * 128 + 0 = 8192, the middle of the 14-bit range.
        events.midi(0, static_cast<uint8_t>(0xE0 | channel), 0, 64);   // pitch bend centred
        events.send(host);
        session.render(kBlock, format("the block of note-offs on channel %d", channel + 1));
    }
    session.expectSilence(tailBoundSeconds(session), kSilenceHoldSeconds, silenceFloor(context), "after the odd MIDI");
    return "8192 events in one block, unsorted, negative and late offsets, system-exclusive, unknown types and "
           "stray bytes: clean output, silent after every note is off";
}

}  // namespace

// The number is the lowest strictness a check is meant for, and the list is kept in rising order
// of it.
void addBufferChecks(std::vector<Check>& checks)
{
    checks.push_back({"switch-churn", 6, switchChurn});
    checks.push_back({"midi-robustness", 6, oddMidi});
    checks.push_back({"longer-blocks", 7, longerBlocks});
    checks.push_back({"in-place-buffers", 7, inPlace});
    checks.push_back({"setup-changes-while-on", 8, changesWhileOn});
    checks.push_back({"null-outputs", 9, nullOutputs});
}

}  // namespace qlume::validate
