/*
 * Converts the plugin's parameter values into the two settings records a block is rendered from.
 * readBlockSettings compares the plugin's write count with the memo's and runs both readers only
 * when they differ or nothing has been read yet. The engine reader rounds stepped values and
 * converts units, while the master reader passes plain values on. The memo is the only state kept
 * between calls.
 */
#include "instrument/BlockSettings.h"

#include <algorithm>
#include <atomic>
#include <cmath>

#include "framework/ParamInfo.h"
#include "instrument/LfoDivisions.h"
#include "instrument/ParamIds.h"

namespace qlume {

namespace {

// Stepped values arrive as floats, so rounding keeps a value just under a whole number, such as
// 1.9999, from dropping to the step below.
int32_t roundParam(mpc::Plugin& plugin, int32_t index) { return mpc::roundHalfAway(plugin.blockPlainValue(index)); }

// The block values of the synthesis parameters: levels and amounts in
// percent become fractions, octaves, semitones and cents frequency factors.
void readEngineParams(EngineParams& p, mpc::Plugin& plugin)
{
    auto value = [&plugin](int32_t index) { return plugin.blockPlainValue(index); };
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
    // Octave and semitones are summed before the single power of two: octave -1 with +7 semitones
    // gives 2^(-5/12), about 0.749.
    p.osc2Ratio = std::exp2(static_cast<float>(12 * p.osc2Octave + p.osc2Semi) / 12.0f);
    p.osc2DetuneRatio = std::exp2(p.osc2DetuneCents / 1200.0f);
    p.unisonRatio = std::exp2(value(kSpread) / 1200.0f);
    p.unison = value(kUni) * 0.01f;
    // Stereo, fold and fold motion stay in percent, 0 to 100, unlike the fractions around them.
    p.stereo = value(kStereo);
    p.fold = value(kFoldReal);
    p.foldMotion = value(kFoldMotion);
    // The spectral oscillator and oscillator 3.
    p.engine = roundParam(plugin, kEngine);
    // Scaled to 0 to 3 rather than 0 to 1: the default 47 % becomes 1.41.
    p.colour = value(kColour) * 0.03f;
    p.spectralBlend = value(kBlend009) * 0.01f;
    p.osc3Ratio = std::exp2(static_cast<float>(roundParam(plugin, kOctC)));
    p.osc3Level = value(kLevelC) * 0.01f;
    p.morph = value(kMorph) * 0.01f;
    // Full motion is half the morph range: 100 % becomes 0.5 and the default 14 % becomes 0.07.
    p.morphMotion = value(kMotion) * 0.005f;
}

}  // namespace

EngineSettings readEngineSettings(mpc::Plugin& plugin)
{
    EngineSettings s;
    readEngineParams(s.params, plugin);
    auto value = [&plugin](int32_t index) { return plugin.blockPlainValue(index); };
    // Times stay in milliseconds and only sustain becomes a fraction. The values fill the record
    // by position, so their order here matters.
    s.ampEnv = {value(kAtk), value(kDec), value(kSus) * 0.01f, value(kRel)};
    s.filterEnv = {value(kFatk), value(kFdec), value(kFsus) * 0.01f, value(kFrel)};
    s.shape1 = roundParam(plugin, kShape1Named);
    s.shape2 = roundParam(plugin, kShape2Named);
    s.shape3 = roundParam(plugin, kShape3Named);

    // Only the rate the LFO follows is read; the other keeps its default.
    s.lfo.shape = roundParam(plugin, kLfoShape);
    s.lfo.sync = value(kLfoSync) >= 0.5f;
    if (s.lfo.sync) {
        // The clamp keeps the index inside the 17-entry table, 0 to 16; the default 10 picks
        // "1/4", one beat per cycle.
        const int32_t division = std::clamp(roundParam(plugin, kLfoDiv), 0, kLfoDivisionCount - 1);
        s.lfo.beats = lfoDivisions[division].beats;
    } else {
        s.lfo.rateHz = value(kLfoRate);
    }

    s.bendRange = static_cast<float>(roundParam(plugin, kBend));

    const mpc::MpeSettings mpe = plugin.mpeSettings();
    const mpc::MpeRouting routing = plugin.mpeRouting();
    s.mpe.enabled = mpe.enabled;
    s.mpe.upperZone = mpe.upperZone;
    s.mpe.memberCount = mpe.memberCount;
    s.mpe.perNoteBendRange = mpe.perNoteBendRange;
    s.mpe.pressureRouted = routing.pressureRouted;
    s.mpe.slideRouted = routing.slideRouted;
    return s;
}

// Nothing is scaled or rounded here: choices and counts arrive as floats, and volume stays in
// decibels.
MasterSettings readMasterSettings(mpc::Plugin& p)
{
    MasterSettings s;
    s.gate.pattern = p.blockPlainValue(kPattern);
    s.gate.rate = p.blockPlainValue(kRate009);
    s.gate.depth = p.blockPlainValue(kDepth009);
    s.gate.open = p.blockPlainValue(kOpen009);
    s.gate.swing = p.blockPlainValue(kSwing009);
    s.gate.ab = p.blockPlainValue(kAb009);
    s.gate.smooth = p.blockPlainValue(kSmooth009);
    s.gate.rotate = p.blockPlainValue(kRotate009);
    s.gate.repeat = p.blockPlainValue(kRepeat009);
    s.echo = p.blockPlainValue(kEcho);
    s.feed = p.blockPlainValue(kFeed);
    s.time = p.blockPlainValue(kTime);
    s.hall = p.blockPlainValue(kHall);
    s.rt = p.blockPlainValue(kRt);
    s.damp = p.blockPlainValue(kDamp);
    s.pre = p.blockPlainValue(kPre);
    s.width = p.blockPlainValue(kWidth);
    s.vol = p.blockPlainValue(kVol);
    return s;
}

void readBlockSettings(BlockSettingsMemo& memo, mpc::Plugin& plugin)
{
    // The count first: a value written while the records are read moves it
    // on, so the next block reads again.
    const uint32_t writes = plugin.valueWrites.load(std::memory_order_acquire);
    // The read flag covers the first call, when a write count of 0 would match the memo's initial
    // 0 and leave the records at their defaults.
    if (memo.read && writes == memo.writes)
        return;
    memo.engine = readEngineSettings(plugin);
    memo.master = readMasterSettings(plugin);
    memo.writes = writes;
    memo.read = true;
}

}  // namespace qlume
