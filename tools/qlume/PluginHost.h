// One loaded VST 2 plug-in instance seen from the host side: loading the
// library, the host callback a real host answers, the audio set-up and the
// block loop (events, transport, processReplacing). The render, info, state
// and bench commands are built on it, and so can a validator be.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "host/Vst2Abi.h"

namespace qlume {

namespace lv2 {
class Lv2Hosted;
}

// A plug-in record made by the host of another plug-in format (LV2, in
// tools/qlume/lv2), which owns it and answers its calls.
class ForeignRecord {
public:
    virtual ~ForeignRecord() = default;
    virtual vst2::AEffect* effect() = 0;
    virtual lv2::Lv2Hosted* lv2() { return nullptr; }
};
// Opens "lv2:URI" for PluginHost::load; throws ToolError(kExitPluginLoad).
using ForeignOpener = std::unique_ptr<ForeignRecord> (*)(const std::string& uri, vst2::AudioMasterCallback master);

// One MIDI message for the next block, at a frame inside it.
struct BlockEvent {
    int32_t frame = 0;
    uint8_t bytes[3] = {0, 0, 0};
};

// What the host's clock says at the start of a block (answer to audioMasterGetTime).
struct Transport {
    double samplePos = 0.0;
    double ppqPos = 0.0;
    double tempo = 120.0;
    double barStartPos = 0.0;
    int32_t timeSigNumerator = 4;
    int32_t timeSigDenominator = 4;
    bool playing = false;
};

// A parameter change the plug-in reported through audioMasterAutomate.
struct AutomationNotice {
    int32_t index = 0;
    float value = 0.0f;
};

class PluginHost {
public:
    // Loads the library at path and makes one instance (effOpen sent). Throws
    // ToolError(kExitPluginLoad) with the loader's own message on failure.
    // A path "lv2:URI" opens that LV2 plug-in behind a record of its own
    // (tools/qlume/lv2/Lv2Host.h), driven through the same calls.
    static std::unique_ptr<PluginHost> load(const std::string& path);
    // Installed by the LV2 host at the tool's start (lv2::installLv2Host);
    // a program without it cannot load "lv2:" paths.
    static void setLv2Opener(ForeignOpener opener);
    ~PluginHost();
    PluginHost(const PluginHost&) = delete;
    PluginHost& operator=(const PluginHost&) = delete;

    const std::string& path() const { return path_; }
    // The LV2 plug-in behind the record, or nullptr for a VST 2 library.
    lv2::Lv2Hosted* lv2() const { return foreign_ ? foreign_->lv2() : nullptr; }
    vst2::AEffect& effect() { return *effect_; }
    const vst2::AEffect& effect() const { return *effect_; }

    // The dispatcher, marked for the crash report.
    intptr_t dispatch(int32_t opcode, int32_t index = 0, intptr_t value = 0, void* ptr = nullptr, float opt = 0.0f);
    // A text-returning opcode read into a cleared buffer of generous size,
    // bounded; answer (if given) receives the dispatcher's result.
    std::string dispatchText(int32_t opcode, int32_t index = 0, intptr_t* answer = nullptr);

    float getParameter(int32_t index);
    void setParameter(int32_t index, float value);

    std::string effectName();
    std::string vendorString();
    std::string productString();
    bool isSynth() const { return (effect_->flags & vst2::effFlagsIsSynth) != 0; }
    bool hasChunks() const { return (effect_->flags & vst2::effFlagsProgramChunks) != 0; }
    int32_t numParams() const { return effect_->numParams; }

    // Sample rate and block size; the instance must be suspended.
    void configure(double sampleRate, int32_t maxBlock);
    double sampleRate() const { return sampleRate_; }
    int32_t maxBlock() const { return maxBlock_; }
    // effMainsChanged + effStartProcess, and back.
    void resume();
    void suspend();
    bool running() const { return running_; }

    // Answers audioMasterGetCurrentProcessLevel with offline (rendering) or realtime.
    void setOffline(bool offline) { offline_ = offline; }
    void setTransport(const Transport& transport);

    // Hands the block's events to the plug-in (effProcessEvents) and renders
    // frames (<= maxBlock) of audio from the input buffers into the output
    // buffers. Up to kEventCapacity events need no allocation (room for them
    // is made by configure), so the call suits an audio thread.
    static constexpr size_t kEventCapacity = 4096;
    void processBlock(std::span<const BlockEvent> events, int32_t frames);
    int32_t numInputs() const { return static_cast<int32_t>(inputs_.size()); }
    int32_t numOutputs() const { return static_cast<int32_t>(outputs_.size()); }
    // The plug-in's input buffers (maxBlock frames each), read by the next processBlock.
    float* input(int32_t channel) { return inputs_[static_cast<size_t>(channel)].data(); }
    const float* output(int32_t channel) const { return outputs_[static_cast<size_t>(channel)].data(); }
    // Writable for what the host does after the block (a bypass crossfade).
    float* output(int32_t channel) { return outputs_[static_cast<size_t>(channel)].data(); }

    // Reported by the plug-in through the host callback.
    std::function<void(const AutomationNotice&)> onAutomate;
    size_t automationCount() const { return automationCount_; }
    size_t midiOutCount() const { return midiOutCount_; }

private:
    PluginHost() = default;
    static intptr_t hostCallback(vst2::AEffect* effect, int32_t opcode, int32_t index, intptr_t value, void* ptr,
                                 float opt);
    intptr_t answer(int32_t opcode, int32_t index, intptr_t value, void* ptr, float opt);

    // Marks a call for the crash report; an LV2 plug-in's record marks the
    // LV2 calls it makes itself, so the report names those.
    struct CallMark;

    std::string path_;
    std::string directory_;
    std::unique_ptr<ForeignRecord> foreign_;
    void* library_ = nullptr;
    vst2::AEffect* effect_ = nullptr;
    double sampleRate_ = 48000.0;
    int32_t maxBlock_ = 128;
    bool running_ = false;
    bool offline_ = true;
    bool transportChanged_ = true;
    vst2::VstTimeInfo timeInfo_{};
    std::vector<std::vector<float>> inputs_;
    std::vector<std::vector<float>> outputs_;
    std::vector<float*> inputPointers_;
    std::vector<float*> outputPointers_;
    std::vector<vst2::VstMidiEvent> midiEvents_;
    std::vector<unsigned char> eventList_;
    std::vector<char> textBuffer_;
    size_t automationCount_ = 0;
    size_t midiOutCount_ = 0;
};

// The name of a dispatcher opcode, for messages ("effProcessEvents").
const char* opcodeName(int32_t opcode);

}  // namespace qlume
