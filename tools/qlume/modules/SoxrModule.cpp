// The resampler module: libsoxr's functions the tool calls (AudioLibraries.h).
#include <string_view>

#include "tools/qlume/AudioLibraries.h"
#include "tools/qlume/Module.h"

extern "C" __attribute__((visibility("default"))) const void* qlume_module(const char* toolVersion)
{
    static constexpr qlume::SoxrModule table{&soxr_create, &soxr_process, &soxr_delete, &soxr_io_spec,
                                             &soxr_quality_spec};
    // A version text that differs in even one character yields null, so the caller must check the
    // result before reading the table.
    return std::string_view(toolVersion) == QLUME_TOOL_VERSION ? &table : nullptr;
}
