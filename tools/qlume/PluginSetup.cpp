/*
 * Turns the plug-in options of a command line into a loaded and configured host. The shorter
 * openPlugin resolves the path and passes it to the longer one, which copies the options into a
 * PluginSetup, loads the plug-in, configures it and hands both to setUpPlugin. Settings are
 * applied last, so they win over what the program or the state brought. A ToolError from
 * setUpPlugin leaves no host behind, as the unique_ptr destroys it.
 */
#include "tools/qlume/PluginSetup.h"

#include <optional>

#include <algorithm>
#include <cstdio>

#include "tools/qlume/Commands.h"
#include "tools/qlume/FactoryBank.h"
#include "tools/qlume/Parameters.h"
#include "tools/qlume/PluginFinder.h"
#include "tools/qlume/Programs.h"
#include "tools/qlume/StateFile.h"
#include "tools/qlume/ToolError.h"
#include "tools/qlume/lv2/Lv2Host.h"

namespace qlume {

std::vector<OptionDef> pluginOptions()
{
    return {{"--plugin", "-p", true, false}, {"--set", "-s", true, true},   {"--state", "", true, false},
            {"--program", "", true, false},  {"--clamp", "", false, false}, {"--verbose", "-v", false, false},
            {"--timeout", "", true, false},  {"--preset", "", true, false}, {"--plugin-format", "", true, false}};
}

void checkStateSources(const PluginSetup& setup)
{
    if (setup.state && setup.preset)
        throw ToolError(kExitUsage, "give --state or --preset, not both (a preset is a state)");
}

void setUpPlugin(PluginHost& host, const PluginSetup& setup)
{
    if (setup.verbose && host.lv2())
        for (const std::string& note : host.lv2()->notes())
            std::fprintf(stderr, "qlume: '%s': %s\n", host.lv2()->name().c_str(), note.c_str());
    if (setup.program)
        selectProgram(host, *setup.program);
    checkStateSources(setup);
    if (setup.state)
        loadState(host, *setup.state);
    // An LV2 host looks the preset up itself; for another format the name leads to a file of the
    // factory bank, which is then loaded just as a --state file is.
    if (setup.preset && host.lv2()) {
        host.lv2()->loadPreset(*setup.preset);
    } else if (setup.preset) {
        try {
            loadState(host, factoryPresetFile(*setup.preset));
        } catch (const ToolError& error) {
            // The bank is Q-LUME's: say which option brought the file in.
            throw ToolError(error.code(), "--preset " + *setup.preset + ": " + error.what());
        }
    }
    if (setup.settings.empty())
        return;
    // Must live to the end of the function: the pointers collected in set are still read by the
    // verbose loop.
    std::optional<ParameterTable> own;
    if (!setup.table)
        own = ParameterTable::read(host);
    const ParameterTable& table = setup.table ? *setup.table : *own;
    std::vector<const ParamEntry*> set;
    for (const std::string& setting : setup.settings) {
        const ParamEntry& entry = applySetting(host, table, setting, SettingOptions{setup.clamp, setup.verbose});
        // A parameter that is set twice is listed once, at its first place: settings for A, B and
        // A again give A, B.
        if (std::find(set.begin(), set.end(), &entry) == set.end())
            set.push_back(&entry);
    }
    // Printed after the last setting, so a parameter that was set twice shows the value it ended
    // with.
    if (setup.verbose)
        for (const ParamEntry* entry : set)
            std::fprintf(stderr, "qlume: %s\n", describeValue(host, *entry).c_str());
}

std::unique_ptr<PluginHost> openPlugin(const Arguments& args, int32_t sampleRate, int32_t blockSize)
{
    return openPlugin(args, sampleRate, blockSize,
                      resolvePlugin(args.value("--plugin"), parsePluginFormat(args.value("--plugin-format"))));
}

std::unique_ptr<PluginHost> openPlugin(const Arguments& args, int32_t sampleRate, int32_t blockSize,
                                       const std::string& path)
{
    PluginSetup setup;
    setup.state = args.value("--state");
    setup.preset = args.value("--preset");
    setup.settings = args.values("--set");
    setup.program = args.value("--program");
    setup.clamp = args.flag("--clamp");
    setup.verbose = args.flag("--verbose");
    checkStateSources(setup);
    std::unique_ptr<PluginHost> host = PluginHost::load(path);
    host->configure(sampleRate, blockSize);
    setUpPlugin(*host, setup);
    return host;
}

}  // namespace qlume
