// Integrated loudness (EBU R128) of rendered audio, measured with Debian's
// libebur128 in the loudness module (Module.h), opened on first use.
#pragma once

#include <cstddef>

namespace qlume {

struct LoudnessModule;

class LoudnessMeter {
public:
    // Throws ToolError(kExitInternal) when the module or the meter cannot start.
    LoudnessMeter(int channels, int sampleRate);
    ~LoudnessMeter();
    LoudnessMeter(const LoudnessMeter&) = delete;
    LoudnessMeter& operator=(const LoudnessMeter&) = delete;

    // Frames of all channels, interleaved.
    void add(const float* interleaved, size_t frames);
    // LUFS of everything added; -inf for silence.
    double integrated();

private:
    const LoudnessModule& module_;
    void* meter_;
};

}  // namespace qlume
