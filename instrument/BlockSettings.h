// The instrument's parameters read at the block start into the settings
// records of the voice engine and the output section: the only place where
// parameter ids meet the engine's and the master chain's own units. Called
// by process only: the reads use the parameters' block memos (blockPlainValue).
#pragma once

#include <cstdint>

#include "engine/EngineSettings.h"
#include "framework/Plugin.h"
#include "output/MasterChain.h"

namespace qlume {

EngineSettings readEngineSettings(mpc::Plugin& plugin);
MasterSettings readMasterSettings(mpc::Plugin& plugin);

// Both records as the last block read them, and the plugin's count of value
// writes (mpc::Plugin::valueWrites) they were read at.
struct BlockSettingsMemo {
    bool read = false;
    uint32_t writes = 0;
    EngineSettings engine;
    MasterSettings master;
};

// Reads both records anew unless no parameter value was written since the
// memo's were read: most blocks change no parameter, and then skip the reads
// (and their conversions to frequency factors) altogether.
void readBlockSettings(BlockSettingsMemo& memo, mpc::Plugin& plugin);

}  // namespace qlume
