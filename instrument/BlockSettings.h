// The instrument's parameters read at the block start into the settings
// records of the voice engine and the output section: the only place where
// parameter ids meet the engine's and the master chain's own units. Called
// by process only: the reads use the parameters' block memos (blockPlainValue).
#pragma once

#include "engine/EngineSettings.h"
#include "framework/Plugin.h"
#include "output/MasterChain.h"

namespace qlume {

EngineSettings readEngineSettings(mpc::Plugin& plugin);
MasterSettings readMasterSettings(mpc::Plugin& plugin);

}  // namespace qlume
