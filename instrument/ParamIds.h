// Parameter indices of the instrument, in registration order. Hosts, the
// instrument's block settings and the tests address parameters by these
// numbers; the state chunk matches them by their text ids.
#pragma once

namespace qlume {

enum ParamIndex : int {
    kOsc1Wave = 0,
    kOsc1Oct,
    kOsc1Lvl,
    kOsc2Wave,
    kOsc2Oct,
    kOsc2Semi,
    kOsc2Det,
    kOsc2Lvl,
    kPw,
    kGlide,
    kBend,  // 10
    kCutoff,
    kReso,
    kFmode,
    kEnvAmt,
    kDrive,
    kKeyTrk,
    kFatk,
    kFdec,
    kFsus,
    kFrel,  // 20
    kAtk,
    kDec,
    kSus,
    kRel,
    kVol,
    kVelSens,
    kLfoShape,
    kLfoRate,
    kLfoSync,
    kLfoDiv,  // 30
    kLfoPitch,
    kLfoFilt,
    kWheelVib,
    kWaveC,
    kOctC,
    kLevelC,
    kMorph,
    kMotion,
    kWidth,
    kEcho,  // 40
    kFeed,
    kTime,
    kEngine,
    kColour,
    kBlend009,
    kPattern,
    kRate009,
    kDepth009,
    kOpen009,
    kSwing009,  // 50
    kAb009,
    kSmooth009,
    kRotate009,
    kRepeat009,
    kHall,
    kRt,
    kDamp,
    kPre,
    kUni,
    kSpread,  // 60
    kStereo,
    kFoldReal,
    kFoldMotion,
    kCoreParamCount,  // 64

    kPerfOctave = 64,
    kPerfPitch = 65,
    kPerfMod = 66,
    kPerfTouch0 = 67,  // .. 91
    kPerfLamp0 = 92,   // .. 116
    kPerfC0 = 117,     // .. 119
    kPerfOutside = 120,
    kPerfOctDown = 121,
    kPerfOctUp = 122,
    kPerfOctZero = 123,
    kPerfCenter = 124,
    kShape1Named = 125,
    kShape2Named = 126,
    kShape3Named = 127,
    kEditFolder = 128,
    kEditKnob0 = 129,  // .. 144
    kParamCount = 145,
};

static_assert(kCoreParamCount == 64);

}  // namespace qlume
