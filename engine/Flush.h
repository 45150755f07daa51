// Below kFlushThreshold in magnitude a recursive state or an output sample is
// set to zero, so a decaying tail ends in exact zeros instead of running on
// subnormal numbers. The filters flush their integrators at the control step:
// from 1e-22 a state would have to fall by 16 orders of magnitude in the 16
// samples to the next step to become subnormal.
#pragma once

#include <cmath>

namespace qlume {

constexpr float kFlushThreshold = 1e-22f;

inline float flushTiny(float x) { return std::fabs(x) < kFlushThreshold ? 0.0f : x; }

}  // namespace qlume
