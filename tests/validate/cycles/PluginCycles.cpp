// Opens, uses and closes a plug-in many times in one process, for running
// under valgrind's memcheck: every cycle makes an instance, sets it up, plays
// a note through a few blocks, takes its chunk and descriptor, loads the
// chunk back, switches it off and closes it. Leaks and invalid accesses are
// memcheck's to report.
//   plugin_cycles PLUGIN.so [CYCLES]
#include <dlfcn.h>

#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <vector>

#include "host/Vst2Abi.h"

namespace {

constexpr int32_t kBlock = 64;
// Goes in the index argument of effVendorSpecific, with value 1 and the address of a char pointer
// that receives the descriptor.
constexpr int32_t kDescriptorIndex = vst2::fourCc('M', 'P', 'c', 's');

// Every instance gets this address from the host callback, so the record has static storage and is
// filled once, before the first instance is made.
vst2::VstTimeInfo timeInfo{};

// Just two questions get an answer, the version and the time; every other opcode gets 0.
intptr_t host(vst2::AEffect*, int32_t opcode, int32_t, intptr_t, void*, float)
{
    if (opcode == vst2::audioMasterVersion)
        return 2400;
    if (opcode == vst2::audioMasterGetTime)
        return reinterpret_cast<intptr_t>(&timeInfo);
    return 0;
}

intptr_t call(vst2::AEffect* e, int32_t opcode, int32_t index = 0, intptr_t value = 0, void* ptr = nullptr,
              float opt = 0.0f)
{
    return e->dispatcher(e, opcode, index, value, ptr, opt);
}

// The event and its list live on this stack frame, so their addresses hold only until the
// dispatcher returns. The plug-in tells the event's kind from its type field, which is why the
// cast to the general event type works.
void noteEvent(vst2::AEffect* e, uint8_t status, uint8_t key, uint8_t velocity)
{
    vst2::VstMidiEvent midi{};
    midi.type = vst2::kVstMidiType;
    midi.byteSize = sizeof midi;
    midi.midiData[0] = static_cast<char>(status);
    midi.midiData[1] = static_cast<char>(key);
    midi.midiData[2] = static_cast<char>(velocity);
    vst2::VstEvents list{};
    list.numEvents = 1;
    list.events[0] = reinterpret_cast<vst2::VstEvent*>(&midi);
    call(e, vst2::effProcessEvents, 0, 0, &list);
}

}  // namespace

int main(int argc, char** argv)
{
    if (argc < 2) {
        std::fprintf(stderr, "usage: %s PLUGIN.so [CYCLES]\n", argv[0]);
        return 2;
    }
    const int cycles = argc > 2 ? std::atoi(argv[2]) : 1000;
    // RTLD_NOW resolves all function symbols here, so a missing one fails at load and not in the
    // middle of a cycle.
    void* library = dlopen(argv[1], RTLD_NOW | RTLD_LOCAL);
    if (!library) {
        std::fprintf(stderr, "cannot load %s: %s\n", argv[1], dlerror());
        return 1;
    }
    auto entry = reinterpret_cast<vst2::PluginMainProc>(dlsym(library, "VSTPluginMain"));
    if (!entry) {
        std::fprintf(stderr, "%s exports no VSTPluginMain\n", argv[1]);
        return 1;
    }
    timeInfo.tempo = 120.0;
    timeInfo.sampleRate = 44100.0;
    timeInfo.flags = vst2::kVstTempoValid | vst2::kVstTransportPlaying;
    std::vector<float> left(kBlock), right(kBlock);
    float* outputs[2] = {left.data(), right.data()};
    // The library stays loaded across all cycles, so its static data carries over from one
    // instance to the next.
    for (int i = 0; i < cycles; ++i) {
        vst2::AEffect* e = entry(&host);
        if (!e) {
            std::fprintf(stderr, "cycle %d: no instance\n", i);
            return 1;
        }
        call(e, vst2::effOpen);
        call(e, vst2::effSetSampleRate, 0, 0, nullptr, i % 2 ? 48000.0f : 44100.0f);
        call(e, vst2::effSetBlockSize, 0, kBlock);
        call(e, vst2::effMainsChanged, 0, 1);
        // Keys run from 48 to 71 and wrap: cycle 23 plays 71, cycle 24 plays 48 again. The
        // note-off below must compute the same key.
        noteEvent(e, 0x90, static_cast<uint8_t>(48 + i % 24), 100);
        for (int block = 0; block < 3; ++block) {
            // The note is held through blocks 0 and 1 and released ahead of block 2.
            if (block == 2)
                noteEvent(e, 0x80, static_cast<uint8_t>(48 + i % 24), 0);
            e->processReplacing(e, nullptr, outputs, kBlock);
        }
        void* chunk = nullptr;
        const intptr_t size = call(e, vst2::effGetChunk, 0, 0, &chunk);
        if (size > 0 && chunk) {
            // The copy is exactly size bytes long, so memcheck can see a read past its end, and
            // the plug-in never loads from the buffer it handed out itself.
            std::vector<unsigned char> copy(static_cast<unsigned char*>(chunk),
                                            static_cast<unsigned char*>(chunk) + size);
            call(e, vst2::effSetChunk, 0, size, copy.data());
        }
        const char* descriptor = nullptr;
        call(e, vst2::effVendorSpecific, kDescriptorIndex, 1, &descriptor);
        // Renders once from the state just loaded, while the instance is still switched on.
        e->processReplacing(e, nullptr, outputs, kBlock);
        call(e, vst2::effMainsChanged, 0, 0);
        // The instance is gone after this call; e must not be used again.
        call(e, vst2::effClose);
    }
    dlclose(library);
    std::printf("%d cycles\n", cycles);
    return 0;
}
