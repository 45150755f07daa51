// State-variable filter with trapezoidal integrators: two integrator states,
// coefficients g (prewarped cutoff) and k (damping), and low, band and high
// outputs of the same step; the notch is low + high.
#include "engine/Filter.h"

#include <cmath>

#include "engine/ControlMath.h"

namespace qlume {

namespace {

// Integrator states smaller than this are flushed so they never go denormal.
constexpr float kFlushLevel = 1e-22f;
// Beyond this the rational tanh approximation is replaced by its limit 1.
constexpr float kClipLimit = 4.97f;

float flush(float x) { return std::fabs(x) < kFlushLevel ? 0.0f : x; }

}  // namespace

FilterTarget filterTarget(const FilterState& filter, float cutoffHz, float resonance, float expressionOctaves,
                          float lfo, float lfoFilter, float filterEnv, float envAmount, float pitch, float keyTrack)
{
    const float n = std::fmin(std::fmax(pitch, 0.0f), kHighestNote);
    float octaves = expressionOctaves + kLfoOctaves * lfo * lfoFilter + kEnvOctaves * filterEnv * envAmount +
                    (n - kKeyTrackCentre) * keyTrack / 12.0f;
    octaves = std::fmin(std::fmax(octaves, -kMaxOctaves), kMaxOctaves);
    const float fc = cutoffHz * exp2Of(octaves);
    FilterTarget target;
    target.cutoff = std::fmax(std::fmin(fc, filter.maxCutoff), kMinCutoff);
    target.resonance = std::fmax(std::fmin(resonance, 1.0f), 0.0f);
    return target;
}

void filterSetup(FilterState& main, FilterState& side, float cutoff, float resonance)
{
    if (cutoff != main.cutoff || resonance != main.resonance) {
        main.cutoff = cutoff;
        main.resonance = resonance;
        main.g = tanOf(kPi * cutoff / main.sampleRate);
        main.k = kMaxDamping - kDampingRange * resonance;
        main.a1 = 1.0f / (1.0f + main.g * (main.g + main.k));
        main.a2 = main.g * main.a1;
        main.a3 = main.g * main.a2;
    }
    side.cutoff = main.cutoff;
    side.resonance = main.resonance;
    side.g = main.g;
    side.k = main.k;
    side.a1 = main.a1;
    side.a2 = main.a2;
    side.a3 = main.a3;
}

float softClip(float y)
{
    if (y > kClipLimit) {
        return 1.0f;
    }
    if (y < -kClipLimit) {
        return -1.0f;
    }
    const float y2 = y * y;
    return y * (135135.0f + y2 * (17325.0f + y2 * (378.0f + y2))) /
           (135135.0f + y2 * (62370.0f + y2 * (3150.0f + 28.0f * y2)));
}

float filterProcess(FilterState& f, int32_t mode, float x)
{
    if (f.drive > 1.0f) {
        // Normalised so that a full-scale input stays at full scale.
        x = softClip(f.drive * x) / softClip(f.drive);
    }
    const float d = x - f.ic2eq;
    const float band = f.a1 * f.ic1eq + f.a2 * d;
    const float low = f.ic2eq + f.a2 * f.ic1eq + f.a3 * d;
    f.ic1eq = flush(2.0f * band - f.ic1eq);
    f.ic2eq = flush(2.0f * low - f.ic2eq);
    const float high = x - f.k * band - low;
    switch (mode) {
    case kFilterBandPass:
        return band;
    case kFilterHighPass:
        return high;
    case kFilterNotch:
        return low + high;
    default:
        return low;
    }
}

}  // namespace qlume
