// The instrument's parameters read at the block start into the settings
// records of the voice engine and the output section: the only place where
// parameter ids meet the engine's and the master chain's own units.
#pragma once

#include "engine/EngineSettings.h"
#include "framework/Plugin.h"
#include "output/MasterChain.h"

namespace qlume {

EngineSettings readEngineSettings(const mpc::Plugin& plugin);
MasterSettings readMasterSettings(const mpc::Plugin& plugin);

}  // namespace qlume
