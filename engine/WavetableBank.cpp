/*
 * Turns a table and level number into a pointer into the constant bank, out-of-range numbers
 * taking the nearest valid one.
 */
#include "engine/WavetableBank.h"

namespace qlume {

namespace {

inline int32_t clampIndex(int32_t value, int32_t count) { return value < 0 ? 0 : (value >= count ? count - 1 : value); }

}  // namespace

const float* levelSamples(int32_t table, int32_t level)
{
    const int32_t t = clampIndex(table, WavetableBank::kTableCount);
    const int32_t l = clampIndex(level, WavetableBank::kLevelCount);
    // Levels of a table lie together: table 1, level 2 starts at (1 * 8 + 2) * 513 = 5130.
    return qlumeBankSamples + (t * WavetableBank::kLevelCount + l) * WavetableBank::kTableStride;
}

}  // namespace qlume
