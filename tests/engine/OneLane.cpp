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
    for (const qlume::VoiceState& v : rig.engine.voices) {
        r.stages.push_back(v.ampEnv.stage);
        r.counters.push_back(v.controlCounter);
        r.phases.push_back(v.osc1.phase);
        r.enginePhases.push_back(v.enginePhase);
        r.cutoffs.push_back(v.mainFilter.cutoff);
    }
    return r;
}

}  // namespace onelane
