// What the checks drive: one plug-in instance loaded through the tool's
// PluginHost, with output buffers the checks lay out themselves (in place,
// null channels, blocks longer than announced), random notes, a moving
// transport, and a sample check after every block.
#pragma once

#include <cstdint>
#include <memory>
#include <random>
#include <stdexcept>
#include <string>
#include <vector>

#include "tools/qlume/PluginHost.h"

namespace qlume::validate {

// A check's first failed expectation; the message is its report line.
class CheckFailure : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// A check that does not apply to this plug-in (reported as "skip").
class CheckSkipped : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

[[noreturn]] void fail(const std::string& message);
inline void expect(bool condition, const std::string& message)
{
    if (!condition)
        fail(message);
}
std::string format(const char* pattern, ...) __attribute__((format(printf, 1, 2)));

// Reproducible choices: every check gets its own stream from the run's seed.
class Random {
public:
    explicit Random(uint64_t seed) : engine_(seed) {}
    // The stream of one check: the run's seed mixed with the check's name.
    Random(uint64_t seed, const std::string& stream);
    int32_t range(int32_t low, int32_t high);  // inclusive
    float unit();                              // [0, 1)
    bool chance(double probability);
    uint8_t byte() { return static_cast<uint8_t>(engine_() & 0xFF); }

private:
    std::mt19937_64 engine_;
};

// How the output (and input) pointers of a block are laid out.
enum class Buffers {
    separate,    // every channel its own buffer, inputs separate from outputs
    inPlace,     // input channel i is output channel i (an in-place host)
    secondNull,  // output channel 1 (and later ones) null
    allNull,     // every output channel null
    noList,      // the output pointer list itself null
};

struct Note {
    uint8_t channel = 0;
    uint8_t key = 60;
};

class Session {
public:
    explicit Session(const std::string& pluginPath);

    PluginHost& host() { return *host_; }
    vst2::AEffect& effect() { return host_->effect(); }
    int32_t numParams() const { return host_->numParams(); }
    int32_t numOutputs() const { return std::max(host_->effect().numOutputs, 0); }
    int32_t numInputs() const { return std::max(host_->effect().numInputs, 0); }

    // Suspends, sets rate and announced block size, resumes.
    void setUp(double sampleRate, int32_t blockSize);
    double sampleRate() const { return sampleRate_; }

    // Queues a message for the next block at a frame inside it.
    void queue(int32_t frame, uint8_t status, uint8_t data1, uint8_t data2);
    // Note-ons on random channels at random frames of the next block of
    // frames (and note-offs for some that sound); remembers what sounds.
    void playRandomNotes(Random& random, int32_t frames, int maxNotes);
    // Note-offs for every sounding note, at frame 0 of the next block.
    void releaseAll();
    size_t soundingNotes() const { return sounding_.size(); }

    // Hands over the queued events and renders one block; every sample the
    // plug-in could have written must be a normal number or zero ("where"
    // names the block in the failure). Output buffers start as NaN, so a
    // sample the plug-in leaves unwritten fails too.
    void render(int32_t frames, const std::string& where, Buffers layout = Buffers::separate);
    // Renders blocks of this size (or random sizes up to 2048 when 0) for
    // the given number of frames.
    void renderFor(int64_t frames, int32_t blockSize, Random& random, const std::string& where);

    // After releaseAll: renders with silent inputs until no output sample has
    // exceeded floor in magnitude (0: exactly zero) for holdSeconds, failing
    // when that takes longer than boundSeconds. Returns the seconds it took.
    double expectSilence(double boundSeconds, double holdSeconds, float floor, const std::string& where);

    const std::vector<float>& output(int32_t channel) const { return outputs_[static_cast<size_t>(channel)]; }
    int64_t framesRendered() const { return position_; }
    // The largest magnitude of any output sample so far.
    float peak() const { return peak_; }

    // Every parameter's normalized value.
    std::vector<float> parameterValues();

    // Heap calls inside processReplacing, except in the first block after
    // each set-up (where a plug-in may still size things).
    uint64_t allocationsAfterFirstBlock() const { return allocationsAfterFirst_; }
    // Where the first of them happened ("" when none did).
    const std::string& firstAllocatingBlock() const { return firstAllocatingBlock_; }
    // The audio set-up was changed behind setUp's back (while switched on).
    void noteSetUpChanged(double sampleRate);

private:
    void ensureBuffers(int32_t frames);
    void deliverEvents();
    void checkOutputs(int32_t frames, Buffers layout, const std::string& where);

    std::unique_ptr<PluginHost> host_;
    double sampleRate_ = 48000.0;
    int64_t position_ = 0;
    std::vector<std::vector<float>> outputs_;
    std::vector<std::vector<float>> inputs_;
    std::vector<float*> outputPointers_;
    std::vector<float*> inputPointers_;
    std::vector<BlockEvent> pending_;
    std::vector<vst2::VstMidiEvent> midi_;
    std::vector<unsigned char> eventBlock_;
    std::vector<Note> sounding_;
    int64_t blocksSinceSetUp_ = 0;
    float peak_ = 0.0f;
    bool silentInputs_ = false;
    uint64_t allocationsAfterFirst_ = 0;
    std::string firstAllocatingBlock_;
};

// Default tail bound when a plug-in reports none: Q-LUME's longest reverb
// tail, 60 dB per 10 s, from full scale down to its 1e-22 flush (440 dB),
// is 73 s; a little more covers the envelopes' release.
constexpr double kDefaultTailBoundSeconds = 80.0;
// Exact zeros must hold this long: more than Q-LUME's longest delay line (2.1 s).
constexpr double kSilenceHoldSeconds = 2.5;

// The tail bound for this plug-in: its reported tail plus a second, or the default.
double tailBoundSeconds(Session& session);

}  // namespace qlume::validate
