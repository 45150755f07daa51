// The voices rendered at the build's lane width (eight lanes on x86_64, two
// groups of four on ARM) against the same code built with one lane: every
// patch, event pattern and MPE gesture must give the same mid and side
// signals and leave the voices in the same state, bit for bit. The one-lane
// build is the reference the unit measurements of the other engine tests
// stand for.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include "tests/engine/EngineFixture.h"
#include "tests/engine/OneLane.h"

using namespace qlume;
using namespace enginetest;
using onelane::Block;
using onelane::Events;
using onelane::Settings;

namespace {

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

// Bit for bit: the first sample whose bits differ is reported.
void expectSameSignal(const std::vector<float>& one, const std::vector<float>& lanes, const std::string& name)
{
    ASSERT_EQ(one.size(), lanes.size()) << name;
    for (size_t i = 0; i < one.size(); ++i) {
        if (std::memcmp(&one[i], &lanes[i], sizeof(float)) != 0) {
            ADD_FAILURE() << name << ": sample " << i << " is " << lanes[i] << ", at one lane " << one[i];
            return;
        }
    }
}

void expectSameRender(const Case& c)
{
    EngineRig lanes(48000.0, c.mpe);
    for (const auto& [index, value] : c.settings) {
        lanes.set(index, value);
    }
    for (const Block& b : c.script) {
        for (const auto& [index, value] : b.before) {
            lanes.set(index, value);
        }
        lanes.block(b.frames, b.events, c.outputs);
    }
    const onelane::Render one = onelane::renderOneLane(c.settings, c.script, c.mpe, c.outputs);
    float peak = 0.0f;
    for (float x : lanes.mid) {
        peak = std::max(peak, std::fabs(x));
    }
    ASSERT_GT(peak, 0.01f) << c.name << ": the case must sound";
    expectSameSignal(one.mid, lanes.mid, c.name + ", mid");
    expectSameSignal(one.side, lanes.side, c.name + ", side");
    for (int32_t v = 0; v < kVoiceCount; ++v) {
        const VoiceState& g = groupOf(lanes.engine, v);
        const int32_t l = laneOf(v);
        EXPECT_EQ(g.ampEnv.stage[l], one.stages[v]) << c.name << " voice " << v;
        EXPECT_EQ(g.filterEnv.value[l], one.filterValues[v]) << c.name << " voice " << v;
        EXPECT_EQ(g.controlCounter[l], one.counters[v]) << c.name << " voice " << v;
        EXPECT_EQ(g.mainFilter.cutoff[l], one.cutoffs[v]) << c.name << " voice " << v;
        // The idle lanes of a sounding group run along with it (a note from
        // silence sets their phases anew); a voice of its own does not.
        if (one.stages[v] != kEnvIdle) {
            EXPECT_EQ(g.osc[kOsc1].phase[l], one.phases[v]) << c.name << " voice " << v;
            EXPECT_EQ(g.enginePhase[l], one.enginePhases[v]) << c.name << " voice " << v;
        }
    }
}

const Settings kTables = {{kShape1Named, 5 + 17},
                          {kShape2Named, 5 + 100},
                          {kShape3Named, 5 + 201},
                          {kLevelC, 70},
                          {kMorph, 60}};

Settings with(Settings base, const Settings& more)
{
    base.insert(base.end(), more.begin(), more.end());
    return base;
}

}  // namespace

TEST(LaneWidth, PatchesRenderAsAtOneLane)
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
        cases.push_back({paramId("wave ", w),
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
        expectSameRender(c);
    }
}

TEST(LaneWidth, ShapeSwitchFadesRenderAsAtOneLane)
{
    // Switches during held notes: oscillator 1 from one table to another and
    // then, while that fade still runs, to a basic wave; oscillator 2 from a
    // table to its basic wave and back to a table. A note from silence in
    // between starts without a fade while the other voices keep fading.
    const std::vector<Block> script = {{256, chord({45, 57, 64})},
                                       {200, chord({69}, 120), {{kShape1Named, 5 + 60}, {kShape2Named, 0}}},
                                       {2000, {}, {{kShape1Named, 2}, {kShape2Named, 5 + 33}}}};
    expectSameRender({"shape switches", kTables, script});
}

TEST(LaneWidth, MpeExpressionRendersAsAtOneLane)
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
    expectSameRender({"MPE pressure, slide and bend", {{kLfoFilt, 20}}, script, true});
}
