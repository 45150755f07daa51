// A chain of plug-ins played as one instrument: the first plug-in gets the
// MIDI and the chain's audio input, each plug-in's outputs feed the next
// one's inputs, and the last one's outputs are the chain's outputs.
//
// Set-up (control thread; may allocate, throws ToolError as PluginHost does):
//     Chain chain(48000.0, 128);                  // sample rate, largest block
//     PluginHost& first = chain.add(path);       // loaded and configured
//     setUpPlugin(first, setup);                 // state, program, settings
//     ...                                        // more add() calls in order
//     chain.setOffline(false);                  // for live playing
//     chain.resume();
// Per block (audio thread; allocates, locks and waits on nothing):
//     chain.setTransport(transport);             // the host clock at the block's start
//     chain.addEvent(0, event);                  // MIDI for plug-in 0 (any plug-in may get events)
//     chain.process(input, inputChannels, frames);
//     chain.output(c)                            // c < numOutputs(), frames samples
//     chain.firstNonFinite()                     // plug-in whose output held NaN/inf, or -1
// process() hands each plug-in its events and clears them; up to
// PluginHost::kEventCapacity events per plug-in and block are kept, more are
// dropped (addEvent answers false).
//
// Routing from a source with S channels into a plug-in with I inputs: no
// source (or S = 0) gives silence, a mono source goes to every input, else
// channel i goes to input i and inputs beyond S get silence. The chain's
// input follows the same rule into the first plug-in.
//
// Bypass (setBypass, from any thread): the plug-in goes on processing, so its
// clock and tails go on, but what leaves its stage is its input (by the rule
// above, one input to every output), or silence for an instrument or a
// plug-in without inputs; the change is a short crossfade, never a step.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "tools/qlume/PluginHost.h"

namespace qlume {

class Chain {
public:
    Chain(double sampleRate, int32_t maxBlock);
    ~Chain();
    Chain(const Chain&) = delete;
    Chain& operator=(const Chain&) = delete;

    // Loads the plug-in at path, sets it to the chain's rate and block size
    // and appends it; the reference stays valid as long as the chain.
    PluginHost& add(const std::string& path);

    size_t size() const { return stages_.size(); }
    PluginHost& plugin(size_t position) { return *stages_[position].host; }
    // The plug-in's effect name, or its file name when it gives none.
    const std::string& name(size_t position) const { return stages_[position].name; }
    double sampleRate() const { return sampleRate_; }
    int32_t maxBlock() const { return maxBlock_; }

    // What every plug-in is told about the processing level (offline by default).
    void setOffline(bool offline);
    // Every plug-in switched on (effMainsChanged, effStartProcess) and off again.
    void resume();
    void suspend();

    bool addEvent(size_t position, const BlockEvent& event);
    // The clock every plug-in is told for the next block (audioMasterGetTime).
    void setTransport(const Transport& transport);
    // Runs one block of frames (<= maxBlock) through every plug-in in order.
    // input holds inputChannels pointers to frames samples each; it may be null.
    void process(const float* const* input, int32_t inputChannels, int32_t frames);

    int32_t numInputs() const { return stages_.empty() ? 0 : stages_.front().host->numInputs(); }
    int32_t numOutputs() const { return stages_.empty() ? 0 : stages_.back().host->numOutputs(); }
    const float* output(int32_t channel) const { return stages_.back().host->output(channel); }

    // From any thread; the audio thread crossfades to it over the next blocks.
    void setBypass(size_t position, bool bypassed);
    bool bypassed(size_t position) const;

    // The first plug-in (position) whose output held NaN or infinity in any
    // block since the chain was made, or -1.
    int firstNonFinite() const { return firstNonFinite_; }

private:
    struct Stage {
        std::unique_ptr<PluginHost> host;
        std::string name;
        std::vector<BlockEvent> events;  // reserved to PluginHost::kEventCapacity
        std::vector<const float*> outputs;
        std::unique_ptr<std::atomic<bool>> bypass;  // what the control side asks for
        float wet = 1.0f;                           // the audio thread's fade: 1 the plug-in, 0 its input
    };
    static void feed(PluginHost& into, const float* const* source, int32_t sourceChannels, int32_t frames);
    void fadeBypass(Stage& stage, int32_t frames) const;

    double sampleRate_;
    int32_t maxBlock_;
    std::vector<Stage> stages_;
    int firstNonFinite_ = -1;
};

}  // namespace qlume
