// No heap call inside processReplacing once a set-up has had its first
// block: notes, parameter changes between blocks, a loaded state and
// random block sizes included.
#include <algorithm>
#include <vector>

#include "tools/qlume/validate/Session.h"
#include "tools/qlume/validate/Validate.h"

namespace qlume::validate {

namespace {

struct SetUp {
    double rate;
    int32_t block;
    int minStrictness;
};

// Rates every plug-in should take; the audio checks cover the extremes.
constexpr SetUp kSetUps[] = {{44100.0, 64, 1},    {48000.0, 512, 1},     {96000.0, 128, 8},   {8000.0, 1, 8},
                             {192000.0, 2048, 9}, {45678.901, 1024, 10}, {22050.0, 16384, 10}};
// Blocks per set-up: 60, or fewer long ones (about 32768 frames, at least 8).
int blocksFor(int32_t block) { return std::clamp(32768 / block, 8, 60); }

std::string noAllocation(const CheckContext& context)
{
    Session session(context.pluginPath);
    Random random(context.seed, "no-allocation");
    PluginHost& host = session.host();
    int setUps = 0;
    int64_t blocks = 0;
    for (const SetUp& setUp : kSetUps) {
        if (setUp.minStrictness > context.strictness)
            continue;
        ++setUps;
        session.setUp(setUp.rate, setUp.block);
        for (int i = 0; i < blocksFor(setUp.block); ++i) {
            // The host's automation between blocks, and notes in them.
            if (session.numParams() > 0 && random.chance(0.5))
                host.setParameter(random.range(0, session.numParams() - 1), random.unit());
            session.playRandomNotes(random, setUp.block, 3);
            const int32_t frames = random.chance(0.2) ? random.range(1, setUp.block) : setUp.block;
            session.render(frames, format("%g Hz, %d frames", setUp.rate, setUp.block));
            ++blocks;
        }
        if (host.hasChunks()) {
            // A state loaded between blocks: the reset it brings runs in the next block.
            void* data = nullptr;
            const intptr_t size = host.dispatch(vst2::effGetChunk, 0, 0, &data);
            if (size > 0 && data) {
                std::vector<uint8_t> chunk(static_cast<const uint8_t*>(data), static_cast<const uint8_t*>(data) + size);
                host.dispatch(vst2::effSetChunk, 0, size, chunk.data());
                session.render(setUp.block, "the block after a state load");
                ++blocks;
            }
        }
        session.releaseAll();
        session.render(setUp.block, "the release block");
        ++blocks;
    }
    const uint64_t calls = session.allocationsAfterFirstBlock();
    expect(calls == 0, format("%llu heap calls inside processReplacing after the first block of a set-up; the "
                              "first in %s",
                              static_cast<unsigned long long>(calls), session.firstAllocatingBlock().c_str()));
    return format("no heap call in %lld blocks over %d set-ups (the first block of each not counted)",
                  static_cast<long long>(blocks), setUps);
}

}  // namespace

void addAllocationChecks(std::vector<Check>& checks) { checks.push_back({"no-allocation", 7, noAllocation, true}); }

}  // namespace qlume::validate
