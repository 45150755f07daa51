// Renders a measured scenario for a given number of blocks, for the ARM
// instruction counter (qemu-user) and for comparing two builds' output:
//   perf_scenarios H|D|I BLOCKS [OUTPUT.raw]
// The instructions of one frame are the difference of two runs of different
// lengths divided by the difference in frames (start-up cancels out). The
// optional output file receives the interleaved float samples, so a change
// to a hot path can be checked against the previous build's sound.
#include <cmath>
#include <cstdio>
#include <cstdlib>

#include "tools/benchmarks/ScenarioRig.h"

int main(int argc, char** argv)
{
    using namespace qlumebench;
    const Scenario* scenario = argc >= 3 ? findScenario(argv[1]) : nullptr;
    if (scenario == nullptr) {
        std::fprintf(stderr, "usage: perf_scenarios H|D|I BLOCKS [OUTPUT.raw]\n");
        return 2;
    }
    const long blocks = std::strtol(argv[2], nullptr, 10);
    std::FILE* out = argc >= 4 ? std::fopen(argv[3], "wb") : nullptr;
    if (argc >= 4 && out == nullptr) {
        std::perror(argv[3]);
        return 1;
    }
    ScenarioRig rig(*scenario);
    double energy = 0.0;
    for (long b = 0; b < blocks; ++b) {
        rig.block();
        for (int32_t i = 0; i < kBlockFrames; ++i) {
            energy += static_cast<double>(rig.left[i]) * rig.left[i] + static_cast<double>(rig.right[i]) * rig.right[i];
            if (out != nullptr) {
                const float frame[2] = {rig.left[i], rig.right[i]};
                std::fwrite(frame, sizeof frame, 1, out);
            }
        }
    }
    if (out != nullptr) {
        std::fclose(out);
    }
    const double frames = static_cast<double>(blocks) * kBlockFrames;
    std::printf("%s: %ld blocks, %d voices sounding, rms %.6f\n", scenario->name, blocks, rig.soundingVoices(),
                frames > 0 ? std::sqrt(energy / (2.0 * frames)) : 0.0);
    return 0;
}
