// What happens to one loaded plug-in before it plays, in this order: its
// state is loaded, then each "ID=VALUE" setting is applied. Every command
// that loads a plug-in (and every plug-in of a chain) goes through here.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "tools/qlume/PluginHost.h"

namespace qlume {

struct PluginSetup {
    std::optional<std::string> state;   // .fxp or .bin file
    std::vector<std::string> settings;  // "ID=VALUE" texts, applied in order
};

// Loads the state and applies the settings; throws ToolError as the loaders do.
void setUpPlugin(PluginHost& host, const PluginSetup& setup);

}  // namespace qlume
