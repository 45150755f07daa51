// One LV2 plug-in instance behind the tool's plug-in interface.
//
// How it fits: every command drives plug-ins through PluginHost, which talks
// to a VST 2 record (AEffect) through its dispatcher, parameter callbacks and
// processReplacing. An LV2 plug-in gets an AEffect of its own, made here and
// answered by this class, so render, batch, play, info, state, validate and
// bench host it through the very calls they already make; PluginHost::load
// opens "lv2:URI" paths this way instead of dlopen-ing a library.
//
// - Parameters are the control input ports (except the host-driven
//   lv2:enabled and lv2:freeWheeling ones), in port order. They are
//   described through the same JSON descriptor call ('MPcs') that Q-LUME
//   answers, built from the Turtle: the symbol is the id, ranges (times the
//   rate for lv2:sampleRate ports), the unit's symbol, lv2:toggled as a
//   switch, lv2:integer as a whole number, lv2:enumeration as a choice of
//   its scale points' labels (the choice's index stands for the point's
//   value), logarithmic ports on a log scale. So --set, --automate, info and
//   the control page need nothing LV2-specific.
// - Presets (pset:Preset related to the plug-in) are the programs, by label.
// - The state chunk is the plug-in's state (port values and state
//   properties) as Turtle text, so .fxp/.bin files, the page's state
//   buttons and the validator's state checks work; saveStateFile and
//   loadStateFile write and read an LV2 preset bundle (.ttl) instead.
// - The transport a block gets through audioMasterGetTime is sent to the
//   plug-in as a time:Position object whenever it does not follow on from
//   the last block; MIDI arrives in the same atom sequence at its frames.
// - Every port is connected: unused ports (CV, outputs the chain does not
//   read, atom outputs) get scratch buffers of the right size.
// - The worker: offline (audioMasterGetCurrentProcessLevel says so) the work
//   runs at once inside schedule_work and the responses are delivered after
//   run, so renders repeat exactly; live, a thread of its own does the work
//   and the responses reach the plug-in at the next block.
// - Calls into the plug-in are marked "CALL of 'NAME'" for the crash and
//   time-out messages (instantiate, run, restore, save, work, ...).
#pragma once

#include <lilv/lilv.h>

#include <memory>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "host/Vst2Abi.h"
#include "tools/qlume/PluginHost.h"
#include "tools/qlume/lv2/Lv2Host.h"

namespace qlume::lv2 {

class Instance;

class Lv2Plugin final : public Lv2Hosted {
public:
    // Checks the plug-in's required features and ports and makes the record;
    // the LV2 instance itself is made at the first call that needs it (the
    // audio set-up decides its rate). Throws ToolError(kExitPluginLoad).
    static std::unique_ptr<Lv2Plugin> open(const std::string& uri, vst2::AudioMasterCallback master);
    ~Lv2Plugin() override;
    Lv2Plugin(const Lv2Plugin&) = delete;
    Lv2Plugin& operator=(const Lv2Plugin&) = delete;

    vst2::AEffect* effect() override;
    const LilvPlugin* plugin() const;
    const std::string& uri() const override;
    const std::string& name() const override;
    nlohmann::json describe() override;
    std::vector<std::string> notes() const override;
    void loadPreset(const std::string& labelOrUri) override;
    void saveStateFile(const std::string& path) override;
    void loadStateFile(const std::string& path) override;

private:
    Lv2Plugin() = default;
    std::unique_ptr<Instance> instance_;
};

// installLv2Host, printDescription and printUnopened: Lv2Host.h.

// Features qlume gives LV2 plug-ins, by URI.
const std::vector<std::string>& supportedFeatures();

}  // namespace qlume::lv2
