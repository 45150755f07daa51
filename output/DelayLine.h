// Shared helpers of the output section's circular lines: reading a tap a whole
// number of samples behind the write position, and flushing tiny values.
#pragma once

#include <cmath>
#include <cstdint>

#include "engine/Flush.h"

namespace qlume {

// Index of the sample written `delay` samples before `writeIndex` in a line of
// `length` samples; 0 <= delay <= length (a delay of `length` reads the slot
// about to be overwritten, i.e. the oldest sample).
inline int32_t tapIndex(int32_t writeIndex, int32_t length, int32_t delay)
{
    int32_t j = writeIndex - delay;
    return j < 0 ? j + length : j;
}

}  // namespace qlume
