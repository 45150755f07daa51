// Cost of the instrument through process: eight voices with every feature and
// every effect on, and the master chain with no voice sounding; 48 kHz,
// 128-frame blocks. Reported as nanoseconds per frame and real-time factor.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <memory>
#include <vector>

#include "framework/ProcessContext.h"
#include "instrument/ParamIds.h"
#include "instrument/QLume.h"
#include "output/MasterChain.h"

namespace {

constexpr double kRate = 48000.0;
constexpr int32_t kBlock = 128;

// Times every block itself so that the two figures come out as plain numbers:
// nanoseconds per frame, and seconds of audio rendered per second of CPU time.
template <typename RenderBlock>
void measure(benchmark::State& state, RenderBlock&& renderBlock)
{
    // Summed here as well as reported per iteration, because the two counters are worked out from
    // the total.
    double seconds = 0.0;
    for (auto _ : state) {
        const auto start = std::chrono::steady_clock::now();
        renderBlock();
        const std::chrono::duration<double> took = std::chrono::steady_clock::now() - start;
        // Counts only for benchmarks registered with UseManualTime, so each user of measure needs
        // that flag.
        state.SetIterationTime(took.count());
        seconds += took.count();
    }
    const double frames = static_cast<double>(state.iterations()) * kBlock;
    state.counters["ns_per_frame"] = seconds * 1e9 / frames;
    // A block of 128 frames is 2.667 ms of audio; rendered in 26.67 µs it gives a factor of 100
    // and about 208 ns per frame.
    state.counters["realtime_factor"] = frames / kRate / seconds;
}

// The context points at outputs, and outputs at the two vectors, so a copy of a Block would still
// refer to the original. The vectors must stay declared before outputs, whose initializer reads
// their addresses.
struct Block {
    std::vector<float> left = std::vector<float>(kBlock), right = std::vector<float>(kBlock);
    float* outputs[2] = {left.data(), right.data()};
    mpc::ProcessContext context;

    Block()
    {
        context.outputs = outputs;
        context.numOutputs = 2;
        context.numFrames = kBlock;
        context.sampleRate = kRate;
        context.tempo = 124.0;
        context.tempoValid = true;
    }
    // Called inside each timed block, so its small cost is part of every figure.
    void clear()
    {
        std::fill(left.begin(), left.end(), 0.0f);
        std::fill(right.begin(), right.end(), 0.0f);
    }
};

// Every synthesis feature and every effect audible.
void everythingOn(QLume& q)
{
    using namespace qlume;
    q.setPlain(kEngine, 2.0f);  // "Orbit" spectral recipe
    q.setPlain(kBlend009, 70.0f);
    q.setPlain(kLevelC, 60.0f);
    q.setPlain(kMorph, 50.0f);
    q.setPlain(kMotion, 40.0f);
    q.setPlain(kUni, 100.0f);
    q.setPlain(kStereo, 100.0f);
    q.setPlain(kFoldReal, 50.0f);
    q.setPlain(kFoldMotion, 40.0f);
    q.setPlain(kDrive, 60.0f);
    q.setPlain(kReso, 50.0f);
    q.setPlain(kLfoPitch, 0.3f);
    q.setPlain(kLfoFilt, 40.0f);
    q.setPlain(kGlide, 30.0f);
    // Full sustain keeps the held notes from dying away during a long measurement.
    q.setPlain(kSus, 100.0f);
    q.setPlain(kDepth009, 100.0f);
    q.setPlain(kAb009, 30.0f);
    q.setPlain(kRepeat009, 2.0f);
    q.setPlain(kEcho, 60.0f);
    q.setPlain(kFeed, 60.0f);
    q.setPlain(kHall, 60.0f);
    q.setPlain(kWidth, 80.0f);
}

void BM_InstrumentEightVoicesEverythingOn(benchmark::State& state)
{
    auto q = std::make_unique<QLume>();
    // The settings go in before prepare and reset, so the instrument starts out from them.
    everythingOn(*q);
    q->prepare(kRate, kBlock);
    q->reset();
    Block b;
    mpc::MidiEventRecord notes[8];
    // Eight different keys three semitones apart, 48 to 69, one for each voice.
    for (int i = 0; i < 8; ++i)
        notes[i] = {i, 0x90, static_cast<uint8_t>(48 + 3 * i), 100, 3};
    b.context.events = notes;
    b.context.numEvents = 8;
    b.clear();
    // This untimed block takes the note-ons. The event count is then set to 0, or every timed
    // block would strike the chord again.
    q->process(b.context);
    b.context.numEvents = 0;
    // Checked before timing starts; after the error the function returns without entering the
    // measuring loop.
    if (qlume::soundingVoices(q->engine) != 8) {
        state.SkipWithError("not all eight voices are sounding");
        return;
    }
    measure(state, [&] {
        b.clear();
        q->process(b.context);
        benchmark::DoNotOptimize(b.left.data());
        benchmark::ClobberMemory();
    });
}
BENCHMARK(BM_InstrumentEightVoicesEverythingOn)->UseManualTime();

// Uses the same settings as the benchmark above but sends no notes, so the difference between the
// two is the cost of the voices.
void BM_InstrumentNoVoiceSounding(benchmark::State& state)
{
    auto q = std::make_unique<QLume>();
    everythingOn(*q);
    q->prepare(kRate, kBlock);
    q->reset();
    Block b;
    measure(state, [&] {
        b.clear();
        q->process(b.context);
        benchmark::DoNotOptimize(b.left.data());
        benchmark::ClobberMemory();
    });
}
BENCHMARK(BM_InstrumentNoVoiceSounding)->UseManualTime();

void BM_MasterChainAlone(benchmark::State& state)
{
    qlume::MasterChain m;
    // Echo, feed, hall and width have the same figures as in everythingOn, so this result can be
    // set beside the whole instrument's.
    qlume::MasterSettings s;
    s.gate.depth = 100.0f;
    s.echo = 60.0f;
    s.feed = 60.0f;
    s.hall = 60.0f;
    s.width = 80.0f;
    // The hall setting is passed in here, so the settings must be filled first.
    qlume::prepareMaster(m, kRate, s.hall, -8.0f);
    qlume::resetMaster(m, -8.0f);
    Block b;
    measure(state, [&] {
        b.clear();
        // The setup is worked out anew for each block and timed along with the rendering.
        const qlume::MasterBlock setup = qlume::masterSetup(m, s, b.context);
        qlume::renderMaster(m, setup, b.left.data(), b.right.data(), kBlock);
        benchmark::DoNotOptimize(b.left.data());
        benchmark::ClobberMemory();
    });
}
BENCHMARK(BM_MasterChainAlone)->UseManualTime();

}  // namespace

BENCHMARK_MAIN();
