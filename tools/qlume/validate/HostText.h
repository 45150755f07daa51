// Text answers read the way a careful host reads them: into a buffer far
// larger than the interface allows, pre-filled with a marker byte, so the
// check sees how many bytes the plug-in really wrote and whether it ended
// its text with a zero.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "tools/qlume/PluginHost.h"

namespace qlume::validate {

struct HostText {
    std::string text;         // up to the first zero (or the whole buffer)
    size_t bytesWritten = 0;  // up to and including the last byte that changed
    bool terminated = false;  // also true when nothing was written at all
    intptr_t result = 0;
};

HostText readHostText(PluginHost& host, int32_t opcode, int32_t index = 0, intptr_t value = 0);

// Fails unless the text is terminated and the plug-in wrote at most
// limit + 1 bytes (the text and its zero).
void expectTextWithin(const HostText& text, size_t limit, const std::string& what);

}  // namespace qlume::validate
