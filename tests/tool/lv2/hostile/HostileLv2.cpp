// A small LV2 plug-in that shows what the host hands it and misbehaves on
// request, for testing qlume's LV2 host. The tests write its Turtle into
// bundles of their own. Its "mode" control (scale points Pass 0, Tempo 1,
// Notes 2, Work 5) picks what the two outputs carry:
//   Pass   input x gain on both outputs
//   Tempo  the last time:Position's beats per minute / 1000, and its speed
//   Notes  note-ons received so far / 100 (from the event's frame on), and
//          the last note's number / 128
//   Work   every run schedules a piece of work numbered 1, 2, ...; the
//          work answers twice its number; the outputs carry the answers
//          received so far / 1000 and the last answer / 1000
// The state holds one property, the count of note-ons (an atom:Int).
// QLUME_HOSTILE_LV2 holds a comma-separated list of misdeeds:
//   crash-instantiate, null-instantiate, crash-run, hang-run, exit-run,
//   crash-restore, crash-work, hang-work
#include <lv2/atom/atom.h>
#include <lv2/atom/util.h>
#include <lv2/core/lv2.h>
#include <lv2/midi/midi.h>
#include <lv2/state/state.h>
#include <lv2/time/time.h>
#include <lv2/urid/urid.h>
#include <lv2/worker/worker.h>
#include <unistd.h>

#include <csignal>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

namespace {

// The host finds the plug-in by comparing this with the URI in the bundle's Turtle, so it must
// equal lv2test::kHostile, which writeHostileBundle() puts there by default.
constexpr const char* kUri = "urn:qlume:test:hostile";
constexpr const char* kNotesKey = "urn:qlume:test:hostile#notes";

// These are the port indices of the bundle's Turtle, so their order must agree with it. kPorts
// comes last because it sizes Hostile::ports and bounds connect().
enum Port : uint32_t { kEvents, kIn, kOutLeft, kOutRight, kGain, kMode, kToggle, kSteps, kLevel, kMod, kTone, kPorts };
// The gap at 3 and 4 is harmless: run() treats a value without a case of its own as Pass.
enum Mode { kPass = 0, kTempo = 1, kNotes = 2, kWork = 5 };

// Wrapping both the list and the name in commas makes only whole entries match: "crash-run" is
// found in ",crash-run,hang-work,", but "crash" is not. A space after a comma would prevent a
// match. With the variable unset no string is built, which matters because run() asks in every
// block.
bool misdeed(const char* name)
{
    const char* list = std::getenv("QLUME_HOSTILE_LV2");
    if (!list)
        return false;
    const std::string all = std::string(",") + list + ",";
    return all.find(std::string(",") + name + ",") != std::string::npos;
}

[[noreturn]] void hang()
{
    // pause() returns once a signal handler has run, so a single call would not hang for good.
    for (;;)
        ::pause();
}

[[noreturn]] void crash()
{
    std::raise(SIGSEGV);
    // Reached when SIGSEGV is ignored or its handler returns; it also keeps the noreturn promise.
    std::abort();
}

// State of one instance, from instantiate() to cleanup(). run() and workResponse() change it
// without locks, which relies on LV2 calling both in the audio context; work() runs elsewhere and
// therefore leaves it alone. Only the note count goes into the saved state.
struct Hostile {
    void* ports[kPorts] = {};
    // Both point to data owned by the host. The map is required, while a null schedule merely
    // means that run() asks for no work.
    LV2_URID_Map* map = nullptr;
    LV2_Worker_Schedule* schedule = nullptr;
    LV2_URID midiEvent = 0, position = 0, bpm = 0, speed = 0, atomFloat = 0, atomInt = 0, atomDouble = 0,
             atomObject = 0, notesKey = 0;
    // Kept from block to block, so Tempo goes on showing the last position when a block brings
    // none.
    float lastBpm = 0.0f, lastSpeed = 0.0f;
    int32_t notes = 0;
    int32_t lastNote = 0;
    int32_t scheduled = 0;
    int32_t answers = 0;
    int32_t lastAnswer = 0;
};

// Position values may arrive as different atom types, so the type decides the cast. A null atom or
// a type not listed here gives 0.
float number(const Hostile& h, const LV2_Atom* atom)
{
    if (!atom)
        return 0.0f;
    if (atom->type == h.atomFloat)
        return reinterpret_cast<const LV2_Atom_Float*>(atom)->body;
    if (atom->type == h.atomDouble)
        return static_cast<float>(reinterpret_cast<const LV2_Atom_Double*>(atom)->body);
    if (atom->type == h.atomInt)
        return static_cast<float>(reinterpret_cast<const LV2_Atom_Int*>(atom)->body);
    return 0.0f;
}

LV2_Handle instantiate(const LV2_Descriptor*, double, const char*, const LV2_Feature* const* features)
{
    if (misdeed("crash-instantiate"))
        crash();
    // Tested before the allocation, so this refusal leaves nothing to free.
    if (misdeed("null-instantiate"))
        return nullptr;
    auto* h = new Hostile();
    for (int i = 0; features && features[i]; ++i) {
        if (std::strcmp(features[i]->URI, LV2_URID__map) == 0)
            h->map = static_cast<LV2_URID_Map*>(features[i]->data);
        if (std::strcmp(features[i]->URI, LV2_WORKER__schedule) == 0)
            h->schedule = static_cast<LV2_Worker_Schedule*>(features[i]->data);
    }
    if (!h->map) {
        // The host gets no handle on this path and so cannot call cleanup(); the instance must be
        // freed here.
        delete h;
        return nullptr;
    }
    // Mapping happens once, here, so that run() only compares integers and makes no map calls on
    // the audio thread.
    LV2_URID_Map& m = *h->map;
    h->midiEvent = m.map(m.handle, LV2_MIDI__MidiEvent);
    h->position = m.map(m.handle, LV2_TIME__Position);
    h->bpm = m.map(m.handle, LV2_TIME__beatsPerMinute);
    h->speed = m.map(m.handle, LV2_TIME__speed);
    h->atomFloat = m.map(m.handle, LV2_ATOM__Float);
    h->atomInt = m.map(m.handle, LV2_ATOM__Int);
    h->atomDouble = m.map(m.handle, LV2_ATOM__Double);
    h->atomObject = m.map(m.handle, LV2_ATOM__Object);
    h->notesKey = m.map(m.handle, kNotesKey);
    return h;
}

void connect(LV2_Handle handle, uint32_t port, void* data)
{
    if (port < kPorts)
        static_cast<Hostile*>(handle)->ports[port] = data;
}

void run(LV2_Handle handle, uint32_t frames)
{
    if (misdeed("crash-run"))
        crash();
    if (misdeed("hang-run"))
        hang();
    // _exit() skips destructors and atexit handlers, so the process vanishes in mid-block with a
    // status that looks like success.
    if (misdeed("exit-run"))
        ::_exit(0);
    auto& h = *static_cast<Hostile*>(handle);
    const auto* in = static_cast<const float*>(h.ports[kIn]);
    auto* left = static_cast<float*>(h.ports[kOutLeft]);
    auto* right = static_cast<float*>(h.ports[kOutRight]);
    const float gain = *static_cast<const float*>(h.ports[kGain]);
    // The control is cut to an integer once per block: 2.9 counts as Notes, and a change takes
    // effect at the next block.
    const auto mode = static_cast<int>(*static_cast<const float*>(h.ports[kMode]));
    uint32_t frame = 0;
    // Writes the outputs from where the last call stopped up to the given frame, using the state
    // as it stands. With 256 frames and a note at 64, fill(64) writes 0 to 63 with the old count
    // and the closing fill(256) writes 64 to 255 with the new one. The second bound keeps an event
    // stamped past the block from writing beyond the buffers.
    auto fill = [&](uint32_t until) {
        for (; frame < until && frame < frames; ++frame) {
            switch (mode) {
            case kTempo:
                left[frame] = h.lastBpm / 1000.0f;
                right[frame] = h.lastSpeed;
                break;
            case kNotes:
                left[frame] = static_cast<float>(h.notes) / 100.0f;
                right[frame] = static_cast<float>(h.lastNote) / 128.0f;
                break;
            case kWork:
                left[frame] = static_cast<float>(h.answers) / 1000.0f;
                right[frame] = static_cast<float>(h.lastAnswer) / 1000.0f;
                break;
            default:
                left[frame] = in[frame] * gain;
                right[frame] = in[frame] * gain;
                break;
            }
        }
    };
    const auto* sequence = static_cast<const LV2_Atom_Sequence*>(h.ports[kEvents]);
    LV2_ATOM_SEQUENCE_FOREACH(sequence, event)
    {
        // Must come before the event is applied, or its effect would show in frames ahead of it.
        fill(static_cast<uint32_t>(event->time.frames));
        if (event->body.type == h.midiEvent) {
            const auto* bytes = reinterpret_cast<const uint8_t*>(event + 1);
            // The mask accepts any channel, and velocity 0 is left out because MIDI treats it as a
            // note-off: 0x93 60 100 counts, 0x90 60 0 does not.
            if (event->body.size >= 3 && (bytes[0] & 0xF0) == 0x90 && bytes[2] > 0) {
                ++h.notes;
                h.lastNote = bytes[1];
            }
        } else if (event->body.type == h.atomObject &&
                   reinterpret_cast<const LV2_Atom_Object*>(&event->body)->body.otype == h.position) {
            const auto* object = reinterpret_cast<const LV2_Atom_Object*>(&event->body);
            const LV2_Atom* bpm = nullptr;
            const LV2_Atom* speed = nullptr;
            // Takes pairs of key and pointer ended by 0. A key missing from the object leaves its
            // pointer null, so a position without a tempo keeps the earlier one.
            lv2_atom_object_get(object, h.bpm, &bpm, h.speed, &speed, 0);
            if (bpm)
                h.lastBpm = number(h, bpm);
            if (speed)
                h.lastSpeed = number(h, speed);
        }
    }
    fill(frames);
    // Comes after the outputs are filled, so an answer can show in a later block at the earliest.
    if (mode == kWork && h.schedule) {
        const int32_t piece = ++h.scheduled;
        h.schedule->schedule_work(h.schedule->handle, sizeof piece, &piece);
    }
    if (h.ports[kLevel])
        *static_cast<float*>(h.ports[kLevel]) = left[0];
}

// Runs outside the audio thread in live use. It ignores the instance handle and gets all it needs
// from the message: piece 3 is answered with 6. The status of respond() is passed on, so a refused
// answer reaches the host.
LV2_Worker_Status work(LV2_Handle, LV2_Worker_Respond_Function respond, LV2_Worker_Respond_Handle handle, uint32_t size,
                       const void* data)
{
    if (misdeed("crash-work"))
        crash();
    if (misdeed("hang-work"))
        hang();
    if (size != sizeof(int32_t))
        return LV2_WORKER_ERR_UNKNOWN;
    int32_t piece = 0;
    std::memcpy(&piece, data, sizeof piece);
    const int32_t answer = 2 * piece;
    return respond(handle, sizeof answer, &answer);
}

// Once pieces 1 to 3 are answered in order, answers is 3 and lastAnswer 6, which Work shows as
// 0.003 and 0.006.
LV2_Worker_Status workResponse(LV2_Handle handle, uint32_t size, const void* data)
{
    auto& h = *static_cast<Hostile*>(handle);
    if (size != sizeof(int32_t))
        return LV2_WORKER_ERR_UNKNOWN;
    std::memcpy(&h.lastAnswer, data, sizeof h.lastAnswer);
    ++h.answers;
    return LV2_WORKER_SUCCESS;
}

LV2_State_Status save(LV2_Handle handle, LV2_State_Store_Function store, LV2_State_Handle state, uint32_t,
                      const LV2_Feature* const*)
{
    auto& h = *static_cast<Hostile*>(handle);
    // The POD flag holds because the value is a bare integer without pointers.
    return store(state, h.notesKey, &h.notes, sizeof h.notes, h.atomInt, LV2_STATE_IS_POD | LV2_STATE_IS_PORTABLE);
}

// A missing property, or one of another size or type, leaves the count as it was and still reports
// success. A restored count of 7 shows as 0.07 in Notes.
LV2_State_Status restore(LV2_Handle handle, LV2_State_Retrieve_Function retrieve, LV2_State_Handle state, uint32_t,
                         const LV2_Feature* const*)
{
    if (misdeed("crash-restore"))
        crash();
    auto& h = *static_cast<Hostile*>(handle);
    size_t size = 0;
    uint32_t type = 0, flags = 0;
    const void* value = retrieve(state, h.notesKey, &size, &type, &flags);
    if (value && size == sizeof(int32_t) && type == h.atomInt)
        std::memcpy(&h.notes, value, sizeof h.notes);
    return LV2_STATE_SUCCESS;
}

const void* extensionData(const char* uri)
{
    // Static, because the host keeps using the returned pointers after this call. The null member
    // is the optional end_run.
    static const LV2_Worker_Interface worker = {work, workResponse, nullptr};
    static const LV2_State_Interface state = {save, restore};
    if (std::strcmp(uri, LV2_WORKER__interface) == 0)
        return &worker;
    if (std::strcmp(uri, LV2_STATE__interface) == 0)
        return &state;
    return nullptr;
}

void cleanup(LV2_Handle handle) { delete static_cast<Hostile*>(handle); }

// The two null entries are activate and deactivate, so counts carry on when the host stops and
// restarts the plug-in.
const LV2_Descriptor descriptor = {kUri, instantiate, connect, nullptr, run, nullptr, cleanup, extensionData};

}  // namespace

// Hosts count the index up from 0 until they get null, so the library offers exactly one plug-in.
extern "C" LV2_SYMBOL_EXPORT const LV2_Descriptor* lv2_descriptor(uint32_t index)
{
    return index == 0 ? &descriptor : nullptr;
}
