/*
 * Computes a block's chorus constants, dividing in double before narrowing: 0.24 / 48000 gives
 * 0.000005 per sample.
 */
#include "output/Chorus.h"

namespace qlume {

ChorusBlock chorusSetup(float width, double sampleRate)
{
    ChorusBlock b;
    b.phaseIncrement = static_cast<float>(kChorusRateHz / sampleRate);
    b.sampleRate = static_cast<float>(sampleRate);
    b.amount = width * kChorusAmountPerPercent;
    return b;
}

}  // namespace qlume
