// The four-lane side of the lane-width tests (see OneLane.h): on x86_64 the
// engine processors without AVX2 run, beside the eight-lane one; on ARM the
// build's own width.
#include "tests/engine/LaneWidthCases.h"
#include "tests/engine/OneLane.h"

static_assert(qlume::kLanes == 4, "this file is built with four lanes");

namespace onelane {

Render renderFourLanes(size_t index) { return enginetest::renderCase(enginetest::laneWidthCases().at(index)); }

}  // namespace onelane
