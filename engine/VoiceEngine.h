// All voice-engine state of one instrument instance and the five operations
// it is driven with: the block's control update, rendering a stretch of
// frames, one MIDI event (these three from the output section's render loop),
// and the engine's share of prepare and reset. Plain records and fixed arrays only; nothing here allocates.
//
// The engine is built at more than one lane width where the processors of a
// target differ (on x86_64: eight lanes for AVX2, four for the others). An
// instance keeps its voices' lanes at the width chosen when it is made, in
// storage every width fits, and the five operations go to that width's
// entry points (EngineLanes); the rest of its state is plain numbers that
// every width shares.
#pragma once

#include <cstddef>
#include <cstdint>
#include <new>

#include "engine/EngineParams.h"
#include "engine/EngineSettings.h"
#include "engine/Lfo.h"
#include "engine/Voice.h"
#include "engine/VoicePool.h"
#include "framework/ProcessContext.h"

namespace qlume {

// Longest stretch rendered with one LFO buffer and one vibrato depth.
constexpr int32_t kSubBlockFrames = 64;
// Pitch, oscillator frequencies and filter coefficients move every 16 samples.
constexpr uint32_t kControlInterval = 16;

// Room for the voices' lanes at every width of the build: where there is one,
// its groups exactly; on x86_64 the larger of its two widths' (two groups of
// four lanes, 5,216 bytes, against one of eight), which each width checks.
constexpr size_t kVoiceLaneBytes = kOneWidth ? sizeof(VoiceState) * kVoiceGroups : 5216;

struct EngineLanes;
// The widths this build has: its own first, then (x86_64) the four-lane engine.
extern const EngineLanes* const kBuiltWidths[];

struct VoiceEngine {
    VoiceEngine();                        // at the width the processor runs fastest
    explicit VoiceEngine(int32_t lanes);  // at `lanes` wide if the build has it, else as above

    EngineParams params;
    // The voices' state (voiceGroups): voice v is lane v % kLanes of group v / kLanes.
    alignas(kWidestLaneAlign) unsigned char voiceLanes[kVoiceLaneBytes];
    VoiceAllocator allocator;
    ControllerState controller;
    PitchBendState pitchBend;
    MpeChannelState mpe;
    LfoState lfo;
    // Control-update caches: envelopes and glide are set up again only when
    // their parameters change (and always after prepare).
    bool envCacheValid = false;
    // The width the voices are kept at: its entry points are kBuiltWidths[widthIndex].
    uint8_t widthIndex = 0;
    // Amplitude attack, decay, sustain, release, then the filter envelope's,
    // as last applied to the voices.
    float envCache[8] = {5.0f, 200.0f, 0.8f, 200.0f, 5.0f, 300.0f, 0.2f, 300.0f};
    float lastGlideMs = -1.0f;
    float lfoBuffer[kSubBlockFrames] = {};
    float vibratoDepth = 0.0f;  // semitones, fixed for a sub-block
    // 2^(x / 12) for the pitch offset x in semitones it was made for: every
    // voice stepping on the same frame shares the LFO's offset.
    float offsetFactorSemitones = 0.0f;
    float offsetFactor = 1.0f;
    double sampleRate = 44100.0;  // the prepared rate
};

// One width's implementation of the engine's operations.
struct EngineLanes {
    int32_t width;                // lanes per group
    void (*start)(VoiceEngine&);  // makes the voices' lanes in a new engine
    void (*update)(VoiceEngine&, const EngineSettings&, const mpc::ProcessContext&);
    void (*render)(VoiceEngine&, const mpc::ProcessContext&, int32_t, int32_t);
    void (*midi)(VoiceEngine&, const mpc::MidiEventRecord&);
    void (*prepare)(VoiceEngine&, double);
    void (*reset)(VoiceEngine&);
    int32_t (*stage)(const VoiceEngine&, int32_t);  // voice v's amplitude envelope stage
};

inline const EngineLanes& lanesOf(const VoiceEngine& engine) { return *kBuiltWidths[engine.widthIndex]; }

// The block's control update from the instrument's settings; `context` gives
// the sample rate and the (sanitised) tempo and song position.
inline void updateControls(VoiceEngine& engine, const EngineSettings& settings, const mpc::ProcessContext& context)
{
    lanesOf(engine).update(engine, settings, context);
}
inline void renderVoices(VoiceEngine& engine, const mpc::ProcessContext& context, int32_t first, int32_t end)
{
    lanesOf(engine).render(engine, context, first, end);
}
inline void handleMidi(VoiceEngine& engine, const mpc::MidiEventRecord& event) { lanesOf(engine).midi(engine, event); }
// The engine steps of prepare and of reset.
inline void prepareEngine(VoiceEngine& engine, double sampleRate) { lanesOf(engine).prepare(engine, sampleRate); }
inline void resetEngine(VoiceEngine& engine) { lanesOf(engine).reset(engine); }

// Voice v's amplitude envelope stage (kEnvIdle while the voice is silent).
inline int32_t voiceStage(const VoiceEngine& engine, int32_t voice) { return lanesOf(engine).stage(engine, voice); }
// Whether voice v sounds (its amplitude envelope is not idle).
inline bool voiceSounds(const VoiceEngine& engine, int32_t voice) { return voiceStage(engine, voice) != kEnvIdle; }

// How many voices sound.
inline int32_t soundingVoices(const VoiceEngine& engine)
{
    int32_t n = 0;
    for (int32_t v = 0; v < kVoiceCount; ++v) {
        n += voiceSounds(engine, v) ? 1 : 0;
    }
    return n;
}

}  // namespace qlume

// What follows is of one width: the code built at that width, and tests that
// made their engine at it (VoiceEngine(kLanes)), reach the voices through it.
namespace qlume {
inline namespace QLUME_LANE_NAMESPACE {

static_assert(sizeof(VoiceState) * kVoiceGroups <= kVoiceLaneBytes, "the voices' lanes fit their storage");
static_assert(alignof(VoiceState) <= kWidestLaneAlign, "and its alignment");

// The voices' groups, made in the engine's storage by this width's start.
using VoiceGroups = VoiceState[kVoiceGroups];
inline VoiceGroups& voiceGroups(VoiceEngine& engine) { return *reinterpret_cast<VoiceGroups*>(engine.voiceLanes); }
inline const VoiceGroups& voiceGroups(const VoiceEngine& engine)
{
    return *reinterpret_cast<const VoiceGroups*>(engine.voiceLanes);
}

// Voice v's group and lane.
inline VoiceState& groupOf(VoiceEngine& engine, int32_t voice) { return voiceGroups(engine)[voice / kLanes]; }
inline const VoiceState& groupOf(const VoiceEngine& engine, int32_t voice)
{
    return voiceGroups(engine)[voice / kLanes];
}
inline int32_t laneOf(int32_t voice) { return voice % kLanes; }

// Voice v's amplitude envelope stage, and whether it sounds (voiceStage and
// voiceSounds at this width, without the call through the entry points).
inline int32_t laneStage(const VoiceEngine& engine, int32_t voice)
{
    return groupOf(engine, voice).ampEnv.stage[laneOf(voice)];
}
inline bool laneSounds(const VoiceEngine& engine, int32_t voice) { return laneStage(engine, voice) != kEnvIdle; }

// This width's entry points, and its implementations of the five operations.
extern const EngineLanes kEngineLanes;
void updateGroups(VoiceEngine& engine, const EngineSettings& settings, const mpc::ProcessContext& context);
void renderGroups(VoiceEngine& engine, const mpc::ProcessContext& context, int32_t first, int32_t end);
void handleMidiInGroups(VoiceEngine& engine, const mpc::MidiEventRecord& event);
void prepareGroups(VoiceEngine& engine, double sampleRate);
void resetGroups(VoiceEngine& engine);

// Pieces of the above, for the render driver and the tests.
void setSustainPedal(VoiceEngine& engine, bool down);
void allNotesOff(VoiceEngine& engine);
// 2^(x / 12) of the LFO's offset x in semitones, kept while x stays the same:
// every voice stepping on the same frame shares it.
float offsetFactor(VoiceEngine& engine, float semitones);

// The control step of every lane of `group` in the bit set `ticking`, at
// frame `frame` of the sub-block: pitch, oscillator frequencies and mip
// levels, the spectral increment with its harmonic count and phasor turn,
// and the filter's cutoff and coefficients (passed by reference: the frame
// loop that calls it may be built for wider registers, whose by-value
// convention differs).
void controlStep(VoiceState& group, VoiceEngine& engine, uint32_t ticking, int32_t frame, float lfo, float vibratoDepth,
                 const VF& filterEnv);

// The group's smallest and largest harmonic count of its sounding voices.
void harmonicRange(VoiceState& group);

// Lane `lane`'s phasor and "Orbit" sweep made exactly from its phase and
// note time at frame `frame` of the sub-block (its phase run on to there).
void remakePhasors(VoiceState& group, int32_t lane, int32_t frame);

// Lane `lane`'s spectral phase run on from its phaseFrame to frame `frame`
// of the sub-block, at its present increment.
void runEnginePhase(VoiceState& group, int32_t lane, int32_t frame);

}  // namespace QLUME_LANE_NAMESPACE
}  // namespace qlume
