// The engine rig with its settings read from a QLume's parameters at every
// block, as the instrument's process reads them: tests that set parameters
// by index and hear the voices alone (no master chain).
#pragma once

#include <memory>

#include "instrument/BlockSettings.h"
#include "instrument/ParamIds.h"
#include "instrument/QLume.h"
#include "tests/engine/EngineRig.h"

namespace instrumenttest {

struct ParamEngineRig : enginetest::EngineRig {
    // `linkMpe`: hand the engine the MPE configuration of an instrument that
    // links the MPE parameters (QLume links none).
    explicit ParamEngineRig(double rate = 48000.0, bool linkMpe = false) : EngineRig(rate), mpeLinked(linkMpe) {}

    void readSettings() override
    {
        settings = qlume::readEngineSettings(*instrument);
        if (mpeLinked)
            linkMpe();
    }

    void set(int32_t index, float plain) { instrument->setPlain(index, plain); }

    std::unique_ptr<QLume> instrument = std::make_unique<QLume>();
    bool mpeLinked;
};

}  // namespace instrumenttest
