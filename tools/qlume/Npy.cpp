#include "tools/qlume/Npy.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>

#include "tools/qlume/TemporaryFile.h"
#include "tools/qlume/ToolError.h"

namespace qlume {

namespace {

// The header is padded so the data starts on this boundary, as NumPy does.
constexpr size_t kHeaderAlignment = 64;
// Bytes read and written at a time where the file system does not copy by itself.
constexpr size_t kCopyBytes = size_t{1} << 20;

std::string headerFor(uint64_t items, int32_t channels, int32_t frames)
{
    std::string dict = "{'descr': '<f4', 'fortran_order': False, 'shape': (" + std::to_string(items) + ", " +
                       std::to_string(channels) + ", " + std::to_string(frames) + "), }";
    const size_t fixed = 10;  // magic, version and the header's length
    const size_t total = (fixed + dict.size() + 1 + kHeaderAlignment - 1) / kHeaderAlignment * kHeaderAlignment;
    dict.append(total - fixed - dict.size() - 1, ' ');
    dict.push_back('\n');
    std::string out = "\x93NUMPY";
    out.push_back(1);
    out.push_back(0);
    out.push_back(static_cast<char>(dict.size() & 0xFF));
    out.push_back(static_cast<char>(dict.size() >> 8));
    return out + dict;
}

// The shape in a header this file wrote, for a message: "shape (I, C, F)".
std::string shapeOf(const std::string& header)
{
    const size_t open = header.find("'shape': (");
    const size_t close = header.find(')', open);
    if (open == std::string::npos || close == std::string::npos)
        return "something else";
    return "shape (" + header.substr(open + 10, close - open - 10) + ")";
}

ToolError writeError(const std::string& path, int error)
{
    return ToolError(kExitFile, "cannot write " + path + ": " + std::strerror(error));
}

bool pwriteAll(int fd, const void* data, size_t size, off_t at)
{
    const auto* p = static_cast<const char*>(data);
    while (size > 0) {
        const ssize_t n = ::pwrite(fd, p, size, at);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0) {
            if (n == 0)
                errno = ENOSPC;
            return false;
        }
        p += n;
        size -= static_cast<size_t>(n);
        at += n;
    }
    return true;
}

// The first header bytes of the file at fd (as many as a header can have).
std::string readHeader(int fd)
{
    char start[10];
    if (::pread(fd, start, sizeof start, 0) != static_cast<ssize_t>(sizeof start) ||
        std::memcmp(start, "\x93NUMPY\x01\x00", 8) != 0)
        return {};
    const size_t length = 10 + static_cast<unsigned char>(start[8]) + 256u * static_cast<unsigned char>(start[9]);
    std::string header(length, '\0');
    if (::pread(fd, header.data(), length, 0) != static_cast<ssize_t>(length))
        return {};
    return header;
}

}  // namespace

std::string shardRowsPath(const std::string& npyPath) { return npyPath + ".rows"; }

uint64_t shardItems(uint64_t totalJobs, uint64_t shardIndex, uint64_t shardCount)
{
    return totalJobs > shardIndex ? (totalJobs - shardIndex + shardCount - 1) / shardCount : 0;
}

ShardRows::~ShardRows()
{
    if (fd_ >= 0)
        ::close(fd_);
}

void ShardRows::open(const std::string& header, uint64_t size)
{
    // Made whole under a temporary name and linked into place, so a worker
    // never finds a file without its header; the first link wins.
    for (int attempt = 0; attempt < 2 && fd_ < 0; ++attempt) {
        fd_ = ::open(path_.c_str(), O_RDWR | O_CLOEXEC);
        if (fd_ >= 0 || errno != ENOENT)
            break;
        TemporaryFile made(path_);
        const int fd = made.releaseDescriptor();
        // Every row is there from the start, as a hole until written.
        const bool ok =
            pwriteAll(fd, header.data(), header.size(), 0) && ::ftruncate(fd, static_cast<off_t>(size)) == 0;
        const int error = errno;
        ::close(fd);
        if (!ok)
            throw writeError(path_, error);
        if (::link(made.path().c_str(), path_.c_str()) != 0 && errno != EEXIST)
            throw writeError(path_, errno);
    }
    if (fd_ < 0)
        throw ToolError(kExitFile, "cannot open " + path_ + ": " + std::strerror(errno));
    header_ = readHeader(fd_);
}

void ShardRows::write(uint64_t row, const std::vector<std::vector<float>>& channels)
{
    const auto count = static_cast<int32_t>(channels.size());
    const auto frames = static_cast<int32_t>(channels.empty() ? 0 : channels[0].size());
    const std::string header = headerFor(items_, count, frames);
    const uint64_t rowBytes = static_cast<uint64_t>(count) * static_cast<uint64_t>(frames) * sizeof(float);
    if (fd_ < 0)
        open(header, header.size() + items_ * rowBytes);
    if (header_ != header)
        throw ToolError(kExitFile, path_ + " holds items of " + shapeOf(header_) + " (from an item before), not " +
                                       shapeOf(header) + ": every item of a packed shard needs the same length, " +
                                       "rate and channels");
    auto at = static_cast<off_t>(header.size() + row * rowBytes);
    for (const std::vector<float>& channel : channels) {
        if (!pwriteAll(fd_, channel.data(), channel.size() * sizeof(float), at))
            throw writeError(path_, errno);
        at += static_cast<off_t>(channel.size() * sizeof(float));
    }
}

void prepareShardRows(const std::string& npyPath, bool resume)
{
    const std::string rows = shardRowsPath(npyPath);
    std::error_code error;
    if (!resume) {
        std::filesystem::remove(rows, error);
        if (error)
            throw ToolError(kExitFile, "cannot remove " + rows + " of an earlier run: " + error.message());
        return;
    }
    if (std::filesystem::exists(rows) || !std::filesystem::exists(npyPath))
        return;
    // The earlier array's rows are kept: copied, as the array itself is
    // only replaced once the shard is complete again.
    const int in = ::open(npyPath.c_str(), O_RDONLY | O_CLOEXEC);
    if (in < 0)
        throw ToolError(kExitFile, "cannot read " + npyPath + ": " + std::strerror(errno));
    struct stat status {};
    ::fstat(in, &status);
    TemporaryFile copy(rows);
    const int out = copy.releaseDescriptor();
    off_t done = 0;
    bool ok = true;
    while (ok && done < status.st_size) {
        const ssize_t n = ::copy_file_range(in, &done, out, nullptr, static_cast<size_t>(status.st_size - done), 0);
        if (n < 0 && (errno == EXDEV || errno == ENOSYS || errno == EOPNOTSUPP || errno == EINVAL))
            break;  // a file system that copies nothing by itself: read and write below
        ok = n > 0 || (n < 0 && errno == EINTR);
    }
    std::vector<char> buffer(ok && done < status.st_size ? kCopyBytes : 0);
    while (ok && done < status.st_size) {
        const ssize_t n = ::pread(in, buffer.data(), buffer.size(), done);
        ok = n > 0 && pwriteAll(out, buffer.data(), static_cast<size_t>(n), done);
        done += n > 0 ? n : 0;
    }
    const int failure = errno;
    ::close(in);
    if (::close(out) != 0 || !ok)
        throw writeError(rows, ok ? errno : failure);
    copy.commit();
}

void finishShardArray(const std::string& npyPath, uint64_t items, int32_t channels, int32_t frames)
{
    const std::string rows = shardRowsPath(npyPath);
    if (!std::filesystem::exists(rows)) {
        // No item wrote a row: the header and zeros.
        const std::string header = headerFor(items, channels, frames);
        TemporaryFile made(rows);
        const int fd = made.releaseDescriptor();
        const uint64_t size =
            header.size() + items * static_cast<uint64_t>(channels) * static_cast<uint64_t>(frames) * sizeof(float);
        const bool ok =
            pwriteAll(fd, header.data(), header.size(), 0) && ::ftruncate(fd, static_cast<off_t>(size)) == 0;
        const int error = errno;
        if (::close(fd) != 0 || !ok)
            throw writeError(npyPath, ok ? errno : error);
        made.commit();
    }
    // Rows never written are holes in the file: they read as zeros.
    if (::rename(rows.c_str(), npyPath.c_str()) != 0)
        throw writeError(npyPath, errno);
}

}  // namespace qlume
