// Once per block, before any event of the block and before any sample: the
// parameters become block values, and what the voices need is pushed into
// all eight of them. Parameter changes therefore take effect at block
// boundaries; within a block only MIDI changes anything.
#include <algorithm>
#include <cmath>

#include "engine/VoiceEngine.h"
#include "instrument/LfoDivisions.h"
#include "instrument/ParamIds.h"

namespace qlume {

namespace {

constexpr int32_t kLfoShapeMax = 4;
constexpr int32_t kLfoDivisionMax = 16;
// Host tempi outside 1..999 BPM are not trusted; 120 BPM stands in for them.
constexpr double kFallbackTempo = 120.0;

int32_t roundParam(const mpc::Plugin& plugin, int32_t index) { return mpc::roundHalfAway(plugin.plainValue(index)); }

void fillEngineParams(EngineParams& p, const mpc::Plugin& plugin)
{
    auto value = [&plugin](int32_t index) { return plugin.plainValue(index); };
    p.osc1Wave = roundParam(plugin, kOsc1Wave);
    p.osc2Wave = roundParam(plugin, kOsc2Wave);
    p.osc3Wave = roundParam(plugin, kWaveC);
    p.osc1Octave = roundParam(plugin, kOsc1Oct);
    p.osc2Octave = roundParam(plugin, kOsc2Oct);
    p.osc2Semi = roundParam(plugin, kOsc2Semi);
    p.filterMode = roundParam(plugin, kFmode);
    p.osc2DetuneCents = value(kOsc2Det);
    p.osc1Level = value(kOsc1Lvl) * 0.01f;
    p.osc2Level = value(kOsc2Lvl) * 0.01f;
    p.pulseWidth = value(kPw) * 0.01f;
    p.glideMs = value(kGlide);
    p.cutoffHz = value(kCutoff);
    p.resonance = value(kReso) * 0.01f;
    p.envAmount = value(kEnvAmt) * 0.01f;
    p.drive = value(kDrive) * 0.01f;
    p.keyTrack = value(kKeyTrk) * 0.01f;
    p.velocitySens = value(kVelSens) * 0.01f;
    p.lfoPitch = value(kLfoPitch);
    p.lfoFilter = value(kLfoFilt) * 0.01f;
    p.wheelVib = value(kWheelVib);
    p.osc1Ratio = std::exp2(static_cast<float>(p.osc1Octave));
    p.osc2Ratio = std::exp2(static_cast<float>(12 * p.osc2Octave + p.osc2Semi) / 12.0f);
    p.osc2DetuneRatio = std::exp2(p.osc2DetuneCents / 1200.0f);
    p.unisonRatio = std::exp2(value(kSpread) / 1200.0f);
    p.unison = value(kUni) * 0.01f;
    p.stereo = value(kStereo);
    p.fold = value(kFoldReal);
    p.foldMotion = value(kFoldMotion);
}

void updateLfo(LfoState& lfo, const mpc::Plugin& plugin, const mpc::ProcessContext& context)
{
    lfo.shape = std::clamp(roundParam(plugin, kLfoShape), 0, kLfoShapeMax);
    float rate;
    if (plugin.plainValue(kLfoSync) >= 0.5f) {
        const int32_t k = std::clamp(roundParam(plugin, kLfoDiv), 0, kLfoDivisionMax);
        lfo.beats = lfoDivisions[k].beats;
        const double tempo = (context.tempo > 1.0 && context.tempo < 999.0) ? context.tempo : kFallbackTempo;
        const double period = static_cast<double>(lfo.beats) * 60.0 / tempo;
        rate = period > 0.0 ? static_cast<float>(1.0 / period) : 0.0f;
        if (context.transportPlaying && context.ppqPosValid) {
            const double x = context.ppqPos / static_cast<double>(lfo.beats);
            double phase = x - std::trunc(x);
            if (phase < 0.0) {
                phase += 1.0;
            }
            // A phase that rounds up to 1 in single precision is the cycle start.
            const float locked = static_cast<float>(phase);
            lfo.phase = locked < 1.0f ? locked : 0.0f;
        }
    } else {
        rate = plugin.plainValue(kLfoRate);
    }
    lfo.rateHz = rate;
    lfo.increment = std::clamp(rate / lfo.sampleRate, 0.0f, kMaxLfoIncrement);
}

}  // namespace

void updateControls(VoiceEngine& engine, const mpc::Plugin& plugin, const mpc::ProcessContext& context,
                    float& outputGainTarget)
{
    EngineParams& p = engine.params;
    fillEngineParams(p, plugin);

    PitchBendState& bend = engine.pitchBend;
    bend.bendRange = static_cast<float>(roundParam(plugin, kBend));
    bend.bendRatio = std::exp2(bend.bendValue * bend.bendRange / 12.0f);

    const mpc::MpeSettings settings = plugin.mpeSettings();
    const mpc::MpeRouting routing = plugin.mpeRouting();
    engine.mpe.enabled = settings.enabled;
    engine.mpe.upperZone = settings.upperZone;
    engine.mpe.memberCount = settings.memberCount;
    engine.mpe.perNoteBendRange = settings.perNoteBendRange;
    engine.mpe.pressureRouted = routing.pressureRouted;
    engine.mpe.slideRouted = routing.slideRouted;

    outputGainTarget = std::pow(10.0f, 0.05f * plugin.plainValue(kVol));

    updateLfo(engine.lfo, plugin, context);

    const float envValues[8] = {
        plugin.plainValue(kAtk),  plugin.plainValue(kDec),  plugin.plainValue(kSus) * 0.01f,  plugin.plainValue(kRel),
        plugin.plainValue(kFatk), plugin.plainValue(kFdec), plugin.plainValue(kFsus) * 0.01f, plugin.plainValue(kFrel)};
    bool envChanged = !engine.envCacheValid;
    for (int32_t i = 0; i < 8 && !envChanged; ++i) {
        envChanged = envValues[i] != p.envCache[i];
    }
    const bool glideChanged = p.glideMs != engine.lastGlideMs;
    float glideCoef = 1.0f;
    if (glideChanged) {
        const float n = p.glideMs * 0.001f * static_cast<float>(context.sampleRate);
        glideCoef = n <= 1.0f ? 1.0f : 1.0f - std::exp(-1.0f / n);
    }

    const int32_t shape1 = std::clamp(roundParam(plugin, kShape1Named), 0, kShapeMax);
    const int32_t shape2 = std::clamp(roundParam(plugin, kShape2Named), 0, kShapeMax);
    const int32_t shape3 = std::clamp(roundParam(plugin, kShape3Named), 0, kShapeMax);
    const float pulseWidth = std::clamp(p.pulseWidth, 0.05f, 0.95f);
    const float drive = std::max(1.0f + 9.0f * p.drive, 1.0f);

    for (VoiceState& group : engine.groups) {
        if (envChanged) {
            envSetup(group.ampEnv, envValues[0], envValues[1], envValues[2], envValues[3]);
            envSetup(group.filterEnv, envValues[4], envValues[5], envValues[6], envValues[7]);
        }
        if (glideChanged) {
            group.glideCoef = VF::all(glideCoef);
        }
        selectShape(group.osc[kOsc1], shape1, p.osc1Wave);
        selectShape(group.osc[kOsc2], shape2, p.osc2Wave);
        selectShape(group.osc[kOsc3], shape3, p.osc3Wave);
        selectShape(group.osc[kUnisonLow], shape1, p.osc1Wave);
        selectShape(group.osc[kUnisonHigh], shape1, p.osc1Wave);
        for (OscState& osc : group.osc) {
            osc.pulseWidth = pulseWidth;
        }
        group.drive = drive;
        group.driveNormal = driveNormal(drive);
    }

    std::copy(envValues, envValues + 8, p.envCache);
    engine.envCacheValid = true;
    engine.lastGlideMs = p.glideMs;
}

}  // namespace qlume
