#include <cstdio>

#include "tools/qlume/Commands.h"
#include "tools/qlume/Parameters.h"
#include "tools/qlume/PluginFinder.h"
#include "tools/qlume/StateFile.h"

namespace qlume {

std::vector<OptionDef> pluginOptions()
{
    return {{"--plugin", "-p", true, false}, {"--set", "-s", true, true}, {"--state", "", true, false}};
}

std::unique_ptr<PluginHost> openPlugin(const Arguments& args, int32_t sampleRate, int32_t blockSize)
{
    std::unique_ptr<PluginHost> host = PluginHost::load(resolvePlugin(args.value("--plugin")));
    host->configure(sampleRate, blockSize);
    if (const auto state = args.value("--state"))
        loadState(*host, *state);
    const std::vector<std::string> settings = args.values("--set");
    if (!settings.empty()) {
        const ParameterTable table = ParameterTable::read(*host);
        for (const std::string& setting : settings)
            applySetting(*host, table, setting);
    }
    return host;
}

}  // namespace qlume
