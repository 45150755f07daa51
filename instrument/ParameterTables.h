// The instrument's parameter tables: the 64 synthesis parameters and the 81
// control-surface parameters (performance page and edit page), one row per
// parameter or numbered group, and the build that registers them.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <vector>

#include "framework/ParamInfo.h"
#include "instrument/ParamIds.h"

namespace mpc {
class Plugin;
}

namespace qlume {

// The choice lists a row can name.
enum class ChoiceSet : int {
    None,
    BasicWaves,
    FilterModes,
    LfoShapes,
    LfoDivisions,
    EchoTimes,
    SpectrumEngines,
    GateRates,
    NamedShapes,
    EditFolders,
};

// The four basic waves as the wave parameters name them.
inline constexpr std::array<const char*, 4> basicWaves{"Sine", "Triangle", "Saw", "Square"};
// The same four waves as the named-shape list and its display name them: the
// fourth is called "Pulse" there.
inline constexpr std::array<const char*, 4> shapeWaveNames{"Sine", "Triangle", "Saw", "Pulse"};
// The named-shape list: "Original (preset)", the four basic waves, then the
// 256 wavetables; choice kFirstWavetableShape + t plays wavetable t.
inline constexpr int kFirstWavetableShape = 5;
inline constexpr int kNamedShapeCount = 261;

// Number of names in a choice list (0 for None).
int choiceCount(ChoiceSet set);
// The names of a choice list, in choice-index order.
std::vector<std::string> choiceList(ChoiceSet set);

// One row of the synthesis table.
struct CoreParamRow {
    ParamIndex index;
    const char* id;
    const char* name;
    mpc::ParamKind kind;
    const char* unit;
    float min;
    float max;
    float defaultValue;
    float skew;
    bool log;
    int32_t decimals;
    ChoiceSet choices;
};

// One row of the control-surface table: a single parameter, or a numbered
// group of `count` parameters whose id and name get the member's number
// appended (the name's numbers start at `nameFrom`) and whose default grows
// by `defaultStep` per member. Units are empty, skews 1, no log mapping.
struct SurfaceParamRow {
    ParamIndex first;
    const char* id;
    const char* name;
    mpc::ParamKind kind;
    float min;
    float max;
    float defaultValue;
    int32_t decimals;
    bool automatable;
    int32_t count = 1;
    int32_t nameFrom = 0;
    float defaultStep = 0.0f;
    ChoiceSet choices = ChoiceSet::None;
};

inline constexpr int kSurfaceRowCount = 16;

extern const std::array<CoreParamRow, kCoreParamCount> coreParamTable;
extern const std::array<SurfaceParamRow, kSurfaceRowCount> surfaceParamTable;

// Registers the rows in table order through addParameter; each record is
// built in one reusable local record reset to the fresh state per row.
void addCoreParameters(mpc::Plugin& plugin);
void addSurfaceParameters(mpc::Plugin& plugin);

}  // namespace qlume
