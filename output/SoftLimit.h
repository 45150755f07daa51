// The output stage's soft clipping: tanh of every sample of a block, in place,
// with tiny results flushed to zero.
#pragma once

#include <cstdint>

namespace qlume {

// x[i] = tanh(x[i]) for 0 <= i < frames, rounded to single precision, with the
// output stage's rules: an exact 0 of either sign gives +0, a result below the
// flush threshold (kFlushThreshold) gives 0, NaN stays NaN, +-inf give +-1.
void softLimitBlock(float* x, int32_t frames);

}  // namespace qlume
