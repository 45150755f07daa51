// The work of a factory patch against the heavy scenario's: eight held
// voices of the measured chord, as in the scenarios, with the patch's state
// chunk loaded (or the heavy scenario itself):
//   bank_cost PATCH.fxp|H WARMUP MEASURED
// renders WARMUP blocks (past the attack and decay of the held notes), then
// MEASURED blocks inside measuredBlocks(), so an instruction counter that
// counts one function (callgrind's --toggle-collect) or the difference of two
// runs (qemu's counter, as count-insns.sh does) sees only steady playing.
// tools/benchmarks/bank-costs.sh runs it for every patch of a built bank.
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <vector>

#include "tools/benchmarks/ScenarioRig.h"

namespace {

// A program file ('CcnK' ... 'FPCh') holds the chunk after a 60-byte header.
constexpr size_t kChunkOffset = 60;

// Kept out of line so a counter can name it.
__attribute__((noinline)) double measuredBlocks(qlumebench::ScenarioRig& rig, long blocks)
{
    double energy = 0.0;
    for (long b = 0; b < blocks; ++b) {
        rig.block();
        energy += static_cast<double>(rig.left[0]) * rig.left[0];
    }
    return energy;
}

}  // namespace

int main(int argc, char** argv)
{
    using namespace qlumebench;
    if (argc != 4) {
        std::fprintf(stderr, "usage: bank_cost PATCH.fxp|H WARMUP MEASURED\n");
        return 2;
    }
    const bool heavy = std::string(argv[1]) == "H";
    ScenarioRig rig(*findScenario(heavy ? "H" : "D"));
    if (!heavy) {
        std::ifstream in(argv[1], std::ios::binary);
        const std::vector<char> file((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        if (!in || file.size() <= kChunkOffset ||
            rig.instrument->setChunk(file.data() + kChunkOffset, static_cast<intptr_t>(file.size() - kChunkOffset)) !=
                1) {
            std::fprintf(stderr, "bank_cost: %s is not a Q-LUME program file\n", argv[1]);
            return 1;
        }
        // As the block frame does after a state load.
        rig.instrument->prepare(kSampleRate, kBlockFrames);
        rig.instrument->reset();
    }
    const long warmup = std::strtol(argv[2], nullptr, 10);
    const long measured = std::strtol(argv[3], nullptr, 10);
    for (long b = 0; b < warmup; ++b)
        rig.block();
    const double energy = measuredBlocks(rig, measured);
    std::printf("%s: %ld + %ld blocks, %d voices sounding, energy %.6g\n", argv[1], warmup, measured,
                rig.soundingVoices(), energy);
    return 0;
}
