#include "engine/WavetableBank.h"

namespace qlume {

namespace {

// Harmonics of a note that may sound: all must stay below 0.45 * sampleRate,
// which leaves the top 10 % of the band to the interpolation's images.
constexpr float kHarmonicHeadroom = 0.45f;
constexpr float kLowestFrequency = 1.0f;

inline int32_t clampIndex(int32_t value, int32_t count) { return value < 0 ? 0 : (value >= count ? count - 1 : value); }

}  // namespace

MipChoice selectMipLevel(float sampleRate, float frequency)
{
    // The comparison also sends NaN to the lowest frequency.
    const float f = frequency > kLowestFrequency ? frequency : kLowestFrequency;
    const float harmonics = kHarmonicHeadroom * sampleRate / f;
    int32_t level = WavetableBank::kLevelCount - 1;
    float top = 1.0f;
    for (int32_t l = 0; l < WavetableBank::kLevelCount - 1; ++l) {
        const float m = static_cast<float>(WavetableBank::kTopHarmonic >> l);
        if (harmonics >= m) {
            level = l;
            top = m;
            break;
        }
    }
    const float fraction = harmonics / top - 1.0f;
    return {level, fraction > 0.0f ? (fraction < 1.0f ? fraction : 1.0f) : 0.0f};
}

const float* levelSamples(int32_t table, int32_t level)
{
    const int32_t t = clampIndex(table, WavetableBank::kTableCount);
    const int32_t l = clampIndex(level, WavetableBank::kLevelCount);
    return qlumeBankSamples + (t * WavetableBank::kLevelCount + l) * WavetableBank::kTableStride;
}

float tableRead(int32_t table, int32_t level, float fraction, float phase)
{
    const float p = phase * static_cast<float>(WavetableBank::kTableSamples);
    // Truncation toward zero limited to 0..511, written so that negative,
    // huge and NaN positions stay inside the table.
    int32_t i = 0;
    if (p >= 1.0f) {
        i = p < static_cast<float>(WavetableBank::kTableSamples - 1) ? static_cast<int32_t>(p)
                                                                     : WavetableBank::kTableSamples - 1;
    }
    const float d = p - static_cast<float>(i);
    const int32_t l = clampIndex(level, WavetableBank::kLevelCount);
    const float* s = levelSamples(table, l);
    const float a = s[i] + d * (s[i + 1] - s[i]);
    if (l == WavetableBank::kLevelCount - 1) {
        return a;
    }
    const float* n = s + WavetableBank::kTableStride;  // level l + 1, half the harmonics
    const float b = n[i] + d * (n[i + 1] - n[i]);
    return b + fraction * (a - b);
}

}  // namespace qlume
