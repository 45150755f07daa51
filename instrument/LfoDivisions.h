// The note values the LFO can lock to when it follows the host tempo. The
// names are the choices of the "LFO Div" parameter; the block settings hand
// the engine's LFO the length of the chosen one.
#pragma once

#include <array>
#include <string>
#include <vector>

namespace qlume {

struct LfoDivision {
    const char* name;
    float beats;  // length of one LFO cycle in quarter-note beats
};

inline constexpr int kLfoDivisionCount = 17;

// Triplet lengths are kept as the rounded decimals below rather than exact
// thirds, so a saved tempo-locked patch plays the same cycle on every build.
inline constexpr std::array<LfoDivision, kLfoDivisionCount> lfoDivisions{{
    {"1/64", 0.0625f},
    {"1/32T", 0.08333f},
    {"1/32", 0.125f},
    {"1/16T", 0.16667f},
    {"1/16", 0.25f},
    {"1/8T", 0.33333f},
    {"1/16D", 0.375f},
    {"1/8", 0.5f},
    {"1/4T", 0.66667f},
    {"1/8D", 0.75f},
    {"1/4", 1.0f},
    {"1/2T", 1.33333f},
    {"1/4D", 1.5f},
    {"1/2", 2.0f},
    {"1/2D", 3.0f},
    {"1/1", 4.0f},
    {"2/1", 8.0f},
}};

// The names in index order, as a parameter's choice list.
std::vector<std::string> lfoDivisionNames();

}  // namespace qlume
