/*
 * Forwards the tool's LV2 calls to a table of function pointers that the lv2 module fills, so the
 * code linked here makes no lilv call of its own.
 */
#include "tools/qlume/lv2/Lv2Host.h"

#include "tools/qlume/Module.h"

namespace qlume::lv2 {

namespace {

const Lv2Module& module() { return moduleTable<Lv2Module>(kLv2Module); }

}  // namespace

void installLv2Host()
{
    // The lambda asks for the table only when a plug-in is opened, so installing the opener does
    // not itself fetch it.
    PluginHost::setLv2Opener(
        [](const std::string& uri, vst2::AudioMasterCallback master) { return module().open(uri, master); });
}

std::optional<std::string> find(const std::string& given, bool readNames) { return module().find(given, readNames); }

std::vector<std::string> closestNames(const std::string& given, size_t count)
{
    return module().closestNames(given, count);
}

std::vector<std::string> searchPath() { return module().searchPath(); }

void printDescription(const nlohmann::json& description) { module().printDescription(description); }

void printUnopened(const std::string& path, bool json) { module().printUnopened(path, json); }

}  // namespace qlume::lv2
