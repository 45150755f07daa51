// What happens to one loaded plug-in before it plays, in this order: a
// program is selected, its state (or a preset: a factory patch of Q-LUME's, an LV2 plug-in's
// own preset) is loaded, then each "ID=VALUE" setting is applied. Every command that loads a
// plug-in (and every plug-in of a chain)
// goes through here.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "tools/qlume/Parameters.h"
#include "tools/qlume/PluginHost.h"

namespace qlume {

struct PluginSetup {
    std::optional<std::string> state;    // .fxp, .fxb or .bin file
    std::optional<std::string> preset;   // a factory patch by name, or an LV2 plug-in's preset by label or
                                         // URI, loaded as its state (not with state)
    std::vector<std::string> settings;   // "ID=VALUE" texts, applied in order
    std::optional<std::string> program;  // a program's number or name, selected first
    bool clamp = false;                  // a setting outside its range is clamped (with a warning), not refused
    bool verbose = false;                // print each set parameter's final value and display text
    // The plug-in's parameter table when the caller has read it already (a
    // batch worker keeps it per plug-in); else it is read from the plug-in.
    const ParameterTable* table = nullptr;
};

// Refuses a set-up that names both a state file and a factory patch
// (ToolError(kExitUsage)); called before anything loads, and by setUpPlugin.
void checkStateSources(const PluginSetup& setup);

// Selects the program, loads the state and applies the settings; throws
// ToolError as the loaders do.
void setUpPlugin(PluginHost& host, const PluginSetup& setup);

}  // namespace qlume
