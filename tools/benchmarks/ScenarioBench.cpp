// The measured scenarios H (heavy), D (default patch) and I (idle) through the
// instrument's process, 48 kHz, 128-frame blocks: nanoseconds per frame and
// real-time factor. Also instance creation with the descriptor, and the
// memory one prepared instance holds beyond the shared wavetable bank.
#include <benchmark/benchmark.h>

#include <malloc.h>
#include <time.h>

#include <cstddef>
#include <memory>

#include "tools/benchmarks/ScenarioRig.h"

namespace {

using namespace qlumebench;

double threadSeconds()
{
    timespec now{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
    return static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) * 1e-9;
}

void renderScenario(benchmark::State& state, char letter)
{
    const char name[2] = {letter, '\0'};
    ScenarioRig rig(*findScenario(name));
    // Past the attack and the first echoes, so every stage runs as it will.
    for (int i = 0; i < 200; ++i) {
        rig.block();
    }
    const double start = threadSeconds();
    for (auto _ : state) {
        rig.block();
        benchmark::DoNotOptimize(rig.left.data());
        benchmark::ClobberMemory();
    }
    const double seconds = threadSeconds() - start;
    if (findScenario(name)->playsChord && rig.soundingVoices() != 8) {
        state.SkipWithError("not all eight voices are sounding");
    }
    const double frames = static_cast<double>(state.iterations()) * kBlockFrames;
    state.counters["ns_per_frame"] = seconds * 1e9 / frames;
    state.counters["realtime_factor"] = frames / kSampleRate / seconds;
}

void ScenarioHeavy(benchmark::State& state) { renderScenario(state, 'H'); }
void ScenarioDefault(benchmark::State& state) { renderScenario(state, 'D'); }
void ScenarioIdle(benchmark::State& state) { renderScenario(state, 'I'); }

// What a host waits for when it scans or adds the instrument: construction
// with every parameter, then the JSON descriptor it asks for first.
void CreateWithDescriptor(benchmark::State& state)
{
    for (auto _ : state) {
        auto q = std::make_unique<QLume>();
        benchmark::DoNotOptimize(q->buildDescriptor());
    }
}

// Bytes in use on the heap: the allocator's small blocks plus the large
// ones it maps on their own (the delay lines are that large).
std::size_t heapBytes()
{
    const struct mallinfo2 m = mallinfo2();
    return m.uordblks + m.hblkhd;
}

// Heap bytes one instance holds once created, prepared at 48 kHz and asked
// for its descriptor: the object, its parameter records and its delay lines
// (the wavetable bank is shared constant data and not on the heap).
std::unique_ptr<QLume> preparedInstance()
{
    auto q = std::make_unique<QLume>();
    q->prepare(kSampleRate, kBlockFrames);
    q->reset();
    q->buildDescriptor();
    return q;
}

void InstanceMemory(benchmark::State& state)
{
    // A first instance is made and kept before measuring: the first one
    // also sets up what the process makes once on first use and then holds
    // for all instances (about 68 kB), which is not one instance's memory.
    const std::unique_ptr<QLume> first = preparedInstance();
    std::size_t bytes = 0;
    for (auto _ : state) {
        const std::size_t before = heapBytes();
        auto q = preparedInstance();
        bytes = heapBytes() - before;
        benchmark::DoNotOptimize(q.get());
    }
    state.counters["bytes"] = static_cast<double>(bytes);
    state.counters["MiB"] = static_cast<double>(bytes) / (1024.0 * 1024.0);
}

}  // namespace

BENCHMARK(ScenarioHeavy);
BENCHMARK(ScenarioDefault);
BENCHMARK(ScenarioIdle);
BENCHMARK(CreateWithDescriptor)->Unit(benchmark::kMicrosecond);
BENCHMARK(InstanceMemory)->Iterations(1);
BENCHMARK_MAIN();
