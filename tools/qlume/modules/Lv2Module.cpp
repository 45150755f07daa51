// The lv2 module: the tool's LV2 host (tools/qlume/lv2), which alone links
// lilv and the libraries it reads Turtle with.
#include <string_view>

#include "tools/qlume/Module.h"
#include "tools/qlume/lv2/Lv2Plugin.h"
#include "tools/qlume/lv2/Lv2World.h"

namespace qlume::lv2 {
namespace {

std::unique_ptr<ForeignRecord> open(const std::string& uri, vst2::AudioMasterCallback master)
{
    return Lv2Plugin::open(uri, master);
}

}  // namespace
}  // namespace qlume::lv2

extern "C" __attribute__((visibility("default"))) const void* qlume_module(const char* toolVersion)
{
    namespace lv2 = qlume::lv2;
    static constexpr lv2::Lv2Module table{
        &lv2::open, &lv2::find, &lv2::closestNames, &lv2::searchPath, &lv2::printDescription, &lv2::printUnopened};
    return std::string_view(toolVersion) == QLUME_TOOL_VERSION ? &table : nullptr;
}
