// Reading the files a command is given, safely: only regular files (a
// directory, a device or a FIFO is refused rather than read or waited on) and
// never more than a cap, so no input makes the tool block or allocate without
// bound. Failures are ToolError(kExitFile) naming the file.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace qlume {

// The cap for state, bank and MIDI files: far above any real one.
constexpr size_t kMaxInputFileBytes = 64u * 1024 * 1024;

// The whole file, if it is a regular file of at most maxBytes.
std::vector<uint8_t> readInputFile(const std::string& path, size_t maxBytes = kMaxInputFileBytes);

// Checks that path names a readable regular file of at most maxBytes, for
// readers that open the file themselves.
void checkInputFile(const std::string& path, size_t maxBytes);

}  // namespace qlume
