// Cost of the voice engine: eight held voices rendered at 48 kHz in 256-frame
// blocks (control update included), once with every per-voice feature on and
// once at the settings of the parameter defaults. Reported as nanoseconds per frame for all
// eight voices together.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cmath>
#include <vector>

#include "tests/engine/EngineRig.h"

namespace {

constexpr int32_t kBlockFrames = 256;

void heavyPatch(enginetest::EngineRig& rig)
{
    rig.settings.shape1 = 5 + 17;  // three oscillators on bank tables
    rig.settings.shape2 = 5 + 100;
    rig.settings.shape3 = 5 + 201;
    rig.params.osc2Level = 0.8f;
    rig.params.osc3Level = 0.7f;
    rig.params.unison = 0.7f;  // unison pair with stereo side filter
    rig.params.stereo = 100.0f;
    rig.params.unisonRatio = std::exp2(20.0f / 1200.0f);
    rig.params.engine = 1;  // spectral oscillator on "Fold"
    rig.params.spectralBlend = 0.5f;
    rig.params.fold = 60.0f;  // wavefold with LFO motion
    rig.params.foldMotion = 30.0f;
    rig.params.drive = 0.7f;  // drive and resonance
    rig.params.resonance = 0.8f;
    rig.params.lfoPitch = 0.3f;  // LFO on pitch and filter
    rig.params.lfoFilter = 0.4f;
    rig.params.morphMotion = 0.25f;
    rig.settings.ampEnv.sustain = 1.0f;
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
    for (auto _ : state) {
        std::fill(mid.begin(), mid.end(), 0.0f);  // the host hands over cleared buffers
        std::fill(side.begin(), side.end(), 0.0f);
        qlume::updateControls(rig.engine, rig.settings, context);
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
