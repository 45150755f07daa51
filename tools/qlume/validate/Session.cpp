/*
 * Drives one plug-in as a host would and judges the samples it returns. Events collect in a
 * pending list until the next render, which fills the buffers, delivers the events, sets the
 * transport, runs the plug-in between two readings of the heap counters and then scans the
 * outputs. A running frame position links the blocks, so the transport and the wait for silence
 * share one clock. Setting up restarts the block count but not that position. The checks' shared
 * helpers for failing, formatting and drawing random numbers are here too.
 */
#include "tools/qlume/validate/Session.h"

#include <algorithm>
#include <cmath>
#include <cstdarg>
#include <cstddef>
#include <cstdio>
#include <limits>

#include "tools/qlume/CrashGuard.h"
#include "tools/qlume/validate/AllocationHook.h"

namespace qlume::validate {

namespace {

// In beats per minute: at 120, one second of frames moves the transport by 2 quarter notes.
constexpr double kTempo = 120.0;
// Level of the signal fed to plug-ins with inputs (and to in-place buffers).
constexpr float kInputLevel = 0.25f;
// Block size while waiting for silence.
constexpr int32_t kSilenceBlock = 512;
// The low four bits are free for the channel: channel 3 gives 0x93 for a note-on and 0x83 for a
// note-off.
constexpr uint8_t kNoteOn = 0x90;
constexpr uint8_t kNoteOff = 0x80;

// Returns null for ordinary numbers and zero, so a non-null result means a fault to report.
// Subnormals count as faults because many processors handle them far more slowly.
const char* sampleKind(float value)
{
    switch (std::fpclassify(value)) {
    case FP_NAN:
        return "NaN";
    case FP_INFINITE:
        return "an infinity";
    case FP_SUBNORMAL:
        return "a subnormal number";
    default:
        return nullptr;
    }
}

}  // namespace

// Throws, so code after a call does not run and local sessions are destroyed on the way out.
void fail(const std::string& message) { throw CheckFailure(message); }

// The pattern follows printf, so a std::string must be passed as c_str(). Results longer than 1023
// characters are cut off.
std::string format(const char* pattern, ...)
{
    char text[1024];
    va_list args;
    va_start(args, pattern);
    std::vsnprintf(text, sizeof text, pattern, args);
    va_end(args);
    return text;
}

// The stream name is mixed into the seed, so two checks with the same seed draw different
// sequences, and extra draws in one do not shift the other.
Random::Random(uint64_t seed, const std::string& stream)
{
    uint64_t mixed = seed * 0x9E3779B97F4A7C15ull;  // golden-ratio multiplier spreads small seeds
    for (unsigned char c : stream)
        mixed = (mixed ^ c) * 0x100000001B3ull;  // FNV-1a step
    engine_.seed(mixed);
}

// Both ends are inclusive and low must not exceed high. The standard leaves the distributions'
// algorithms open, so another standard library may turn the same seed into other values.
int32_t Random::range(int32_t low, int32_t high) { return std::uniform_int_distribution<int32_t>(low, high)(engine_); }

float Random::unit() { return std::uniform_real_distribution<float>(0.0f, 1.0f)(engine_); }

bool Random::chance(double probability) { return std::bernoulli_distribution(probability)(engine_); }

Session::Session(const std::string& pluginPath) : host_(PluginHost::load(pluginPath)) {}

// The plug-in is suspended while the rate and block size change, as VST 2 expects. The block count
// restarts at 0, which lets the first block after the set-up allocate without being counted.
void Session::setUp(double sampleRate, int32_t blockSize)
{
    host_->suspend();
    host_->configure(sampleRate, blockSize);
    sampleRate_ = sampleRate;
    host_->resume();
    blocksSinceSetUp_ = 0;
}

// For callers that have already changed the set-up through the host: it brings the session's rate
// and block count into line without calling the plug-in.
void Session::noteSetUpChanged(double sampleRate)
{
    sampleRate_ = sampleRate;
    blocksSinceSetUp_ = 0;
}

// The frame counts from the start of the next block rendered. Events are kept in the order of the
// calls, so callers must queue them in time order themselves.
void Session::queue(int32_t frame, uint8_t status, uint8_t data1, uint8_t data2)
{
    BlockEvent event;
    event.frame = frame;
    event.bytes[0] = status;
    event.bytes[1] = data1;
    event.bytes[2] = data2;
    pending_.push_back(event);
}

// Draws up to maxNotes events for the next block, each a new note or, with a chance of 0.4, the
// release of an older one. The final sort covers everything pending and is stable, so events on
// the same frame keep the order in which they were queued.
void Session::playRandomNotes(Random& random, int32_t frames, int maxNotes)
{
    // Without a frame to place events on, range(0, frames - 1) would get a high bound below its
    // low one.
    if (frames < 1)
        return;
    const int count = random.range(0, maxNotes);
    // Only notes from earlier blocks are released here: a note-off drawn for
    // one started in this block could land before its note-on.
    size_t earlier = sounding_.size();
    for (int i = 0; i < count; ++i) {
        const int32_t frame = random.range(0, frames - 1);
        if (earlier > 0 && random.chance(0.4)) {
            const size_t which = static_cast<size_t>(random.range(0, static_cast<int32_t>(earlier) - 1));
            // Older notes fill the first earlier places of sounding_ and new ones are appended.
            // Releasing one of 3 older notes moves that border to 2, so notes begun in this block
            // stay out of reach.
            --earlier;
            const Note note = sounding_[which];
            sounding_.erase(sounding_.begin() + static_cast<std::ptrdiff_t>(which));
            queue(frame, static_cast<uint8_t>(kNoteOff | note.channel), note.key, 64);
            continue;
        }
        Note note;
        note.channel = static_cast<uint8_t>(random.range(0, 15));
        note.key = static_cast<uint8_t>(random.range(24, 96));
        // Velocity starts at 1 because MIDI reads a note-on with velocity 0 as a note-off.
        queue(frame, static_cast<uint8_t>(kNoteOn | note.channel), note.key,
              static_cast<uint8_t>(random.range(1, 127)));
        sounding_.push_back(note);
    }
    // A host hands a block's events over in time order.
    std::stable_sort(pending_.begin(), pending_.end(),
                     [](const BlockEvent& a, const BlockEvent& b) { return a.frame < b.frame; });
}

// Queues a note-off at frame 0 for the notes playRandomNotes left sounding; notes sent through
// queue alone are not tracked. The plug-in gets them at the next render.
void Session::releaseAll()
{
    for (const Note& note : sounding_)
        queue(0, static_cast<uint8_t>(kNoteOff | note.channel), note.key, 64);
    sounding_.clear();
}

// Buffers grow but do not shrink, and hold at least one sample, so a block of 0 frames still has
// real addresses. Growing may move them, so render collects its pointers afterwards.
void Session::ensureBuffers(int32_t frames)
{
    const size_t size = static_cast<size_t>(std::max(frames, 1));
    outputs_.resize(static_cast<size_t>(numOutputs()));
    inputs_.resize(static_cast<size_t>(numInputs()));
    for (auto& buffer : outputs_)
        if (buffer.size() < size)
            buffer.resize(size);
    for (auto& buffer : inputs_)
        if (buffer.size() < size)
            buffer.resize(size);
}

void Session::deliverEvents()
{
    if (pending_.empty())
        return;
    // Sized in one go, because pointers into midi_ are stored below and a later growth would leave
    // them dangling. Both midi_ and eventBlock_ are members, so the events outlive this call and
    // are still there while the block is processed.
    midi_.assign(pending_.size(), vst2::VstMidiEvent{});
    const size_t header = offsetof(vst2::VstEvents, events);
    // The event list is a header followed by one pointer per event, so its size depends on the
    // count. With a 16-byte header and 8-byte pointers, 3 events take 40 bytes.
    eventBlock_.assign(header + pending_.size() * sizeof(vst2::VstEvent*), 0);
    auto* list = reinterpret_cast<vst2::VstEvents*>(eventBlock_.data());
    list->numEvents = static_cast<int32_t>(pending_.size());
    auto** pointers = reinterpret_cast<vst2::VstEvent**>(eventBlock_.data() + header);
    for (size_t i = 0; i < pending_.size(); ++i) {
        vst2::VstMidiEvent& midi = midi_[i];
        midi.type = vst2::kVstMidiType;
        midi.byteSize = sizeof(vst2::VstMidiEvent);
        midi.deltaFrames = pending_[i].frame;
        for (int b = 0; b < 3; ++b)
            midi.midiData[b] = static_cast<char>(pending_[i].bytes[b]);
        pointers[i] = reinterpret_cast<vst2::VstEvent*>(&midi);
    }
    host_->dispatch(vst2::effProcessEvents, 0, 0, list);
    pending_.clear();
}

void Session::render(int32_t frames, const std::string& where, Buffers layout)
{
    ensureBuffers(frames);
    const size_t n = static_cast<size_t>(std::max(frames, 0));
    // Outputs start as NaN, so a sample the plug-in did not write is caught by checkOutputs.
    // In-place buffers can't be marked like this, as they carry the input.
    const float unwritten = std::numeric_limits<float>::quiet_NaN();
    outputPointers_.clear();
    inputPointers_.clear();
    for (auto& buffer : outputs_) {
        if (layout == Buffers::inPlace) {
            for (size_t i = 0; i < n; ++i)
                buffer[i] = kInputLevel * std::sin(0.05f * static_cast<float>(i));
        } else {
            std::fill(buffer.begin(), buffer.begin() + static_cast<std::ptrdiff_t>(n), unwritten);
        }
        outputPointers_.push_back(buffer.data());
    }
    for (auto& buffer : inputs_) {
        for (size_t i = 0; i < n; ++i)
            buffer[i] = silentInputs_ ? 0.0f : kInputLevel * std::sin(0.03f * static_cast<float>(i));
        inputPointers_.push_back(buffer.data());
    }
    if (layout == Buffers::inPlace) {
        // Input i and output i share a buffer, as hosts that process in place do.
        for (size_t i = 0; i < inputPointers_.size() && i < outputPointers_.size(); ++i)
            inputPointers_[i] = outputPointers_[i];
        // With more outputs than inputs, the input list is extended with the remaining output
        // buffers. One input and two outputs give two input pointers, equal to the two output
        // pointers.
        while (inputPointers_.size() < outputPointers_.size())
            inputPointers_.push_back(outputPointers_[inputPointers_.size()]);
    }
    if (layout == Buffers::secondNull)
        for (size_t c = 1; c < outputPointers_.size(); ++c)
            outputPointers_[c] = nullptr;
    if (layout == Buffers::allNull)
        for (float*& pointer : outputPointers_)
            pointer = nullptr;

    // Events go in ahead of the process call because their frame offsets refer to the block about
    // to be rendered.
    deliverEvents();
    Transport transport;
    transport.samplePos = static_cast<double>(position_);
    // Position 120000 at 48000 Hz is 2.5 s, or 5 quarter notes at tempo 120. Bars have 4 quarter
    // notes, so the bar starts at 4.
    transport.ppqPos = static_cast<double>(position_) / sampleRate_ * kTempo / 60.0;
    transport.barStartPos = std::floor(transport.ppqPos / 4.0) * 4.0;
    transport.tempo = kTempo;
    transport.playing = true;
    host_->setTransport(transport);

    float** in = inputPointers_.empty() ? nullptr : inputPointers_.data();
    float** out = layout == Buffers::noList || outputPointers_.empty() ? nullptr : outputPointers_.data();
    vst2::AEffect& e = effect();
    const HeapCounters before = audioBlockCounters();
    {
        PluginCallScope scope("processReplacing");
        AudioBlockScope block;
        // The replacing call is preferred and process is the fallback. If neither exists, outputs
        // filled with NaN stay that way and the check below fails.
        if (e.processReplacing)
            e.processReplacing(&e, in, out, frames);
        else if (e.process)
            e.process(&e, in, out, frames);
    }
    const HeapCounters after = audioBlockCounters();
    const uint64_t calls = (after.allocations - before.allocations) + (after.frees - before.frees);
    // The first block after a set-up is exempt. Later heap calls are recorded without failing
    // here: the first such block is described and the rest add to the total.
    if (blocksSinceSetUp_ > 0 && calls > 0) {
        if (firstAllocatingBlock_.empty())
            firstAllocatingBlock_ = format("%s, block %lld after the set-up, %d frames: %llu allocations, %llu frees",
                                           where.c_str(), static_cast<long long>(blocksSinceSetUp_ + 1), frames,
                                           static_cast<unsigned long long>(after.allocations - before.allocations),
                                           static_cast<unsigned long long>(after.frees - before.frees));
        allocationsAfterFirst_ += calls;
    }
    ++blocksSinceSetUp_;
    // Empty blocks leave the clock where it is.
    if (frames > 0)
        position_ += frames;
    checkOutputs(frames, layout, where);
}

void Session::checkOutputs(int32_t frames, Buffers layout, const std::string& where)
{
    if (layout == Buffers::allNull || layout == Buffers::noList)
        return;
    // With secondNull just the first output was handed over, so the others still hold NaN and must
    // not be scanned.
    const int32_t channels = layout == Buffers::secondNull ? std::min(numOutputs(), 1) : numOutputs();
    for (int32_t c = 0; c < channels; ++c) {
        const std::vector<float>& buffer = outputs_[static_cast<size_t>(c)];
        for (int32_t i = 0; i < frames; ++i) {
            // The argument order matters: a NaN compares false, so max returns the old peak and
            // peak_ is not spoiled.
            peak_ = std::max(peak_, std::fabs(buffer[static_cast<size_t>(i)]));
            if (const char* kind = sampleKind(buffer[static_cast<size_t>(i)]))
                fail(format("%s: output %d frame %d of a %d-frame block is %s%s", where.c_str(), c, i, frames, kind,
                            std::isnan(buffer[static_cast<size_t>(i)]) ? " (or was never written)" : ""));
        }
    }
}

// A blockSize of 0 or less draws a new size from 1 to 2048 for each block. The last block is not
// cut short: 1000 frames in blocks of 256 render 1024.
void Session::renderFor(int64_t frames, int32_t blockSize, Random& random, const std::string& where)
{
    int64_t done = 0;
    while (done < frames) {
        const int32_t size = blockSize > 0 ? blockSize : random.range(1, 2048);
        render(size, where);
        done += size;
    }
}

// Renders until the output has stayed within floor for holdSeconds, and returns how many seconds
// after the call the last louder sample ended. Notes must be released beforehand. With a bound of
// 10 s, a hold of 1 s and 48000 Hz, it fails once more than 528000 frames have passed without a
// full quiet stretch of 48000.
double Session::expectSilence(double boundSeconds, double holdSeconds, float floor, const std::string& where)
{
    const int64_t start = position_;
    const int64_t hold = static_cast<int64_t>(holdSeconds * sampleRate_);
    const int64_t limit = static_cast<int64_t>((boundSeconds + holdSeconds) * sampleRate_);
    int64_t lastSound = start;
    float lastPeak = 0.0f;
    // Inputs go silent as well, otherwise an effect would keep sounding from the test signal.
    silentInputs_ = true;
    while (position_ - lastSound < hold) {
        if (position_ - start > limit)
            fail(format(
                "%s: the output is not %s %.1f s after every note was released "
                "(the bound is %.0f s; a recent sample is %g)",
                where.c_str(), floor > 0.0f ? format("below %g", static_cast<double>(floor)).c_str() : "exactly zero",
                static_cast<double>(lastSound - start) / sampleRate_, boundSeconds, static_cast<double>(lastPeak)));
        render(kSilenceBlock, where);
        for (int32_t c = 0; c < numOutputs(); ++c)
            for (int32_t i = 0; i < kSilenceBlock; ++i) {
                const float v = outputs_[static_cast<size_t>(c)][static_cast<size_t>(i)];
                // With a floor of 0, only exact zeros count as silence.
                if (!(std::fabs(v) <= floor)) {
                    // The position already includes this block, so subtracting it gives the
                    // block's start. In a first block from position 0, sample 99 gives 512 - 512 +
                    // 99 + 1 = 100, the frame after it. The max keeps a later channel that fell
                    // silent sooner from moving the mark back.
                    lastSound = std::max(lastSound, position_ - kSilenceBlock + i + 1);
                    lastPeak = v;
                }
            }
    }
    silentInputs_ = false;
    return static_cast<double>(lastSound - start) / sampleRate_;
}

// Values stand in index order, so two snapshots can be compared directly. A count of 0 or less
// gives an empty list.
std::vector<float> Session::parameterValues()
{
    std::vector<float> values(static_cast<size_t>(std::max(numParams(), 0)));
    for (int32_t i = 0; i < numParams(); ++i)
        values[static_cast<size_t>(i)] = host_->getParameter(i);
    return values;
}

// The plug-in's tail is in samples and is turned into seconds with the session's rate, plus one
// second of margin: 96000 at 48000 Hz gives 3 s. Answers of 1 or less, negative ones included,
// give the default bound.
double tailBoundSeconds(Session& session)
{
    const intptr_t tail = session.host().dispatch(vst2::effGetTailSize);
    // 1 is the conventional answer for "no tail"; 0 means the plug-in does not say.
    if (tail > 1)
        return static_cast<double>(tail) / session.sampleRate() + 1.0;
    return kDefaultTailBoundSeconds;
}

}  // namespace qlume::validate
