// The play module: qlume play (PlayCommand.cpp) and its JACK client
// (LivePlayer.cpp), which alone link libjack.
#include <string_view>

#include "tools/qlume/Commands.h"
#include "tools/qlume/Module.h"

extern "C" __attribute__((visibility("default"))) const void* qlume_module(const char* toolVersion)
{
    static constexpr qlume::PlayModule table{&qlume::runPlay};
    return std::string_view(toolVersion) == QLUME_TOOL_VERSION ? &table : nullptr;
}
