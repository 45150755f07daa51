// One audio block of the instrument, voices and master chain together, over
// the engine's and the output section's records: what the instrument's
// process does once it has read its parameters into the two settings records.
#pragma once

#include "engine/VoiceEngine.h"
#include "framework/ProcessContext.h"
#include "output/MasterChain.h"

namespace qlume {

// Leaves everything unchanged for a block of no frames or without a usable
// first output buffer. Otherwise it sanitises a copy of the context (tempo,
// song position, event count) and the gate clock, runs the engine's control
// update, renders the voices into the output buffers up to each event's frame
// and applies the event there, and runs the master chain over the block in
// place (silence while the section has no lines).
void renderBlock(VoiceEngine& engine, MasterChain& master, const EngineSettings& engineSettings,
                 const MasterSettings& masterSettings, const mpc::ProcessContext& context);

}  // namespace qlume
