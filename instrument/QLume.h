// The Q-LUME instrument: identity and parameters (instrument/), the voice
// engine it owns (engine/) and its output section (output/).
#pragma once

#include <string>

#include "engine/VoiceEngine.h"
#include "framework/Plugin.h"
#include "instrument/BlockSettings.h"
#include "output/MasterChain.h"

class QLume final : public mpc::Plugin {
public:
    QLume();  // instrument/QLume.cpp: identity and the 145 parameters
    ~QLume() override;

    // instrument/Lifecycle.cpp: the parameters read into the engine's and
    // the output section's settings records, which do the work.
    void prepare(double sampleRate, int32_t maxBlockSize) override;
    void reset() override;
    void process(const mpc::ProcessContext& context) override;
    bool getParameterDisplay(int32_t index, std::string& text,
                             float plain) override;  // instrument/DisplayTexts.cpp

    qlume::VoiceEngine engine;          // voices, LFO, controllers, block values
    qlume::MasterChain master;          // gate, echo, reverb, chorus, output stage
    qlume::BlockSettingsMemo settings;  // the parameters as the last block read them
};
