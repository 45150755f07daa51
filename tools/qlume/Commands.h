// The qlume commands. Each takes the arguments after its name, prints its own
// --help with an example, and returns an exit code (ToolError carries failures).
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "tools/qlume/Chain.h"
#include "tools/qlume/CommandLine.h"
#include "tools/qlume/PluginHost.h"
#include "tools/qlume/Renderer.h"

namespace qlume {

using CommandArgs = std::vector<std::string>;

int runRender(const CommandArgs& args);
int runInfo(const CommandArgs& args);
int runState(const CommandArgs& args);
int runBench(const CommandArgs& args);
int runBatch(const CommandArgs& args);
int runInstall(const CommandArgs& args);
int runPlay(const CommandArgs& args);  // in the play module (Module.h)
int runPresets(const CommandArgs& args);
int runSample(const CommandArgs& args);
int runManifest(const CommandArgs& args);

// What a batch worker changes about one render (see renderJob).
struct RenderHooks {
    // The chain for the job's --plugin and set-up options, at this rate and
    // block size, set up as openChain does; it stays the caller's.
    std::function<Chain&(const Arguments&, int32_t sampleRate, int32_t blockSize)> chain;
    // Every block rendered (the written channels), as it is written.
    std::function<void(const float* const*, int32_t channels, int32_t frames)> block;
    // After the render: false drops the output (nothing is written).
    std::function<bool(const RenderResult&, int32_t channels, int32_t sampleRate)> keep;
    bool writeFile = true;   // false: the audio goes to block() only
    bool checkOnly = false;  // stop once everything is loaded, set and checked
};
// qlume render with hooks (nullptr: as the command).
int renderJob(const CommandArgs& args, RenderHooks* hooks);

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
