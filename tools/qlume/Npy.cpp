#include "tools/qlume/Npy.h"

#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <vector>

#include "tools/qlume/BatchWorker.h"
#include "tools/qlume/TemporaryFile.h"
#include "tools/qlume/ToolError.h"

namespace qlume {

namespace {

// The header is padded so the data starts on this boundary, as NumPy does.
constexpr size_t kHeaderAlignment = 64;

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

// An earlier array of the same shape, to take rows from; null otherwise.
std::FILE* openEarlier(const std::string& path, const std::string& header)
{
    std::FILE* file = std::fopen(path.c_str(), "rb");
    if (!file)
        return nullptr;
    std::string start(header.size(), '\0');
    if (std::fread(start.data(), 1, start.size(), file) != start.size() || start != header) {
        std::fclose(file);
        return nullptr;
    }
    return file;
}

bool readPart(const std::string& path, int32_t channels, int32_t frames, std::vector<float>& row)
{
    std::FILE* file = std::fopen(path.c_str(), "rb");
    if (!file)
        return false;
    uint32_t shape[2] = {0, 0};
    const bool ok = std::fread(shape, sizeof shape, 1, file) == 1 && shape[0] == static_cast<uint32_t>(channels) &&
                    shape[1] == static_cast<uint32_t>(frames) &&
                    std::fread(row.data(), sizeof(float), row.size(), file) == row.size();
    std::fclose(file);
    if (!ok)
        throw ToolError(kExitFile, path + " does not hold " + std::to_string(channels) + " channels of " +
                                       std::to_string(frames) + " frames like the shard's other items");
    return true;
}

}  // namespace

void writeShardArray(const std::string& path, const std::string& partsFolder, uint64_t shardIndex, uint64_t shardCount,
                     uint64_t totalJobs, int32_t channels, int32_t frames)
{
    const uint64_t items = totalJobs > shardIndex ? (totalJobs - shardIndex + shardCount - 1) / shardCount : 0;
    if (channels == 0 || frames == 0) {
        for (uint64_t r = 0; r < items && channels == 0; ++r) {
            std::FILE* file = std::fopen(packPartPath(partsFolder, shardIndex + r * shardCount).c_str(), "rb");
            uint32_t shape[2] = {0, 0};
            if (file && std::fread(shape, sizeof shape, 1, file) == 1) {
                channels = static_cast<int32_t>(shape[0]);
                frames = static_cast<int32_t>(shape[1]);
            }
            if (file)
                std::fclose(file);
        }
    }
    const std::string header = headerFor(items, channels, frames);
    std::FILE* earlier = openEarlier(path, header);
    TemporaryFile temporary(path);
    std::FILE* out = ::fdopen(temporary.releaseDescriptor(), "wb");
    if (!out)
        throw ToolError(kExitFile, "cannot write " + path + ": " + std::strerror(errno));
    bool ok = std::fwrite(header.data(), 1, header.size(), out) == header.size();
    std::vector<float> row(static_cast<size_t>(channels) * static_cast<size_t>(frames));
    for (uint64_t r = 0; r < items && ok; ++r) {
        if (!readPart(packPartPath(partsFolder, shardIndex + r * shardCount), channels, frames, row)) {
            const bool kept =
                earlier && std::fseek(earlier, static_cast<long>(header.size() + r * row.size() * 4), SEEK_SET) == 0 &&
                std::fread(row.data(), sizeof(float), row.size(), earlier) == row.size();
            if (!kept)
                std::fill(row.begin(), row.end(), 0.0f);
        }
        ok = std::fwrite(row.data(), sizeof(float), row.size(), out) == row.size();
    }
    const int error = errno;
    if (earlier)
        std::fclose(earlier);
    if (std::fclose(out) != 0 || !ok)
        throw ToolError(kExitFile, "cannot write " + path + ": " + std::strerror(ok ? errno : error));
    temporary.commit();
    std::error_code ignored;
    std::filesystem::remove_all(partsFolder, ignored);
}

}  // namespace qlume
