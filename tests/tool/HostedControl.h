// The control page's view of a loaded plug-in without a live audio side:
// every call goes straight to the plug-in under one lock, parameter moves
// go through a small bounded queue that the test drains as an audio thread
// would, and MIDI is kept for inspection. For the server's own tests.
#pragma once

#include <array>
#include <cstdint>
#include <deque>
#include <mutex>
#include <utility>

#include "tools/qlume/PluginHost.h"
#include "tools/qlume/StateFile.h"
#include "tools/qlume/ui/UiControl.h"

namespace tooltest {

class HostedControl : public qlume::UiControl {
public:
    HostedControl(qlume::PluginHost& host, size_t queueCapacity) : host_(host), capacity_(queueCapacity) {}

    int32_t parameterCount() override { return host_.numParams(); }
    std::optional<std::string> descriptorText() override
    {
        std::lock_guard lock(mutex_);
        const char* text = nullptr;
        const intptr_t length = host_.dispatch(vst2::effVendorSpecific, vst2::fourCc('M', 'P', 'c', 's'), 1, &text);
        if (length <= 0 || !text)
            return std::nullopt;
        return std::string(text, static_cast<size_t>(length));
    }
    std::string parameterName(int32_t index) override { return text(vst2::effGetParamName, index); }
    std::string parameterLabel(int32_t index) override { return text(vst2::effGetParamLabel, index); }
    std::string effectName() override { return text(vst2::effGetEffectName, 0); }
    qlume::UiValue value(int32_t index) override
    {
        std::lock_guard lock(mutex_);
        return {host_.getParameter(index), host_.dispatchText(vst2::effGetParamDisplay, index)};
    }
    std::string displayText(int32_t index) { return text(vst2::effGetParamDisplay, index); }
    bool setNormalized(int32_t index, float value) override
    {
        std::lock_guard lock(mutex_);
        if (queue_.size() >= capacity_)
            return false;
        queue_.emplace_back(index, value);
        highWater_ = std::max(highWater_, queue_.size());
        return true;
    }
    std::string setText(int32_t index, const std::string& typed) override
    {
        std::lock_guard lock(mutex_);
        std::string buffer = typed;
        return host_.dispatch(vst2::effString2Parameter, index, 0, buffer.data()) != 0 ? "" : "refused";
    }
    bool sendMidi(uint8_t status, uint8_t data1, uint8_t data2) override
    {
        std::lock_guard lock(mutex_);
        if (midiRoom_ == 0)
            return false;
        --midiRoom_;
        midi_.push_back({status, data1, data2});
        return true;
    }
    void panic() override
    {
        std::lock_guard lock(mutex_);
        ++panics_;
    }
    std::vector<uint8_t> saveState() override
    {
        std::lock_guard lock(mutex_);
        return qlume::makeProgramFile(host_);
    }
    void loadState(std::span<const uint8_t> bytes) override
    {
        std::lock_guard lock(mutex_);
        qlume::applyProgramFile(host_, bytes, "uploaded state");
    }
    bool automatable(int32_t index) override
    {
        std::lock_guard lock(mutex_);
        return host_.dispatch(vst2::effCanBeAutomated, index) != 0;
    }
    // A bank of presets, each a program file applied as a state.
    std::vector<std::pair<qlume::UiPreset, std::vector<uint8_t>>> bank;
    std::vector<qlume::UiPreset> presets() override
    {
        std::vector<qlume::UiPreset> out;
        for (const auto& entry : bank)
            out.push_back(entry.first);
        return out;
    }
    void loadPreset(size_t preset) override { loadState(bank.at(preset).second); }
    std::vector<std::string> programNames() override { return {}; }
    int32_t currentProgram() override { return 0; }
    void selectProgram(int32_t) override {}
    qlume::UiStatus status() override { return {}; }

    // What an audio thread does at a period start: applies the queued values.
    size_t drain()
    {
        std::lock_guard lock(mutex_);
        const size_t n = queue_.size();
        for (const auto& [index, value] : queue_)
            host_.setParameter(index, value);
        queue_.clear();
        return n;
    }
    size_t highWater()
    {
        std::lock_guard lock(mutex_);
        return highWater_;
    }
    std::vector<std::array<uint8_t, 3>> midi()
    {
        std::lock_guard lock(mutex_);
        return midi_;
    }
    // How many more MIDI messages the host's queue takes (as if full after them).
    void setMidiRoom(size_t room)
    {
        std::lock_guard lock(mutex_);
        midiRoom_ = room;
    }
    int panics()
    {
        std::lock_guard lock(mutex_);
        return panics_;
    }

private:
    std::string text(int32_t opcode, int32_t index)
    {
        std::lock_guard lock(mutex_);
        return host_.dispatchText(opcode, index);
    }

    qlume::PluginHost& host_;
    size_t capacity_;
    std::mutex mutex_;
    std::deque<std::pair<int32_t, float>> queue_;
    size_t highWater_ = 0;
    std::vector<std::array<uint8_t, 3>> midi_;
    size_t midiRoom_ = SIZE_MAX;
    int panics_ = 0;
};

}  // namespace tooltest
