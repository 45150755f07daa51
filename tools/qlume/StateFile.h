// Plug-in state files: standard VST 2 program files (.fxp) in the opaque-chunk
// form ('FPCh'), or the parameter-list form ('FxCk') for plug-ins without
// chunks, and the bare chunk (.bin). Loading a state the plug-in refuses is
// an error, never a silent default.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "tools/qlume/PluginHost.h"

namespace qlume {

// Builds the bytes of a program file for this plug-in's current state.
std::vector<uint8_t> makeProgramFile(PluginHost& host);
// Applies a program file's bytes; "name" prefixes errors. Throws ToolError:
// kExitFile for a malformed file, kExitPluginRefused for a file of another
// plug-in or one the plug-in rejects.
void applyProgramFile(PluginHost& host, std::span<const uint8_t> bytes, const std::string& name);

// By extension: .fxp (program file) or .bin (bare chunk).
void saveState(PluginHost& host, const std::string& path);
void loadState(PluginHost& host, const std::string& path);

}  // namespace qlume
