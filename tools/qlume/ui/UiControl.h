// What the control page needs from the live host: the plug-in's parameters,
// values and display texts, a way to move them, notes into the MIDI path,
// state, programs and the status line. The page's server calls these from
// its own thread; an implementation makes them safe to call from there (the
// plug-in's dispatcher is entered under the host's rules, and parameter
// values reach the audio thread only through the host's bounded queue).
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace qlume {

struct UiStatus {
    double dspLoad = 0.0;      // JACK's DSP load, percent
    double pluginShare = 0.0;  // the plug-in's share of the period, percent
    uint64_t xruns = 0;
    int32_t notesHeld = 0;  // counted from the MIDI delivered
    uint32_t sampleRate = 0;
    uint32_t periodFrames = 0;
    uint64_t droppedEvents = 0;  // values or MIDI that found the host's queue full
};

// The output's levels since the last call: linear peak and RMS per channel.
struct UiMeters {
    std::vector<float> peak;
    std::vector<float> rms;
};

// A MIDI controller (channel 0..15, controller 0..127) the tool takes to move
// parameter index of this plug-in.
struct UiMapping {
    int32_t index = 0;
    int32_t channel = 0;
    int32_t cc = 0;
    bool operator==(const UiMapping&) const = default;
};

// A preset of a bank the host offers beside the plug-in's own programs (for
// Q-LUME its factory bank).
struct UiPreset {
    std::string name;
    std::string category;
    std::string description;
};

struct UiValue {
    float normalized = 0.0f;
    std::string display;
};

class UiControl {
public:
    virtual ~UiControl() = default;

    virtual int32_t parameterCount() = 0;
    // The plug-in's JSON self-description as it returns it now; nothing
    // when it offers none (the page then uses the plain VST 2 names).
    virtual std::optional<std::string> descriptorText() = 0;
    virtual std::string parameterName(int32_t index) = 0;
    virtual std::string parameterLabel(int32_t index) = 0;
    virtual std::string effectName() = 0;

    // The current normalized value and the plug-in's own text for it
    // (effGetParamDisplay).
    virtual UiValue value(int32_t index) = 0;

    // A normalized value for the audio thread; false when the host's queue
    // is full just now (the caller keeps the value and tries again).
    virtual bool setNormalized(int32_t index, float value) = 0;
    // A typed value handed to the plug-in to parse (effString2Parameter);
    // empty when the plug-in took it, else why it did not.
    virtual std::string setText(int32_t index, const std::string& text) = 0;

    // A short MIDI message into the same path as the MIDI input port; false
    // when the host's queue is full just now and the message was dropped.
    virtual bool sendMidi(uint8_t status, uint8_t data1, uint8_t data2) = 0;
    // Every note off on every channel, whoever holds it (the host's panic).
    virtual void panic() = 0;

    // The state as .fxp bytes, and back; loadState throws ToolError with
    // the reason when the bytes are not a state this plug-in takes.
    virtual std::vector<uint8_t> saveState() = 0;
    virtual void loadState(std::span<const uint8_t> bytes) = 0;

    virtual std::vector<std::string> programNames() = 0;
    virtual int32_t currentProgram() = 0;
    virtual void selectProgram(int32_t program) = 0;

    virtual UiStatus status() = 0;

    // What a live player offers beyond the plug-in itself; a host without it
    // keeps these defaults (no groups, no bypass, no meters, no MIDI learn).
    // The group the plug-in declares for a parameter (a VST 2 category).
    virtual std::string parameterCategory(int32_t /*index*/) { return {}; }
    // False where the plug-in ignores setParameter, so moves go by text.
    virtual bool automatable(int32_t /*index*/) { return true; }
    virtual bool canBypass() { return false; }
    virtual bool bypassed() { return false; }
    virtual void setBypass(bool /*bypassed*/) {}
    // The chain's output; the same for every plug-in of a chain.
    virtual UiMeters meters() { return {}; }
    virtual bool canLearn() { return false; }
    // The next controller that arrives moves this parameter from then on.
    virtual void learn(int32_t /*index*/) {}
    virtual void cancelLearn() {}
    // The parameter of this plug-in armed for learning, or -1.
    virtual int32_t learning() { return -1; }
    virtual void forget(int32_t /*index*/) {}
    virtual std::vector<UiMapping> mappings() { return {}; }
    // The bank's presets in the order to list them, and loading one (as a
    // state); loadPreset throws ToolError with the reason it did not load.
    virtual std::vector<UiPreset> presets() { return {}; }
    virtual void loadPreset(size_t /*preset*/) {}
};

}  // namespace qlume
