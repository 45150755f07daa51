// The one-lane side of the lane-width tests (see OneLane.h).
#include "tests/engine/OneLane.h"

#include "tests/engine/LaneWidthCases.h"

static_assert(qlume::kLanes == 1, "this file is built with one lane");

namespace onelane {

size_t caseCount() { return enginetest::laneWidthCases().size(); }

Render renderOneLane(size_t index) { return enginetest::renderCase(enginetest::laneWidthCases().at(index)); }

}  // namespace onelane
