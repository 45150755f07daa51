// One instance of the instrument set up for a measured scenario, rendered
// block by block the way the block frame drives it: flush-to-zero on, a
// playing transport at 120 beats per minute, the chord on frame 0 of the
// first block. Used by the scenario benchmark and the cross-built runner.
#pragma once

#include <algorithm>
#include <cstdint>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "framework/FloatMode.h"
#include "framework/ParamInfo.h"
#include "framework/ProcessContext.h"
#include "instrument/QLume.h"
#include "tools/benchmarks/Scenarios.h"

namespace qlumebench {

// Sets one parameter from its id and typed value, as a host's text entry would.
inline void applySetting(QLume& q, const Setting& s)
{
    for (int32_t i = 0; i < q.parameterCount(); ++i) {
        if (q.params[static_cast<size_t>(i)].id == s.id) {
            const std::optional<float> plain = mpc::parseValue(q.params[static_cast<size_t>(i)], s.value);
            if (!plain) {
                throw std::runtime_error(std::string("bad value for ") + s.id + ": " + s.value);
            }
            q.setPlain(i, *plain);
            return;
        }
    }
    throw std::runtime_error(std::string("no parameter ") + s.id);
}

class ScenarioRig {
public:
    explicit ScenarioRig(const Scenario& scenario) : instrument(std::make_unique<QLume>())
    {
        for (int32_t i = 0; i < scenario.settingCount; ++i) {
            applySetting(*instrument, scenario.settings[i]);
        }
        instrument->prepare(kSampleRate, kBlockFrames);
        instrument->reset();
        if (scenario.playsChord) {
            for (int32_t i = 0; i < 8; ++i) {
                chord[i] = {0, 0x90, kChord[i], 100, 3};
            }
            pending = 8;
        }
    }

    // Renders one block; the chord goes with the first.
    void block()
    {
        mpc::ScopedFlushToZero flush;
        std::fill(left.begin(), left.end(), 0.0f);
        std::fill(right.begin(), right.end(), 0.0f);
        float* outputs[2] = {left.data(), right.data()};
        mpc::ProcessContext c;
        c.outputs = outputs;
        c.numOutputs = 2;
        c.numFrames = kBlockFrames;
        c.sampleRate = kSampleRate;
        c.events = chord;
        c.numEvents = pending;
        c.timeInfoValid = true;
        c.transportPlaying = true;
        c.tempoValid = true;
        c.ppqPosValid = true;
        c.tempo = kTempo;
        c.samplePos = static_cast<double>(position);
        c.ppqPos = static_cast<double>(position) / kSampleRate * kTempo / 60.0;
        instrument->process(c);
        pending = 0;
        position += kBlockFrames;
    }

    int32_t soundingVoices() const { return qlume::soundingVoices(instrument->engine); }

    std::unique_ptr<QLume> instrument;
    std::vector<float> left = std::vector<float>(kBlockFrames);
    std::vector<float> right = std::vector<float>(kBlockFrames);

private:
    mpc::MidiEventRecord chord[8] = {};
    int32_t pending = 0;
    int64_t position = 0;
};

}  // namespace qlumebench
