// libsndfile and libsoxr as the tool calls them: only commands that read or
// write audio files use the one, and only input at another sample rate the
// other, so each is linked by a module of the tool (Module.h) that answers a
// table of the library's own functions, opened on first use. Standard output
// streams and npy arrays need neither.
#pragma once

#include <sndfile.h>
#include <soxr.h>

namespace qlume {

struct SndfileModule {
    decltype(&sf_open) open;
    decltype(&sf_open_fd) openFd;
    decltype(&sf_open_virtual) openVirtual;
    decltype(&sf_close) close;
    decltype(&sf_error) error;
    decltype(&sf_strerror) strerror;
    decltype(&sf_format_check) formatCheck;
    decltype(&sf_command) command;
    decltype(&sf_readf_float) readfFloat;
    decltype(&sf_writef_float) writefFloat;
};
// libsndfile; throws ToolError(kExitInternal) when the module cannot be opened.
const SndfileModule& sndfileLibrary();

struct SoxrModule {
    decltype(&soxr_create) create;
    decltype(&soxr_process) process;
    decltype(&soxr_delete) destroy;
    decltype(&soxr_io_spec) ioSpec;
    decltype(&soxr_quality_spec) qualitySpec;
};
// libsoxr; throws as sndfileLibrary() does.
const SoxrModule& soxrLibrary();

}  // namespace qlume
