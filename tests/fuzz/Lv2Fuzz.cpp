// The LV2 binding's state and atom paths with arbitrary input. The first
// byte picks the path:
// - even: the rest is a state blob given to restore as an atom:Chunk. A
//   refused blob must leave the saved state as it was; an accepted one must
//   save a state that restores to the very same bytes.
// - odd: the rest describes one run: its frame count, then events built with
//   the forge from the bytes (MIDI of any length, time:Position, patch:Set and
//   patch:Get with properties and values of any type, objects and atoms of
//   unknown kinds), all well formed, as a host's are. The outputs must be
//   clean samples and the state one that loads back to itself.
#include <cstring>
#include <vector>

#include "tests/fuzz/FuzzInstance.h"
#include "tests/lv2/Lv2Rig.h"

namespace {

using lv2test::UridMap;

struct Reader {
    const uint8_t* data;
    size_t size;
    size_t at = 0;
    bool more() const { return at < size; }
    uint8_t byte() { return at < size ? data[at++] : 0; }
    uint32_t u32()
    {
        uint32_t v = 0;
        for (int i = 0; i < 4; ++i)
            v |= static_cast<uint32_t>(byte()) << (8 * i);
        return v;
    }
    float f32()
    {
        const uint32_t bits = u32();
        float v;
        std::memcpy(&v, &bits, 4);
        return v;
    }
    double f64()
    {
        const uint64_t bits = u32() | (static_cast<uint64_t>(u32()) << 32);
        double v;
        std::memcpy(&v, &bits, 8);
        return v;
    }
};

struct Rig {
    Rig() : features(map), input(map)
    {
        const LV2_Descriptor* d = lv2_descriptor(0);
        handle = d->instantiate(d, lv2test::kRate, "", features.list);
        if (handle == nullptr)
            std::abort();
        instance = std::make_unique<lv2test::Lv2Instance>(d, handle, map);
        lv2test::syncControls(*instance);
        const char* keys[] = {LV2_TIME__frame,     LV2_TIME__speed,   LV2_TIME__beatsPerMinute, LV2_TIME__beat,
                              LV2_TIME__bar,       LV2_TIME__barBeat, LV2_TIME__beatUnit,       LV2_TIME__beatsPerBar,
                              LV2_PATCH__property, LV2_PATCH__value,  "urn:example:key"};
        for (const char* k : keys)
            propertyKeys.push_back(map.map(k));
        const char* otypes[] = {LV2_TIME__Position, LV2_PATCH__Set, LV2_PATCH__Get, "urn:example:thing"};
        for (const char* o : otypes)
            objectTypes.push_back(map.map(o));
        const char* params[] = {"perf_octave", "perf_mod",     "perf_touch_3", "edit_knob_0",
                                "cutoff",      "shape1_named", "nosuch"};
        for (const char* p : params)
            parameters.push_back(map.map((std::string("urn:qlume:synth#") + p).c_str()));
    }
    void value(Reader& r)
    {
        LV2_Atom_Forge* f = &input.forge;
        switch (r.byte() % 8) {
        case 0:
            lv2_atom_forge_float(f, r.f32());
            break;
        case 1:
            lv2_atom_forge_double(f, r.f64());
            break;
        case 2:
            lv2_atom_forge_int(f, static_cast<int32_t>(r.u32()));
            break;
        case 3:
            lv2_atom_forge_long(f, static_cast<int64_t>(r.u32()) << (r.byte() % 33));
            break;
        case 4:
            lv2_atom_forge_bool(f, r.byte() & 1);
            break;
        case 5:
            lv2_atom_forge_urid(f, parameters[r.byte() % parameters.size()]);
            break;
        case 6:
            lv2_atom_forge_urid(f, r.u32());
            break;
        default:
            lv2_atom_forge_string(f, "x", 1);
            break;
        }
    }
    void event(Reader& r, uint32_t frames)
    {
        LV2_Atom_Forge* f = &input.forge;
        const uint32_t frame = frames > 0 ? (r.byte() | (r.byte() << 8)) % (frames + 16) : 0;
        lv2_atom_forge_frame_time(f, frame);
        const uint8_t kind = r.byte();
        if (kind % 3 == 0) {  // MIDI of 0..5 bytes
            uint8_t bytes[5];
            const uint32_t length = r.byte() % 6;
            for (uint32_t i = 0; i < length; ++i)
                bytes[i] = r.byte();
            lv2_atom_forge_atom(f, length, input.urids.midiEvent);
            lv2_atom_forge_write(f, bytes, length);
        } else if (kind % 3 == 1) {  // an object with up to eight properties
            lv2_atom_forge_object(f, &input.object, 0, objectTypes[r.byte() % objectTypes.size()]);
            const int count = r.byte() % 9;
            for (int p = 0; p < count && r.more(); ++p) {
                lv2_atom_forge_key(f, propertyKeys[r.byte() % propertyKeys.size()]);
                value(r);
            }
            lv2_atom_forge_pop(f, &input.object);
        } else {
            value(r);
        }
    }
    UridMap map;
    lv2test::HostFeatures features;
    lv2test::AtomInput input;
    LV2_Handle handle = nullptr;
    std::unique_ptr<lv2test::Lv2Instance> instance;
    std::vector<LV2_URID> propertyKeys, objectTypes, parameters;
};

void checkOwnState(lv2test::Lv2Instance& lv2)
{
    const std::vector<uint8_t> own = lv2.saveState();
    if (own.empty())
        fuzz::fault("no state saved");
    if (lv2.restoreState(own, lv2.savedType) != LV2_STATE_SUCCESS)
        fuzz::fault("the plug-in's own state was refused");
    if (lv2.saveState() != own)
        fuzz::fault("the plug-in's own state did not restore itself");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    static Rig rig;
    lv2test::Lv2Instance& lv2 = *rig.instance;
    if (size == 0)
        return 0;
    Reader r{data + 1, size - 1};
    if ((data[0] & 1) == 0) {
        const std::vector<uint8_t> before = lv2.saveState();
        const std::vector<uint8_t> blob(data + 1, data + size);
        if (lv2.restoreState(blob, rig.input.urids.atomChunk) != LV2_STATE_SUCCESS) {
            if (lv2.saveState() != before)
                fuzz::fault("a refused state changed the plug-in's state");
            return 0;
        }
        lv2.run({64, {}, {}, {}}, nullptr);
        checkOwnState(lv2);
        return 0;
    }
    const uint32_t frames = (r.byte() | (r.byte() << 8)) % 1200;
    rig.input.begin();
    while (r.more())
        rig.event(r, frames);
    lv2test::Render out;
    lv2.runPrepared(static_cast<int32_t>(frames), &out);
    fuzz::checkSamples(out.left.data(), static_cast<int32_t>(out.left.size()));
    fuzz::checkSamples(out.right.data(), static_cast<int32_t>(out.right.size()));
    checkOwnState(lv2);
    return 0;
}
