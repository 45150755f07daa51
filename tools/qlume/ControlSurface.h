// The control side of `qlume play`: what a prompt, a web page or any other
// front end may do to the running chain while it plays. Every operation may be
// called from any thread (calls are serialised inside); none runs on the JACK
// thread or waits for it, except where noted.
//
// Plug-ins are addressed by their chain position, 0-based here (the command
// line and the prompt write them 1-based, "2:mix=50"). Parameter keys are
// found as --set finds them: id, name, name ignoring case, or index.
//
// Where the values go:
//   - setNormalized() and "ID=@N" values travel to the audio thread through a
//     bounded lock-free queue and reach the plug-in (setParameter) at the start
//     of the next period;
//   - set() with a value in the parameter's unit or a display text, a program
//     change and a state load are dispatcher calls the plug-in may allocate
//     in, so they run on the calling (control) thread under the plug-in's own
//     threading rules, as a DAW's editor thread would make them;
//   - noteOn(), noteOff(), midi() and panic() are queued like parameter values
//     and reach the first plug-in at frame 0 of the next period.
// Errors (unknown parameter, refused value, unreadable file) are thrown as
// ToolError with a message meant for the user.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "tools/qlume/Parameters.h"

namespace qlume {

struct LivePlugin {
    std::string name;  // effGetEffectName, else the file name
    std::string path;
    int32_t numInputs = 0;
    int32_t numOutputs = 0;
    int32_t numParams = 0;
    int32_t numPrograms = 0;
    bool hasDescriptor = false;  // Q-LUME's JSON self-description (units, ranges, choices)
};

struct LiveValue {
    int32_t index = 0;
    std::string id;  // empty for plug-ins without a descriptor
    std::string name;
    float normalized = 0.0f;  // getParameter
    std::string display;      // effGetParamDisplay
    std::string unit;         // effGetParamLabel or the descriptor's unit
};

struct LiveStatus {
    bool running = false;  // the JACK client is active
    double sampleRate = 0.0;
    int32_t periodFrames = 0;  // the current JACK buffer size
    float dspLoad = 0.0f;      // JACK's DSP load, percent
    float pluginShare = 0.0f;  // time spent in the chain, percent of the period (average since the last status)
    float pluginPeak = 0.0f;   // the same, the worst period since the last status
    uint64_t xruns = 0;
    int32_t notesHeld = 0;        // note-ons minus note-offs delivered (VST 2 cannot report voices)
    uint64_t periods = 0;         // periods processed
    double processSeconds = 0.0;  // wall-clock time the JACK thread spent in them, all told
    uint64_t droppedEvents = 0;   // MIDI or parameter changes that found a full queue
    double tempo = 120.0;         // what the plug-ins were told last
    double ppqPosition = 0.0;
    bool transportPlaying = false;
    bool timebaseMaster = false;  // the tempo comes from JACK's BBT position
    int64_t audioHeapCalls = -1;  // heap calls made in the JACK thread's periods; -1 when not counted
};

// The output ports' levels since the last meters() call: linear peak and RMS
// per channel (0 when no period ran in between).
struct LiveMeters {
    std::vector<float> peak;
    std::vector<float> rms;
};

// A MIDI controller taken by the tool for a parameter: controller cc on
// channel (0..15) moves plugin's parameter index (the CC does not reach the
// plug-in).
struct MidiMapping {
    int32_t plugin = 0;
    int32_t index = 0;
    int32_t channel = 0;
    int32_t cc = 0;
    bool operator==(const MidiMapping&) const = default;
};

// What changed, for listeners. index -1: any or all parameters of the plug-in.
struct LiveChange {
    enum class Kind { Parameter, Program, State } kind = Kind::Parameter;
    int32_t plugin = 0;
    int32_t index = -1;
};

class ControlSurface {
public:
    virtual ~ControlSurface() = default;

    virtual std::vector<LivePlugin> plugins() = 0;
    // The parameter table of one plug-in (from its descriptor where it has one).
    virtual std::vector<ParamEntry> parameters(int32_t plugin) = 0;
    // The plug-in's JSON self-description as it returns it now (Q-LUME's
    // 'MPcs' call); nothing for a plug-in without one.
    virtual std::optional<std::string> descriptor(int32_t plugin) = 0;
    // Current value and display text.
    virtual LiveValue get(int32_t plugin, const std::string& key) = 0;
    // "ID=VALUE" as --set takes it; returns the value read back (for "@N" the
    // value that was queued, with the display text of the moment).
    virtual LiveValue set(int32_t plugin, const std::string& assignment) = 0;
    // A normalized value, 0..1, through the queue. False when the queue was full.
    virtual bool setNormalized(int32_t plugin, int32_t index, float value) = 0;

    // MIDI for the first plug-in, at the next period's start. False when the queue was full.
    virtual bool noteOn(int32_t channel, int32_t note, int32_t velocity) = 0;
    virtual bool noteOff(int32_t channel, int32_t note) = 0;
    virtual bool midi(uint8_t status, uint8_t data1, uint8_t data2) = 0;
    // Note-offs for every held note, sustain off and all-notes-off on all channels.
    virtual void panic() = 0;

    // Program by number (0-based) or by name (case ignored).
    virtual void selectProgram(int32_t plugin, const std::string& numberOrName) = 0;
    virtual std::vector<std::string> programNames(int32_t plugin) = 0;
    virtual int32_t currentProgram(int32_t plugin) = 0;
    // .fxp or .bin, as `qlume state` writes them.
    virtual void saveState(int32_t plugin, const std::string& path) = 0;
    virtual void loadState(int32_t plugin, const std::string& path) = 0;

    virtual LiveStatus status() = 0;
    virtual LiveMeters meters() = 0;

    // Bypass done by the host: the plug-in keeps processing, its stage passes
    // its input on (silence for an instrument), with a short crossfade.
    virtual void setBypass(int32_t plugin, bool bypassed) = 0;
    virtual bool bypassed(int32_t plugin) = 0;

    // MIDI learn: the next controller that arrives on the MIDI input is
    // mapped to the parameter (replacing what that controller or that
    // parameter was mapped to before). cancelLearn() disarms it.
    virtual void learn(int32_t plugin, int32_t index) = 0;
    virtual void cancelLearn() = 0;
    // The parameter armed for learning, or nothing.
    virtual std::optional<std::pair<int32_t, int32_t>> learning() = 0;
    virtual void map(const MidiMapping& mapping) = 0;
    virtual void unmap(int32_t plugin, int32_t index) = 0;
    virtual std::vector<MidiMapping> mappings() = 0;

    // Listeners are called on a control thread after each change (a change
    // the plug-in reports through audioMasterAutomate is passed on within a
    // fraction of a second), never on the JACK thread. A listener must not
    // call unsubscribe on itself.
    using Listener = std::function<void(const LiveChange&)>;
    virtual int subscribe(Listener listener) = 0;
    virtual void unsubscribe(int token) = 0;

    // Asks the player to stop (as `quit` does); returns at once.
    virtual void requestQuit() = 0;
};

}  // namespace qlume
