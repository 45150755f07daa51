// The three measured situations of the instrument, shared by the benchmarks,
// `qlume bench --scenario` and the cross-built scenario runner (whose
// instruction counts under qemu are the ARM figures):
//   H  heavy:   eight held voices with every voice feature and every effect
//   D  default: eight held voices at the default patch
//   I  idle:    no voice sounding, only the master chain runs
// Settings are parameter ids with values as the host would type them.
#pragma once

#include <cstdint>
#include <cstring>

namespace qlumebench {

struct Setting {
    const char* id;
    const char* value;
};

struct Scenario {
    char letter;
    const char* name;
    const Setting* settings;
    int32_t settingCount;
    bool playsChord;
};

// A spread chord that keeps all eight voices sounding (sustain at 100 % in H).
constexpr uint8_t kChord[8] = {36, 48, 55, 60, 64, 67, 71, 74};
constexpr double kSampleRate = 48000.0;
constexpr int32_t kBlockFrames = 128;
// Host tempo of the runs: the gate and echo follow it.
constexpr double kTempo = 120.0;

inline constexpr Setting kHeavySettings[] = {
    // Three oscillators on bank tables, each a different family.
    {"shape1_named", "Copper Edge 03"},
    {"shape2_named", "Vowel Ocean 02"},
    {"shape3_named", "Chrome Bell 05"},
    {"osc2lvl", "80"},
    {"levelc", "60"},
    {"morph", "50"},
    // Full unison with a stereo side signal (and its own filter).
    {"uni", "100"},
    {"stereo", "100"},
    {"spread", "20"},
    // The spectral oscillator alone in place of oscillator 2's wave.
    {"engine", "Orbit"},
    {"blend009", "100"},
    {"colour", "60"},
    // Full wavefold, moved by the LFO, which also moves pitch, cutoff and morph.
    {"foldreal", "100"},
    {"foldmotion", "40"},
    {"motion", "50"},
    {"lfopitch", "0.2"},
    {"lfofilt", "30"},
    {"lfoshape", "Triangle"},
    // Drive and resonance high, the filter envelope moving the cutoff.
    {"drive", "80"},
    {"reso", "80"},
    {"envamt", "60"},
    {"sus", "100"},
    // Every effect on.
    {"depth009", "100"},
    {"echo", "40"},
    {"feed", "50"},
    {"hall", "60"},
    {"width", "70"},
};

inline constexpr Scenario kScenarios[] = {
    {'H', "heavy", kHeavySettings, static_cast<int32_t>(sizeof kHeavySettings / sizeof kHeavySettings[0]), true},
    {'D', "default", nullptr, 0, true},
    {'I', "idle", nullptr, 0, false},
};

// The scenario named by its letter ("H") or its name ("heavy"), or null.
inline const Scenario* findScenario(const char* text)
{
    for (const Scenario& s : kScenarios) {
        if ((text[0] == s.letter && text[1] == '\0') || std::strcmp(text, s.name) == 0) {
            return &s;
        }
    }
    return nullptr;
}

}  // namespace qlumebench
