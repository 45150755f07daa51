// A shard's audio as one NumPy array (format version 1.0): float32, shape
// (items, channels, frames), little-endian, C order.
#pragma once

#include <cstdint>
#include <string>

namespace qlume {

// Writes path from the parts in partsFolder (BatchWorker.h's packPartPath)
// for the jobs of the shard (every shardCount-th of totalJobs, from
// shardIndex), in job order. A job without a part keeps its row of an
// earlier array at path (a resumed shard), else gets zeros. channels and
// frames: the items' shape, or 0 to take it from the first part. The parts
// are removed once the array is in place. Throws ToolError(kExitFile).
void writeShardArray(const std::string& path, const std::string& partsFolder, uint64_t shardIndex, uint64_t shardCount,
                     uint64_t totalJobs, int32_t channels, int32_t frames);

}  // namespace qlume
