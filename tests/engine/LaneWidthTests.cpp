// The voices rendered at the build's lane width (eight lanes on x86_64, two
// groups of four on ARM) and at four lanes (on x86_64 the engine processors
// without AVX2 run) against the same code built with one lane: every
// patch, event pattern and MPE gesture of LaneWidthCases.h must give the same
// mid and side signals and leave the voices in the same state, bit for bit.
// The one-lane build is the reference the unit measurements of the other
// engine tests stand for.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <string>
#include <vector>

#include "tests/engine/LaneWidthCases.h"
#include "tests/engine/OneLane.h"

using namespace qlume;
using namespace enginetest;

namespace {

// Bit for bit: the first sample whose bits differ is reported.
void expectSameSignal(const std::vector<float>& one, const std::vector<float>& lanes, const std::string& name)
{
    ASSERT_EQ(one.size(), lanes.size()) << name;
    for (size_t i = 0; i < one.size(); ++i) {
        if (std::memcmp(&one[i], &lanes[i], sizeof(float)) != 0) {
            ADD_FAILURE() << name << ": sample " << i << " is " << lanes[i] << ", at one lane " << one[i];
            return;
        }
    }
}

// The same render at one lane and at a vector width, bit for bit, with the
// voices left in the same state.
void expectSameRender(const onelane::Render& one, const onelane::Render& lanes, const std::string& name)
{
    expectSameSignal(one.mid, lanes.mid, name + ", mid");
    expectSameSignal(one.side, lanes.side, name + ", side");
    for (int32_t v = 0; v < kVoiceCount; ++v) {
        EXPECT_EQ(lanes.stages[v], one.stages[v]) << name << " voice " << v;
        EXPECT_EQ(lanes.filterValues[v], one.filterValues[v]) << name << " voice " << v;
        EXPECT_EQ(lanes.counters[v], one.counters[v]) << name << " voice " << v;
        EXPECT_EQ(lanes.cutoffs[v], one.cutoffs[v]) << name << " voice " << v;
        // The idle lanes of a sounding group run along with it (a note
        // from silence sets their phases anew); a voice of its own does not.
        if (one.stages[v] != kEnvIdle) {
            EXPECT_EQ(lanes.phases[v], one.phases[v]) << name << " voice " << v;
            EXPECT_EQ(lanes.enginePhases[v], one.enginePhases[v]) << name << " voice " << v;
        }
    }
}

}  // namespace

// At the build's own width (eight lanes on x86_64, four on ARM) and with
// four lanes (on x86_64 the engine of processors without AVX2).
TEST(LaneWidth, EveryCaseRendersAsAtOneLane)
{
    const std::vector<Case> cases = laneWidthCases();
    ASSERT_EQ(cases.size(), onelane::caseCount());
    for (size_t i = 0; i < cases.size(); ++i) {
        const Case& c = cases[i];
        const onelane::Render lanes = renderCase(c);
        const onelane::Render one = onelane::renderOneLane(i);
        float peak = 0.0f;
        for (float x : lanes.mid) {
            peak = std::fmax(peak, std::fabs(x));
        }
        EXPECT_GT(peak, 0.01f) << c.name << ": the case must sound";
        expectSameRender(one, lanes, c.name + " at " + std::to_string(kLanes) + " lanes");
        expectSameRender(one, onelane::renderFourLanes(i), c.name + " at 4 lanes");
    }
}
