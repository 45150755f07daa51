// A group of voices rendered side by side, one voice per lane (all eight on
// x86_64, two groups of four on ARM). For a sub-block the
// group's per-sample state is copied out of its VoiceStates into lanes, rendered frame by frame, and copied back; the
// per-voice control step (every 16 samples of each voice) still runs on the
// voice's own VoiceState, between the two copies of the few fields it reads
// and writes. The VoiceStates stay the one record of every voice.
#pragma once

#include <cstdint>

#include "engine/LaneAdditive.h"
#include "engine/LaneEnvelopeFilter.h"
#include "engine/LaneOscillator.h"
#include "engine/Lanes.h"
#include "engine/Voice.h"

namespace qlume {

struct VoiceEngine;

constexpr int32_t kVoiceGroups = kVoiceCount / kLanes;
constexpr int32_t kGroupOscillators = 5;  // osc1, osc2, osc3, unisonLow, unisonHigh

// The block and frame values every voice of a frame shares.
struct FrameValues {
    float lfo = 0.0f;
    float morph = 0.0f;       // X-Morph position, LFO-moved and limited to 0..1
    float foldAmount = 0.0f;  // K: 0 or less leaves the mix unfolded
    float foldGain = 1.0f;    // G = 1 + 7 K
    float foldScale = 0.25f;  // 0.25 / sqrt(G): the mean of four sines, normalised
};

struct VoiceLanes {
    int32_t firstVoice = 0;    // voice index of lane 0
    VI active;                 // mask of the lanes whose voice sounds
    uint32_t activeBits = 0;   // the same as one bit per lane
    uint32_t tickAt[16] = {};  // lanes with a control step at frame offsets r, r + 16, ...
    OscLanes osc[kGroupOscillators];
    SpectralLanes spectral;
    int32_t harmonics[kLanes] = {};
    EnvLanes filterEnv;
    EnvLanes ampEnv;
    FilterLanes mainFilter;  // coefficients and state of the main filter
    FilterLanes sideFilter;  // state only: it uses the main filter's coefficients
    VF foldLastMid;
    VF foldLastSide;
    VF pitch, pitchTarget, glideCoef;
    VF pressure, pressureTarget, pressureCoef;
    VF slide, slideTarget, slideCoef;
    VF velocityGain;
    // Whether a sounding lane's pitch, pressure or slide may still move
    // toward its target: targets change only at control steps and between
    // sub-blocks, so it is found then and the per-sample tests are skipped
    // while it is false.
    bool smoothing = true;
    VD enginePhase;
    VD engineIncrement;
    VD noteTime;
    // What the control step keeps besides the lanes above (see LaneControl.cpp).
    VF mainCutoff;
    VF mainResonance;
    VF mainG;
    VF pitchFactorNote;
    VF pitchFactor;
    // Shared by the group's voices.
    float filterSampleRate = 44100.0f;
    float maxCutoff = 0.49f * 44100.0f;
    float drive = 1.0f;
    float driveNormal = 1.0f;    // 1 / softClip(drive)
    double noteTimeStep = 0.0;   // 1 / the oscillators' sample rate
    double sweepTurnSine = 0.0;  // "Orbit"'s sweep turn per sample: 0.31 rad/s * noteTimeStep
    double sweepTurnCosine = 1.0;
};

// Copies the sub-block state of voices first .. first + 3 into lanes. False
// when their oscillators or filters do not share the values the lanes hold
// once per group (only possible when a voice was changed by hand); such a
// group is rendered voice by voice.
bool loadVoiceLanes(VoiceLanes& lanes, VoiceEngine& engine, int32_t firstVoice);

// Copies the sounding lanes' state back into their VoiceStates and moves
// their control counters on by `frames`.
void storeVoiceLanes(const VoiceLanes& lanes, VoiceEngine& engine, int32_t frames);

// The control step of one lane's voice at frame `frame` of the sub-block
// (controlTick on its VoiceState, with the lane's present pitch, expression
// and fades).
void laneControlTick(VoiceLanes& lanes, VoiceEngine& engine, int32_t lane, int32_t frame, float lfo, float vibratoDepth,
                     float filterEnv);

// The control step of every lane in the bit set `ticking` at once, for an
// engine without MPE (the lanes are passed by reference: the frame loop that
// calls it may be built for wider registers, whose by-value convention
// differs): controlTick's operations lane by lane, with the same
// results bit for bit (engine/ControlMath.h's exponentials and tangents, made
// for all lanes at once). Writes the lanes only; storeVoiceLanes writes them
// back.
void controlLanes(VoiceLanes& lanes, VoiceEngine& engine, uint32_t ticking, int32_t frame, float lfo,
                  float vibratoDepth, const VF& filterEnv);

// After a control step of lane `lane` at frame `frame`: its spectral
// harmonic count, phasor turn and (every 256 samples) fresh phasors.
void afterControlStep(VoiceLanes& lanes, VoiceEngine& engine, int32_t lane, int32_t frame);
// The same for every lane in the bit set `ticking`, their turns made at once.
void afterControlLanes(VoiceLanes& lanes, VoiceEngine& engine, uint32_t ticking, int32_t frame);

// The group's smallest and largest harmonic count of its sounding voices.
void harmonicRange(VoiceLanes& lanes);

// Lane `lane`'s phasor turn for its present increment, made again only when
// the increment differs from the one `phasors` was made for.
void syncTurn(VoiceLanes& lanes, SpectralPhasors& phasors, int32_t lane);

// Lane `lane`'s phasor and "Orbit" sweep made exactly from its phase and
// note time.
void remakePhasors(VoiceLanes& lanes, int32_t lane);

// One sub-block of every sounding voice into mid and side (side may be
// null), a lane group at a time; groups the lanes cannot take render voice
// by voice.
void renderVoicesInLanes(VoiceEngine& engine, float* mid, float* side, int32_t frames);

}  // namespace qlume
