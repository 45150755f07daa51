// The one-lane side of the lane-width tests (see OneLane.h). The engine rig
// below is the one of EngineFixture.h, built here against the one-lane engine.
#include "tests/engine/OneLane.h"

#include "tests/engine/EngineFixture.h"

static_assert(qlume::kLanes == 1, "this file is built with one lane");

namespace onelane {

Render renderOneLane(const Settings& settings, const std::vector<Block>& script, bool mpe, int32_t outputs)
{
    enginetest::EngineRig rig(48000.0, mpe);
    for (const auto& [index, value] : settings) {
        rig.set(index, value);
    }
    for (const Block& b : script) {
        for (const auto& [index, value] : b.before) {
            rig.set(index, value);
        }
        rig.block(b.frames, b.events, outputs);
    }
    Render r;
    r.mid = rig.mid;
    r.side = rig.side;
    for (int32_t v = 0; v < qlume::kVoiceCount; ++v) {
        const qlume::VoiceState& g = qlume::groupOf(rig.engine, v);
        const int32_t l = qlume::laneOf(v);
        r.stages.push_back(g.ampEnv.stage[l]);
        r.filterValues.push_back(g.filterEnv.value[l]);
        r.counters.push_back(g.controlCounter[l]);
        r.phases.push_back(g.osc[qlume::kOsc1].phase[l]);
        r.enginePhases.push_back(g.enginePhase[l]);
        r.cutoffs.push_back(g.mainFilter.cutoff[l]);
    }
    return r;
}

}  // namespace onelane
