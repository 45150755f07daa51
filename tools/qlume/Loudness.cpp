/*
 * Measures loudness through a module's function table, holding one meter handle from construction
 * to destruction.
 */
#include "tools/qlume/Loudness.h"

#include "tools/qlume/Module.h"
#include "tools/qlume/ToolError.h"

namespace qlume {

// module_ must be declared before meter_, whose initialiser calls through it.
LoudnessMeter::LoudnessMeter(int channels, int sampleRate)
    : module_(moduleTable<LoudnessModule>(kLoudnessModule)),
      meter_(module_.open(static_cast<unsigned>(channels), static_cast<unsigned long>(sampleRate)))
{
    // Throwing here skips the destructor, so close() never gets a null handle.
    if (!meter_)
        throw ToolError(kExitInternal, "batch: cannot start the loudness meter");
}

LoudnessMeter::~LoudnessMeter() { module_.close(meter_); }

void LoudnessMeter::add(const float* interleaved, size_t frames) { module_.add(meter_, interleaved, frames); }

double LoudnessMeter::integrated() { return module_.integrated(meter_); }

}  // namespace qlume
