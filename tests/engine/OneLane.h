// The engine built with one lane (each voice a group of its own), rendered
// from a test of the engine at the build's lane width: the same code at
// both widths, so the two renders must agree bit for bit. OneLane.cpp is
// compiled with QLUME_LANE_WIDTH=1 and the engine's names moved into a
// namespace of their own, and linked with the engine built the same way.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace onelane {

// What a render leaves: the voices' mid and side signals and, per voice, a
// few fields of its state.
struct Render {
    std::vector<float> mid;
    std::vector<float> side;
    std::vector<int32_t> stages;
    std::vector<float> filterValues;
    std::vector<uint32_t> counters;
    std::vector<float> phases;
    std::vector<double> enginePhases;
    std::vector<float> cutoffs;
};

// How many cases LaneWidthCases.h has, and case `index` rendered with one lane.
size_t caseCount();
Render renderOneLane(size_t index);
// Case `index` rendered by the engine built four lanes wide (FourLanes.cpp,
// its test names moved aside the same way), which an x86_64 processor
// without AVX2 runs.
Render renderFourLanes(size_t index);

}  // namespace onelane
