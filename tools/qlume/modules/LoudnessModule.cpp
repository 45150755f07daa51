// The loudness module: libebur128's integrated loudness behind LoudnessModule.
#include <ebur128.h>

#include <cmath>
#include <string_view>

#include "tools/qlume/Module.h"

namespace {

// Gives null when libebur128 cannot make the state. EBUR128_MODE_I asks for what the integrated
// loudness needs.
void* openMeter(unsigned channels, unsigned long sampleRate)
{
    return ebur128_init(channels, sampleRate, EBUR128_MODE_I);
}

void addFrames(void* meter, const float* interleaved, size_t frames)
{
    ebur128_add_frames_float(static_cast<ebur128_state*>(meter), interleaved, frames);
}

// The start value is minus infinity, which is also what libebur128 reports when no block passes
// its gate.
double loudness(void* meter)
{
    double value = -HUGE_VAL;
    ebur128_loudness_global(static_cast<ebur128_state*>(meter), &value);
    return value;
}

// ebur128_destroy nulls the pointer it is given, which is this local copy; the caller's meter must
// not be used again.
void closeMeter(void* meter)
{
    auto* state = static_cast<ebur128_state*>(meter);
    ebur128_destroy(&state);
}

}  // namespace

extern "C" __attribute__((visibility("default"))) const void* qlume_module(const char* toolVersion)
{
    static constexpr qlume::LoudnessModule table{&openMeter, &addFrames, &loudness, &closeMeter};
    return std::string_view(toolVersion) == QLUME_TOOL_VERSION ? &table : nullptr;
}
