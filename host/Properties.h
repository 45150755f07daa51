// The dispatcher's descriptive answers: bounded text copies into host
// buffers, pin and parameter properties, and the capability table.
#pragma once

#include <cstddef>
#include <cstdint>

#include "framework/Plugin.h"
#include "host/Vst2Abi.h"

namespace mpc {

// Host text limits, in characters; the host's buffer holds one byte more.
constexpr size_t kProgramNameLimit = 24;
constexpr size_t kParamTextLimit = 31;
constexpr size_t kEffectNameLimit = 32;
constexpr size_t kVendorLimit = 64;
constexpr size_t kLabelLimit = 63;
constexpr size_t kShortLabelLimit = 7;

// Copies at most limit characters of source (null reads as empty) and a
// terminating zero.
void copyBounded(char* destination, const char* source, size_t limit);

// Fills a pin record for an input or output channel; false when the channel
// does not exist.
bool fillPinProperties(vst2::VstPinProperties& pin, const char* prefix, int32_t channel, int32_t count);

void fillParameterProperties(vst2::VstParameterProperties& properties, const ParamInfo& info);

// effCanDo: 1 yes, -1 no, 0 don't know.
intptr_t canDo(const Plugin& plugin, const char* text);

}  // namespace mpc
