// The oscillators' block-rate shape choice, note starts and sample-rate set-up.
#include "engine/Oscillator.h"

#include <algorithm>
#include <cmath>

namespace qlume {
inline namespace QLUME_LANE_NAMESPACE {

void selectShape(OscState& osc, int32_t shape, int32_t wave)
{
    if (shape != osc.shapeSelection) {
        osc.shapeSelection = shape;
        osc.fadeProgress = VF::all(0.0f);
        osc.previousOffset = VI::all(osc.table >= 0 ? tableStart(osc.table) : 0);
        osc.previousIsTable = VI::all(osc.table >= 0 ? -1 : 0);
        osc.table = shape >= kShapeFirstTable ? shape - kShapeFirstTable : -1;
        osc.tableOffset = osc.table >= 0 ? tableStart(osc.table) : -1;
        updateMip(osc, VI::all(-1));
    }
    osc.waveParam = wave;
    const int32_t chosen = (shape >= 1 && shape <= 4) ? shape - 1 : wave;
    osc.wave = std::clamp(chosen, static_cast<int32_t>(kWaveSine), static_cast<int32_t>(kWavePulse));
}

void restartOsc(OscState& osc, int32_t lane, float phase, float triangle)
{
    osc.phase.set(lane, phase);
    osc.triangleState.set(lane, triangle);
    osc.previousOffset.set(lane, osc.table >= 0 ? tableStart(osc.table) : 0);
    osc.previousIsTable.set(lane, osc.table >= 0 ? -1 : 0);
    osc.fadeProgress.set(lane, 1.0f);
}

void prepareOsc(OscState& osc, float sampleRate)
{
    osc.sampleRate = sampleRate;
    osc.mipSampleRate = sampleRate;
    osc.fadeIncrement = 1.0f / std::max(kFadeSeconds * sampleRate, 1.0f);
    osc.increment = oscIncrement(osc.frequency, sampleRate);
    // The mip levels for the new rate: a control step remakes them only where
    // a frequency moves.
    updateMip(osc, VI::all(-1));
}

}  // namespace QLUME_LANE_NAMESPACE
}  // namespace qlume
