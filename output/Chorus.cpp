#include "output/Chorus.h"

#include "engine/LaneSine.h"
#include "engine/lanes/Target.h"

namespace qlume {

ChorusBlock chorusSetup(float width, double sampleRate)
{
    ChorusBlock b;
    b.phaseIncrement = static_cast<float>(kChorusRateHz / sampleRate);
    b.sampleRate = static_cast<float>(sampleRate);
    b.amount = width * kChorusAmountPerPercent;
    return b;
}

// Also built for AVX2 processors (chosen when the library loads).
QLUME_CLONES_AVX2
void chorusRun(ChorusState& state, const ChorusBlock& b, ChorusTaps& taps, int32_t frames)
{
    // The arguments of the run's sines: 2 pi times each sample's new phase.
    alignas(16) float x[kChorusRunFrames];
    float phase = state.chorusPhase;
    for (int32_t i = 0; i < frames; ++i) {
        phase += b.phaseIncrement;
        if (phase >= 1.0f)
            phase -= 1.0f;
        x[i] = kTwoPi * phase;
    }
    state.chorusPhase = phase;
    // The sines and delays a set of lanes at a time (eight samples with AVX2,
    // four on ARM), each lane doing the operations of its sample's own. A
    // last partial set works on zeros in the arrays' spare entries.
    static_assert(kChorusRunFrames % kLanes == 0, "whole sets of lanes fit the arrays");
    for (int32_t i = frames; i % kLanes != 0; ++i)
        x[i] = 0.0f;
    for (int32_t i = 0; i < frames; i += kLanes) {
        const VF depth = kChorusDepth * sinPolynomialLanes(VF::load(x + i));
        const VF left = (kChorusLeftDelay + depth) * b.sampleRate;
        const VF right = (kChorusRightDelay - depth) * b.sampleRate;
        const VI leftWhole = truncateToInt(left);
        const VI rightWhole = truncateToInt(right);
        leftWhole.store(taps.leftWhole + i);
        rightWhole.store(taps.rightWhole + i);
        (left - toFloat(leftWhole)).store(taps.leftFraction + i);
        (right - toFloat(rightWhole)).store(taps.rightFraction + i);
    }
}

}  // namespace qlume
