// The LV2 instance: control ports read at the start of each run and written
// through the framework's writers when they moved; the atom input's MIDI,
// positions and patch messages; the block split at positions and past the
// nominal length; state through the guarded chunk path.
#include "lv2/Binding.h"

#include <lv2/atom/atom.h>
#include <lv2/atom/forge.h>
#include <lv2/atom/util.h>
#include <lv2/buf-size/buf-size.h>
#include <lv2/midi/midi.h>
#include <lv2/options/options.h>
#include <lv2/patch/patch.h>
#include <lv2/state/state.h>
#include <lv2/time/time.h>
#include <lv2/urid/urid.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <memory>
#include <new>

#include "framework/BlockSteps.h"
#include "framework/FloatMode.h"
#include "lv2/Transport.h"

namespace mpc::lv2 {

namespace {

// The rates the VST 2 binding accepts too; anything else gives no instance.
constexpr double kMinSampleRate = 8000.0;
constexpr double kMaxSampleRate = 384000.0;
// The longest stretch handed to the instrument in one call when the host
// names no block length: long enough that no real host's run is split.
constexpr int32_t kDefaultNominalLength = 4096;
// Block lengths from the options beyond this are ignored as nonsense (the
// VST 2 binding's limit for effSetBlockSize).
constexpr int32_t kMaxBlockLength = 1048576;
// Frames are counted in 32-bit signed numbers, as the instrument counts them;
// a run longer than this (twelve hours at 48 kHz) renders its first part.
constexpr int64_t kMaxRunFrames = INT32_MAX;

// The host's integer ids for the URIs this binding compares against, mapped once in the
// constructor so that a run compares integers and never looks up a string. `chunk` is built from
// the plugin's own URI, so it differs between plugins.
struct Urids {
    LV2_URID atomBool, atomChunk, atomDouble, atomFloat, atomInt, atomLong, atomObject, atomBlank, atomUrid;
    LV2_URID midiEvent;
    LV2_URID patchGet, patchSet, patchProperty, patchValue, patchSubject;
    LV2_URID timePosition, timeFrame, timeSpeed, timeBpm, timeBeat, timeBar, timeBarBeat, timeBeatsPerBar, timeBeatUnit;
    LV2_URID maxBlockLength, nominalBlockLength;
    LV2_URID chunk;
};

// Ties a patch property to the parameter behind it. The list of these is sorted by property, which
// findPatchParameter depends on.
struct PatchParameter {
    LV2_URID property;
    int32_t index;
};

// One running plugin as the host holds it. Changes reach the parameters by three ways: moved
// control ports, patch:Set messages and a restored chunk. `controls` holds the address of the
// member `unconnected`, so an instance must stay where it was built and must not be copied or
// moved.
class Instance {
public:
    Instance(std::unique_ptr<Plugin> plugin, const LV2_URID_Map& map, const char* uri);

    void connect(uint32_t port, void* data);
    void activate() { plugin->activate(); }
    void run(uint32_t frames);
    void applyOptions(const LV2_Options_Option* options);
    LV2_State_Status save(LV2_State_Store_Function store, LV2_State_Handle handle);
    LV2_State_Status restore(LV2_State_Retrieve_Function retrieve, LV2_State_Handle handle);

private:
    void readControlPorts();
    void takeBaseline();
    void handleObject(const LV2_Atom_Object* object, int64_t frame, int32_t frames, int32_t& segmentStart,
                      const LV2_Atom_Object*& latePosition);
    void applyPosition(const LV2_Atom_Object* object);
    void applyPatchSet(const LV2_Atom_Object* object);
    void answerPatchGet(const LV2_Atom_Object* object);
    bool announce(int32_t index);
    void renderSpan(int32_t from, int32_t to, bool final);
    void renderBlock(int32_t offset, int32_t frames, int32_t events);
    const PatchParameter* findPatchParameter(LV2_URID property) const;

    std::unique_ptr<Plugin> plugin;
    Urids u{};
    LV2_Atom_Forge forge{};
    std::vector<int32_t> portIndices;    // parameter behind each control port
    std::vector<const float*> controls;  // never null: &unconnected until the host connects one
    // NaN never equals the last value and is not finite, so readControlPorts skips such a port
    // without a separate null test.
    const float unconnected = std::numeric_limits<float>::quiet_NaN();
    // Compared with the port, not with the parameter, so a parameter changed by other means is
    // left alone until its port moves.
    std::vector<float> seen;  // each port's value as the binding last took it
    std::vector<PatchParameter> patchParams;
    std::vector<float*> outputs;
    // Sized once in the constructor, so renderBlock refills it without allocating.
    std::vector<float*> blockOutputs;  // the outputs moved to the block's start
    const LV2_Atom_Sequence* controlIn = nullptr;
    LV2_Atom_Sequence* notify = nullptr;
    TransportTracker transport;
    // Must stay at least 1: renderSpan advances by this much per piece and would never end with 0.
    int32_t nominalLength = kDefaultNominalLength;
    // Set by restore and taken by the next run, since the notify buffer can be written only while
    // a run is under way.
    bool announcePending = false;
    bool notifyOpen = false;  // this run's notify sequence is begun
    // The forge keeps a pointer to this frame from the sequence head until the matching pop,
    // across several methods, so it cannot be a local of a helper.
    LV2_Atom_Forge_Frame notifyFrame{};
};

// Maps the URIs first, then sizes the port vectors from the parameter split. The baseline comes
// after that, because takeBaseline walks portIndices and writes into `seen`.
Instance::Instance(std::unique_ptr<Plugin> owned, const LV2_URID_Map& map, const char* uri) : plugin(std::move(owned))
{
    auto m = [&map](const char* name) { return map.map(map.handle, name); };
    u.atomBool = m(LV2_ATOM__Bool);
    u.atomChunk = m(LV2_ATOM__Chunk);
    u.atomDouble = m(LV2_ATOM__Double);
    u.atomFloat = m(LV2_ATOM__Float);
    u.atomInt = m(LV2_ATOM__Int);
    u.atomLong = m(LV2_ATOM__Long);
    u.atomObject = m(LV2_ATOM__Object);
    u.atomBlank = m(LV2_ATOM__Blank);
    u.atomUrid = m(LV2_ATOM__URID);
    u.midiEvent = m(LV2_MIDI__MidiEvent);
    u.patchGet = m(LV2_PATCH__Get);
    u.patchSet = m(LV2_PATCH__Set);
    u.patchProperty = m(LV2_PATCH__property);
    u.patchValue = m(LV2_PATCH__value);
    u.patchSubject = m(LV2_PATCH__subject);
    u.timePosition = m(LV2_TIME__Position);
    u.timeFrame = m(LV2_TIME__frame);
    u.timeSpeed = m(LV2_TIME__speed);
    u.timeBpm = m(LV2_TIME__beatsPerMinute);
    u.timeBeat = m(LV2_TIME__beat);
    u.timeBar = m(LV2_TIME__bar);
    u.timeBarBeat = m(LV2_TIME__barBeat);
    u.timeBeatsPerBar = m(LV2_TIME__beatsPerBar);
    u.timeBeatUnit = m(LV2_TIME__beatUnit);
    u.maxBlockLength = m(LV2_BUF_SIZE__maxBlockLength);
    u.nominalBlockLength = m(LV2_BUF_SIZE__nominalBlockLength);
    u.chunk = m(chunkUri(uri).c_str());
    // The forge's signature asks for a mutable map although it only looks ids up through it.
    lv2_atom_forge_init(&forge, const_cast<LV2_URID_Map*>(&map));

    portIndices = portParameters(*plugin);
    controls.assign(portIndices.size(), &unconnected);
    seen.resize(portIndices.size());
    takeBaseline();
    for (int32_t index : patchParameters(*plugin))
        patchParams.push_back({m(parameterUri(uri, plugin->params[static_cast<size_t>(index)].id).c_str()), index});
    // The host hands out ids in an order of its own, so parameter order says nothing about id
    // order; the binary search needs this sort.
    std::sort(patchParams.begin(), patchParams.end(),
              [](const PatchParameter& a, const PatchParameter& b) { return a.property < b.property; });
    // A negative output count is raised to 0 before the cast, which would otherwise turn it into a
    // huge size.
    outputs.assign(static_cast<size_t>(std::max(plugin->numOutputs, 0)), nullptr);
    blockOutputs.assign(outputs.size(), nullptr);
}

// Takes the parameters' present values as already seen. A port that carries the same value then
// causes no write in the next run, while one that differs still does and overrides the parameter.
void Instance::takeBaseline()
{
    for (size_t p = 0; p < portIndices.size(); ++p)
        seen[p] = plugin->plainValue(portIndices[p]);
}

// Ports are numbered as control input, notify output, audio outputs, then one per automatable
// parameter: port firstParameterPort + 3 feeds the parameter portIndices[3]. Numbers past the last
// parameter are ignored. A null audio pointer is kept as null and handled in renderBlock; a null
// control pointer goes back to the NaN stand-by value.
void Instance::connect(uint32_t port, void* data)
{
    if (port == kControlPort) {
        controlIn = static_cast<const LV2_Atom_Sequence*>(data);
    } else if (port == kNotifyPort) {
        notify = static_cast<LV2_Atom_Sequence*>(data);
    } else if (port < firstParameterPort(*plugin)) {
        outputs[port - kFirstAudioPort] = static_cast<float*>(data);
    } else if (port - firstParameterPort(*plugin) < controls.size()) {
        controls[port - firstParameterPort(*plugin)] = data != nullptr ? static_cast<const float*>(data) : &unconnected;
    }
}

// Reads the block lengths from an array that ends at key 0. With a maximum of 1024 and a nominal
// length of 256 the plugin is sized for 1024 and a run of 1024 frames is rendered in four pieces.
// With a maximum alone, that value serves for both; with neither, the defaults stay.
void Instance::applyOptions(const LV2_Options_Option* options)
{
    int32_t maxLength = 0, nominal = 0;
    for (const LV2_Options_Option* o = options; o != nullptr && o->key != 0; ++o) {
        // An option of another type or size is passed over, so the int read below stays within its
        // value.
        if (o->type != u.atomInt || o->value == nullptr || o->size != sizeof(int32_t))
            continue;
        const int32_t value = *static_cast<const int32_t*>(o->value);
        if (value < 1 || value > kMaxBlockLength)
            continue;
        if (o->key == u.maxBlockLength)
            maxLength = value;
        else if (o->key == u.nominalBlockLength)
            nominal = value;
    }
    if (maxLength > 0)
        plugin->setBlockSize(maxLength);
    if (nominal > 0)
        nominalLength = nominal;
    else if (maxLength > 0)
        nominalLength = maxLength;
}

// Every run reads every port, so the loop is kept to a load and a compare
// for a port that did not move (a port the host left unconnected reads NaN).
void Instance::readControlPorts()
{
    const float* const* ports = controls.data();
    float* last = seen.data();
    const size_t count = controls.size();
    for (size_t p = 0; p < count; ++p) {
        const float value = *ports[p];
        if (value == last[p] || !std::isfinite(value))
            continue;
        // Stores what the port said, not what setPlain made of it. If a stepped parameter turned
        // 0.3 into 0, storing 0 would make the port look moved in each run.
        last[p] = value;
        plugin->setPlain(portIndices[p], value);
    }
}

// Binary search over the sorted list; null for a property that belongs to no patch parameter.
const PatchParameter* Instance::findPatchParameter(LV2_URID property) const
{
    const auto it = std::lower_bound(patchParams.begin(), patchParams.end(), property,
                                     [](const PatchParameter& a, LV2_URID key) { return a.property < key; });
    return it != patchParams.end() && it->property == property ? &*it : nullptr;
}

// Accepts float, double, int, bool and long atoms, since hosts differ in the type they send. The
// size is checked before the body is read, and `out` is left untouched when the result is false. A
// bool atom has the same 32-bit body as an int.
bool numberOf(const Urids& u, const LV2_Atom* atom, double& out)
{
    if (atom == nullptr)
        return false;
    if (atom->type == u.atomFloat && atom->size >= sizeof(float))
        out = reinterpret_cast<const LV2_Atom_Float*>(atom)->body;
    else if (atom->type == u.atomDouble && atom->size >= sizeof(double))
        out = reinterpret_cast<const LV2_Atom_Double*>(atom)->body;
    else if ((atom->type == u.atomInt || atom->type == u.atomBool) && atom->size >= sizeof(int32_t))
        out = reinterpret_cast<const LV2_Atom_Int*>(atom)->body;
    else if (atom->type == u.atomLong && atom->size >= sizeof(int64_t))
        out = static_cast<double>(reinterpret_cast<const LV2_Atom_Long*>(atom)->body);
    else
        return false;
    return true;
}

// Turns a time:Position into a message with a flag per field, so that the tracker can tell a field
// the host left out from one that is 0.
void Instance::applyPosition(const LV2_Atom_Object* object)
{
    const LV2_Atom *frame = nullptr, *speed = nullptr, *bpm = nullptr, *beat = nullptr, *bar = nullptr,
                   *barBeat = nullptr, *beatsPerBar = nullptr, *beatUnit = nullptr;
    // Only the pointers of keys found in the object are written, so they must start as null;
    // numberOf then reports the others as absent. The closing 0 ends the argument list.
    lv2_atom_object_get(object, u.timeFrame, &frame, u.timeSpeed, &speed, u.timeBpm, &bpm, u.timeBeat, &beat, u.timeBar,
                        &bar, u.timeBarBeat, &barBeat, u.timeBeatsPerBar, &beatsPerBar, u.timeBeatUnit, &beatUnit, 0);
    PositionMessage m;
    m.hasFrame = numberOf(u, frame, m.frame);
    m.hasSpeed = numberOf(u, speed, m.speed);
    m.hasTempo = numberOf(u, bpm, m.beatsPerMinute);
    m.hasBeat = numberOf(u, beat, m.beat);
    m.hasBar = numberOf(u, bar, m.bar);
    m.hasBarBeat = numberOf(u, barBeat, m.barBeat);
    m.hasBeatsPerBar = numberOf(u, beatsPerBar, m.beatsPerBar);
    double unit = 0.0;
    // The range test comes before the cast to int and also turns away NaN. A unit of 4.0 gives 4;
    // a unit of 0 counts as not sent.
    m.hasBeatUnit = numberOf(u, beatUnit, unit) && unit >= 1.0 && unit <= 1024.0;
    m.beatUnit = m.hasBeatUnit ? static_cast<int32_t>(unit) : 0;
    transport.apply(m);
}

// Writes the value at once, not at the event's frame, so it is heard from the start of the span
// not yet rendered. Unknown properties and values that are not finite numbers are dropped
// silently.
void Instance::applyPatchSet(const LV2_Atom_Object* object)
{
    const LV2_Atom *property = nullptr, *value = nullptr;
    lv2_atom_object_get(object, u.patchProperty, &property, u.patchValue, &value, 0);
    if (property == nullptr || property->type != u.atomUrid)
        return;
    const PatchParameter* target = findPatchParameter(reinterpret_cast<const LV2_Atom_URID*>(property)->body);
    double number = 0.0;
    if (target == nullptr || !numberOf(u, value, number) || !std::isfinite(number))
        return;
    plugin->setPlain(target->index, static_cast<float>(number));
}

// One patch:Set with the parameter's plain value on the notify output;
// false when the output is full.
bool Instance::announce(int32_t index)
{
    if (!notifyOpen)
        return false;
    // A linear search, because the list is ordered by property and not by parameter index.
    const auto at = std::find_if(patchParams.begin(), patchParams.end(),
                                 [index](const PatchParameter& p) { return p.index == index; });
    // A parameter without a patch property needs no message. That is not a full output, so a
    // caller looping over parameters may go on.
    if (at == patchParams.end())
        return true;
    LV2_Atom_Forge_Frame frame;
    // Events in a sequence must not go back in time; stamping each one with frame 0 keeps that
    // true however many are written.
    if (lv2_atom_forge_frame_time(&forge, 0) == 0 || lv2_atom_forge_object(&forge, &frame, 0, u.patchSet) == 0)
        return false;
    lv2_atom_forge_key(&forge, u.patchProperty);
    lv2_atom_forge_urid(&forge, at->property);
    lv2_atom_forge_key(&forge, u.patchValue);
    // The value is the last write and needs as much room as the property id before it, so its
    // success shows that the id fitted too.
    const bool written = lv2_atom_forge_float(&forge, plugin->plainValue(index)) != 0;
    // Needed even after a failed write: the forge still points at the local frame, which is gone
    // once this method returns.
    lv2_atom_forge_pop(&forge, &frame);
    return written;
}

// Without a property the request means all patch parameters, sent until the output is full; with
// one, just that parameter. Messages are handled in sequence order, so a patch:Set earlier in the
// same run already shows in the answer.
void Instance::answerPatchGet(const LV2_Atom_Object* object)
{
    const LV2_Atom* property = nullptr;
    lv2_atom_object_get(object, u.patchProperty, &property, 0);
    if (property == nullptr) {
        for (const PatchParameter& p : patchParams)
            if (!announce(p.index))
                return;
        return;
    }
    if (property->type != u.atomUrid)
        return;
    if (const PatchParameter* target = findPatchParameter(reinterpret_cast<const LV2_Atom_URID*>(property)->body))
        announce(target->index);
}

// Only a position splits the block. In a run of 256 frames with a position at frame 100, [0, 100)
// is rendered with the old transport, segmentStart becomes 100 and the new position holds from
// there.
void Instance::handleObject(const LV2_Atom_Object* object, int64_t frame, int32_t frames, int32_t& segmentStart,
                            const LV2_Atom_Object*& latePosition)
{
    const LV2_URID otype = object->body.otype;
    if (otype == u.timePosition) {
        // No frame of this run is left for it. If several such positions arrive, the last one is
        // kept.
        if (frame >= frames) {
            latePosition = object;  // holds from the next run on
            return;
        }
        // A position stamped before frames already rendered moves up to segmentStart, as those
        // frames cannot be rendered again.
        const auto at = static_cast<int32_t>(std::max<int64_t>(frame, segmentStart));
        // The rendering must come before applyPosition, or the frames ahead of the change would
        // play with the new transport. A note queued at exactly this frame stays in the queue,
        // since the span takes events before its end, and plays with the new position.
        renderSpan(segmentStart, at, false);
        segmentStart = at;
        applyPosition(object);
    } else if (otype == u.patchSet) {
        applyPatchSet(object);
    } else if (otype == u.patchGet) {
        answerPatchGet(object);
    }
}

// Works in a fixed order: control ports, the notify sequence's head, pending announcements, the
// input events, the remaining frames, then a late position. Rendering may already start while the
// events are being read, so port values have to be in place before the loop.
void Instance::run(uint32_t sampleCount)
{
    // Denormal numbers, as decaying filters and reverbs leave them, are slow on many processors;
    // the mode lasts until this object goes out of scope.
    const ScopedFlushToZero flushToZero;
    const auto frames = static_cast<int32_t>(std::min<int64_t>(sampleCount, kMaxRunFrames));
    readControlPorts();

    notifyOpen = false;
    if (notify != nullptr) {
        // The host gives the buffer's capacity as the sequence's size.
        lv2_atom_forge_set_buffer(&forge, reinterpret_cast<uint8_t*>(notify), notify->atom.size);
        // Writing the head replaces the size field that was just read as the capacity, so the two
        // calls cannot swap places. A 0 means that not even the head fitted, and announce then
        // writes nothing in this run.
        notifyOpen = lv2_atom_forge_sequence_head(&forge, &notifyFrame, 0) != 0;
    }
    // After a restore the host's view of the patch parameters is stale, so their values are sent
    // unasked.
    if (announcePending) {
        announcePending = false;
        for (const PatchParameter& p : patchParams)
            if (!announce(p.index))
                break;
    }

    int32_t segmentStart = 0;
    const LV2_Atom_Object* latePosition = nullptr;
    if (controlIn != nullptr) {
        LV2_ATOM_SEQUENCE_FOREACH(controlIn, event)
        {
            // Events stamped before the run count as its first frame.
            const int64_t frame = std::max<int64_t>(event->time.frames, 0);
            const LV2_Atom& body = event->body;
            if (body.type == u.midiEvent) {
                // An empty message has no status byte to read.
                if (body.size < 1)
                    continue;
                const auto* bytes = reinterpret_cast<const uint8_t*>(LV2_ATOM_BODY_CONST(&body));
                // The lower bound moves an out-of-order event up to the first frame not yet
                // rendered; the upper one keeps the cast within 32 bits. A frame past the end of
                // the run is let through, because the final piece takes whatever is left in the
                // queue.
                const auto at = static_cast<int32_t>(std::clamp<int64_t>(frame, segmentStart, kMaxRunFrames));
                // Short messages are filled up with zeros: a two-byte program change gets 0 as its
                // third byte.
                queueMidiEvent(*plugin, at, bytes[0], body.size > 1 ? bytes[1] : 0, body.size > 2 ? bytes[2] : 0);
            } else if ((body.type == u.atomObject || body.type == u.atomBlank) &&
                       body.size >= sizeof(LV2_Atom_Object_Body)) {
                handleObject(reinterpret_cast<const LV2_Atom_Object*>(&body), frame, frames, segmentStart,
                             latePosition);
            }
        }
    }
    // Called even when no frames remain, because the final call also resets the frames of events
    // left in the queue.
    renderSpan(segmentStart, frames, true);
    // Applied after renderSpan has advanced the transport, so the advance does not move this
    // position on.
    if (latePosition != nullptr)
        applyPosition(latePosition);
    // Closes the sequence begun above and takes notifyFrame off the forge's stack.
    if (notifyOpen)
        lv2_atom_forge_pop(&forge, &notifyFrame);
}

// Renders [from, to) in pieces of at most the nominal length. The queued
// events carry frames counted from the run's start; each piece takes those
// before its end (the final piece all of them, clamped into it), and the
// rest move up to the next piece.
void Instance::renderSpan(int32_t from, int32_t to, bool final)
{
    // With a nominal length of 4096 a run of 10000 frames gives [0, 4096), [4096, 8192) and [8192,
    // 10000). An event at frame 5000 is held back by the first piece and reaches the second at
    // 5000 - 4096 = 904. An empty span renders nothing and leaves the queue as it is.
    for (int32_t start = from; start < to;) {
        // The sum is formed in 64 bits, since near the largest frame count it would overflow 32.
        const auto end = static_cast<int32_t>(std::min<int64_t>(to, int64_t{start} + nominalLength));
        // Both conditions are needed: a span that ends at a position is not the run's end, and
        // events at or past that frame belong to the next span.
        const bool last = final && end == to;
        int32_t taken = plugin->midiInCount;
        if (!last) {
            taken = 0;
            // Stops at the first event past the piece, so it counts on the queue being in frame
            // order.
            while (taken < plugin->midiInCount && plugin->midiInQueue[static_cast<size_t>(taken)].frameOffset < end)
                ++taken;
        }
        // Only the taken events are rebased; the others keep counting from the run's start until
        // their own piece comes.
        for (int32_t i = 0; i < taken; ++i) {
            int32_t& offset = plugin->midiInQueue[static_cast<size_t>(i)].frameOffset;
            offset = std::max(offset - start, 0);
        }
        renderBlock(start, end - start, taken);
        const int32_t left = plugin->midiInCount - taken;
        // Source and target overlap, which a forward copy allows because the target lies ahead of
        // the source. The queue is compacted after the block, as process reads the taken events in
        // place.
        std::copy(plugin->midiInQueue.begin() + taken, plugin->midiInQueue.begin() + plugin->midiInCount,
                  plugin->midiInQueue.begin());
        plugin->midiInCount = left;
        start = end;
    }
    if (final)
        for (int32_t i = 0; i < plugin->midiInCount; ++i)
            // Left by a run of 0 frames: they open the next run, ahead of
            // its own events, so the queue stays in frame order.
            plugin->midiInQueue[static_cast<size_t>(i)].frameOffset = 0;
}

// Renders one piece: `offset` is its place in the host's buffers, and the first `events` entries
// of the queue, already counted from the piece's start, are its events.
void Instance::renderBlock(int32_t offset, int32_t frames, int32_t events)
{
    prepareForBlock(*plugin, frames);
    orderEvents(plugin->midiInQueue.data(), events, frames);

    ProcessContext context;
    // Until the host has sent a position, the context keeps its default transport fields.
    if (transport.known())
        applyTransport(context, transport.current());
    // An unconnected output stays null; adding the offset would turn it into a pointer that no
    // longer tests as null.
    for (size_t c = 0; c < outputs.size(); ++c)
        blockOutputs[c] = outputs[c] != nullptr ? outputs[c] + offset : nullptr;
    context.outputs = blockOutputs.data();
    context.numOutputs = static_cast<int32_t>(blockOutputs.size());
    context.numFrames = frames;
    context.events = plugin->midiInQueue.data();
    context.numEvents = events;
    context.sampleRate = plugin->sampleRate;

    clearOutputs(nullptr, context.outputs, 0, context.numOutputs, frames);
    plugin->midiOutCount = 0;
    plugin->process(context);
    plugin->midiOutCount = 0;  // an LV2 instrument here has no MIDI output port
    // Comes after process, so that the piece sees the position of its first frame and the next
    // piece continues where this one ended.
    transport.advance(frames, plugin->sampleRate);
}

// Stores the whole plugin state as one binary property. The flags tell the host that it may copy
// the bytes as plain memory and carry them to another machine. A chunk of size 0 is reported as an
// error, and nothing is stored.
LV2_State_Status Instance::save(LV2_State_Store_Function store, LV2_State_Handle handle)
{
    const size_t size = plugin->buildChunk();
    if (size == 0)
        return LV2_STATE_ERR_UNKNOWN;
    return store(handle, u.chunk, plugin->chunkBuffer.data(), size, u.atomChunk,
                 LV2_STATE_IS_POD | LV2_STATE_IS_PORTABLE);
}

// Checks presence, type and size before the plugin sees the data. On each failure path the
// baseline and the pending flag stay as they were; the host gets a different code for a missing
// property and for a wrong type.
LV2_State_Status Instance::restore(LV2_State_Retrieve_Function retrieve, LV2_State_Handle handle)
{
    size_t size = 0;
    uint32_t type = 0, flags = 0;
    const void* data = retrieve(handle, u.chunk, &size, &type, &flags);
    if (data == nullptr)
        return LV2_STATE_ERR_NO_PROPERTY;
    if (type != u.atomChunk)
        return LV2_STATE_ERR_BAD_TYPE;
    // setChunk takes a signed size, so a larger one is refused before the cast could make it
    // negative.
    if (size > static_cast<size_t>(INTPTR_MAX) || plugin->setChunk(data, static_cast<intptr_t>(size)) == 0)
        return LV2_STATE_ERR_UNKNOWN;
    // Without this, `seen` would still hold values from before the restore, and a port that now
    // differs from the restored parameter could pass as unmoved.
    takeBaseline();
    announcePending = true;
    return LV2_STATE_SUCCESS;
}

// The C entry points.

const LV2_Feature* findFeature(const LV2_Feature* const* features, const char* uri)
{
    for (const LV2_Feature* const* f = features; f != nullptr && *f != nullptr; ++f)
        if (std::strcmp((*f)->URI, uri) == 0)
            return *f;
    return nullptr;
}

// Builds the plugin and its instance, or returns null, which is how LV2 reports failure. The URID
// map is required, the options are not. Exceptions stop here because the caller is C code.
LV2_Handle instantiate(const LV2_Descriptor* descriptor, double rate, const char*, const LV2_Feature* const* features)
{
    try {
        const LV2_Feature* mapFeature = findFeature(features, LV2_URID__map);
        if (descriptor == nullptr || mapFeature == nullptr || mapFeature->data == nullptr)
            return nullptr;
        const auto& map = *static_cast<const LV2_URID_Map*>(mapFeature->data);
        // Written as a negated range so that a NaN rate, which fails both comparisons, is refused
        // too.
        if (map.map == nullptr || !(rate >= kMinSampleRate && rate <= kMaxSampleRate))
            return nullptr;
        // Valid because the LV2 descriptor is the first member of Descriptor, so both share an
        // address. It holds only for descriptors made by makeDescriptor, which supplies the
        // factory.
        const auto* entry = reinterpret_cast<const Descriptor*>(descriptor);
        std::unique_ptr<Plugin> plugin(entry->factory());
        if (!plugin)
            return nullptr;
        plugin->setSampleRate(rate);
        auto instance = std::make_unique<Instance>(std::move(plugin), map, descriptor->URI);
        if (const LV2_Feature* options = findFeature(features, LV2_OPTIONS__options))
            instance->applyOptions(static_cast<const LV2_Options_Option*>(options->data));
        // Ownership passes to the host, which gives the instance back through cleanup.
        return instance.release();
    } catch (...) {
        return nullptr;
    }
}

// The handle is the Instance pointer that instantiate released.
Instance& self(LV2_Handle handle) { return *static_cast<Instance*>(handle); }

void connectPort(LV2_Handle handle, uint32_t port, void* data) { self(handle).connect(port, data); }
void activateInstance(LV2_Handle handle) { self(handle).activate(); }
void runInstance(LV2_Handle handle, uint32_t frames) { self(handle).run(frames); }
// Nothing to undo: the plugin's activate is called anew at the next activation.
void deactivateInstance(LV2_Handle) {}
// Deletes the instance and, through its unique_ptr, the plugin.
void cleanup(LV2_Handle handle) { delete static_cast<Instance*>(handle); }

// Building the chunk may allocate and throw; the exception becomes a status here instead of
// crossing into the host's C code.
LV2_State_Status saveState(LV2_Handle handle, LV2_State_Store_Function store, LV2_State_Handle state, uint32_t,
                           const LV2_Feature* const*)
{
    if (store == nullptr)
        return LV2_STATE_ERR_UNKNOWN;
    try {
        return self(handle).save(store, state);
    } catch (...) {
        return LV2_STATE_ERR_UNKNOWN;
    }
}

// Handles a null callback and exceptions as saveState does.
LV2_State_Status restoreState(LV2_Handle handle, LV2_State_Retrieve_Function retrieve, LV2_State_Handle state, uint32_t,
                              const LV2_Feature* const*)
{
    if (retrieve == nullptr)
        return LV2_STATE_ERR_UNKNOWN;
    try {
        return self(handle).restore(retrieve, state);
    } catch (...) {
        return LV2_STATE_ERR_UNKNOWN;
    }
}

// Static, because the host keeps the pointer that extensionData returns.
const LV2_State_Interface kStateInterface{&saveState, &restoreState};

// State is the one extension offered; other URIs get null, which LV2 reads as not supported.
const void* extensionData(const char* uri)
{
    if (uri != nullptr && std::strcmp(uri, LV2_STATE__interface) == 0)
        return &kStateInterface;
    return nullptr;
}

}  // namespace

// Automatable parameters become control ports, in index order. If parameters 0, 1 and 3 are
// automatable, the third control port drives parameter 3. Adding or removing one therefore
// renumbers the ports behind it.
std::vector<int32_t> portParameters(const Plugin& plugin)
{
    std::vector<int32_t> indices;
    for (int32_t i = 0; i < plugin.parameterCount(); ++i)
        if (plugin.params[static_cast<size_t>(i)].automatable)
            indices.push_back(i);
    return indices;
}

// The complement of portParameters: a parameter is in exactly one of the two lists, so it has
// either a port or a patch property.
std::vector<int32_t> patchParameters(const Plugin& plugin)
{
    std::vector<int32_t> indices;
    for (int32_t i = 0; i < plugin.parameterCount(); ++i)
        if (!plugin.params[static_cast<size_t>(i)].automatable)
            indices.push_back(i);
    return indices;
}

// Parameter ids and the state chunk share one namespace below the plugin's URI, so a parameter
// with the id "chunk" would clash with chunkUri.
std::string parameterUri(const char* pluginUri, const std::string& id) { return std::string(pluginUri) + "#" + id; }
std::string chunkUri(const char* pluginUri) { return std::string(pluginUri) + "#chunk"; }

// The descriptor keeps the `uri` pointer without copying the text, so the string must outlive it.
// The LV2 part has to stay first for the cast in instantiate.
Descriptor makeDescriptor(const char* uri, PluginFactory factory)
{
    return Descriptor{{uri, &instantiate, &connectPort, &activateInstance, &runInstance, &deactivateInstance, &cleanup,
                       &extensionData},
                      factory};
}

}  // namespace mpc::lv2
