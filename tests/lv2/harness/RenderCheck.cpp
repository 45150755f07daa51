// Renders the same songs through Q-LUME's VST 2 and LV2 libraries of one
// target and checks the two bit for bit; prints one digest per song, which
// the test command compares between targets (the ARM builds under qemu-user).
//   lv2_render_check VST_LIBRARY LV2_LIBRARY
#include <cinttypes>
#include <cstdio>

#include "instrument/ParamIds.h"
#include "tests/lv2/Lv2Rig.h"

using namespace lv2test;

namespace {

int failures = 0;

uint32_t port(int index) { return kFirstControlPort + static_cast<uint32_t>(index); }

void report(const char* name, const Render& vst, const Render& lv2)
{
    const bool same = vst == lv2;
    const bool sounding = lv2.peak() > 1e-3;
    if (!same || !sounding)
        ++failures;
    std::printf("%-28s %016" PRIx64 " %s%s\n", name, lv2.digest(), same ? "same as VST 2" : "DIFFERS from VST 2",
                sounding ? "" : ", SILENT");
}

}  // namespace

int main(int argc, char** argv)
{
    if (argc != 3) {
        std::fprintf(stderr, "usage: %s VST_LIBRARY LV2_LIBRARY\n", argv[0]);
        return 2;
    }
    Lv2Library library(argv[2]);
    if (library.descriptor == nullptr) {
        std::fprintf(stderr, "cannot load %s: %s\n", argv[2], dlerror());
        return 1;
    }
    const std::vector<int32_t> lengths{128, 1, 200, 64, 513, 128, 333, 96};

    for (bool transport : {false, true}) {
        UridMap map;
        HostFeatures features(map);
        VstInstance vst(argv[1]);
        Lv2Instance lv2(library.descriptor, library.instantiate(features.list), map);
        if (!vst.ok() || !lv2.ok()) {
            std::fprintf(stderr, "cannot instantiate the plug-ins\n");
            return 1;
        }
        syncControls(lv2);
        std::vector<Block> song = songScenario(lengths, transport);
        if (transport) {  // the gate at full depth and the LFO synced, so the position is heard
            song[0].moves.push_back({port(qlume::kDepth009), 100.0f});
            song[0].moves.push_back({port(qlume::kLfoSync), 1.0f, "On"});
            song[0].moves.push_back({port(qlume::kLfoFilt), 60.0f});
        }
        Render a, b;
        vst.render(song, a);
        lv2.render(song, b);
        report(transport ? "song, position mid-block" : "song", a, b);
    }
    {  // State saved by the LV2 build loads into the VST 2 build, and back into
        // the LV2 one, and the two sound the same from there.
        UridMap map;
        HostFeatures features(map);
        VstInstance vst(argv[1]);
        Lv2Instance lv2(library.descriptor, library.instantiate(features.list), map);
        syncControls(lv2);
        Block setup{64, {}, {{port(qlume::kCutoff), 900.0f}, {port(qlume::kHall), 80.0f}}, {}};
        lv2.run(setup, nullptr);
        const std::vector<uint8_t> chunk = lv2.saveState();
        if (lv2.savedType != lv2.input.urids.atomChunk || !vst.setChunk(chunk) ||
            lv2.restoreState(chunk, lv2.savedType) != LV2_STATE_SUCCESS) {
            std::fprintf(stderr, "the LV2 state is no chunk the VST 2 build takes\n");
            return 1;
        }
        Render a, b;
        const std::vector<Block> song = songScenario({256, 256, 256, 256}, false);
        vst.render(song, a);
        lv2.render(song, b);
        report("state from LV2", a, b);
    }
    {  // Runs longer than the nominal length, split inside at it.
        UridMap map;
        HostFeatures features(map, 100);
        VstInstance vst(argv[1]);
        Lv2Instance lv2(library.descriptor, library.instantiate(features.list), map);
        syncControls(lv2);
        Block longRun{1000, {{0, 0x90, 48, 110}, {99, 0x90, 55, 100}, {100, 0x90, 60, 90}, {999, 0x80, 48, 0}}, {}, {}};
        Render a, b;
        lv2.run(longRun, &b);
        std::vector<Block> pieces;
        for (int32_t start = 0; start < 1000; start += 100) {
            Block piece{std::min(100, 1000 - start), {}, {}, {}};
            for (const MidiNote& n : longRun.notes)
                if (n.frame >= start && n.frame < start + 100)
                    piece.notes.push_back({n.frame - start, n.status, n.data1, n.data2});
            pieces.push_back(piece);
        }
        vst.render(pieces, a);
        report("run split at nominal length", a, b);
    }
    // Every run above went without a heap call (where the counter can see them:
    // not in sanitizer builds, which bring their own allocator).
    if (qlumeAudioBlockHeapCalls) {
        const uint64_t calls = qlumeAudioBlockHeapCalls();
        if (calls == UINT64_MAX) {
            std::printf("heap calls in runs: not counted in this build\n");
        } else {
            std::printf("heap calls in runs: %llu\n", static_cast<unsigned long long>(calls));
            if (calls != 0)
                ++failures;
        }
    }
    return failures == 0 ? 0 : 1;
}
