// A shard's audio as one NumPy array (format version 1.0): float32, shape
// (items, channels, frames), little-endian, C order.
//
// The workers write each item's row where it belongs in NAME.npy.rows, a
// file laid out as the finished array (rows not yet written read as zeros),
// made by the first item that ends; when the shard completes it is renamed
// to NAME.npy. Until then it holds what a resumed shard keeps, and an earlier
// NAME.npy stays as it was.
#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

namespace qlume {

// Where the rows of the array at npyPath wait: npyPath + ".rows".
std::string shardRowsPath(const std::string& npyPath);
// The number of jobs of the shard (every shardCount-th of totalJobs, from shardIndex).
uint64_t shardItems(uint64_t totalJobs, uint64_t shardIndex, uint64_t shardCount);

// A worker's way into the rows file.
class ShardRows {
public:
    ShardRows(std::string rowsPath, uint64_t items) : path_(std::move(rowsPath)), items_(items) {}
    ~ShardRows();
    ShardRows(const ShardRows&) = delete;
    ShardRows& operator=(const ShardRows&) = delete;

    // Writes row (the item's place in the shard) from its channels of equal
    // length, making the file where there is none. Throws ToolError(kExitFile)
    // on a failed write, or when the file holds items of another shape.
    void write(uint64_t row, const std::vector<std::vector<float>>& channels);

private:
    void open(const std::string& header, uint64_t size);

    std::string path_;
    uint64_t items_;
    int fd_ = -1;
    std::string header_;  // the header the open file was found to have
};

// Before a shard's jobs run: a fresh run removes rows an interrupted run
// left; a resumed one starts from them or, where there are none, from a copy
// of the earlier array. Throws ToolError(kExitFile).
void prepareShardRows(const std::string& npyPath, bool resume);

// When the shard completes: the rows become the array at npyPath; where no
// item wrote a row, the array is items rows of zeros of the shape given
// (channels and frames 0 when none is known). Throws ToolError(kExitFile).
void finishShardArray(const std::string& npyPath, uint64_t items, int32_t channels, int32_t frames);

}  // namespace qlume
