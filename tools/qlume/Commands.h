// The qlume commands. Each takes the arguments after its name, prints its own
// --help with an example, and returns an exit code (ToolError carries failures).
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "tools/qlume/CommandLine.h"
#include "tools/qlume/PluginHost.h"

namespace qlume {

using CommandArgs = std::vector<std::string>;

int runRender(const CommandArgs& args);
int runInfo(const CommandArgs& args);
int runState(const CommandArgs& args);
int runBench(const CommandArgs& args);
int runBatch(const CommandArgs& args);
int runInstall(const CommandArgs& args);
int runPlay(const CommandArgs& args);
int runPresets(const CommandArgs& args);

// The options of qlume render (batch jobs are checked against them).
std::vector<OptionDef> renderOptions();

// Options every command that loads a plug-in understands.
std::vector<OptionDef> pluginOptions();
// Finds and loads --plugin (Q-LUME by default), sets the audio set-up, then
// loads --state and applies every --set, in that order.
std::unique_ptr<PluginHost> openPlugin(const Arguments& args, int32_t sampleRate, int32_t blockSize);
// The same for the plug-in at path, found already.
std::unique_ptr<PluginHost> openPlugin(const Arguments& args, int32_t sampleRate, int32_t blockSize,
                                       const std::string& path);

}  // namespace qlume
