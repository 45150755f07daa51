// The cost of the two bindings around the same instrument: a measured
// scenario rendered through the VST 2 library (processReplacing) or the LV2
// library (run), each loaded with dlopen as a host loads it, with the chord
// on frame 0 of the first block and a playing transport at 120 beats per
// minute (the VST 2 host answers every time query, the LV2 host sends one
// time:Position and the binding carries it on).
//   binding_scenarios vst|lv2 H|D|I BLOCKS VST_LIBRARY LV2_LIBRARY
//       renders BLOCKS blocks through one binding (for qemu's instruction counter)
//   binding_scenarios time H|D|I BLOCKS VST_LIBRARY LV2_LIBRARY
//       times both, alternating, and prints nanoseconds per frame
#include <dlfcn.h>
#include <lv2/atom/forge.h>
#include <lv2/buf-size/buf-size.h>
#include <lv2/core/lv2.h>
#include <lv2/midi/midi.h>
#include <lv2/options/options.h>
#include <lv2/time/time.h>
#include <lv2/urid/urid.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "host/Vst2Abi.h"
#include "instrument/QLume.h"
#include "tools/benchmarks/Scenarios.h"

namespace {

using namespace qlumebench;

// Blocks rendered before the clock starts (the attack and decay of the chord).
constexpr long kWarmUpBlocks = 200;
// Each binding is timed this many times and its fastest round is kept.
constexpr int kTimedRounds = 5;
// Ports 0 to 3 are the event input, the notify output, left and right; the control for controls[p]
// is port 4 + p.
constexpr uint32_t kFirstControlPort = 4;

// Parameter index and plain value of each setting, from the instrument's own records.
struct Resolved {
    // The index counts all of the instrument's records, including those that are not automatable,
    // so it is not a port number. The text is borrowed from the scenario, which must outlive it.
    int32_t index;
    float plain;
    const char* text;
};

// Builds a throwaway instrument only to read its records, then matches each setting to a record by
// id. Both renderers use the result: VST 2 takes the text, LV2 the plain value.
std::vector<Resolved> resolve(const Scenario& scenario)
{
    const QLume records;
    std::vector<Resolved> out;
    for (int32_t s = 0; s < scenario.settingCount; ++s)
        for (int32_t i = 0; i < records.parameterCount(); ++i)
            if (records.params[static_cast<size_t>(i)].id == scenario.settings[s].id) {
                const auto plain = mpc::parseValue(records.params[static_cast<size_t>(i)], scenario.settings[s].value);
                // A value that cannot be parsed, or a record that is not automatable and so has no
                // LV2 port, ends the program: the two bindings could not be given the same patch.
                if (!plain || !records.params[static_cast<size_t>(i)].automatable) {
                    std::fprintf(stderr, "setting %s is no port value\n", scenario.settings[s].id);
                    std::exit(1);
                }
                out.push_back({i, *plain, scenario.settings[s].value});
            }
    return out;
}

// Lets main drive either binding through the same call. The buffers must keep their size and
// address, since the LV2 instance is connected to them once, in its constructor.
class Renderer {
public:
    virtual ~Renderer() = default;
    virtual void block() = 0;
    std::vector<float> left = std::vector<float>(kBlockFrames), right = std::vector<float>(kBlockFrames);
};

// One transport position for the whole process. It starts at zero and each VstRenderer block moves
// it on, so two VstRenderers alive together would push it forward twice as fast.
vst2::VstTimeInfo timeInfo{};

intptr_t vstHost(vst2::AEffect*, int32_t opcode, int32_t, intptr_t, void*, float)
{
    if (opcode == vst2::audioMasterVersion)
        return 2400;
    return opcode == vst2::audioMasterGetTime ? reinterpret_cast<intptr_t>(&timeInfo) : 0;
}

class VstRenderer final : public Renderer {
public:
    // A failed dlopen, a missing symbol and a null instance all end up as a null effect, so one
    // test covers the three. Since that test exits, the destructor can count on a valid library
    // and effect.
    VstRenderer(const char* path, const Scenario& scenario) : library(dlopen(path, RTLD_NOW | RTLD_LOCAL))
    {
        auto entry = library ? reinterpret_cast<vst2::PluginMainProc>(dlsym(library, "VSTPluginMain")) : nullptr;
        effect = entry ? entry(&vstHost) : nullptr;
        if (effect == nullptr) {
            std::fprintf(stderr, "cannot load %s\n", path);
            std::exit(1);
        }
        call(vst2::effOpen);
        call(vst2::effSetSampleRate, 0, 0, nullptr, static_cast<float>(kSampleRate));
        call(vst2::effSetBlockSize, 0, kBlockFrames);
        // Switched on first, then set, as the LV2 host's ports are read by
        // the first run after activation: both start from the same reset.
        call(vst2::effMainsChanged, 0, 1);
        for (const Resolved& r : resolve(scenario)) {
            // The dispatcher takes a void pointer to writable memory, so the constant text is
            // copied into a string first.
            std::string text = r.text;
            call(vst2::effString2Parameter, r.index, 0, text.data());
        }
        // The sample and beat positions are not set here; they are still zero from static
        // initialization.
        timeInfo.sampleRate = kSampleRate;
        timeInfo.tempo = kTempo;
        timeInfo.timeSigNumerator = timeInfo.timeSigDenominator = 4;
        timeInfo.flags = vst2::kVstTransportPlaying | vst2::kVstTempoValid | vst2::kVstPpqPosValid;
        chord = scenario.playsChord;
    }
    ~VstRenderer() override
    {
        // The instance must be closed while its library is loaded, because the dispatcher's code
        // lives there.
        call(vst2::effClose);
        dlclose(library);
    }
    void block() override
    {
        // The chord goes out once, before the first block. No note-off ever follows, so the keys
        // stay held for the whole run.
        if (chord) {
            vst2::VstMidiEvent notes[8] = {};
            // Laid out like the VST 2 event list (count, reserved word, event pointers) with room
            // for eight. The zeroed notes leave their frame offsets at 0, and both arrays need to
            // last only until the dispatcher returns.
            struct {
                int32_t numEvents;
                intptr_t reserved;
                vst2::VstEvent* events[8];
            } list{8, 0, {}};
            for (int i = 0; i < 8; ++i) {
                notes[i].type = vst2::kVstMidiType;
                notes[i].byteSize = sizeof notes[i];
                notes[i].midiData[0] = static_cast<char>(0x90);
                notes[i].midiData[1] = static_cast<char>(kChord[i]);
                notes[i].midiData[2] = 100;
                list.events[i] = reinterpret_cast<vst2::VstEvent*>(&notes[i]);
            }
            call(vst2::effProcessEvents, 0, 0, &list);
            chord = false;
        }
        float* outputs[2] = {left.data(), right.data()};
        effect->processReplacing(effect, nullptr, outputs, kBlockFrames);
        // Carried forward as the LV2 binding carries its position, so that
        // both render the same samples.
        timeInfo.samplePos += kBlockFrames;
        // Beats passed in one block: with 128 frames at 48 kHz and 120 beats per minute, 128 * 120
        // / (60 * 48000) = 0.00533, so 375 blocks make two beats.
        timeInfo.ppqPos += kBlockFrames * kTempo / (60.0 * kSampleRate);
    }

private:
    intptr_t call(int32_t opcode, int32_t index = 0, intptr_t value = 0, void* ptr = nullptr, float opt = 0.0f)
    {
        return effect->dispatcher(effect, opcode, index, value, ptr, opt);
    }
    void* library;
    vst2::AEffect* effect = nullptr;
    bool chord = false;
};

class Lv2Renderer final : public Renderer {
public:
    Lv2Renderer(const char* path, const Scenario& scenario) : library(dlopen(path, RTLD_NOW | RTLD_LOCAL))
    {
        // Takes the first plug-in the library lists, index 0.
        auto entry = library ? reinterpret_cast<LV2_Descriptor_Function>(dlsym(library, "lv2_descriptor")) : nullptr;
        descriptor = entry ? entry(0) : nullptr;
        // The plug-in may keep the map and call it later, so this object must stay at the same
        // address for as long as the instance lives.
        map.handle = this;
        map.map = [](LV2_URID_Map_Handle h, const char* uri) {
            auto& ids = static_cast<Lv2Renderer*>(h)->ids;
            // Ids start at 1 because LV2 reserves 0 for "no id". The next id is worked out before
            // the insertion, and emplace leaves a known URI alone, so asking twice gives the same
            // number: LV2_ATOM__Int gets 1 below, maxBlockLength 2.
            return ids.emplace(uri, static_cast<LV2_URID>(ids.size() + 1)).first->second;
        };
        const LV2_URID atomInt = map.map(map.handle, LV2_ATOM__Int);
        // The block length is passed by address, with its size and type beside it; the entry of
        // zeros ends the list. The array is local to this constructor, so it serves instantiate
        // only.
        LV2_Options_Option options[] = {{LV2_OPTIONS_INSTANCE, 0, map.map(map.handle, LV2_BUF_SIZE__maxBlockLength),
                                         sizeof(int32_t), atomInt, const_cast<int32_t*>(&kBlockFrames)},
                                        {LV2_OPTIONS_INSTANCE, 0, 0, 0, 0, nullptr}};
        const LV2_Feature mapFeature{LV2_URID__map, &map}, optionsFeature{LV2_OPTIONS__options, options};
        const LV2_Feature* features[] = {&mapFeature, &optionsFeature, nullptr};
        handle = descriptor ? descriptor->instantiate(descriptor, kSampleRate, "", features) : nullptr;
        if (handle == nullptr) {
            std::fprintf(stderr, "cannot load %s\n", path);
            std::exit(1);
        }
        // The ports at the Turtle's defaults (the instrument's records), then the scenario's values.
        const QLume records;
        // Only automatable records have a control port, so this vector is in port order and is
        // shorter than the record list.
        for (int32_t i = 0; i < records.parameterCount(); ++i)
            if (records.params[static_cast<size_t>(i)].automatable)
                controls.push_back(records.params[static_cast<size_t>(i)].defaultValue);
        // Turns a record index into a port position. Records 0 to 63 keep their number and the
        // later ports begin at record 125: 125 gives 64, 130 gives 69. This must agree with the
        // records the loop above skips.
        for (const Resolved& r : resolve(scenario))
            controls[static_cast<size_t>(r.index < 64 ? r.index : 64 + (r.index - 125))] = r.plain;
        // The forge looks up its atom types through the map, so the map has to be complete by now.
        lv2_atom_forge_init(&forge, &map);
        descriptor->connect_port(handle, 0, input.data());
        descriptor->connect_port(handle, 1, notify.data());
        descriptor->connect_port(handle, 2, left.data());
        descriptor->connect_port(handle, 3, right.data());
        // The instance keeps the address of each element, so controls must not grow or be
        // reassigned from here on.
        for (size_t p = 0; p < controls.size(); ++p)
            descriptor->connect_port(handle, kFirstControlPort + static_cast<uint32_t>(p), &controls[p]);
        // Every port is connected before activation, and the first run reads the scenario's values
        // from them.
        descriptor->activate(handle);
        chord = scenario.playsChord;
        midi = map.map(map.handle, LV2_MIDI__MidiEvent);
    }
    // Takes the instance down in the order LV2 asks for, and unloads the code last.
    ~Lv2Renderer() override
    {
        descriptor->deactivate(handle);
        descriptor->cleanup(handle);
        dlclose(library);
    }
    void block() override
    {
        // What a host writes each cycle: the input sequence, the notify capacity.
        lv2_atom_forge_set_buffer(&forge, reinterpret_cast<uint8_t*>(input.data()), input.size() * 8);
        // Opens the sequence with time stamps in frames. The forge adds each later write to the
        // size of every open container, so the matching pop must come after the last event.
        lv2_atom_forge_sequence_head(&forge, &sequence, 0);
        // Written ahead of the chord at the same frame, so the binding meets the playing transport
        // and its tempo before the first note.
        if (first) {
            lv2_atom_forge_frame_time(&forge, 0);
            lv2_atom_forge_object(&forge, &object, 0, map.map(map.handle, LV2_TIME__Position));
            lv2_atom_forge_key(&forge, map.map(map.handle, LV2_TIME__speed));
            lv2_atom_forge_float(&forge, 1.0f);
            lv2_atom_forge_key(&forge, map.map(map.handle, LV2_TIME__beatsPerMinute));
            lv2_atom_forge_float(&forge, static_cast<float>(kTempo));
            lv2_atom_forge_key(&forge, map.map(map.handle, LV2_TIME__beat));
            lv2_atom_forge_double(&forge, 0.0);
            // Closes the position object; without this the notes would be counted as part of it.
            lv2_atom_forge_pop(&forge, &object);
            first = false;
        }
        if (chord) {
            for (uint8_t note : kChord) {
                const uint8_t bytes[3] = {0x90, note, 100};
                // An event is a time stamp, an atom header and the body. The write pads the three
                // MIDI bytes to eight, so a note takes 24 bytes and the chord 192 of the buffer's
                // 8192.
                lv2_atom_forge_frame_time(&forge, 0);
                lv2_atom_forge_atom(&forge, 3, midi);
                lv2_atom_forge_write(&forge, bytes, 3);
            }
            chord = false;
        }
        lv2_atom_forge_pop(&forge, &sequence);
        auto* out = reinterpret_cast<LV2_Atom_Sequence*>(notify.data());
        // Before a run the size field tells the plug-in how much it may write after the header,
        // here 8192 - 8 = 8184 bytes. The plug-in replaces it with what it wrote, so it is set
        // anew for each block.
        out->atom.size = static_cast<uint32_t>(notify.size() * 8 - sizeof(LV2_Atom));
        descriptor->run(handle, kBlockFrames);
    }

private:
    void* library;
    const LV2_Descriptor* descriptor = nullptr;
    LV2_Handle handle = nullptr;
    LV2_URID_Map map{};
    std::map<std::string, LV2_URID> ids;
    LV2_Atom_Forge forge{};
    LV2_Atom_Forge_Frame sequence{}, object{};
    // Held as 64-bit words because atoms must start on 8-byte boundaries; byte sizes are therefore
    // size() * 8.
    std::vector<uint64_t> input = std::vector<uint64_t>(1024), notify = std::vector<uint64_t>(1024);
    std::vector<float> controls;
    LV2_URID midi = 0;
    bool chord = false, first = true;
};

// Divides wall-clock time by frames: 1000 blocks of 128 frames in 1.28 ms give 10 ns. The renderer
// plays on from where it was, and blocks must be above zero.
double nanosecondsPerFrame(Renderer& r, long blocks)
{
    const auto start = std::chrono::steady_clock::now();
    for (long b = 0; b < blocks; ++b)
        r.block();
    const std::chrono::duration<double, std::nano> spent = std::chrono::steady_clock::now() - start;
    return spent.count() / (static_cast<double>(blocks) * kBlockFrames);
}

}  // namespace

int main(int argc, char** argv)
{
    const Scenario* scenario = argc == 6 ? findScenario(argv[2]) : nullptr;
    const std::string mode = argc == 6 ? argv[1] : "";
    if (scenario == nullptr || (mode != "vst" && mode != "lv2" && mode != "time")) {
        std::fprintf(stderr, "usage: binding_scenarios vst|lv2|time H|D|I BLOCKS VST_LIBRARY LV2_LIBRARY\n");
        return 2;
    }
    const long blocks = std::strtol(argv[3], nullptr, 10);
    // Only the chosen library is loaded here, so an instruction count holds nothing of the other
    // binding. There is no separate warm-up: loading and the chord's attack are part of the run.
    if (mode != "time") {
        std::unique_ptr<Renderer> r;
        if (mode == "vst")
            r = std::make_unique<VstRenderer>(argv[4], *scenario);
        else
            r = std::make_unique<Lv2Renderer>(argv[5], *scenario);
        double energy = 0.0;
        for (long b = 0; b < blocks; ++b) {
            r->block();
            for (int32_t i = 0; i < kBlockFrames; ++i)
                energy += static_cast<double>(r->left[i]) * r->left[i];
        }
        // The level lets the output of the two bindings be compared. The divisor is at least 1, so
        // zero blocks print 0 and do not divide by zero.
        std::printf("%s %s: %ld blocks, left rms %.6f\n", mode.c_str(), scenario->name, blocks,
                    std::sqrt(energy / std::max(1.0, static_cast<double>(blocks) * kBlockFrames)));
        return 0;
    }
    VstRenderer vst(argv[4], *scenario);
    Lv2Renderer lv2(argv[5], *scenario);
    // Both bindings advance by the same number of blocks, so they are timed at the same point of
    // the held chord.
    for (long b = 0; b < kWarmUpBlocks; ++b) {
        vst.block();
        lv2.block();
    }
    double bestVst = 1e30, bestLv2 = 1e30;
    // Taking turns spreads slow changes in machine speed over both bindings, and the minimum drops
    // rounds that other work on the machine disturbed.
    for (int round = 0; round < kTimedRounds; ++round) {
        bestVst = std::min(bestVst, nanosecondsPerFrame(vst, blocks));
        bestLv2 = std::min(bestLv2, nanosecondsPerFrame(lv2, blocks));
    }
    // The percentage is the LV2 cost relative to VST 2: 10.0 and 10.5 ns print as +5.00 %.
    std::printf("%s: processReplacing %.2f ns/frame, run %.2f ns/frame (%+.2f %%), best of %d rounds of %ld blocks\n",
                scenario->name, bestVst, bestLv2, 100.0 * (bestLv2 / bestVst - 1.0), kTimedRounds, blocks);
    return 0;
}
