#include "tools/qlume/Renderer.h"

#include <algorithm>
#include <array>
#include <chrono>
#include <cmath>

#include "tools/qlume/TempoMap.h"

namespace qlume {

namespace {

constexpr int kChannels = 16;
constexpr int kNotes = 128;
constexpr uint8_t kSustainController = 64;
// How often the progress callback runs, in blocks.
constexpr int64_t kProgressEvery = 256;

struct TimedEvent {
    int64_t sample;
    BlockEvent event;
};

// Notes and sustain pedals still down, so the end of the song can let them go.
class HeldNotes {
public:
    void track(const uint8_t* bytes)
    {
        const int channel = bytes[0] & 0x0F;
        const int kind = bytes[0] & 0xF0;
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

}  // namespace

RenderResult renderSong(PluginHost& host, const MidiSong& song, const RenderOptions& options,
                        const std::function<void(int64_t, int64_t)>& progress)
{
    const TempoMap tempo(song, options.sampleRate);
    std::vector<TimedEvent> timeline;
    timeline.reserve(song.events.size());
    for (const MidiEvent& e : song.events)
        timeline.push_back({tempo.sampleAt(e.tick), {0, {e.status, e.data1, e.data2}}});
    RenderResult result;
    result.lastEventSample = tempo.sampleAt(song.endTick);
    if (!timeline.empty())
        result.lastEventSample = std::max(result.lastEventSample, timeline.back().sample);

    const int32_t channels = host.numOutputs() >= 2 ? 2 : 1;
    result.channels.assign(static_cast<size_t>(channels), {});
    const double rate = options.sampleRate;
    const int64_t fixedEnd =
        options.tailSeconds ? result.lastEventSample + std::llround(*options.tailSeconds * rate) : -1;
    const int64_t silenceNeeded = std::llround(options.silenceSeconds * rate);
    const int64_t tailLimit = result.lastEventSample + std::llround(options.maxTailSeconds * rate);

    host.setOffline(true);
    HeldNotes held;
    bool released = false;
    size_t next = 0;
    int64_t position = 0;
    int64_t silentRun = 0;  // consecutive zero frames since the last event
    int64_t blocks = 0;
    std::vector<BlockEvent> blockEvents;
    double cpu = 0.0;
    while (true) {
        int64_t end = fixedEnd >= 0 ? fixedEnd : tailLimit;
        if (position >= end) {
            result.tailCut = fixedEnd < 0;
            break;
        }
        const auto frames = static_cast<int32_t>(std::min<int64_t>(options.blockSize, end - position));
        blockEvents.clear();
        while (next < timeline.size() && timeline[next].sample < position + frames) {
            BlockEvent event = timeline[next].event;
            event.frame = static_cast<int32_t>(timeline[next].sample - position);
            held.track(event.bytes);
            blockEvents.push_back(event);
            ++next;
        }
        if (!released && position + frames > result.lastEventSample && next == timeline.size()) {
            // The song is over: whatever is still held is let go at its end.
            std::vector<BlockEvent> offs = held.releaseAll(result.releasedNotes);
            const auto frame = static_cast<int32_t>(std::max<int64_t>(result.lastEventSample - position, 0));
            for (BlockEvent& off : offs)
                off.frame = frame;
            blockEvents.insert(blockEvents.end(), offs.begin(), offs.end());
            released = true;
        }
        Transport transport = tempo.transportAt(position);
        transport.playing = true;
        host.setTransport(transport);
        const auto start = std::chrono::steady_clock::now();
        host.processBlock(blockEvents, frames);
        cpu += std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();

        int32_t keep = frames;
        bool silent = false;
        for (int32_t i = 0; i < frames; ++i) {
            const int64_t sample = position + i;
            bool zero = true;
            for (int32_t c = 0; c < channels; ++c)
                zero = zero && host.output(c)[i] == 0.0f;
            silentRun = (zero && sample >= result.lastEventSample) ? silentRun + 1 : 0;
            if (fixedEnd < 0 && silentRun >= silenceNeeded && sample >= result.lastEventSample) {
                keep = i + 1;
                silent = true;
                break;
            }
        }
        for (int32_t c = 0; c < channels; ++c)
            result.channels[static_cast<size_t>(c)].insert(result.channels[static_cast<size_t>(c)].end(),
                                                           host.output(c), host.output(c) + keep);
        position += keep;
        if (progress && ++blocks % kProgressEvery == 0)
            progress(position, std::max(position, fixedEnd >= 0 ? fixedEnd : result.lastEventSample));
        if (silent)
            break;
        if (fixedEnd >= 0 && position >= fixedEnd)
            break;
    }
    if (progress)
        progress(position, position);
    result.frames = position;
    result.cpuSeconds = cpu;
    return result;
}

}  // namespace qlume
