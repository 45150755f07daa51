// The voice renderer that runs four voices side by side against the plain
// voice-by-voice renderer: the same patches and events through both must
// give the same mid and side signals up to single-precision rounding (a
// rounding difference may move an envelope's segment end by a sample, so the
// bound on single samples is looser than the one on the whole signal).
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <string>
#include <utility>
#include <vector>

#include "tests/instrument/ParamEngineRig.h"

using namespace qlume;
using namespace enginetest;
using namespace instrumenttest;

namespace {

using Settings = std::vector<std::pair<int32_t, float>>;
using Events = std::vector<mpc::MidiEventRecord>;

// One block of a script: its length and its events.
struct Block {
    int32_t frames;
    Events events;
};

struct Case {
    std::string name;
    Settings settings;
    std::vector<Block> script;
    bool mpe = false;
    int32_t outputs = 2;
};

Events chord(std::initializer_list<int> notes, int32_t frame = 0, int velocity = 100)
{
    Events e;
    for (int n : notes) {
        e.push_back(noteOn(n, velocity, 0, frame));
    }
    return e;
}

std::vector<Block> held(Events start, int32_t blocks = 40, int32_t frames = 128)
{
    std::vector<Block> script = {{frames, std::move(start)}};
    for (int32_t b = 1; b < blocks; ++b) {
        script.push_back({frames, {}});
    }
    return script;
}

struct Difference {
    double peak = 0.0;
    double largest = 0.0;
    double signal = 0.0;
    double error = 0.0;
};

void compare(const std::vector<float>& reference, const std::vector<float>& lanes, Difference& d)
{
    ASSERT_EQ(reference.size(), lanes.size());
    for (size_t i = 0; i < reference.size(); ++i) {
        const double r = reference[i];
        const double e = lanes[i] - r;
        d.peak = std::max(d.peak, std::fabs(r));
        d.largest = std::max(d.largest, std::fabs(e));
        d.signal += r * r;
        d.error += e * e;
    }
}

void expectSameSound(const Case& c)
{
    ParamEngineRig reference(48000.0, c.mpe);
    ParamEngineRig lanes(48000.0, c.mpe);
    reference.engine.laneRendering = false;
    for (const auto& [index, value] : c.settings) {
        reference.set(index, value);
        lanes.set(index, value);
    }
    for (const Block& b : c.script) {
        reference.block(b.frames, b.events, c.outputs);
        lanes.block(b.frames, b.events, c.outputs);
    }
    Difference mid, side;
    compare(reference.mid, lanes.mid, mid);
    compare(reference.side, lanes.side, side);
    ASSERT_GT(mid.peak, 0.01) << c.name << ": the case must sound";
    for (const auto& [label, d] : {std::pair{"mid", mid}, std::pair{"side", side}}) {
        const double scale = std::max(mid.peak, 1e-3);
        EXPECT_LE(d.largest, 2e-3 * scale) << c.name << " " << label;
        EXPECT_LE(std::sqrt(d.error), 1e-4 * std::sqrt(mid.signal) + 1e-6) << c.name << " " << label;
    }
    // The voices are left in the same state.
    for (int32_t v = 0; v < kVoiceCount; ++v) {
        const VoiceState& a = reference.engine.voices[v];
        const VoiceState& b = lanes.engine.voices[v];
        EXPECT_EQ(a.ampEnv.stage, b.ampEnv.stage) << c.name << " voice " << v;
        EXPECT_EQ(a.controlCounter, b.controlCounter) << c.name << " voice " << v;
        EXPECT_NEAR(a.osc1.phase, b.osc1.phase, 1e-4) << c.name << " voice " << v;
        EXPECT_NEAR(a.enginePhase, b.enginePhase, 1e-9) << c.name << " voice " << v;
        // The control step in lanes makes the same numbers bit for bit.
        EXPECT_EQ(a.osc1.increment, b.osc1.increment) << c.name << " voice " << v;
        EXPECT_EQ(a.osc2.frequency, b.osc2.frequency) << c.name << " voice " << v;
        EXPECT_EQ(a.osc3.mipLevel, b.osc3.mipLevel) << c.name << " voice " << v;
        EXPECT_EQ(a.unisonHigh.mipFraction, b.unisonHigh.mipFraction) << c.name << " voice " << v;
        EXPECT_EQ(a.engineIncrement, b.engineIncrement) << c.name << " voice " << v;
        EXPECT_EQ(a.mainFilter.cutoff, b.mainFilter.cutoff) << c.name << " voice " << v;
        EXPECT_EQ(a.mainFilter.a1, b.mainFilter.a1) << c.name << " voice " << v;
        EXPECT_EQ(a.sideFilter.a3, b.sideFilter.a3) << c.name << " voice " << v;
        EXPECT_EQ(a.pressureTarget, b.pressureTarget) << c.name << " voice " << v;
        EXPECT_EQ(reference.engine.allocator.slots[v].active, lanes.engine.allocator.slots[v].active) << c.name;
    }
}

const Settings kTables = {{kShape1Named, 5 + 17},
                          {kShape2Named, 5 + 100},
                          {kShape3Named, 5 + 201},
                          {kLevelC, 70},
                          {kMorph, 60}};

// A case name, made with snprintf because GCC 12 warns falsely on string
// concatenation here at -O3.
std::string waveName(int w)
{
    char text[16];
    std::snprintf(text, sizeof text, "wave %d", w);
    return text;
}

Settings with(Settings base, const Settings& more)
{
    base.insert(base.end(), more.begin(), more.end());
    return base;
}

}  // namespace

TEST(LaneRender, PatchesSoundAsVoiceByVoice)
{
    const Events eight = chord({36, 48, 55, 60, 64, 67, 71, 74});
    std::vector<Case> cases = {
        {"defaults, eight voices", {}, held(eight)},
        {"three voices: idle lanes in a group", {}, held(chord({50, 62, 69}))},
        {"tables on every oscillator, unison", with(kTables, {{kUni, 80}, {kStereo, 100}, {kSpread, 25}}), held(eight)},
        {"spectral Table alone", {{kBlend009, 100}, {kColour, 70}, {kMotion, 60}}, held(eight)},
        {"spectral Fold", {{kEngine, 1}, {kBlend009, 80}, {kColour, 33}, {kMotion, 40}}, held(eight)},
        {"spectral Orbit", {{kEngine, 2}, {kBlend009, 100}, {kColour, 90}, {kMotion, 80}}, held(eight, 60)},
        // High notes drop upper harmonics, differently per voice; the top ones
        // silence the spectral oscillator.
        {"spectral harmonics dropped per voice",
         {{kEngine, 2}, {kBlend009, 100}, {kOsc2Oct, 2}, {kOsc2Semi, 12}},
         held(chord({72, 84, 91, 96, 100, 105, 110, 127}))},
        {"Fold with dropped harmonics",
         {{kEngine, 1}, {kBlend009, 60}, {kOsc2Oct, 2}},
         held(chord({84, 96, 103, 115}))},
        {"wavefold and drive, high resonance",
         {{kFoldReal, 100}, {kFoldMotion, 40}, {kDrive, 80}, {kReso, 90}, {kUni, 100}, {kLfoFilt, 30}},
         held(eight)},
        {"band-pass, LFO on pitch and filter",
         {{kFmode, 1}, {kLfoPitch, 1}, {kLfoFilt, 60}, {kLfoShape, 4}},
         held(eight)},
        {"high-pass with fold on the side signal", {{kFmode, 2}, {kUni, 60}, {kFoldReal, 50}}, held(eight)},
        {"notch", {{kFmode, 3}, {kDrive, 30}}, held(eight)},
        {"mono output with unison", {{kUni, 100}, {kStereo, 100}}, held(eight), false, 1},
        {"glide", {{kGlide, 120}}, held(chord({48}), 4)},
    };
    for (int w = 0; w < 4; ++w) {
        cases.push_back({waveName(w),
                         {{kOsc1Wave, static_cast<float>(w)},
                          {kOsc2Wave, static_cast<float>((w + 1) % 4)},
                          {kWaveC, static_cast<float>((w + 2) % 4)},
                          {kUni, 50},
                          {kMorph, 30}},
                         held(eight)});
    }
    // Glide from the previous note on every new note.
    std::vector<Block> glide = {{128, chord({48})}};
    for (int32_t b = 0; b < 30; ++b) {
        glide.push_back({100, b % 5 == 0 ? chord({50 + b}, 37) : Events{}});
    }
    cases.push_back({"glides between notes", {{kGlide, 80}}, glide});

    // Notes end inside sub-blocks, voices are stolen, events split the blocks
    // at odd frames, and table fades run in some voices but not in others.
    std::vector<Block> busy = {{128, chord({40, 47, 52, 59, 64})}};
    for (int32_t b = 0; b < 60; ++b) {
        Events e;
        if (b % 3 == 0) {
            e.push_back(noteOff(40 + (b % 25), 0, 5 + b % 50));
        }
        if (b % 4 == 1) {
            e.push_back(noteOn(45 + (b * 7) % 30, 60 + b % 60, 0, 11 + b % 90));
        }
        busy.push_back({97 + b % 60, e});
    }
    cases.push_back({"note ends, steals and odd splits", with(kTables, {{kRel, 30}, {kAtk, 2}, {kDec, 40}}), busy});
    for (const Case& c : cases) {
        expectSameSound(c);
    }
}

TEST(LaneRender, ShapeSwitchFadesAsVoiceByVoice)
{
    // Switches during held notes: oscillator 1 from one table to another and
    // then, while that fade still runs, to a basic wave; oscillator 2 from a
    // table to its basic wave and back to a table. A note from silence in
    // between starts without a fade while the other voices keep fading.
    ParamEngineRig reference;
    ParamEngineRig lanes;
    reference.engine.laneRendering = false;
    for (ParamEngineRig* rig : {&reference, &lanes}) {
        for (const auto& [index, value] : kTables) {
            rig->set(index, value);
        }
        rig->block(256, chord({45, 57, 64}));
        rig->set(kShape1Named, 5 + 60);
        rig->set(kShape2Named, 0);
        rig->block(200, chord({69}, 120));
        rig->set(kShape1Named, 2);
        rig->set(kShape2Named, 5 + 33);
        rig->block(2000);
    }
    Difference mid;
    compare(reference.mid, lanes.mid, mid);
    EXPECT_LE(mid.largest, 2e-3 * mid.peak);
    EXPECT_LE(std::sqrt(mid.error), 1e-4 * std::sqrt(mid.signal));
}

TEST(LaneRender, MpeExpressionAsVoiceByVoice)
{
    std::vector<Block> script = {{128, {noteOn(60, 100, 2), noteOn(64, 90, 3), noteOn(67, 80, 0)}}};
    for (int32_t b = 0; b < 40; ++b) {
        Events e;
        if (b % 4 == 0) {
            e.push_back(midi(0xD2, static_cast<uint8_t>((b * 13) % 128), 0, 7, 2));
            e.push_back(controller(74, (b * 29) % 128, 3, 40));
            e.push_back(midi(0xE2, 0x00, static_cast<uint8_t>(0x30 + b), 90));
        }
        script.push_back({128, e});
    }
    expectSameSound({"MPE pressure, slide and bend", {{kLfoFilt, 20}}, script, true});
}

TEST(LaneRender, GroupOfUnlikeVoicesRendersVoiceByVoice)
{
    // A voice whose oscillator no longer shares the group's pulse width (only
    // possible by hand) sends its group down the voice-by-voice path; the
    // other group stays in lanes, and both sound as the reference.
    // The control update gives every voice the block's pulse width again, so
    // it is changed after each block's update: the blocks are driven by hand.
    const auto unlike = [](VoiceEngine& engine) { engine.voices[5].osc1.pulseWidth = 0.2f; };
    ParamEngineRig reference;
    ParamEngineRig lanes;
    reference.engine.laneRendering = false;
    for (ParamEngineRig* rig : {&reference, &lanes}) {
        rig->set(kOsc1Wave, 3);
        rig->block(128, chord({36, 48, 55, 60, 64, 67, 71, 74}));
    }
    for (int32_t b = 0; b < 8; ++b) {
        for (ParamEngineRig* rig : {&reference, &lanes}) {
            const size_t start = rig->mid.size();
            rig->mid.resize(start + 128, 0.0f);
            rig->side.resize(start + 128, 0.0f);
            float* buffers[2] = {rig->mid.data() + start, rig->side.data() + start};
            rig->context.outputs = buffers;
            rig->context.numOutputs = 2;
            rig->context.numFrames = 128;
            rig->readSettings();
            updateControls(rig->engine, rig->settings, rig->context);
            unlike(rig->engine);
            renderVoices(rig->engine, rig->context, 0, 128);
            rig->context.outputs = nullptr;
        }
    }
    Difference mid;
    compare(reference.mid, lanes.mid, mid);
    EXPECT_GT(mid.peak, 0.01);
    EXPECT_LE(mid.largest, 2e-3 * mid.peak);
    EXPECT_EQ(reference.engine.voices[5].osc1.phase, lanes.engine.voices[5].osc1.phase);
}
