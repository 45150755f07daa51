// The one-pole smoothing of a voice's gliding pitch and MPE expression, and
// the coefficient every one-pole smoother of the instrument is made with.
#pragma once

#include <cmath>

namespace qlume {

// One-pole smoothers land exactly on their target once this close.
constexpr float kSnapDistance = 1e-6f;

// One-pole coefficient for a time constant of `samples` samples (each step
// covers 1 - e^(-1 / samples) of the distance left); 1, no smoothing, when the
// time constant is one sample or less.
inline float onePoleCoef(float samples) { return samples <= 1.0f ? 1.0f : 1.0f - std::exp(-1.0f / samples); }

// One-pole step toward the target. With a small coefficient the step can
// fall below half a unit in the last place of the value and would leave it
// stuck short of the target (a 1 s glide would end 0.18 semitones flat), so a
// step that rounds to nothing moves the value by one unit instead.
inline void smooth(float& value, float target, float coef)
{
    const float next = value + coef * (target - value);
    if (next == value && value != target) {
        value = std::nextafter(value, target);
    } else {
        value = next;
    }
    if (std::fabs(target - value) < kSnapDistance) {
        value = target;
    }
}

}  // namespace qlume
