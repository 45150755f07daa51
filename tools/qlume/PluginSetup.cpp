#include <cstdio>

#include "tools/qlume/Commands.h"
#include "tools/qlume/Parameters.h"
#include "tools/qlume/PluginFinder.h"
#include "tools/qlume/PluginSetup.h"
#include "tools/qlume/StateFile.h"

namespace qlume {

std::vector<OptionDef> pluginOptions()
{
    return {{"--plugin", "-p", true, false}, {"--set", "-s", true, true}, {"--state", "", true, false}};
}

void setUpPlugin(PluginHost& host, const PluginSetup& setup)
{
    if (setup.state)
        loadState(host, *setup.state);
    if (!setup.settings.empty()) {
        const ParameterTable table = ParameterTable::read(host);
        for (const std::string& setting : setup.settings)
            applySetting(host, table, setting);
    }
}

std::unique_ptr<PluginHost> openPlugin(const Arguments& args, int32_t sampleRate, int32_t blockSize)
{
    std::unique_ptr<PluginHost> host = PluginHost::load(resolvePlugin(args.value("--plugin")));
    host->configure(sampleRate, blockSize);
    setUpPlugin(*host, PluginSetup{args.value("--state"), args.values("--set")});
    return host;
}

}  // namespace qlume
