// A small host for both of Q-LUME's libraries at once: the VST 2 one through
// VSTPluginMain and the LV2 one through its descriptor (found with dlopen or
// given by lilv), each fed the same notes, parameters, positions and block
// lengths, so their outputs can be compared bit for bit. Needs only libc and
// the LV2 headers, so it builds for every target.
#pragma once

#include <dlfcn.h>
#include <lv2/atom/atom.h>
#include <lv2/atom/forge.h>
#include <lv2/buf-size/buf-size.h>
#include <lv2/core/lv2.h>
#include <lv2/midi/midi.h>
#include <lv2/options/options.h>
#include <lv2/patch/patch.h>
#include <lv2/state/state.h>
#include <lv2/time/time.h>
#include <lv2/urid/urid.h>

#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "host/Vst2Abi.h"

// The heap counter's marks, where the program links it (the render harness
// does): every LV2 run is marked as an audio block, in which nothing may
// allocate or free.
extern "C" __attribute__((weak)) void qlumeMarkAudioBlock(int inside);
extern "C" __attribute__((weak)) uint64_t qlumeAudioBlockHeapCalls();

namespace lv2test {

constexpr double kRate = 48000.0;
constexpr int32_t kMaxBlock = 4096;
// The ports before the control inputs: atom in, notify out, two audio outputs.
constexpr uint32_t kFirstControlPort = 4;
constexpr uint32_t kControlPortCount = 67;
constexpr size_t kAtomCapacity = 65536;

// Parameter index behind a control port: 0..63, then the shape selectors 125..127.
inline int32_t parameterOfPort(uint32_t port)
{
    const uint32_t n = port - kFirstControlPort;
    return n < 64 ? static_cast<int32_t>(n) : static_cast<int32_t>(125 + (n - 64));
}

// A folder of the test's own under /tmp, removed with the object.
class PrivateDir {
public:
    PrivateDir()
    {
        char pattern[] = "/tmp/qlume-lv2-test-XXXXXX";
        path_ = mkdtemp(pattern) != nullptr ? pattern : "";
    }
    ~PrivateDir()
    {
        std::error_code ignored;
        if (!path_.empty())
            std::filesystem::remove_all(path_, ignored);
    }
    std::string file(const std::string& name) const { return path_ + "/" + name; }
    const std::string& path() const { return path_; }

private:
    std::string path_;
};

// urid:map over a plain table, for one thread.
class UridMap {
public:
    UridMap()
    {
        feature.handle = this;
        feature.map = [](LV2_URID_Map_Handle h, const char* uri) { return static_cast<UridMap*>(h)->map(uri); };
    }
    LV2_URID map(const char* uri)
    {
        const auto it = ids.find(uri);
        if (it != ids.end())
            return it->second;
        const auto id = static_cast<LV2_URID>(ids.size() + 1);
        ids.emplace(uri, id);
        return id;
    }
    LV2_URID_Map feature{};

private:
    std::map<std::string, LV2_URID> ids;
};

struct MidiNote {
    int32_t frame;  // within the block
    uint8_t status, data1, data2;
};

// A time:Position given to the LV2 instance at a frame of a block; the VST 2
// host reports the same position from then on, carried forward the same way.
struct Position {
    int32_t frame;
    double speed, beatsPerMinute, beat;
    int32_t beatsPerBar, beatUnit;
};

struct PortMove {
    uint32_t port;
    float plain;
    const char* text = nullptr;  // the VST 2 side's text for a choice (its name)
};

struct Block {
    int32_t frames;
    std::vector<MidiNote> notes;
    std::vector<PortMove> moves;  // before the block
    std::vector<Position> positions;
};

struct Render {
    std::vector<float> left, right;
    bool operator==(const Render& o) const
    {
        return left.size() == o.left.size() && right.size() == o.right.size() &&
               std::memcmp(left.data(), o.left.data(), left.size() * sizeof(float)) == 0 &&
               std::memcmp(right.data(), o.right.data(), right.size() * sizeof(float)) == 0;
    }
    // FNV-1a over the samples' bits: equal renders, equal digests, on any target.
    uint64_t digest() const
    {
        uint64_t h = 1469598103934665603ull;
        for (const auto* channel : {&left, &right})
            for (float s : *channel) {
                uint32_t bits;
                std::memcpy(&bits, &s, 4);
                for (int b = 0; b < 4; ++b)
                    h = (h ^ ((bits >> (8 * b)) & 0xFF)) * 1099511628211ull;
            }
        return h;
    }
    double peak() const
    {
        double p = 0;
        for (const auto* channel : {&left, &right})
            for (float s : *channel)
                p = std::max(p, std::fabs(static_cast<double>(s)));
        return p;
    }
};

// ---- VST 2 side --------------------------------------------------------------

class VstInstance {
public:
    explicit VstInstance(const char* path) : library(dlopen(path, RTLD_NOW | RTLD_LOCAL))
    {
        if (library == nullptr)
            return;
        auto entry = reinterpret_cast<vst2::PluginMainProc>(dlsym(library, "VSTPluginMain"));
        effect = entry != nullptr ? entry(&callback) : nullptr;
        if (effect == nullptr)
            return;
        effect->user = this;
        call(vst2::effOpen);
        call(vst2::effSetSampleRate, 0, 0, nullptr, static_cast<float>(kRate));
        call(vst2::effSetBlockSize, 0, kMaxBlock);
        call(vst2::effMainsChanged, 0, 1);
    }
    ~VstInstance()
    {
        if (effect != nullptr)
            call(vst2::effClose);
        if (library != nullptr)
            dlclose(library);
    }
    bool ok() const { return effect != nullptr; }
    intptr_t call(int32_t opcode, int32_t index = 0, intptr_t value = 0, void* ptr = nullptr, float opt = 0.0f)
    {
        return effect->dispatcher(effect, opcode, index, value, ptr, opt);
    }
    std::vector<uint8_t> chunk()
    {
        void* data = nullptr;
        const intptr_t size = call(vst2::effGetChunk, 0, 0, &data);
        const auto* bytes = static_cast<const uint8_t*>(data);
        return size > 0 ? std::vector<uint8_t>(bytes, bytes + size) : std::vector<uint8_t>{};
    }
    bool setChunk(std::vector<uint8_t> bytes)
    {
        return call(vst2::effSetChunk, 0, static_cast<intptr_t>(bytes.size()), bytes.data()) == 1;
    }
    // A plain value set as the LV2 port sets it: by its display-independent
    // text, which goes through the same plain-value writer.
    void setPlain(int32_t index, float plain)
    {
        std::string text = std::to_string(plain);
        call(vst2::effString2Parameter, index, 0, text.data());
    }

    void render(const std::vector<Block>& blocks, Render& out)
    {
        for (const Block& block : blocks) {
            for (const PortMove& m : block.moves) {
                if (m.text != nullptr) {
                    std::string text = m.text;
                    call(vst2::effString2Parameter, parameterOfPort(m.port), 0, text.data());
                } else {
                    setPlain(parameterOfPort(m.port), m.plain);
                }
            }
            // Positions split the block at their frames, as the LV2 binding does.
            int32_t start = 0;
            size_t next = 0;
            std::vector<MidiNote> pending = block.notes;
            while (start < block.frames) {
                while (next < block.positions.size() && block.positions[next].frame <= start)
                    takePosition(block.positions[next++]);
                const int32_t end = next < block.positions.size() ? block.positions[next].frame : block.frames;
                renderPiece(start, end, pending, end == block.frames, out);
                start = end;
            }
        }
    }

private:
    static intptr_t callback(vst2::AEffect* effect, int32_t opcode, int32_t, intptr_t, void*, float)
    {
        if (opcode == vst2::audioMasterVersion)
            return 2400;
        if (opcode == vst2::audioMasterGetTime && effect != nullptr && effect->user != nullptr) {
            auto* self = static_cast<VstInstance*>(effect->user);
            return self->positionKnown ? reinterpret_cast<intptr_t>(&self->time) : 0;
        }
        return 0;
    }
    void takePosition(const Position& p)
    {
        positionKnown = true;
        speed = p.speed;
        quarters = 4.0 / p.beatUnit;
        bpm = p.beatsPerMinute;
        barLength = p.beatsPerBar * quarters;
        time = vst2::VstTimeInfo{};
        time.sampleRate = kRate;
        time.samplePos = 0;
        time.ppqPos = p.beat * quarters;
        time.tempo = bpm * quarters;
        time.barStartPos = std::floor(time.ppqPos / barLength) * barLength;
        time.timeSigNumerator = p.beatsPerBar;
        time.timeSigDenominator = p.beatUnit;
        time.flags = vst2::kVstPpqPosValid | vst2::kVstTempoValid | vst2::kVstBarsValid | vst2::kVstTimeSigValid |
                     (speed != 0.0 ? vst2::kVstTransportPlaying : 0);
    }
    void advance(int32_t frames)
    {
        if (!positionKnown || speed == 0.0)
            return;
        const double moved = frames * speed;
        time.samplePos += moved;
        time.ppqPos += moved * bpm * quarters / (60.0 * kRate);
        const double offset = time.ppqPos - time.barStartPos;
        if (offset < 0.0 || offset >= barLength)
            time.barStartPos += std::floor(offset / barLength) * barLength;
    }
    void renderPiece(int32_t start, int32_t end, std::vector<MidiNote>& pending, bool last, Render& out)
    {
        std::vector<vst2::VstMidiEvent> events;
        std::vector<MidiNote> later;
        for (const MidiNote& n : pending) {
            if (!last && n.frame >= end) {
                later.push_back(n);
                continue;
            }
            vst2::VstMidiEvent e{};
            e.type = vst2::kVstMidiType;
            e.byteSize = sizeof e;
            e.deltaFrames = std::max(n.frame - start, 0);
            e.midiData[0] = static_cast<char>(n.status);
            e.midiData[1] = static_cast<char>(n.data1);
            e.midiData[2] = static_cast<char>(n.data2);
            events.push_back(e);
        }
        pending = later;
        std::vector<uint8_t> list(sizeof(vst2::VstEvents) + events.size() * sizeof(vst2::VstEvent*));
        auto* header = reinterpret_cast<vst2::VstEvents*>(list.data());
        header->numEvents = static_cast<int32_t>(events.size());
        for (size_t i = 0; i < events.size(); ++i)
            header->events[i] = reinterpret_cast<vst2::VstEvent*>(&events[i]);
        if (!events.empty())
            call(vst2::effProcessEvents, 0, 0, header);
        const int32_t frames = end - start;
        std::vector<float> left(static_cast<size_t>(frames), 1.0f), right(static_cast<size_t>(frames), 1.0f);
        float* outputs[2] = {left.data(), right.data()};
        effect->processReplacing(effect, nullptr, outputs, frames);
        out.left.insert(out.left.end(), left.begin(), left.end());
        out.right.insert(out.right.end(), right.begin(), right.end());
        advance(frames);
    }

    void* library;
    vst2::AEffect* effect = nullptr;
    bool positionKnown = false;
    vst2::VstTimeInfo time{};
    double speed = 0, quarters = 1, bpm = 120, barLength = 4;
};

// ---- LV2 side ----------------------------------------------------------------

struct Urids {
    explicit Urids(UridMap& m)
        : midiEvent(m.map(LV2_MIDI__MidiEvent)),
          atomFloat(m.map(LV2_ATOM__Float)),
          atomInt(m.map(LV2_ATOM__Int)),
          atomChunk(m.map(LV2_ATOM__Chunk)),
          atomSequence(m.map(LV2_ATOM__Sequence)),
          atomUrid(m.map(LV2_ATOM__URID)),
          timePosition(m.map(LV2_TIME__Position)),
          timeSpeed(m.map(LV2_TIME__speed)),
          timeBpm(m.map(LV2_TIME__beatsPerMinute)),
          timeBeat(m.map(LV2_TIME__beat)),
          timeBeatsPerBar(m.map(LV2_TIME__beatsPerBar)),
          timeBeatUnit(m.map(LV2_TIME__beatUnit)),
          patchSet(m.map(LV2_PATCH__Set)),
          patchGet(m.map(LV2_PATCH__Get)),
          patchProperty(m.map(LV2_PATCH__property)),
          patchValue(m.map(LV2_PATCH__value)),
          maxBlock(m.map(LV2_BUF_SIZE__maxBlockLength)),
          nominalBlock(m.map(LV2_BUF_SIZE__nominalBlockLength)),
          chunk(m.map("urn:qlume:synth#chunk"))
    {}
    LV2_URID midiEvent, atomFloat, atomInt, atomChunk, atomSequence, atomUrid, timePosition, timeSpeed, timeBpm,
        timeBeat, timeBeatsPerBar, timeBeatUnit, patchSet, patchGet, patchProperty, patchValue, maxBlock, nominalBlock,
        chunk;
};

// The features a host gives: urid:map and the block-length options.
struct HostFeatures {
    explicit HostFeatures(UridMap& map, int32_t nominal = kMaxBlock)
        : urids(map), maxLength(kMaxBlock), nominal(nominal)
    {
        mapFeature = {LV2_URID__map, &map.feature};
        options[0] = {LV2_OPTIONS_INSTANCE, 0, urids.maxBlock, sizeof(int32_t), urids.atomInt, &maxLength};
        options[1] = {LV2_OPTIONS_INSTANCE, 0, urids.nominalBlock, sizeof(int32_t), urids.atomInt, &this->nominal};
        options[2] = {LV2_OPTIONS_INSTANCE, 0, 0, 0, 0, nullptr};
        optionsFeature = {LV2_OPTIONS__options, options};
        list[0] = &mapFeature;
        list[1] = &optionsFeature;
        list[2] = nullptr;
    }
    Urids urids;
    int32_t maxLength, nominal;
    LV2_Feature mapFeature{}, optionsFeature{};
    LV2_Options_Option options[3]{};
    const LV2_Feature* list[3]{};
};

// Builds the atom input of one run; extra() adds any further atoms.
class AtomInput {
public:
    AtomInput(UridMap& map) : urids(map) { lv2_atom_forge_init(&forge, &map.feature); }
    void begin()
    {
        lv2_atom_forge_set_buffer(&forge, buffer.data(), buffer.size());
        lv2_atom_forge_sequence_head(&forge, &frame, 0);
    }
    void midi(int32_t at, uint8_t s, uint8_t d1, uint8_t d2)
    {
        const uint8_t bytes[3] = {s, d1, d2};
        lv2_atom_forge_frame_time(&forge, at);
        lv2_atom_forge_atom(&forge, 3, urids.midiEvent);
        lv2_atom_forge_write(&forge, bytes, 3);
    }
    void position(const Position& p)
    {
        lv2_atom_forge_frame_time(&forge, p.frame);
        lv2_atom_forge_object(&forge, &object, 0, urids.timePosition);
        lv2_atom_forge_key(&forge, urids.timeSpeed);
        lv2_atom_forge_float(&forge, static_cast<float>(p.speed));
        lv2_atom_forge_key(&forge, urids.timeBpm);
        lv2_atom_forge_float(&forge, static_cast<float>(p.beatsPerMinute));
        lv2_atom_forge_key(&forge, urids.timeBeat);
        lv2_atom_forge_double(&forge, p.beat);
        lv2_atom_forge_key(&forge, urids.timeBeatsPerBar);
        lv2_atom_forge_float(&forge, static_cast<float>(p.beatsPerBar));
        lv2_atom_forge_key(&forge, urids.timeBeatUnit);
        lv2_atom_forge_int(&forge, p.beatUnit);
        lv2_atom_forge_pop(&forge, &object);
    }
    LV2_Atom_Sequence* sequence() { return reinterpret_cast<LV2_Atom_Sequence*>(buffer.data()); }
    Urids urids;
    LV2_Atom_Forge forge{};
    LV2_Atom_Forge_Frame object{};  // for one object at a time

private:
    alignas(8) std::vector<uint8_t> buffer = std::vector<uint8_t>(kAtomCapacity);
    LV2_Atom_Forge_Frame frame{};
};

// One instance from a descriptor, its ports connected to buffers of ours.
class Lv2Instance {
public:
    Lv2Instance(const LV2_Descriptor* descriptor, LV2_Handle handle, UridMap& map)
        : descriptor(descriptor), handle(handle), input(map)
    {
        if (handle == nullptr)
            return;
        notifyBuffer.resize(kAtomCapacity / 8);
        left.resize(kMaxBlock);
        right.resize(kMaxBlock);
        descriptor->connect_port(handle, 0, input.sequence());
        descriptor->connect_port(handle, 1, notifyBuffer.data());
        descriptor->connect_port(handle, 2, left.data());
        descriptor->connect_port(handle, 3, right.data());
        for (uint32_t p = 0; p < kControlPortCount; ++p)
            descriptor->connect_port(handle, kFirstControlPort + p, &controls[p]);
        descriptor->activate(handle);
    }
    ~Lv2Instance()
    {
        if (handle != nullptr && owned) {
            descriptor->deactivate(handle);
            descriptor->cleanup(handle);
        }
    }
    bool ok() const { return handle != nullptr; }
    const LV2_State_Interface* state() const
    {
        return static_cast<const LV2_State_Interface*>(descriptor->extension_data(LV2_STATE__interface));
    }
    // The port values a host shows: set them to the plug-in's values, or move them.
    float controls[kControlPortCount]{};

    // Runs one block: its notes and positions on the atom input (the caller
    // may add atoms with input.forge after begin()).
    void run(const Block& block, Render* out)
    {
        for (const PortMove& m : block.moves)
            controls[m.port - kFirstControlPort] = m.plain;
        input.begin();
        size_t n = 0, p = 0;
        while (n < block.notes.size() || p < block.positions.size()) {
            // In frame order; at one frame positions go first, as the VST 2 side splits there.
            const bool positionFirst = p < block.positions.size() &&
                                       (n == block.notes.size() || block.positions[p].frame <= block.notes[n].frame);
            if (positionFirst)
                input.position(block.positions[p++]);
            else {
                const MidiNote& m = block.notes[n++];
                input.midi(m.frame, m.status, m.data1, m.data2);
            }
        }
        runPrepared(block.frames, out);
    }
    void runPrepared(int32_t frames, Render* out)
    {
        prepareNotify();
        std::fill(left.begin(), left.end(), 1.0f);
        std::fill(right.begin(), right.end(), 1.0f);
        if (qlumeMarkAudioBlock)
            qlumeMarkAudioBlock(1);
        descriptor->run(handle, static_cast<uint32_t>(frames));
        if (qlumeMarkAudioBlock)
            qlumeMarkAudioBlock(0);
        if (out != nullptr) {
            out->left.insert(out->left.end(), left.begin(), left.begin() + frames);
            out->right.insert(out->right.end(), right.begin(), right.begin() + frames);
        }
    }
    void render(const std::vector<Block>& blocks, Render& out)
    {
        for (const Block& b : blocks)
            run(b, &out);
    }
    void prepareNotify()
    {
        auto* seq = reinterpret_cast<LV2_Atom_Sequence*>(notifyBuffer.data());
        seq->atom.size = static_cast<uint32_t>(notifyBuffer.size() * 8 - sizeof(LV2_Atom));
        seq->atom.type = 0;
    }
    const LV2_Atom_Sequence* notify() const { return reinterpret_cast<const LV2_Atom_Sequence*>(notifyBuffer.data()); }

    // State through the plug-in's interface, with one property kept here.
    std::vector<uint8_t> saveState()
    {
        saved.clear();
        savedType = 0;
        auto store = [](LV2_State_Handle h, uint32_t key, const void* value, size_t size, uint32_t type,
                        uint32_t) -> LV2_State_Status {
            auto* self = static_cast<Lv2Instance*>(h);
            if (key != self->input.urids.chunk)
                return LV2_STATE_ERR_NO_PROPERTY;
            const auto* bytes = static_cast<const uint8_t*>(value);
            self->saved.assign(bytes, bytes + size);
            self->savedType = type;
            return LV2_STATE_SUCCESS;
        };
        state()->save(handle, store, this, LV2_STATE_IS_POD | LV2_STATE_IS_PORTABLE, nullptr);
        return saved;
    }
    LV2_State_Status restoreState(const std::vector<uint8_t>& bytes, uint32_t type)
    {
        restoring = bytes;
        restoringType = type;
        auto retrieve = [](LV2_State_Handle h, uint32_t key, size_t* size, uint32_t* type,
                           uint32_t* flags) -> const void* {
            auto* self = static_cast<Lv2Instance*>(h);
            if (key != self->input.urids.chunk)
                return nullptr;
            *size = self->restoring.size();
            *type = self->restoringType;
            *flags = LV2_STATE_IS_POD | LV2_STATE_IS_PORTABLE;
            return self->restoring.data();
        };
        return state()->restore(handle, retrieve, this, 0, nullptr);
    }

    const LV2_Descriptor* descriptor;
    LV2_Handle handle;
    AtomInput input;
    bool owned = true;  // false when lilv frees the instance
    std::vector<uint8_t> saved;
    uint32_t savedType = 0;

private:
    std::vector<uint8_t> restoring;
    uint32_t restoringType = 0;
    std::vector<uint64_t> notifyBuffer;
    std::vector<float> left, right;
};

// The LV2 library found with dlopen, without lilv.
class Lv2Library {
public:
    explicit Lv2Library(const std::string& path) : library(dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL))
    {
        if (library == nullptr)
            return;
        auto entry = reinterpret_cast<LV2_Descriptor_Function>(dlsym(library, "lv2_descriptor"));
        descriptor = entry != nullptr ? entry(0) : nullptr;
    }
    ~Lv2Library()
    {
        if (library != nullptr)
            dlclose(library);
    }
    LV2_Handle instantiate(const LV2_Feature* const* features, double rate = kRate) const
    {
        return descriptor != nullptr ? descriptor->instantiate(descriptor, rate, "", features) : nullptr;
    }
    void* library;
    const LV2_Descriptor* descriptor = nullptr;
};

// The chunk's entries as (id, plain value) in parameter index order
// (little-endian "MPCP" layout: magic, version, count, then per entry a
// length, the id, plain, normalized).
inline std::vector<std::pair<std::string, float>> chunkPlainValues(const std::vector<uint8_t>& chunk)
{
    std::vector<std::pair<std::string, float>> values;
    if (chunk.size() < 12)
        return values;
    uint32_t count;
    std::memcpy(&count, chunk.data() + 8, 4);
    size_t at = 12;
    for (uint32_t e = 0; e < count && at < chunk.size(); ++e) {
        const size_t n = chunk[at++];
        if (at + n + 8 > chunk.size())
            break;
        std::string id(reinterpret_cast<const char*>(chunk.data() + at), n);
        float plain;
        std::memcpy(&plain, chunk.data() + at + n, 4);
        values.emplace_back(id, plain);
        at += n + 8;
    }
    return values;
}

// Sets every control port to the plug-in's own value, as a host does from the
// Turtle's defaults or a preset: read from the state the instance saves.
inline void syncControls(Lv2Instance& lv2)
{
    const auto values = chunkPlainValues(lv2.saveState());
    for (uint32_t p = 0; p < kControlPortCount; ++p) {
        const auto index = static_cast<size_t>(parameterOfPort(kFirstControlPort + p));
        if (index < values.size())
            lv2.controls[p] = values[index].second;
    }
}

// ---- Scenarios ---------------------------------------------------------------

// Notes over blocks of the given lengths: a chord, a bend, the mod wheel,
// releases, a port moved (the filter mode and resonance) between blocks, and
// with `transport` a playing position at a frame inside a block that the
// gate and the LFO follow.
inline std::vector<Block> songScenario(const std::vector<int32_t>& lengths, bool transport)
{
    std::vector<Block> blocks;
    for (size_t b = 0; b < lengths.size(); ++b) {
        Block block{lengths[b], {}, {}, {}};
        const int32_t n = lengths[b];
        if (b == 0) {
            block.notes = {{0, 0x90, 60, 100}, {std::min(3, n - 1), 0x90, 64, 90}, {n - 1, 0x90, 67, 80}};
            block.moves = {{kFirstControlPort + 12, 70.0f}};  // resonance
        }
        if (b == 1)
            block.notes = {{n / 2, 0xE0, 0x00, 0x50}, {n / 2, 0xB0, 1, 90}};
        if (b == 2) {
            block.moves = {{kFirstControlPort + 13, 1.0f, "BP"}, {kFirstControlPort + 12, 35.0f}};
            if (transport)
                block.positions = {{n / 3, 1.0, 132.0, 7.25, 4, 4}};
        }
        if (b == lengths.size() - 2)
            block.notes = {{0, 0x80, 60, 0}, {n / 4, 0x80, 64, 0}, {n / 4, 0x90, 72, 127}};
        blocks.push_back(block);
    }
    return blocks;
}

}  // namespace lv2test
