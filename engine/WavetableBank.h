// The wavetable bank: 256 single-cycle tables, each stored as eight
// band-limited levels, plus the two small harmonic tables of the spectral
// oscillator. All of it is constant data generated at build time by
// tools/bankgen and linked into .rodata; nothing is computed at load.
#pragma once

#include <cstdint>

namespace qlume {

struct WavetableBank {
    static constexpr int32_t kTableCount = 256;
    static constexpr int32_t kLevelCount = 8;
    // One cycle is 512 samples; a guard copy of sample 0 follows it so the
    // linear interpolation at the last position needs no wrap.
    static constexpr int32_t kTableSamples = 512;
    static constexpr int32_t kTableStride = 513;
    // Level 0 holds harmonics 1..128, level L holds 1..(128 >> L).
    static constexpr int32_t kTopHarmonic = 128;
    static constexpr int32_t kTotalSamples = kTableCount * kLevelCount * kTableStride;
};

// Harmonics of a note that may sound: all must stay below 0.45 * sampleRate,
// which leaves the top 10 % of the band to the interpolation's images.
constexpr float kHarmonicHeadroom = 0.45f;

}  // namespace qlume

// Generated data, embedded by engine/WavetableBankData.S. Hidden: the
// library's only export stays VSTPluginMain. Declared here so the accessors
// below inline into the oscillators' loops (a call there would also make the
// compiler save and restore the vector registers around it).
extern "C" {
__attribute__((visibility("hidden"))) extern const float qlumeBankSamples[qlume::WavetableBank::kTotalSamples];
__attribute__((visibility("hidden"))) extern const float qlumeTableHarmonics[4][8];
__attribute__((visibility("hidden"))) extern const double qlumeFoldHarmonics[4][8];
}

namespace qlume {

// All samples: sample i of level L of table t at ((t * 8 + L) * 513 + i).
inline const float* bankSamples() { return qlumeBankSamples; }

// Pointer to the first sample of one level of one table (513 samples).
const float* levelSamples(int32_t table, int32_t level);

// Amplitudes of harmonics 1..8 for the spectral oscillator's "Table" recipe.
inline const float (&tableHarmonics())[4][8] { return qlumeTableHarmonics; }

// Amplitudes of the odd harmonics 1, 3, ..., 15 for the "Fold" recipe.
inline const double (&foldHarmonics())[4][8] { return qlumeFoldHarmonics; }

}  // namespace qlume
