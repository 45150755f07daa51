// Cost of the voice engine: eight held voices rendered at 48 kHz in 256-frame
// blocks (control update included), once with every per-voice feature on and
// once at the parameter defaults. Reported as nanoseconds per frame for all
// eight voices together.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <vector>

#include "tests/engine/EngineFixture.h"

namespace {

constexpr int32_t kBlockFrames = 256;

void heavyPatch(enginetest::EngineRig& rig)
{
    using namespace qlume;
    rig.set(kShape1Named, 5 + 17);  // three oscillators on bank tables
    rig.set(kShape2Named, 5 + 100);
    rig.set(kShape3Named, 5 + 201);
    rig.set(kOsc2Lvl, 80);
    rig.set(kLevelC, 70);
    rig.set(kUni, 70);  // unison pair with stereo side filter
    rig.set(kStereo, 100);
    rig.set(kSpread, 20);
    rig.set(kEngine, 1);  // spectral oscillator on "Fold"
    rig.set(kBlend009, 50);
    rig.set(kFoldReal, 60);  // wavefold with LFO motion
    rig.set(kFoldMotion, 30);
    rig.set(kDrive, 70);  // drive and resonance
    rig.set(kReso, 80);
    rig.set(kLfoPitch, 0.3f);  // LFO on pitch and filter
    rig.set(kLfoFilt, 40);
    rig.set(kMotion, 50);
    rig.set(kSus, 100);
}

void renderHeld(benchmark::State& state, bool heavy)
{
    enginetest::EngineRig rig(48000.0);
    if (heavy) {
        heavyPatch(rig);
    }
    std::vector<mpc::MidiEventRecord> notes;
    for (int n = 0; n < 8; ++n) {
        notes.push_back(enginetest::noteOn(48 + 3 * n, 100));
    }
    rig.block(kBlockFrames, notes);

    std::vector<float> mid(kBlockFrames);
    std::vector<float> side(kBlockFrames);
    float* outputs[2] = {mid.data(), side.data()};
    mpc::ProcessContext context;
    context.outputs = outputs;
    context.numOutputs = 2;
    context.numFrames = kBlockFrames;
    context.sampleRate = 48000.0;
    float gain = 1.0f;
    for (auto _ : state) {
        std::fill(mid.begin(), mid.end(), 0.0f);  // the host hands over cleared buffers
        std::fill(side.begin(), side.end(), 0.0f);
        rig.fillRenderLoopValues();
        qlume::updateControls(rig.engine, rig.plugin, context, gain);
        qlume::renderVoices(rig.engine, context, 0, kBlockFrames);
        benchmark::DoNotOptimize(mid.data());
        benchmark::ClobberMemory();
    }
    if (qlume::soundingVoices(rig.engine) != 8) {
        state.SkipWithError("not all eight voices sounded");
    }
    const double frames = static_cast<double>(state.iterations()) * kBlockFrames;
    state.counters["ns_per_frame_8_voices"] =
        benchmark::Counter(frames * 1e-9, benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}

void EightVoicesAllFeatures(benchmark::State& state) { renderHeld(state, true); }

void EightVoicesDefaults(benchmark::State& state) { renderHeld(state, false); }

}  // namespace

BENCHMARK(EightVoicesAllFeatures);
BENCHMARK(EightVoicesDefaults);
BENCHMARK_MAIN();
