// A plug-in's programs (presets): their names, and selecting one by number or
// by name.
#pragma once

#include <string>
#include <vector>

#include "tools/qlume/PluginHost.h"

namespace qlume {

// The name of every program. Plug-ins that answer effGetProgramNameIndexed
// with nothing are asked by selecting each program in turn
// (effSetProgram + effGetProgramName); the current program and the state are
// restored afterwards.
std::vector<std::string> programNames(PluginHost& host);

// Selects a program by its number (0-based, as info lists them) or its name
// (exact, or ignoring case when that is unique). Throws ToolError:
// kExitUsage for a number or name that does not exist (with the range or
// the nearest names), kExitPluginRefused when the plug-in does not switch.
void selectProgram(PluginHost& host, const std::string& which);

// The program which names among count programs with these names, by the same
// rules (names are not needed for a number); option ("--program", "program")
// begins the messages.
bool isProgramNumber(const std::string& which);
int32_t findProgram(const std::vector<std::string>& names, int32_t count, const std::string& which,
                    const std::string& option);

}  // namespace qlume
