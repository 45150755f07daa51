// The audiofile module: libsndfile's functions the tool calls (AudioLibraries.h).
#include <string_view>

#include "tools/qlume/AudioLibraries.h"
#include "tools/qlume/Module.h"

// The initializers are positional, so their order must follow the members of SndfileModule. Static
// storage keeps the returned pointer valid after the call, and string_view compares the characters
// of toolVersion, which must not be null.
extern "C" __attribute__((visibility("default"))) const void* qlume_module(const char* toolVersion)
{
    static constexpr qlume::SndfileModule table{&sf_open,        &sf_open_fd,     &sf_open_virtual, &sf_close,
                                                &sf_error,       &sf_strerror,    &sf_format_check, &sf_command,
                                                &sf_readf_float, &sf_writef_float};
    return std::string_view(toolVersion) == QLUME_TOOL_VERSION ? &table : nullptr;
}
