// The patches and event scripts of the lane-width tests, compiled into both
// sides: the test at the build's lane width and OneLane.cpp's engine with one
// lane (where the names of this namespace and of the engine are moved aside).
// Each case renders through EngineRig into a Render of plain numbers.
#pragma once

#include <cmath>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "tests/engine/EngineRig.h"
#include "tests/engine/OneLane.h"

namespace enginetest {

using Events = std::vector<mpc::MidiEventRecord>;
using Patch = std::function<void(qlume::EngineSettings&)>;

// One block of a script: its length, its events and the settings changed
// before it.
struct Block {
    int32_t frames;
    Events events;
    Patch before = nullptr;
};

struct Case {
    std::string name;
    Patch patch;
    std::vector<Block> script;
    bool mpe = false;
    int32_t outputs = 2;
};

inline Events chord(std::initializer_list<int> notes, int32_t frame = 0, int velocity = 100)
{
    Events e;
    for (int n : notes) {
        e.push_back(noteOn(n, velocity, 0, frame));
    }
    return e;
}

inline std::vector<Block> held(Events start, int32_t blocks = 40, int32_t frames = 128)
{
    std::vector<Block> script = {{frames, std::move(start)}};
    for (int32_t b = 1; b < blocks; ++b) {
        script.push_back({frames, {}});
    }
    return script;
}

// Bank tables on all three oscillators, oscillator 3 loud, morph past the middle.
inline void tables(qlume::EngineSettings& s)
{
    s.shape1 = 5 + 17;
    s.shape2 = 5 + 100;
    s.shape3 = 5 + 201;
    s.params.osc3Level = 0.7f;
    s.params.morph = 0.6f;
}

inline void unison(qlume::EngineSettings& s, float amount, float stereo = 75.0f, float cents = 12.0f)
{
    s.params.unison = amount;
    s.params.stereo = stereo;
    s.params.unisonRatio = std::exp2(cents / 1200.0f);
}

inline void osc2Pitch(qlume::EngineSettings& s, int32_t octave, int32_t semitones)
{
    s.params.osc2Octave = octave;
    s.params.osc2Semi = semitones;
    s.params.osc2Ratio = std::exp2(static_cast<float>(12 * octave + semitones) / 12.0f);
}

inline std::vector<Case> laneWidthCases()
{
    using S = qlume::EngineSettings;
    const Events eight = chord({36, 48, 55, 60, 64, 67, 71, 74});
    std::vector<Case> cases = {
        {"defaults, eight voices", [](S&) {}, held(eight)},
        {"three voices: idle lanes in a group", [](S&) {}, held(chord({50, 62, 69}))},
        {"tables on every oscillator, unison",
         [](S& s) {
             tables(s);
             unison(s, 0.8f, 100.0f, 25.0f);
         },
         held(eight)},
        {"spectral Table alone",
         [](S& s) {
             s.params.spectralBlend = 1.0f;
             s.params.colour = 2.1f;
             s.params.morphMotion = 0.3f;
         },
         held(eight)},
        {"spectral Fold",
         [](S& s) {
             s.params.engine = 1;
             s.params.spectralBlend = 0.8f;
             s.params.colour = 0.99f;
             s.params.morphMotion = 0.2f;
         },
         held(eight)},
        {"spectral Orbit",
         [](S& s) {
             s.params.engine = 2;
             s.params.spectralBlend = 1.0f;
             s.params.colour = 2.7f;
             s.params.morphMotion = 0.4f;
         },
         held(eight, 60)},
        // High notes drop upper harmonics, differently per voice; the top ones
        // silence the spectral oscillator.
        {"spectral harmonics dropped per voice",
         [](S& s) {
             s.params.engine = 2;
             s.params.spectralBlend = 1.0f;
             osc2Pitch(s, 2, 12);
         },
         held(chord({72, 84, 91, 96, 100, 105, 110, 127}))},
        {"Fold with dropped harmonics",
         [](S& s) {
             s.params.engine = 1;
             s.params.spectralBlend = 0.6f;
             osc2Pitch(s, 2, 0);
         },
         held(chord({84, 96, 103, 115}))},
        {"wavefold and drive, high resonance",
         [](S& s) {
             s.params.fold = 100.0f;
             s.params.foldMotion = 40.0f;
             s.params.drive = 0.8f;
             s.params.resonance = 0.9f;
             unison(s, 1.0f);
             s.params.lfoFilter = 0.3f;
         },
         held(eight)},
        {"band-pass, LFO on pitch and filter",
         [](S& s) {
             s.params.filterMode = 1;
             s.params.lfoPitch = 1.0f;
             s.params.lfoFilter = 0.6f;
             s.lfo.shape = 4;
         },
         held(eight)},
        {"high-pass with fold on the side signal",
         [](S& s) {
             s.params.filterMode = 2;
             unison(s, 0.6f);
             s.params.fold = 50.0f;
         },
         held(eight)},
        {"notch",
         [](S& s) {
             s.params.filterMode = 3;
             s.params.drive = 0.3f;
         },
         held(eight)},
        {"mono output with unison", [](S& s) { unison(s, 1.0f, 100.0f); }, held(eight), false, 1},
        {"glide", [](S& s) { s.params.glideMs = 120.0f; }, held(chord({48}), 4)},
    };
    for (int w = 0; w < 4; ++w) {
        cases.push_back({"wave " + std::to_string(w),
                         [w](S& s) {
                             s.params.osc1Wave = w;
                             s.params.osc2Wave = (w + 1) % 4;
                             s.params.osc3Wave = (w + 2) % 4;
                             unison(s, 0.5f);
                             s.params.morph = 0.3f;
                         },
                         held(eight)});
    }
    // Glide from the previous note on every new note.
    std::vector<Block> glide = {{128, chord({48})}};
    for (int32_t b = 0; b < 30; ++b) {
        glide.push_back({100, b % 5 == 0 ? chord({50 + b}, 37) : Events{}});
    }
    cases.push_back({"glides between notes", [](S& s) { s.params.glideMs = 80.0f; }, glide});

    // Notes end inside sub-blocks, voices are stolen, events split the blocks
    // at odd frames, and table fades run in some voices but not in others. The
    // amplitude envelope ends long before the filter envelope: an idle voice's
    // filter envelope must wait where it was for the voice's next note.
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
    cases.push_back({"note ends, steals and odd splits",
                     [](S& s) {
                         tables(s);
                         s.ampEnv.releaseMs = 30.0f;
                         s.ampEnv.attackMs = 2.0f;
                         s.ampEnv.decayMs = 40.0f;
                     },
                     busy});

    // Shape switches during held notes: oscillator 1 from one table to another
    // and then, while that fade still runs, to a basic wave; oscillator 2 from
    // a table to its basic wave and back to a table. A note from silence in
    // between starts without a fade while the other voices keep fading.
    cases.push_back({"shape switches",
                     tables,
                     {{256, chord({45, 57, 64})},
                      {200, chord({69}, 120),
                       [](S& s) {
                           s.shape1 = 5 + 60;
                           s.shape2 = 0;
                       }},
                      {2000, {}, [](S& s) {
                           s.shape1 = 2;
                           s.shape2 = 5 + 33;
                       }}}});

    // MPE pressure, slide and per-note bend on member channels.
    std::vector<Block> mpe = {{128, {noteOn(60, 100, 2), noteOn(64, 90, 3), noteOn(67, 80, 0)}}};
    for (int32_t b = 0; b < 40; ++b) {
        Events e;
        if (b % 4 == 0) {
            e.push_back(midi(0xD2, static_cast<uint8_t>((b * 13) % 128), 0, 7, 2));
            e.push_back(controller(74, (b * 29) % 128, 3, 40));
            e.push_back(midi(0xE2, 0x00, static_cast<uint8_t>(0x30 + b), 90));
        }
        mpe.push_back({128, e});
    }
    cases.push_back({"MPE pressure, slide and bend", [](S& s) { s.params.lfoFilter = 0.2f; }, mpe, true});
    return cases;
}

// Renders a case and reads back what the lane-width tests compare.
inline onelane::Render renderCase(const Case& c)
{
    EngineRig rig(48000.0);
    if (c.mpe) {
        rig.linkMpe();
    }
    c.patch(rig.settings);
    for (const Block& b : c.script) {
        if (b.before) {
            b.before(rig.settings);
        }
        rig.block(b.frames, b.events, c.outputs);
    }
    onelane::Render r;
    r.mid = rig.mid;
    r.side = rig.side;
    for (int32_t v = 0; v < qlume::kVoiceCount; ++v) {
        const qlume::VoiceState& g = qlume::groupOf(rig.engine, v);
        const int32_t l = qlume::laneOf(v);
        r.stages.push_back(g.ampEnv.stage[l]);
        r.filterValues.push_back(g.filterEnv.value[l]);
        r.counters.push_back(g.controlCounter[l]);
        r.phases.push_back(g.osc[qlume::kOsc1].phase[l]);
        r.enginePhases.push_back(g.enginePhase[l]);
        r.cutoffs.push_back(g.mainFilter.cutoff[l]);
    }
    return r;
}

}  // namespace enginetest
