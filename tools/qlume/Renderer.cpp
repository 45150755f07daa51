/*
 * Runs a song and an input through the chain offline, one block at a time, and measures what comes
 * out. Song events are first converted from ticks to absolute samples. A loop then picks a block
 * length, sends parameter values and events, reads the input, runs the chain and hands the frames
 * it keeps to the sink. The running sample position ties these steps together: events, automation,
 * transport and the end of the tail are worked out from it. HeldNotes watches the events on their
 * way to the chain, so the loop can release what the song leaves down.
 */
#include "tools/qlume/Renderer.h"

#include <algorithm>
#include <array>
#include <chrono>
#include <climits>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <string>

#include "tools/qlume/TempoMap.h"
#include "tools/qlume/ToolError.h"

namespace qlume {

namespace {

// Independent partial sums of the level measurement per block.
constexpr int32_t kLevelLanes = 8;

constexpr int kChannels = 16;
constexpr int kNotes = 128;
constexpr uint8_t kSustainController = 64;
// How often the progress callback runs, in blocks.
constexpr int64_t kProgressEvery = 256;

std::string formatSeconds(int64_t sample, int32_t rate)
{
    char text[32];
    std::snprintf(text, sizeof text, "%.3f s", static_cast<double>(sample) / rate);
    return text;
}

// The sample is absolute in the song. event.frame stays 0 until render() knows which block the
// event falls in.
struct TimedEvent {
    int64_t sample;
    BlockEvent event;
};

// Notes and sustain pedals still down, so the end of the song can let them go.
class HeldNotes {
public:
    // Notes are counted, not flagged: two note-ons for one key need two note-offs.
    void track(const uint8_t* bytes)
    {
        const int channel = bytes[0] & 0x0F;
        const int kind = bytes[0] & 0xF0;
        // A note-on with velocity 0 fails this test and is handled as a note-off below. A note-off
        // without a matching note-on is ignored, so a count can't fall below zero.
        if (kind == 0x90 && bytes[2] > 0)
            ++count_[channel][bytes[1]];
        else if ((kind == 0x80 || kind == 0x90) && count_[channel][bytes[1]] > 0)
            --count_[channel][bytes[1]];
        else if (kind == 0xB0 && bytes[1] == kSustainController)
            pedal_[channel] = bytes[2] >= 64;
    }
    // Note-offs for every held note and pedal-ups, all at frame 0.
    std::vector<BlockEvent> releaseAll(int32_t& notes) const
    {
        // notes counts the note-offs alone; the pedal-ups are in the list but not in the number.
        std::vector<BlockEvent> events;
        notes = 0;
        for (int c = 0; c < kChannels; ++c) {
            for (int n = 0; n < kNotes; ++n)
                for (int k = 0; k < count_[c][n]; ++k, ++notes)
                    events.push_back({0, {static_cast<uint8_t>(0x80 | c), static_cast<uint8_t>(n), 0}});
            if (pedal_[c])
                events.push_back({0, {static_cast<uint8_t>(0xB0 | c), kSustainController, 0}});
        }
        return events;
    }

private:
    std::array<std::array<int, kNotes>, kChannels> count_{};
    std::array<bool, kChannels> pedal_{};
};

// Four floats and two doubles, as the vector units of every target hold them.
using Floats4 = float __attribute__((vector_size(16)));
using Doubles2 = double __attribute__((vector_size(16)));
using Bits4 = uint32_t __attribute__((vector_size(16)));

// Peak and energy of one channel's block in kLevelLanes independent sums
// (the same order on every run and target), not one chain of additions each
// waiting for the last; the lanes are added into energy in their order.
void measureLevels(const float* out, int32_t frames, float& peak, double& energy)
{
    static_assert(kLevelLanes == 8, "the vectors below hold eight lanes");
    Floats4 peaksLow{}, peaksHigh{};
    Doubles2 sums[4] = {};
    // Clears the sign bit of each float, which gives the magnitude without a branch.
    const Bits4 magnitude = {0x7FFFFFFFu, 0x7FFFFFFFu, 0x7FFFFFFFu, 0x7FFFFFFFu};
    int32_t i = 0;
    // Takes whole groups of eight; with 20 frames, two passes cover 0 to 15 and the scalar loop
    // below takes 16 to 19.
    for (; i + kLevelLanes <= frames; i += kLevelLanes) {
        Floats4 low, high;
        // Copied with memcpy because out need not be aligned to 16 bytes.
        std::memcpy(&low, out + i, sizeof low);
        std::memcpy(&high, out + i + 4, sizeof high);
        const auto absLow = reinterpret_cast<Floats4>(reinterpret_cast<Bits4>(low) & magnitude);
        const auto absHigh = reinterpret_cast<Floats4>(reinterpret_cast<Bits4>(high) & magnitude);
        peaksLow = peaksLow < absLow ? absLow : peaksLow;
        peaksHigh = peaksHigh < absHigh ? absHigh : peaksHigh;
        // Widened to double before squaring, so the squares are not rounded to float. sums[0]
        // gathers samples 0 and 1 of each group, sums[3] samples 6 and 7.
        const Doubles2 lanes[4] = {__builtin_convertvector(__builtin_shufflevector(low, low, 0, 1), Doubles2),
                                   __builtin_convertvector(__builtin_shufflevector(low, low, 2, 3), Doubles2),
                                   __builtin_convertvector(__builtin_shufflevector(high, high, 0, 1), Doubles2),
                                   __builtin_convertvector(__builtin_shufflevector(high, high, 2, 3), Doubles2)};
        for (int k = 0; k < 4; ++k)
            sums[k] += lanes[k] * lanes[k];
    }
    float peaks[kLevelLanes];
    double lane[kLevelLanes];
    for (int l = 0; l < 4; ++l) {
        peaks[l] = peaksLow[l];
        peaks[4 + l] = peaksHigh[l];
        lane[l] = sums[l / 2][l % 2];
        lane[4 + l] = sums[2 + l / 2][l % 2];
    }
    // The leftover frames all go into lane 0, which keeps the order of additions fixed for a given
    // frame count.
    for (; i < frames; ++i) {
        peaks[0] = std::max(peaks[0], std::fabs(out[i]));
        lane[0] += static_cast<double>(out[i]) * out[i];
    }
    // peak and energy are added to, not reset, so the caller can pass the same two variables for
    // all channels and blocks.
    for (int32_t l = 0; l < kLevelLanes; ++l) {
        peak = std::max(peak, peaks[l]);
        energy += lane[l];
    }
}

}  // namespace

RenderResult render(Chain& chain, const RenderSources& sources, const RenderOptions& options,
                    const std::function<void(const float* const*, int32_t)>& sink,
                    const std::function<void(int64_t, int64_t)>& progress)
{
    // Without a song the tempo map and the transport still need something to work from, so an
    // empty song takes its place.
    MidiSong noSong;
    noSong.ticksPerQuarter = 480;
    const MidiSong& song = sources.song ? *sources.song : noSong;
    const TempoMap tempo(song, options.sampleRate);
    std::vector<TimedEvent> timeline;
    timeline.reserve(song.events.size());
    for (const MidiEvent& e : song.events)
        timeline.push_back({tempo.sampleAt(e.tick), {0, {e.status, e.data1, e.data2}}});
    // The later of the song's end tick and its last event, so an event after the end tick is still
    // played. Taking back() as the last one, and walking the timeline by index below, relies on
    // the events being in time order.
    int64_t songEnd = 0;
    if (sources.song) {
        songEnd = tempo.sampleAt(song.endTick);
        if (!timeline.empty())
            songEnd = std::max(songEnd, timeline.back().sample);
    }
    const std::vector<AutomationLane> noLanes;
    const std::vector<AutomationLane>& lanes = sources.automation ? *sources.automation : noLanes;
    // No value has been sent yet: anything other than -1 differs from this and goes out with the
    // first block.
    std::vector<float> sent(lanes.size(), -1.0f);
    int64_t automationEnd = 0;
    for (const AutomationLane& lane : lanes)
        automationEnd = std::max(automationEnd, lane.lastSample());

    AudioInput* input = sources.input;
    const int32_t inputChannels = input ? input->channels() : 0;
    std::vector<std::vector<float>> inputBuffers(static_cast<size_t>(inputChannels),
                                                 std::vector<float>(static_cast<size_t>(options.blockSize)));
    std::vector<float*> inputPointers;
    for (auto& buffer : inputBuffers)
        inputPointers.push_back(buffer.data());
    bool inputDone = input == nullptr;
    int64_t inputEnd = 0;

    // Fetched once for the whole render, so the chain must keep its output buffers in place
    // between blocks.
    std::vector<const float*> outputs;
    for (int32_t c = 0; c < options.channels; ++c)
        outputs.push_back(chain.output(c));
    const auto channels = static_cast<size_t>(options.channels);

    const double rate = options.sampleRate;
    // With the defaults, 0.5 s at 48000 Hz needs 24000 quiet frames in a row.
    const int64_t silenceNeeded = std::llround(options.silenceSeconds * rate);
    // Quiet means below the threshold on every channel; without one, exactly zero.
    const float quietBelow =
        options.tailThresholdDb ? static_cast<float>(std::pow(10.0, *options.tailThresholdDb / 20.0)) : 0.0f;
    // The default of -120 dBFS gives 10^(-120/20) = 0.000001. A sample exactly at the threshold is
    // not quiet.
    auto quiet = [&](float x) { return options.tailThresholdDb ? std::fabs(x) < quietBelow : x == 0.0f; };

    RenderResult result;
    HeldNotes held;
    bool released = sources.song == nullptr;
    size_t next = 0;
    int64_t position = 0;
    int64_t silentRun = 0;  // consecutive quiet frames since the end of the song and the input
    int64_t blocks = 0;
    double sum = 0.0;
    double cpu = 0.0;
    while (true) {
        // Taken before this block reads the input. If the input ends inside the block, fixedEnd is
        // still -1 here and the cut is made after processing instead.
        const bool endKnown = inputDone;
        const int64_t contentEnd = std::max(songEnd, inputEnd);
        const int64_t fixedEnd =
            endKnown && options.tailSeconds ? contentEnd + std::llround(*options.tailSeconds * rate) : -1;
        int64_t frames64 = options.blockSize;
        if (endKnown) {
            const int64_t end = fixedEnd >= 0 ? fixedEnd : contentEnd + std::llround(options.maxTailSeconds * rate);
            if (position >= end) {
                // Set when the limit on an open-ended tail was reached; arriving at a fixed tail's
                // end is the normal finish.
                result.tailCut = fixedEnd < 0;
                break;
            }
            frames64 = std::min(frames64, end - position);
        }
        // While a parameter moves, its value is sent every kAutomationFrames
        // frames and at every point.
        if (position < automationEnd) {
            frames64 = std::min<int64_t>(frames64, kAutomationFrames);
            // Ends the block at the nearest point ahead, so the next block starts on it and sends
            // its value on that exact frame. A lane with no later point does not shorten the
            // block.
            for (const AutomationLane& lane : lanes)
                if (const int64_t point = lane.nextPointAfter(position); point > position)
                    frames64 = std::min(frames64, point - position);
        }
        const auto frames = static_cast<int32_t>(frames64);
        for (size_t l = 0; l < lanes.size(); ++l) {
            const float value = lanes[l].valueAt(position);
            if (value != sent[l]) {
                chain.plugin(lanes[l].position).setParameter(lanes[l].index, value);
                sent[l] = value;
            }
        }
        // Takes the events in [position, position + frames). An event at sample 500 in a block
        // that starts at 384 gets frame 116.
        while (next < timeline.size() && timeline[next].sample < position + frames) {
            BlockEvent event = timeline[next].event;
            event.frame = static_cast<int32_t>(timeline[next].sample - position);
            // Tracked before queueing, so a note the chain drops is still counted as held and
            // released at the end.
            held.track(event.bytes);
            if (!chain.addEvent(0, event))
                ++result.droppedEvents;
            ++next;
        }
        // If the song ends exactly where this block stops, the release waits for frame 0 of the
        // next one. With the end at 1000 and a block from 896 to 1023, the frame is 104.
        if (!released && position + frames > songEnd && next == timeline.size()) {
            // The song is over: whatever is still held is let go at its end.
            std::vector<BlockEvent> offs = held.releaseAll(result.releasedNotes);
            const auto frame = static_cast<int32_t>(std::max<int64_t>(songEnd - position, 0));
            for (BlockEvent& off : offs) {
                off.frame = frame;
                if (!chain.addEvent(0, off))
                    ++result.droppedEvents;
            }
            released = true;
        }
        if (input && !inputDone) {
            if (position > options.maxInputFrames)
                throw ToolError(kExitFile, "the input runs longer than --max-length; no output was written");
            const int32_t got = input->read(inputPointers.data(), frames);
            // A short read marks the end of the input. If its length is a multiple of the block,
            // the end shows up as a read of 0 frames in the following block.
            if (got < frames) {
                inputDone = true;
                inputEnd = position + got;
            }
        } else if (input) {
            input->read(inputPointers.data(), frames);  // silence after the end
        }
        Transport transport = tempo.transportAt(position);
        transport.playing = true;
        chain.setTransport(transport);
        const auto start = std::chrono::steady_clock::now();
        chain.process(input ? inputPointers.data() : nullptr, inputChannels, frames);
        cpu += std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        // Checked before the levels and the sink, so a block with a bad value reaches neither. The
        // index counts from 0, the message from 1.
        if (const int bad = chain.firstNonFinite(); bad >= 0)
            throw ToolError(kExitPluginRefused, "plug-in " + std::to_string(bad + 1) + " of the chain ('" +
                                                    chain.name(static_cast<size_t>(bad)) +
                                                    "') put out NaN or infinity within the block at " +
                                                    formatSeconds(position, options.sampleRate) +
                                                    "; no output was written");

        // While the input still runs its end is unknown, and the largest value keeps any frame
        // from counting towards the silence.
        const int64_t quietFrom = inputDone ? std::max(songEnd, inputEnd) : INT64_MAX;
        int32_t keep = frames;
        // The input may have ended inside this block: a fixed tail is counted from there.
        if (inputDone && options.tailSeconds) {
            const int64_t end = quietFrom + std::llround(*options.tailSeconds * rate);
            keep = static_cast<int32_t>(std::clamp<int64_t>(end - position, 0, frames));
        }
        bool silent = false;
        // With a fixed tail the end is known: no need to look for silence.
        for (int32_t i = 0; i < frames && !options.tailSeconds; ++i) {
            const int64_t sample = position + i;
            bool still = true;
            for (size_t c = 0; c < channels && still; ++c)
                still = quiet(outputs[c][i]);
            // Carries over from block to block; one loud frame on any written channel starts it
            // again at zero.
            silentRun = (still && sample >= quietFrom) ? silentRun + 1 : 0;
            if (!options.tailSeconds && silentRun >= silenceNeeded) {
                // The frame that completes the run is still written, the rest of the block is not.
                keep = i + 1;
                silent = true;
                break;
            }
        }
        for (size_t c = 0; c < channels; ++c)
            measureLevels(outputs[c], keep, result.peak, sum);
        // keep can be 0, for instance with a fixed tail of 0 and an input that ended exactly at
        // the previous block, so the sink must accept an empty block.
        sink(outputs.data(), keep);
        position += keep;
        if (progress && ++blocks % kProgressEvery == 0) {
            int64_t expected = std::max(songEnd, input && input->expectedFrames() > 0 ? input->expectedFrames() : 0);
            if (fixedEnd >= 0)
                expected = fixedEnd;
            // The expected total can fall behind in an open tail; it is raised to the position so
            // that done does not pass it.
            progress(position, std::max(position, expected));
        }
        if (silent)
            break;
        if (inputDone && options.tailSeconds && position >= quietFrom + std::llround(*options.tailSeconds * rate))
            break;
    }
    if (progress)
        progress(position, position);
    result.frames = position;
    result.contentEnd = std::max(songEnd, inputEnd);
    result.cpuSeconds = cpu;
    const double count = static_cast<double>(position) * static_cast<double>(channels);
    // A render that wrote no frames reports 0 instead of dividing by zero.
    result.rms = count > 0 ? std::sqrt(sum / count) : 0.0;
    return result;
}

}  // namespace qlume
