// The control page's view of `qlume play`: one plug-in of the playing chain
// through the player's ControlSurface (the page has one per plug-in).
// State files travel through a private directory of our own (made with
// mkdtemp, so only this user can read it); no path from the page is used.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "tools/qlume/ControlSurface.h"
#include "tools/qlume/FactoryBank.h"
#include "tools/qlume/ui/UiControl.h"

namespace qlume {

class PlayUiControl : public UiControl {
public:
    // onChange is called (on a control thread) when the surface reports a
    // program change or a state load of this plug-in.
    PlayUiControl(ControlSurface& surface, int32_t plugin, std::function<void()> onChange);
    ~PlayUiControl() override;
    PlayUiControl(const PlayUiControl&) = delete;
    PlayUiControl& operator=(const PlayUiControl&) = delete;

    int32_t parameterCount() override { return static_cast<int32_t>(keys_.size()); }
    std::optional<std::string> descriptorText() override;
    std::string parameterName(int32_t index) override;
    std::string parameterLabel(int32_t index) override;
    std::string effectName() override { return name_; }
    UiValue value(int32_t index) override;
    bool setNormalized(int32_t index, float value) override;
    std::string setText(int32_t index, const std::string& text) override;
    bool sendMidi(uint8_t status, uint8_t data1, uint8_t data2) override;
    void panic() override;
    std::vector<uint8_t> saveState() override;
    void loadState(std::span<const uint8_t> bytes) override;
    std::vector<std::string> programNames() override;
    int32_t currentProgram() override;
    void selectProgram(int32_t program) override;
    UiStatus status() override;
    std::string parameterCategory(int32_t index) override;
    bool automatable(int32_t index) override;
    bool canBypass() override { return true; }
    bool bypassed() override { return surface_.bypassed(plugin_); }
    void setBypass(bool bypassed) override { surface_.setBypass(plugin_, bypassed); }
    UiMeters meters() override;
    bool canLearn() override { return true; }
    void learn(int32_t index) override { surface_.learn(plugin_, index); }
    void cancelLearn() override { surface_.cancelLearn(); }
    int32_t learning() override;
    void forget(int32_t index) override { surface_.unmap(plugin_, index); }
    std::vector<UiMapping> mappings() override;
    // Q-LUME's factory bank, by category, when the tool finds it.
    std::vector<UiPreset> presets() override;
    void loadPreset(size_t preset) override;

private:
    ControlSurface& surface_;
    int32_t plugin_;
    std::string name_;
    std::vector<ParamEntry> entries_;
    std::vector<std::string> keys_;  // how the surface finds each parameter
    std::string directory_;          // private, for state files
    int subscription_ = 0;
    std::optional<FactoryBank> bank_;
    std::vector<size_t> bankOrder_;  // the bank's patches in the order the page lists them
};

}  // namespace qlume
