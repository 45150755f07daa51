// Builds the chain a command line asks for: every --plugin in order, each set
// up with the --state, --program and --set options addressed to it. "K:" in
// front of an option's value addresses the K-th plug-in (1-based) when K is
// all digits; without it the option is for the first plug-in.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "tools/qlume/Chain.h"
#include "tools/qlume/CommandLine.h"
#include "tools/qlume/PluginSetup.h"

namespace qlume {

struct Addressed {
    size_t position = 0;  // 0-based chain position
    std::string text;     // the value without its "K:"
};

// Splits "K:REST" (K all digits, 1..chainSize) into position K-1 and REST; for
// an assignment ("K:ID=VALUE") only the part before the first '=' is searched.
// Anything else is for position 0. Throws ToolError(kExitUsage) for a position
// outside the chain, naming option.
Addressed splitPosition(const std::string& text, size_t chainSize, const std::string& option, bool assignment);

// One PluginSetup per chain position from the command's options.
std::vector<PluginSetup> chainSetups(const Arguments& args, size_t chainSize);

// Loads every --plugin (Q-LUME without one), sets each to the rate and block
// size and runs its set-up; the plug-ins are left switched off.
std::unique_ptr<Chain> openChain(const Arguments& args, double sampleRate, int32_t blockSize);

// The paths of every --plugin (Q-LUME without one), resolved; throws
// ToolError(kExitPluginLoad) for one not found.
std::vector<std::string> chainPaths(const Arguments& args);
// Runs each plug-in's set-up; a message from a chain names the plug-in.
void setUpChain(Chain& chain, const std::vector<PluginSetup>& setups);

}  // namespace qlume
