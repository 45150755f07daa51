/*
 * Opens input files defensively and reads them in pieces under a size cap. openChecked does all
 * checks on the open descriptor, so what was checked is what gets read, and hands that descriptor
 * to its caller, which must close it. readInputFile goes on to read the contents, while
 * checkInputFile closes at once.
 */
#include "tools/qlume/InputFile.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "tools/qlume/ToolError.h"

namespace qlume {

namespace {

// Whole mebibytes only, the remainder dropped: 67108864 bytes give "64 MiB".
std::string sizeText(size_t bytes) { return std::to_string(bytes / (1024 * 1024)) + " MiB"; }

// Opens without blocking (a FIFO with no writer would wait forever) and
// refuses everything but a regular file of a sane size.
int openChecked(const std::string& path, size_t maxBytes)
{
    const int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0)
        throw ToolError(kExitFile, path + ": cannot open: " + std::strerror(errno));
    struct stat info {};
    if (::fstat(fd, &info) != 0) {
        // Saved first, because close may overwrite errno before the message is built.
        const int error = errno;
        ::close(fd);
        throw ToolError(kExitFile, path + ": cannot read: " + std::strerror(error));
    }
    // The type is tested before the size, since st_size tells the content length only for a
    // regular file.
    if (!S_ISREG(info.st_mode)) {
        ::close(fd);
        const char* what = S_ISDIR(info.st_mode)                            ? "a directory"
                           : S_ISFIFO(info.st_mode)                         ? "a FIFO"
                           : S_ISCHR(info.st_mode) || S_ISBLK(info.st_mode) ? "a device"
                                                                            : "not a regular file";
        throw ToolError(kExitFile, path + ": is " + std::string(what) + ", not a file");
    }
    // A file of exactly maxBytes is accepted.
    if (static_cast<uint64_t>(info.st_size) > maxBytes) {
        ::close(fd);
        throw ToolError(kExitFile, path + ": " + std::to_string(info.st_size) + " bytes is more than the " +
                                       sizeText(maxBytes) + " an input may have");
    }
    return fd;
}

}  // namespace

// An empty file gives an empty vector, not an error.
std::vector<uint8_t> readInputFile(const std::string& path, size_t maxBytes)
{
    const int fd = openChecked(path, maxBytes);
    std::vector<uint8_t> bytes;
    uint8_t buffer[65536];
    for (;;) {
        const ssize_t n = ::read(fd, buffer, sizeof buffer);
        // A signal interrupted the read before any data arrived; nothing is lost by trying again.
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0) {
            const int error = errno;
            ::close(fd);
            throw ToolError(kExitFile, path + ": read error: " + std::strerror(error));
        }
        if (n == 0)
            break;
        // The file may have grown since it was measured: the cap holds anyway.
        if (bytes.size() + static_cast<size_t>(n) > maxBytes) {
            ::close(fd);
            throw ToolError(kExitFile, path + ": more than the " + sizeText(maxBytes) + " an input may have");
        }
        // Only the n bytes just read are appended, as a read may fill less than the buffer.
        bytes.insert(bytes.end(), buffer, buffer + n);
    }
    ::close(fd);
    return bytes;
}

void checkInputFile(const std::string& path, size_t maxBytes) { ::close(openChecked(path, maxBytes)); }

}  // namespace qlume
