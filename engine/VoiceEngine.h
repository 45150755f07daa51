// Placeholder until the voice engine lands: the interface the output section
// calls. The engine's own files replace this record with the real one.
#pragma once

#include <cstdint>

#include "framework/Plugin.h"
#include "framework/ProcessContext.h"

namespace qlume {

struct VoiceEngine {
};

void updateControls(VoiceEngine& engine, const mpc::Plugin& plugin, const mpc::ProcessContext& context,
                    float& outputGainTarget);
void renderVoices(VoiceEngine& engine, const mpc::ProcessContext& context, int32_t first, int32_t end);
void handleMidi(VoiceEngine& engine, const mpc::MidiEventRecord& event);
void prepareEngine(VoiceEngine& engine, double sampleRate);
void resetEngine(VoiceEngine& engine);

}  // namespace qlume
