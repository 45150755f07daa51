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
};

}  // namespace qlume
