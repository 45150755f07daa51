// The engine built with one lane (each voice a group of its own), rendered
// from a test of the engine at the build's lane width: the same code at
// both widths, so the two renders must agree bit for bit. OneLane.cpp is
// compiled with QLUME_LANE_WIDTH=1 and the engine's names moved into a
// namespace of their own, and linked with the engine built the same way.
#pragma once

#include <cstdint>
#include <utility>
#include <vector>

#include "framework/ProcessContext.h"

namespace onelane {

using Settings = std::vector<std::pair<int32_t, float>>;
using Events = std::vector<mpc::MidiEventRecord>;

// One block of a script: its length, its events and the settings changed
// before it.
struct Block {
    int32_t frames;
    Events events;
    Settings before = {};
};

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

// The settings (parameter index, plain value) set before the first block,
// then the blocks rendered in turn.
Render renderOneLane(const Settings& settings, const std::vector<Block>& script, bool mpe, int32_t outputs);

}  // namespace onelane
