/*
 * Plays a chain of plug-ins live as a JACK client. The audio thread enters at onProcess and, in
 * each period it does not bypass, applies queued parameter values, gathers MIDI, sets the
 * transport and runs the chain in blocks. The control side hands it values and messages through
 * queues and atomics, and takes the control_ lock for most direct work on the plug-ins, a lock the
 * audio thread does not take. open() comes first, then start() once with the chain; service()
 * handles what the callbacks could only note down, and stop() ends playing before the chain goes.
 */
#include "tools/qlume/LivePlayer.h"
#include "Text.h"

#include <fcntl.h>
#include <jack/midiport.h>
#include <jack/transport.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <thread>

#include "tools/qlume/Parameters.h"
#include "tools/qlume/Programs.h"
#include "tools/qlume/StateFile.h"
#include "tools/qlume/ToolError.h"

// The heap-call counter of the qlume program (tools/qlume/validate/AllocationHook.cpp),
// when the program has it: the audio thread marks its periods, so the
// status can tell whether any heap call was made in one.
extern "C" {
// Weak declarations: in a program that does not link the hook their addresses are null, so each
// use tests the function itself before calling it.
__attribute__((weak)) void qlumeMarkAudioBlock(int inside);
__attribute__((weak)) uint64_t qlumeAudioBlockHeapCalls();
}

namespace qlume {

namespace {

// Thread-local, so it is true only on the thread that is running a period; the JACK error handler
// reads it on whichever thread reports an error.
thread_local bool insidePeriod = false;

// Marks the JACK thread as inside an audio block while it processes a period.
class PeriodScope {
public:
    PeriodScope()
    {
        // The flag is raised before the hook is called and lowered after it, so the marked span
        // lies wholly inside the flagged one.
        insidePeriod = true;
        if (qlumeMarkAudioBlock)
            qlumeMarkAudioBlock(1);
    }
    ~PeriodScope()
    {
        if (qlumeMarkAudioBlock)
            qlumeMarkAudioBlock(0);
        insidePeriod = false;
    }
    // A copy would clear both marks at its own destruction, while the period is still running.
    PeriodScope(const PeriodScope&) = delete;
    PeriodScope& operator=(const PeriodScope&) = delete;
};

// Events one period can carry into the plug-ins: JACK's MIDI port buffer
// holds a few thousand short messages; what the control side and a panic
// add (note-offs for every key on every channel) comes on top.
constexpr size_t kPeriodEventCapacity = 16384;
// How long a set waits for the audio thread to take a queued value before it
// replies (a period is a few milliseconds; a stalled server must not hang the prompt).
constexpr auto kAppliedPatience = std::chrono::milliseconds(500);
// A plug-in may store a normalized value slightly rounded.
constexpr float kAppliedTolerance = 1e-6f;
// The smallest block size the plug-ins are prepared for. A JACK period
// longer than this is split; a shorter one is fine as it is, so the server's
// buffer size can change (jack_bufsize) without preparing the plug-ins anew.
constexpr int32_t kMinPreparedBlock = 2048;
constexpr uint8_t kSustain = 64;
constexpr uint8_t kAllNotesOff = 123;
// How long the share figures remember: the average over about half a second,
// the peak falls to a third in about two.
constexpr double kShareSeconds = 0.5;
constexpr double kPeakSeconds = 2.0;

// A learned controller's packed target: mapped, set directly on the audio
// thread (else by text on the control side), the plug-in's position (8 bits)
// and the parameter's index (22 bits; the tool refuses plug-ins with more
// than 100000 parameters).
constexpr uint32_t kMapped = 1u << 31;
// With these fields the direct target of plug-in 2, parameter 5 (both counted from 0) is
// 0x80000000 + 0x40000000 + (2 << 22) + 5 = 0xC0800005. Since kMapped is part of every packed
// target, 0 can stand for an empty slot even though plug-in 0, parameter 0 has all lower bits
// clear.
constexpr uint32_t kDirect = 1u << 30;
constexpr int kPluginShift = 22;
constexpr uint32_t kIndexMask = (1u << kPluginShift) - 1;
constexpr uint32_t kTargetMask = kDirect - 1;  // plug-in and index: what a target is
// Eight bits hold positions 0 to 255; 256 << 22 would already be the kDirect bit.
constexpr int32_t kMaxMappedPlugins = 256;
constexpr uint8_t kControlChange = 0xB0;
constexpr float kControllerSteps = 127.0f;

// The reverse of packTarget, with channel and controller taken from the slot, which is channel *
// 128 + controller: slot 135 is channel 1 (counted from 0), controller 7. The kDirect bit is not
// carried over.
MidiMapping unpackTarget(uint32_t target, size_t slot)
{
    MidiMapping m;
    m.plugin = static_cast<int32_t>((target & kTargetMask) >> kPluginShift);
    m.index = static_cast<int32_t>(target & kIndexMask);
    m.channel = static_cast<int32_t>(slot / 128);
    m.cc = static_cast<int32_t>(slot % 128);
    return m;
}

// A clock that setting the system's time does not move, so the difference of two readings is a
// duration.
double monotonicSeconds()
{
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    return static_cast<double>(now.tv_sec) + now.tv_nsec * 1e-9;
}

}  // namespace

LivePlayer::LivePlayer(const LiveOptions& options) : options_(options)
{
    // -1 means that no controller value is waiting; 0 would not do, being a value a controller can
    // send.
    for (std::atomic<int32_t>& value : controllerValue_)
        value.store(-1, std::memory_order_relaxed);
}

std::unique_ptr<LivePlayer> LivePlayer::open(const LiveOptions& options)
{
    // Owned from the start: when a later step throws, the destructor closes whatever was opened,
    // and its stop() returns at once while client_ is still null.
    std::unique_ptr<LivePlayer> player(new LivePlayer(options));
    // The library's own lines about a server it cannot reach say less than
    // our message below; once connected, what it reports is passed on
    // (except inside a period).
    jack_set_error_function([](const char*) {});
    jack_set_info_function([](const char*) {});
    jack_status_t status{};
    // JackNoStartServer makes the call fail when no server runs instead of launching one.
    player->client_ = jack_client_open(options.clientName.c_str(), JackNoStartServer, &status);
    jack_set_error_function([](const char* message) {
        if (!insidePeriod)  // no terminal output from the JACK thread's periods
            std::fprintf(stderr, "qlume: JACK: %s\n", message);
    });
    if (!player->client_) {
        const char* server = std::getenv("JACK_DEFAULT_SERVER");
        throw ToolError(kExitFile, std::string("cannot connect to the JACK server") +
                                       (server ? std::string(" '") + server + "'" : std::string()) +
                                       ((status & JackServerFailed) ? ": no server is running (start one with "
                                                                      "jackd, see qlume play --help)"
                                                                    : ": the server refused the client"));
    }
    // The server may have altered the name asked for to make it unique, so the name is read back.
    player->clientName_ = jack_get_client_name(player->client_);
    player->sampleRate_ = jack_get_sample_rate(player->client_);
    player->periodFrames_ = static_cast<int32_t>(jack_get_buffer_size(player->client_));
    // With periods of 256 frames the plug-ins are prepared for 2048, with 4096 for 4096. The value
    // stays fixed from here on, also when the server's period changes.
    player->maxBlock_ = std::max(player->periodFrames_.load(), kMinPreparedBlock);
    // Non-blocking at both ends: a JACK callback that calls wake() must not wait on a full pipe,
    // and service() reads until the pipe is empty, which would otherwise block.
    if (pipe2(player->wakePipe_, O_NONBLOCK | O_CLOEXEC) != 0)
        throw ToolError(kExitInternal, "cannot make a pipe");
    return player;
}

LivePlayer::~LivePlayer()
{
    // The client must be closed before the chain and the pipe go, because its callbacks use both.
    stop();
    chain_.reset();
    for (int fd : wakePipe_)
        if (fd >= 0)
            ::close(fd);
}

// Takes over the chain and begins playing. To be called once, as the tables, counters and ports
// are appended to their lists. Everything the callbacks touch has to be in place before
// jack_activate, after which a period can start at any moment, even before this method returns.
void LivePlayer::start(std::unique_ptr<Chain> chain)
{
    chain_ = std::move(chain);
    if (!chain_ || chain_->size() == 0)
        throw ToolError(kExitUsage, "play: no plug-in to play");
    if (chain_->numOutputs() < 1)
        throw ToolError(kExitPluginRefused, "the last plug-in of the chain has no audio outputs");
    for (size_t k = 0; k < chain_->size(); ++k) {
        PluginHost& host = chain_->plugin(k);
        tables_.push_back(ParameterTable::read(host));
        // Each counter is a separate heap object because the callback below keeps its address,
        // which must not change when the vector grows.
        automated_.push_back(std::make_unique<std::atomic<uint64_t>>(0));
        automatedSeen_.push_back(0);
        std::atomic<uint64_t>* counter = automated_.back().get();
        // May come from the audio thread: only counted here, passed on by service().
        host.onAutomate = [counter](const AutomationNotice&) { counter->fetch_add(1, std::memory_order_relaxed); };
    }
    chain_->setOffline(false);
    // Sized here once; addEvent fills it by index and refuses events beyond its size, so the audio
    // thread does not have to allocate.
    periodEvents_.assign(kPeriodEventCapacity, PeriodEvent{});

    midiIn_ = jack_port_register(client_, "midi_in", JACK_DEFAULT_MIDI_TYPE, JackPortIsInput, 0);
    for (int32_t i = 0; i < chain_->numInputs(); ++i)
        audioIn_.push_back(jack_port_register(client_, ("in_" + std::to_string(i + 1)).c_str(), JACK_DEFAULT_AUDIO_TYPE,
                                              JackPortIsInput, 0));
    for (int32_t i = 0; i < chain_->numOutputs(); ++i)
        audioOut_.push_back(jack_port_register(client_, ("out_" + std::to_string(i + 1)).c_str(),
                                               JACK_DEFAULT_AUDIO_TYPE, JackPortIsOutput, 0));
    if (!midiIn_ || std::find(audioIn_.begin(), audioIn_.end(), nullptr) != audioIn_.end() ||
        std::find(audioOut_.begin(), audioOut_.end(), nullptr) != audioOut_.end())
        throw ToolError(kExitFile, "the JACK server refused to register the client's ports");

    chain_->resume();
    jack_set_process_callback(client_, &LivePlayer::onProcess, this);
    jack_set_buffer_size_callback(client_, &LivePlayer::onBufferSize, this);
    jack_set_sample_rate_callback(client_, &LivePlayer::onSampleRate, this);
    jack_set_xrun_callback(client_, &LivePlayer::onXrun, this);
    jack_on_info_shutdown(client_, &LivePlayer::onShutdown, this);
    // The array form of make_unique value-initialises its elements, so the meters start at zero.
    meterPeak_ = std::make_unique<std::atomic<float>[]>(audioOut_.size());
    meterSquares_ = std::make_unique<std::atomic<float>[]>(audioOut_.size());
    // Pointer lists with one entry per port, refilled in each processed period; setting their size
    // now spares the audio thread from growing them.
    jackIn_.assign(audioIn_.size(), nullptr);
    blockIn_.assign(audioIn_.size(), nullptr);
    jackOut_.assign(audioOut_.size(), nullptr);
    if (jack_activate(client_) != 0)
        throw ToolError(kExitFile, "the JACK server did not activate the client");
    active_ = true;

    // Connections come after activation, since JACK connects only the ports of active clients.
    // Results are not checked: playing goes on without a connection that failed.
    if (options_.connect) {
        // Seen from JACK, a sound card's playback channels are input ports. Outputs are paired
        // with them in order until either list ends, so two outputs and eight channels make two
        // connections. The list ends with a null and is JACK's to free.
        if (const char** playback =
                jack_get_ports(client_, nullptr, JACK_DEFAULT_AUDIO_TYPE, JackPortIsPhysical | JackPortIsInput)) {
            for (size_t i = 0; i < audioOut_.size() && playback[i]; ++i)
                jack_connect(client_, jack_port_name(audioOut_[i]), playback[i]);
            jack_free(playback);
        }
        // All physical MIDI sources are joined to the one MIDI input, where JACK merges their
        // events.
        if (const char** sources =
                jack_get_ports(client_, nullptr, JACK_DEFAULT_MIDI_TYPE, JackPortIsPhysical | JackPortIsOutput)) {
            for (size_t i = 0; sources[i]; ++i)
                jack_connect(client_, sources[i], jack_port_name(midiIn_));
            jack_free(sources);
        }
    }
}

// Full JACK names in the order they were registered: the MIDI input, the audio inputs, the audio
// outputs.
std::vector<std::string> LivePlayer::portNames() const
{
    std::vector<std::string> names;
    if (midiIn_)
        names.push_back(jack_port_name(midiIn_));
    for (jack_port_t* port : audioIn_)
        names.push_back(jack_port_name(port));
    for (jack_port_t* port : audioOut_)
        names.push_back(jack_port_name(port));
    return names;
}

// ---------------------------------------------------------------- audio thread

int LivePlayer::onProcess(jack_nframes_t frames, void* self)
{
    // Constructed first and destroyed last, so the whole of process() counts as inside the period.
    const PeriodScope period;
    static_cast<LivePlayer*>(self)->process(frames);
    return 0;
}

// Runs one period on the JACK thread. It must stay free of waiting: what it shares with the
// control side are queues and atomics. Events are delivered block by block, and the order of the
// steps matters: parameters, then events (a learned controller may set a parameter too), then the
// clock, then sound.
void LivePlayer::process(jack_nframes_t frames)
{
    const double started = monotonicSeconds();
    const auto n = static_cast<int32_t>(frames);
    // Set while reconfigureRate works on the plug-ins. The outputs still have to be written, as
    // JACK does not promise cleared buffers, and the period is still counted, because
    // reconfigureRate waits for that count to advance.
    if (bypass_.load(std::memory_order_acquire)) {
        for (jack_port_t* port : audioOut_)
            std::memset(jack_port_get_buffer(port, frames), 0, sizeof(float) * frames);
        periods_.fetch_add(1, std::memory_order_release);
        return;
    }
    // Parameter values first: they hold from this period's first frame.
    ParamChange change;
    // Values are applied in the order they were queued, so of several for one parameter the last
    // one holds.
    while (paramQueue_.pop(change))
        chain_->plugin(static_cast<size_t>(change.plugin)).setParameter(change.index, change.value);

    // Buffer addresses are asked for anew each period, since JACK may hand out different ones
    // every time.
    for (size_t i = 0; i < audioIn_.size(); ++i)
        jackIn_[i] = static_cast<const float*>(jack_port_get_buffer(audioIn_[i], frames));
    for (size_t i = 0; i < audioOut_.size(); ++i)
        jackOut_[i] = static_cast<float*>(jack_port_get_buffer(audioOut_[i], frames));
    gatherEvents(frames);
    const Transport transport = readTransport();

    // Blocks no longer than the plug-ins are prepared for, and holding no more
    // events than a plug-in's queue takes.
    int32_t offset = 0;
    // The first event not yet delivered. The events lie in order of frame: carried and
    // control-side ones at frame 0, then JACK's, which come sorted by time.
    size_t next = 0;
    // Each pass advances offset by at least one frame, also when the queue is full, so the loop
    // ends. With maxBlock_ 2048, a period of 5000 frames becomes blocks of 2048, 2048 and 904.
    while (offset < n) {
        int32_t end = std::min(n, offset + maxBlock_);
        size_t take = 0;
        while (next + take < periodEventCount_ && periodEvents_[next + take].frame < end) {
            if (take == static_cast<size_t>(kPluginEventQueue)) {
                // The queue is full: this block ends at the next event's frame,
                // or one frame on when all of them fall on the same frame (the
                // rest then come one frame late).
                const int32_t at = periodEvents_[next + take].frame;
                // Suppose the queue is full and the next event is at frame 100. In a block that
                // began at 0 the end becomes 100, and events already taken at frame 100 are given
                // back to open the next block together. In a block that began at 100 the end
                // becomes 101, which lets the full queue through.
                end = at > offset ? at : offset + 1;
                while (take > 0 && periodEvents_[next + take - 1].frame >= end)
                    --take;
                break;
            }
            ++take;
        }
        // Has work only in the one-frame case: events left over at frame 100 move to 101, the next
        // block's start, so that their frame is never earlier than the block that delivers them.
        for (size_t i = next + take; i < periodEventCount_ && periodEvents_[i].frame < end; ++i)
            periodEvents_[i].frame = end;  // deferred by a full queue
        // The first block uses the clock readTransport has already set.
        if (offset > 0) {
            // A later block of the period: the clock moves on by its offset.
            Transport at = transport;
            at.samplePos += offset;
            // Musical time moves only while playing: at 120 quarter notes a minute and 48000 Hz,
            // an offset of 2048 frames is 2048 * 120 / (60 * 48000), about 0.085 quarter notes.
            if (at.playing)
                at.ppqPos += offset * at.tempo / (60.0 * sampleRate_.load(std::memory_order_relaxed));
            for (size_t k = 0; k < chain_->size(); ++k)
                chain_->plugin(k).setTransport(at);
        }
        runChain(offset, end - offset, next, take);
        next += take;
        offset = end;
    }
    // Events a full queue pushed past the period's last frame open the next
    // period, ahead of its own events: none is lost.
    carried_ = periodEventCount_ - next;
    // Copying forwards is right although the ranges may overlap, since the source never lies
    // before the destination.
    for (size_t i = 0; i < carried_; ++i) {
        periodEvents_[i] = periodEvents_[next + i];
        periodEvents_[i].frame = 0;
    }
    notesHeld_.store(heldCount_, std::memory_order_relaxed);
    measure(frames);

    const double spent = monotonicSeconds() - started;
    processNanos_.fetch_add(static_cast<uint64_t>(spent * 1e9), std::memory_order_relaxed);
    // The time this period lasts as sound, against which the time spent is held: 1 ms of work in
    // 256 frames at 48000 Hz (5.33 ms) is a share of 18.75 percent.
    const double periodSeconds = n / sampleRate_.load(std::memory_order_relaxed);
    const auto share = static_cast<float>(100.0 * spent / periodSeconds);
    // The period's weight in the running average. 5.33 ms gives about 0.011, so a single period
    // moves the figure little; a period of half a second or more replaces it outright.
    const auto blend = static_cast<float>(std::min(1.0, periodSeconds / kShareSeconds));
    share_.store(share_.load(std::memory_order_relaxed) * (1.0f - blend) + share * blend, std::memory_order_relaxed);
    // The decay depends on the period's length, so the peak falls at the same speed whatever the
    // server's buffer size.
    const auto fall = static_cast<float>(std::exp(-periodSeconds / kPeakSeconds));
    peak_.store(std::max(share, peak_.load(std::memory_order_relaxed) * fall), std::memory_order_relaxed);
    ownFrames_ += frames;
    // Counted last and with release: whoever reads the new count knows this period has left the
    // plug-ins. reconfigureRate and stop() rely on that.
    periods_.fetch_add(1, std::memory_order_release);
}

// Adds the period's output to the meters, which gather until meters() reads and clears them.
void LivePlayer::measure(jack_nframes_t frames)
{
    for (size_t c = 0; c < jackOut_.size(); ++c) {
        const float* out = jackOut_[c];
        float peak = 0.0f, squares = 0.0f;
        for (jack_nframes_t i = 0; i < frames; ++i) {
            peak = std::max(peak, std::fabs(out[i]));
            squares += out[i] * out[i];
        }
        std::atomic<float>& heldPeak = meterPeak_[c];
        float was = heldPeak.load(std::memory_order_relaxed);
        // meters() may set the value to 0 between the load and the store. The exchange then fails
        // and reloads was, and the comparison is made afresh, so the peak is neither lost nor put
        // back from an earlier reading.
        while (peak > was && !heldPeak.compare_exchange_weak(was, peak, std::memory_order_relaxed)) {
        }
        std::atomic<float>& sum = meterSquares_[c];
        was = sum.load(std::memory_order_relaxed);
        // Here a failed exchange also reloads was, so the squares are added to whatever the sum is
        // by then.
        while (!sum.compare_exchange_weak(was, was + squares, std::memory_order_relaxed)) {
        }
    }
    meterFrames_.fetch_add(frames, std::memory_order_relaxed);
}

// Handles a control change on the audio thread: completes an armed learn, then routes the value to
// the parameter mapped to this controller. Returns false when nothing is mapped, and the caller
// then passes the message on to the plug-ins.
bool LivePlayer::takeController(const uint8_t* bytes)
{
    // Status 0xB1 with controller 7 gives slot 1 * 128 + 7 = 135.
    const size_t slot = static_cast<size_t>(bytes[0] & 0x0F) * 128 + (bytes[1] & 0x7F);
    uint32_t armed = learnArmed_.load(std::memory_order_acquire);
    // The exchange succeeds only if the armed target is still the one just read. If the control
    // side cancelled or armed another one meanwhile, this message learns nothing. Success disarms,
    // so one learn takes one controller.
    if (armed != 0 && learnArmed_.compare_exchange_strong(armed, 0, std::memory_order_acq_rel)) {
        // A parameter keeps a single controller: other slots with the same target are emptied,
        // whatever their kDirect bit. The slot itself is left out, as it is overwritten next.
        for (size_t k = 0; k < kControllerSlots; ++k)
            if (const uint32_t other = controllerMap_[k].load(std::memory_order_relaxed);
                k != slot && other != 0 && (other & kTargetMask) == (armed & kTargetMask))
                storeMapping(k, 0);
        storeMapping(slot, armed);
    }
    // Read after the learning step, so the message that teaches the mapping already moves the
    // parameter.
    const uint32_t target = controllerMap_[slot].load(std::memory_order_acquire);
    if (target == 0)
        return false;
    if (target & kDirect) {
        chain_->plugin((target & kTargetMask) >> kPluginShift)
            .setParameter(static_cast<int32_t>(target & kIndexMask), bytes[2] / kControllerSteps);
    } else {
        // Left for serviceControllers(). A newer value overwrites one not yet fetched, so a fast
        // sweep does not pile up.
        controllerValue_[slot].store(bytes[2], std::memory_order_release);
    }
    return true;
}

namespace {

// A note-on with velocity 0 is a note-off by the MIDI standard, which is why both tests look at
// the third byte.
bool isNoteOn(const uint8_t* bytes) { return (bytes[0] & 0xF0) == 0x90 && bytes[2] > 0; }
bool isNoteOff(const uint8_t* bytes)
{
    return (bytes[0] & 0xF0) == 0x80 || ((bytes[0] & 0xF0) == 0x90 && bytes[2] == 0);
}

}  // namespace

// Appends a message to the period's list, or drops and counts it when the list is full. Dropped
// note-ons are remembered per channel and key, so that their note-offs can be left out as well.
void LivePlayer::addEvent(int32_t frame, const uint8_t* bytes)
{
    uint8_t& droppedOn = droppedOns_[static_cast<size_t>(bytes[0] & 0x0F)][bytes[1] & 0x7F];
    if (isNoteOff(bytes) && droppedOn > 0) {
        // The note-off of a note-on that found no room: it would end another
        // note of the same key.
        --droppedOn;
        dropped_.fetch_add(1, std::memory_order_relaxed);
        return;
    }
    if (periodEventCount_ == periodEvents_.size()) {
        // The count stops at 255 rather than wrapping to 0, which would forget all dropped notes
        // of the key.
        if (isNoteOn(bytes) && droppedOn < 255)
            ++droppedOn;
        dropped_.fetch_add(1, std::memory_order_relaxed);
        return;
    }
    PeriodEvent& event = periodEvents_[periodEventCount_++];
    event.frame = frame;
    std::memcpy(event.bytes, bytes, 3);
}

// Counts sounding notes per channel and key, so a key struck twice needs two note-offs. The total
// changes only together with a count and therefore stays their sum; a note-off for a key that is
// not held changes nothing. Other messages are ignored.
void LivePlayer::trackNote(NoteCounts& counts, int32_t& total, const uint8_t* bytes)
{
    uint8_t& count = counts[static_cast<size_t>(bytes[0] & 0x0F)][bytes[1] & 0x7F];
    if (isNoteOn(bytes)) {
        if (count < 255) {
            ++count;
            ++total;
        }
    } else if (isNoteOff(bytes) && count > 0) {
        --count;
        --total;
    }
}

// Builds the period's event list in order of frame: carried events, a panic's note-offs, messages
// from the control side, then JACK's input. A message queued by the control side therefore comes
// after a panic taken in the same period and can start a new note.
void LivePlayer::gatherEvents(jack_nframes_t frames)
{
    // What the last period could not deliver comes first.
    periodEventCount_ = carried_;
    carried_ = 0;
    // What the control side queued, and a panic, at the period's first frame.
    if (panicRequested_.exchange(false, std::memory_order_acq_rel)) {
        // Note-offs for what is held once the carried events are in, too;
        // none of them is swallowed for an earlier dropped note-on.
        droppedOns_ = {};
        // held_ counts only what has reached the plug-in, and the carried events have not yet, so
        // the panic works on a copy with those added. One C held and another note-on for it
        // carried give a count of 2 and two note-offs, placed behind the carried note-on.
        panicCounts_ = held_;
        int32_t total = heldCount_;
        for (size_t i = 0; i < periodEventCount_; ++i)
            trackNote(panicCounts_, total, periodEvents_[i].bytes);
        for (int channel = 0; channel < 16; ++channel) {
            for (int note = 0; note < 128; ++note) {
                const uint8_t off[3] = {static_cast<uint8_t>(0x80 | channel), static_cast<uint8_t>(note), 0};
                for (int times = panicCounts_[static_cast<size_t>(channel)][static_cast<size_t>(note)]; times > 0;
                     --times)
                    addEvent(0, off);
            }
            const uint8_t pedalUp[3] = {static_cast<uint8_t>(0xB0 | channel), kSustain, 0};
            const uint8_t allOff[3] = {static_cast<uint8_t>(0xB0 | channel), kAllNotesOff, 0};
            addEvent(0, pedalUp);
            addEvent(0, allOff);
        }
    }
    MidiMessage message;
    while (midiQueue_.pop(message))
        addEvent(0, message.bytes);

    // JACK wants the port's buffer fetched anew in every period before its events are read.
    void* buffer = jack_port_get_buffer(midiIn_, frames);
    const uint32_t count = jack_midi_get_event_count(buffer);
    for (uint32_t i = 0; i < count; ++i) {
        jack_midi_event_t event;
        if (jack_midi_event_get(&event, buffer, i) != 0 || event.size < 1 || event.size > 3)
            continue;
        // Channel messages only: system-exclusive, clock and other system
        // messages mean nothing to a VST 2 instrument's MIDI queue.
        if (event.buffer[0] < 0x80 || event.buffer[0] >= 0xF0)
            continue;
        // Missing data bytes stay 0, so a two-byte program change still fills the three bytes
        // addEvent copies.
        uint8_t bytes[3] = {event.buffer[0], 0, 0};
        for (size_t b = 1; b < event.size; ++b)
            bytes[b] = event.buffer[b];
        // A learned controller moves its parameter and goes no further.
        if ((bytes[0] & 0xF0) == kControlChange && event.size == 3 && takeController(bytes))
            continue;
        // Held to the period's last frame, since an event at or beyond the end would match no
        // block and be carried over.
        addEvent(static_cast<int32_t>(std::min<jack_nframes_t>(event.time, frames - 1)), bytes);
    }
}

// Turns JACK's transport into the plug-ins' clock, hands it to each plug-in and publishes it for
// status(). The position in beats is used only when all the figures divided by or multiplied with
// are positive.
Transport LivePlayer::readTransport()
{
    Transport transport;
    jack_position_t position{};
    const jack_transport_state_t state = jack_transport_query(client_, &position);
    const bool bbt = (position.valid & JackPositionBBT) && position.beats_per_minute > 0.0 &&
                     position.beat_type > 0.0f && position.beats_per_bar > 0.0f && position.ticks_per_beat > 0.0;
    if (bbt) {
        // JACK counts beats of the time signature's note value; the plug-ins
        // count quarter notes.
        const double quarters = 4.0 / position.beat_type;
        // JACK counts bars and beats from 1. In 6/8 at bar 3, beat 4, tick 0 this is 2 * 6 + 3 =
        // 15 eighths; with quarters at 0.5 the position is 7.5 quarter notes, the bar starts at 6,
        // and 120 eighths a minute become a tempo of 60. Earlier bars are counted as if they had
        // the present time signature.
        const double beats = (position.bar - 1) * static_cast<double>(position.beats_per_bar) + (position.beat - 1) +
                             position.tick / position.ticks_per_beat;
        transport.samplePos = position.frame;
        transport.ppqPos = beats * quarters;
        transport.tempo = position.beats_per_minute * quarters;
        transport.barStartPos = (position.bar - 1) * static_cast<double>(position.beats_per_bar) * quarters;
        transport.timeSigNumerator = static_cast<int32_t>(std::lround(position.beats_per_bar));
        transport.timeSigDenominator = static_cast<int32_t>(std::lround(position.beat_type));
        transport.playing = state == JackTransportRolling;
    } else {
        // With no usable beat position the clock runs on the player's own count of frames and the
        // tempo from the options, and it reports not playing even if JACK's transport rolls.
        transport.samplePos = static_cast<double>(ownFrames_);
        transport.tempo = options_.tempo;
        transport.playing = false;
    }
    for (size_t k = 0; k < chain_->size(); ++k)
        chain_->plugin(k).setTransport(transport);
    tempo_.store(transport.tempo, std::memory_order_relaxed);
    ppq_.store(transport.ppqPos, std::memory_order_relaxed);
    playing_.store(transport.playing, std::memory_order_relaxed);
    master_.store(bbt, std::memory_order_relaxed);
    return transport;
}

// Processes one block. Events have frames counted from the period's start and are rebased to the
// block's: frame 2100 in a block at offset 2048 becomes 52. Inputs are read in place at the
// offset, and the chain's outputs are copied to the same offset in JACK's buffers, so successive
// blocks fill the period without gaps.
void LivePlayer::runChain(int32_t offset, int32_t frames, size_t firstEvent, size_t eventCount)
{
    for (size_t i = 0; i < eventCount; ++i) {
        const PeriodEvent& from = periodEvents_[firstEvent + i];
        BlockEvent event;
        event.frame = from.frame - offset;
        std::memcpy(event.bytes, from.bytes, 3);
        chain_->addEvent(0, event);
        trackNote(held_, heldCount_, from.bytes);  // held notes are what reached the plug-in
    }
    for (size_t i = 0; i < jackIn_.size(); ++i)
        blockIn_[i] = jackIn_[i] + offset;
    chain_->process(blockIn_.empty() ? nullptr : blockIn_.data(), static_cast<int32_t>(blockIn_.size()), frames);
    for (size_t c = 0; c < jackOut_.size(); ++c)
        std::memcpy(jackOut_[c] + offset, chain_->output(static_cast<int32_t>(c)),
                    sizeof(float) * static_cast<size_t>(frames));
}

int LivePlayer::onBufferSize(jack_nframes_t frames, void* self)
{
    // Nothing to prepare: periods longer than the plug-ins' block are split.
    static_cast<LivePlayer*>(self)->periodFrames_.store(static_cast<int32_t>(frames));
    return 0;
}

// Only notes the new rate and wakes the control side, since reconfiguring sleeps and takes a lock.
// If several changes arrive before service() runs, the last one counts.
int LivePlayer::onSampleRate(jack_nframes_t rate, void* self)
{
    auto* player = static_cast<LivePlayer*>(self);
    if (static_cast<double>(rate) != player->sampleRate_.load()) {
        player->pendingRate_.store(rate);
        player->wake();
    }
    return 0;
}

int LivePlayer::onXrun(void* self)
{
    static_cast<LivePlayer*>(self)->xruns_.fetch_add(1, std::memory_order_relaxed);
    return 0;
}

void LivePlayer::onShutdown(jack_status_t /*code*/, const char* reason, void* self)
{
    auto* player = static_cast<LivePlayer*>(self);
    // The text is written before serverGone_ is set, so a thread that sees the flag also finds the
    // text complete.
    std::strncpy(player->shutdownText_, reason ? reason : "", sizeof player->shutdownText_ - 1);
    player->serverGone_.store(true);
    player->wake();
}

// ---------------------------------------------------------------- control side

void LivePlayer::wake()
{
    const char byte = 1;
    // The result may be ignored: when the pipe is full the write fails, but the bytes already in
    // it wake the reader just as well.
    [[maybe_unused]] const ssize_t written = ::write(wakePipe_[1], &byte, 1);
}

std::string LivePlayer::shutdownReason() const { return shutdownText_; }

// The control side's regular turn: applies a new sample rate, passes on controller values that go
// by text and reports parameters the plug-ins moved themselves.
void LivePlayer::service()
{
    char drain[64];
    // The pipe is emptied before the flags are looked at. A wake() during the work below then
    // leaves a byte behind and causes another round, whereas draining last could swallow it.
    while (::read(wakePipe_[0], drain, sizeof drain) > 0) {
    }
    // Taking the rate and clearing it in one step means a rate arriving now is either taken here
    // or kept for the next call.
    const double rate = pendingRate_.exchange(0.0);
    if (rate > 0.0 && !serverGone_.load())
        reconfigureRate(rate);
    serviceControllers();
    for (size_t k = 0; k < automated_.size(); ++k) {
        const uint64_t now = automated_[k]->load(std::memory_order_relaxed);
        if (now != automatedSeen_[k]) {
            automatedSeen_[k] = now;
            // Many automation calls since the last turn become one notice. Index -1 stands for the
            // plug-in as a whole, as the counter does not tell which parameter moved.
            notify({LiveChange::Kind::Parameter, static_cast<int32_t>(k), -1});
        }
    }
}

void LivePlayer::reconfigureRate(double rate)
{
    std::lock_guard<std::recursive_mutex> lock(control_);
    // The audio thread leaves the plug-ins alone from its next period on
    // (silence meanwhile); two periods later none is inside them any more.
    bypass_.store(true, std::memory_order_release);
    const uint64_t seen = periods_.load(std::memory_order_acquire);
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(1);
    // One period is not enough: the one running when the count was read may have passed the bypass
    // check before the flag was set. Its end makes seen + 1, and the next one begins with the flag
    // visible. The deadline keeps a stalled server from holding the caller forever.
    while (periods_.load(std::memory_order_acquire) < seen + 2 && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    chain_->suspend();
    // The same block size: the plug-ins' buffers keep their storage, which the chain points into.
    for (size_t k = 0; k < chain_->size(); ++k)
        chain_->plugin(k).configure(rate, maxBlock_);
    chain_->resume();
    // Stored before the bypass is lifted, so the first period with sound already computes with the
    // new rate.
    sampleRate_.store(rate);
    bypass_.store(false, std::memory_order_release);
}

// Silences the plug-ins, leaves JACK and suspends the chain. A second call finds client_ null and
// returns, so the destructor can call it after an explicit stop. Locks are taken in the order
// clientMutex_, then control_; a caller already holding control_ would reverse it.
void LivePlayer::stop()
{
    std::lock_guard<std::mutex> stopping(clientMutex_);
    if (!client_)
        return;
    if (active_ && !serverGone_.load()) {
        panic();
        const uint64_t seen = periods_.load(std::memory_order_acquire);
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(1);
        // The running period may already have looked for a panic, so a whole further one must pass
        // for the note-offs to reach the plug-ins before the client is deactivated.
        while (periods_.load(std::memory_order_acquire) < seen + 2 && std::chrono::steady_clock::now() < deadline &&
               !serverGone_.load())
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        jack_deactivate(client_);
    }
    active_ = false;
    jack_client_close(client_);
    client_ = nullptr;
    std::lock_guard<std::recursive_mutex> lock(control_);
    // Only after the client is closed, when no callback can be inside the plug-ins any more.
    if (chain_)
        chain_->suspend();
}

// Positions count from 0 here and from 1 in the message.
void LivePlayer::checkPlugin(int32_t plugin) const
{
    if (plugin < 0 || static_cast<size_t>(plugin) >= chain_->size())
        throw ToolError(kExitUsage, "there is no plug-in " + std::to_string(plugin + 1) + " in the chain (it has " +
                                        std::to_string(chain_->size()) + ")");
}

// Calls the listeners on the caller's thread from a copy of the list, with the list's lock
// released, so a listener may subscribe or unsubscribe without deadlock. One removed by another
// thread meanwhile can still get this notice.
void LivePlayer::notify(const LiveChange& change)
{
    std::vector<Listener> copies;
    {
        std::lock_guard<std::mutex> lock(listenersMutex_);
        for (const auto& entry : listeners_)
            copies.push_back(entry.second);
    }
    for (const Listener& listener : copies)
        listener(change);
}

std::vector<LivePlugin> LivePlayer::plugins()
{
    std::lock_guard<std::recursive_mutex> lock(control_);
    std::vector<LivePlugin> out;
    for (size_t k = 0; k < chain_->size(); ++k) {
        PluginHost& host = chain_->plugin(k);
        LivePlugin p;
        p.name = chain_->name(k);
        p.path = host.path();
        p.numInputs = host.effect().numInputs;
        p.numOutputs = host.effect().numOutputs;
        p.numParams = host.numParams();
        p.numPrograms = host.effect().numPrograms;
        p.hasDescriptor = tables_[k].descriptor().has_value();
        out.push_back(std::move(p));
    }
    return out;
}

// Returns a copy. No lock is taken, as the tables are filled in start() and not changed by the
// later methods.
std::vector<ParamEntry> LivePlayer::parameters(int32_t plugin)
{
    checkPlugin(plugin);
    return tables_[static_cast<size_t>(plugin)].entries();
}

// Asks the plug-in again instead of using the table read at the start; empty if it offers no
// descriptor.
std::optional<std::string> LivePlayer::descriptor(int32_t plugin)
{
    checkPlugin(plugin);
    std::lock_guard<std::recursive_mutex> lock(control_);
    const std::optional<nlohmann::json> json = readDescriptor(chain_->plugin(static_cast<size_t>(plugin)));
    if (!json)
        return std::nullopt;
    return json->dump();
}

// Looks the key up in the table, but takes value and display from the playing plug-in, so
// automation and program changes show. An unknown key is answered with up to five near names.
LiveValue LivePlayer::get(int32_t plugin, const std::string& key)
{
    checkPlugin(plugin);
    std::lock_guard<std::recursive_mutex> lock(control_);
    const ParameterTable& table = tables_[static_cast<size_t>(plugin)];
    const ParamEntry* p = table.find(trimmed(key));
    if (!p) {
        std::string near;
        for (const std::string& n : table.nearest(trimmed(key), 5))
            near += (near.empty() ? "" : ", ") + n;
        throw ToolError(kExitUsage,
                        "unknown parameter '" + trimmed(key) + "'" + (near.empty() ? "" : "; nearest: " + near));
    }
    PluginHost& host = chain_->plugin(static_cast<size_t>(plugin));
    LiveValue value;
    value.index = p->index;
    value.id = p->id;
    value.name = p->name;
    value.normalized = host.getParameter(p->index);
    value.display = trimmed(host.dispatchText(vst2::effGetParamDisplay, p->index));
    value.unit = p->unit;
    return value;
}

// Sets a parameter from ID=VALUE and returns what the plug-in then shows. There are three ways: @N
// queues a normalized value, a described parameter goes through applySetting, and any other text
// is offered to the plug-in first and otherwise searched for on the twin.
LiveValue LivePlayer::set(int32_t plugin, const std::string& assignment)
{
    checkPlugin(plugin);
    const auto equals = assignment.find('=');
    if (equals == std::string::npos || equals == 0 || equals + 1 == assignment.size())
        throw ToolError(kExitUsage, "set wants ID=VALUE, got '" + assignment + "'");
    const std::string key = trimmed(assignment.substr(0, equals));
    const std::string value = trimmed(assignment.substr(equals + 1));
    // Besides checking the key, this supplies the parameter's index for the steps below.
    LiveValue before = get(plugin, key);  // throws for an unknown parameter
    auto setQueued = [&](float normalized) {
        if (!setNormalized(plugin, before.index, normalized))
            throw ToolError(kExitPluginRefused, "the parameter queue is full; try again");
        // The reply shows the display of the new value: wait until the audio
        // thread has taken it (it takes the queue at every period).
        PluginHost& host = chain_->plugin(static_cast<size_t>(plugin));
        const auto deadline = std::chrono::steady_clock::now() + kAppliedPatience;
        // Stops at the first of three: the plug-in reports the value, the patience runs out, or
        // the player is no longer active. A plug-in that stores the value more coarsely than the
        // tolerance uses up the whole wait and still gets its reply.
        while (std::fabs(host.getParameter(before.index) - normalized) > kAppliedTolerance &&
               std::chrono::steady_clock::now() < deadline && active_.load())
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
    };
    // The text can be empty here: "gain= " passes the check on '=', and only trimming removes the
    // blank.
    if (!value.empty() && value[0] == '@') {
        char* end = nullptr;
        const double normalized = std::strtod(value.c_str() + 1, &end);
        // "@" alone leaves end at the start, "@0.5x" leaves text behind, and the negated range
        // test also refuses NaN, for which both comparisons are false.
        if (end == value.c_str() + 1 || *end != '\0' || !(normalized >= 0.0 && normalized <= 1.0))
            throw ToolError(kExitUsage, "set " + key + "=@N wants a normalized value from 0 to 1");
        setQueued(static_cast<float>(normalized));
        return get(plugin, key);
    }
    std::optional<float> found;
    {
        std::lock_guard<std::recursive_mutex> lock(control_);
        PluginHost& host = chain_->plugin(static_cast<size_t>(plugin));
        const ParameterTable& table = tables_[static_cast<size_t>(plugin)];
        // Indexing by parameter number relies on the table's entries being in the plug-in's own
        // order.
        const ParamEntry& entry = table.entries()[static_cast<size_t>(before.index)];
        SettingOptions options;
        options.source = "set";
        options.clampOffered = false;
        if (entry.described) {
            // Q-LUME's own reading of the text, with the tool's checks and messages.
            applySetting(host, table, key + "=" + value, options);
        } else {
            // The plug-in's own reading of the text where it has one; else the
            // position is searched for on the silent twin, as probing the
            // playing instance would be heard.
            std::vector<char> text(value.begin(), value.end());
            text.push_back('\0');
            if (host.dispatch(vst2::effString2Parameter, before.index, 0, text.data()) == 0) {
                found = positionShowing(silentTwin(plugin), entry, value);
                if (!found)
                    throw ToolError(kExitPluginRefused, "the plug-in does not accept '" + value + "' for '" +
                                                            entry.name +
                                                            "': no position shows it (give a text or "
                                                            "number its display shows, or " +
                                                            key + "=@0.5)");
            }
        }
    }
    // Queued only after the block above has released control_, so the wait for the audio thread
    // does not add to the time the lock is held. setNormalized sends its own notice; the other
    // ways have changed the plug-in directly and need one here.
    if (found)
        setQueued(*found);
    else
        notify({LiveChange::Kind::Parameter, plugin, before.index});
    return get(plugin, key);
}

// A second instance of the plug-in that is not part of the chain, so probing it is not heard. It
// is loaded on first use and kept. It does not receive the playing instance's state.
PluginHost& LivePlayer::silentTwin(int32_t plugin)
{
    std::lock_guard<std::recursive_mutex> lock(control_);
    const auto k = static_cast<size_t>(plugin);
    if (twins_.size() <= k)
        twins_.resize(chain_->size());
    if (!twins_[k]) {
        PluginHost& live = chain_->plugin(k);
        twins_[k] = PluginHost::load(live.path());
        twins_[k]->configure(sampleRate_.load(), maxBlock_);
    }
    return *twins_[k];
}

// Queues a normalized value for the next period. Returns false and counts a drop if the queue is
// full. Listeners hear of it at queueing, so one that reads the parameter at once may still see
// the old value.
bool LivePlayer::setNormalized(int32_t plugin, int32_t index, float value)
{
    checkPlugin(plugin);
    // Infinity and NaN are refused first, because clamping would let NaN through; finite values
    // are clamped, 1.2 to 1.0.
    if (index < 0 || index >= chain_->plugin(static_cast<size_t>(plugin)).numParams() || !std::isfinite(value))
        throw ToolError(kExitUsage, "no parameter " + std::to_string(index) + " to set");
    const bool queued = paramQueue_.push({plugin, index, std::clamp(value, 0.0f, 1.0f)});
    if (!queued)
        dropped_.fetch_add(1, std::memory_order_relaxed);
    else
        notify({LiveChange::Kind::Parameter, plugin, index});
    return queued;
}

bool LivePlayer::midi(uint8_t status, uint8_t data1, uint8_t data2)
{
    if (status < 0x80 || status >= 0xF0)
        throw ToolError(kExitUsage, "only channel messages can be sent");
    MidiMessage message;
    message.bytes[0] = status;
    // Data bytes keep their low seven bits and are not clamped: 200 becomes 72. A set top bit
    // would make the byte a status byte.
    message.bytes[1] = data1 & 0x7F;
    message.bytes[2] = data2 & 0x7F;
    const bool queued = midiQueue_.push(message);
    if (!queued)
        dropped_.fetch_add(1, std::memory_order_relaxed);
    return queued;
}

// Velocity is raised to at least 1, since 0 would turn the message into a note-off. The channel
// counts from 0 and wraps at 16.
bool LivePlayer::noteOn(int32_t channel, int32_t note, int32_t velocity)
{
    return midi(static_cast<uint8_t>(0x90 | (channel & 0x0F)), static_cast<uint8_t>(note),
                static_cast<uint8_t>(std::clamp(velocity, 1, 127)));
}

bool LivePlayer::noteOff(int32_t channel, int32_t note)
{
    return midi(static_cast<uint8_t>(0x80 | (channel & 0x0F)), static_cast<uint8_t>(note), 0);
}

// Only raises a flag that the next processed period takes; several requests before then become one
// panic.
void LivePlayer::panic() { panicRequested_.store(true, std::memory_order_release); }

// One name that is not empty is enough to accept the playing plug-in's list; the twin is asked
// only when there are programs and all their names came back empty.
std::vector<std::string> LivePlayer::programNames(int32_t plugin)
{
    checkPlugin(plugin);
    std::lock_guard<std::recursive_mutex> lock(control_);
    PluginHost& host = chain_->plugin(static_cast<size_t>(plugin));
    std::vector<std::string> names;
    bool named = false;
    for (int32_t i = 0; i < host.effect().numPrograms; ++i) {
        names.push_back(host.dispatchText(vst2::effGetProgramNameIndexed, i));
        named = named || !names.back().empty();
    }
    if (named || names.empty())
        return names;
    // A plug-in that names its programs only when each is selected: read them
    // on the silent twin, once until the next state load (thousands of them).
    const auto k = static_cast<size_t>(plugin);
    if (names_.size() <= k)
        names_.resize(chain_->size());
    if (!names_[k])
        names_[k] = qlume::programNames(silentTwin(plugin));
    return *names_[k];
}

// Returns -1 for a plug-in without programs.
int32_t LivePlayer::currentProgram(int32_t plugin)
{
    checkPlugin(plugin);
    std::lock_guard<std::recursive_mutex> lock(control_);
    PluginHost& host = chain_->plugin(static_cast<size_t>(plugin));
    if (host.effect().numPrograms <= 0)
        return -1;
    return static_cast<int32_t>(host.dispatch(vst2::effGetProgram));
}

void LivePlayer::selectProgram(int32_t plugin, const std::string& numberOrName)
{
    checkPlugin(plugin);
    std::lock_guard<std::recursive_mutex> lock(control_);
    PluginHost& host = chain_->plugin(static_cast<size_t>(plugin));
    const std::string wanted = trimmed(numberOrName);
    // For a number the names are not needed, and an empty list spares reading them, which may mean
    // loading the twin.
    const int32_t program = findProgram(isProgramNumber(wanted) ? std::vector<std::string>{} : programNames(plugin),
                                        host.effect().numPrograms, wanted, "program");
    host.dispatch(vst2::effSetProgram, 0, program);
    notify({LiveChange::Kind::Program, plugin, -1});
}

void LivePlayer::saveState(int32_t plugin, const std::string& path)
{
    checkPlugin(plugin);
    std::lock_guard<std::recursive_mutex> lock(control_);
    // Qualified, because inside the class the plain name finds this method and not the function of
    // the namespace.
    qlume::saveState(chain_->plugin(static_cast<size_t>(plugin)), path);
}

void LivePlayer::loadState(int32_t plugin, const std::string& path)
{
    checkPlugin(plugin);
    {
        std::lock_guard<std::recursive_mutex> lock(control_);
        qlume::loadState(chain_->plugin(static_cast<size_t>(plugin)), path);
        if (names_.size() > static_cast<size_t>(plugin))
            names_[static_cast<size_t>(plugin)].reset();  // a state may bring other program names
    }
    notify({LiveChange::Kind::State, plugin, -1});
}

LiveStatus LivePlayer::status()
{
    LiveStatus s;
    s.running = active_ && !serverGone_.load();
    s.sampleRate = sampleRate_.load();
    s.periodFrames = periodFrames_.load();
    {
        // Keeps stop() from closing the client while its load is being read.
        std::lock_guard<std::mutex> lock(clientMutex_);
        s.dspLoad = client_ && s.running ? jack_cpu_load(client_) : 0.0f;
    }
    s.pluginShare = share_.load(std::memory_order_relaxed);
    s.pluginPeak = peak_.load(std::memory_order_relaxed);
    s.xruns = xruns_.load(std::memory_order_relaxed);
    s.notesHeld = notesHeld_.load(std::memory_order_relaxed);
    s.periods = periods_.load(std::memory_order_relaxed);
    s.processSeconds = static_cast<double>(processNanos_.load(std::memory_order_relaxed)) * 1e-9;
    s.droppedEvents = dropped_.load(std::memory_order_relaxed);
    s.tempo = tempo_.load(std::memory_order_relaxed);
    s.ppqPosition = ppq_.load(std::memory_order_relaxed);
    s.transportPlaying = playing_.load(std::memory_order_relaxed);
    s.timebaseMaster = master_.load(std::memory_order_relaxed);
    // The weak function may be absent, and UINT64_MAX stands for no count; in both cases
    // audioHeapCalls keeps its initial value.
    if (qlumeAudioBlockHeapCalls && qlumeAudioBlockHeapCalls() != UINT64_MAX)
        s.audioHeapCalls = static_cast<int64_t>(qlumeAudioBlockHeapCalls());
    return s;
}

// Reads and clears the meters, so each call covers the time since the last one and two callers
// would share the sound between them. For 480 frames at a constant 0.5 the squares add up to 120,
// 120 / 480 is 0.25, and its root gives an RMS of 0.5. With no new frames the RMS is 0.
LiveMeters LivePlayer::meters()
{
    LiveMeters m;
    const uint64_t frames = meterFrames_.exchange(0, std::memory_order_relaxed);
    for (size_t c = 0; meterPeak_ && c < audioOut_.size(); ++c) {
        m.peak.push_back(meterPeak_[c].exchange(0.0f, std::memory_order_relaxed));
        const float squares = meterSquares_[c].exchange(0.0f, std::memory_order_relaxed);
        m.rms.push_back(frames ? std::sqrt(squares / static_cast<float>(frames)) : 0.0f);
    }
    return m;
}

// Bypasses one plug-in in the chain; the member bypass_ is something else and silences whole
// periods.
void LivePlayer::setBypass(int32_t plugin, bool bypassed)
{
    checkPlugin(plugin);
    chain_->setBypass(static_cast<size_t>(plugin), bypassed);
}

bool LivePlayer::bypassed(int32_t plugin)
{
    checkPlugin(plugin);
    return chain_->bypassed(static_cast<size_t>(plugin));
}

uint32_t LivePlayer::packTarget(int32_t plugin, int32_t index) const
{
    checkPlugin(plugin);
    const std::vector<ParamEntry>& entries = tables_[static_cast<size_t>(plugin)].entries();
    if (index < 0 || static_cast<size_t>(index) >= entries.size())
        throw ToolError(kExitUsage, "plug-in " + std::to_string(plugin + 1) + " has no parameter " +
                                        std::to_string(index) + " to map a controller to");
    if (plugin >= kMaxMappedPlugins || static_cast<uint32_t>(index) > kIndexMask)
        throw ToolError(kExitUsage, "controllers can be mapped on the first 256 plug-ins of a chain only");
    const ParamEntry& entry = entries[static_cast<size_t>(index)];
    // Where the plug-in ignores setParameter the value goes by text, which
    // the plug-in may allocate for: on the control side, not the audio thread.
    const bool direct = !entry.described || entry.automatable;
    return kMapped | (direct ? kDirect : 0u) | (static_cast<uint32_t>(plugin) << kPluginShift) |
           static_cast<uint32_t>(index);
}

// Both threads store mappings, the audio thread when learning. The exchange returns exactly the
// target this call replaced, so the number of text mappings stays right. It changes only when the
// kind does: text replaced by text leaves it alone, text replaced by a direct target or by 0 takes
// one off.
void LivePlayer::storeMapping(size_t slot, uint32_t target)
{
    const uint32_t before = controllerMap_[slot].exchange(target, std::memory_order_acq_rel);
    const bool wasText = before != 0 && !(before & kDirect);
    const bool isText = target != 0 && !(target & kDirect);
    if (wasText != isText)
        textMappings_.fetch_add(isText ? 1 : -1, std::memory_order_relaxed);
}

// Delivers the values takeController set aside for parameters that go by text. Without such
// mappings it returns before walking all the slots.
void LivePlayer::serviceControllers()
{
    if (!hasTextMappings())
        return;
    for (size_t slot = 0; slot < kControllerSlots; ++slot) {
        const uint32_t target = controllerMap_[slot].load(std::memory_order_acquire);
        if (target == 0 || (target & kDirect))
            continue;
        // Taking the value leaves -1 behind, so each one is used once and a value arriving now
        // waits for the next turn.
        const int32_t value = controllerValue_[slot].exchange(-1, std::memory_order_acq_rel);
        if (value < 0)
            continue;
        const MidiMapping m = unpackTarget(target, slot);
        std::string text;
        {
            std::lock_guard<std::recursive_mutex> lock(control_);
            const ParamEntry& entry = tables_[static_cast<size_t>(m.plugin)].entries()[static_cast<size_t>(m.index)];
            // Controller value 64 becomes 64 / 127, about 0.504, and is then written as text for
            // this parameter.
            text = normalizedText(entry, value / kControllerSteps);
            chain_->plugin(static_cast<size_t>(m.plugin)).dispatch(vst2::effString2Parameter, m.index, 0, text.data());
        }
        notify({LiveChange::Kind::Parameter, m.plugin, m.index});
    }
}

// packTarget throws for a bad parameter before anything is armed. Arming again replaces an earlier
// target that no controller has taken yet.
void LivePlayer::learn(int32_t plugin, int32_t index) { learnArmed_.store(packTarget(plugin, index)); }

void LivePlayer::cancelLearn() { learnArmed_.store(0); }

std::optional<std::pair<int32_t, int32_t>> LivePlayer::learning()
{
    const uint32_t armed = learnArmed_.load();
    if (armed == 0)
        return std::nullopt;
    // The slot is a placeholder: only plug-in and index of the result are used.
    const MidiMapping m = unpackTarget(armed, 0);
    return std::pair<int32_t, int32_t>(m.plugin, m.index);
}

void LivePlayer::map(const MidiMapping& mapping)
{
    if (mapping.channel < 0 || mapping.channel > 15 || mapping.cc < 0 || mapping.cc > 127)
        throw ToolError(kExitUsage, "a controller mapping wants a channel 1 to 16 and a controller 0 to 127");
    // Packed first, so a wrong parameter throws before the old mapping is removed. Channels count
    // from 0 here and from 1 in the message above.
    const uint32_t target = packTarget(mapping.plugin, mapping.index);
    // Frees the parameter's earlier controller, so it keeps a single one, as learning does. A
    // mapping already in the new slot is overwritten.
    unmap(mapping.plugin, mapping.index);
    storeMapping(static_cast<size_t>(mapping.channel * 128 + mapping.cc), target);
}

// The kDirect and kMapped bits are masked off before comparing. An empty slot then looks like
// plug-in 0, parameter 0, which is why the loop also tests the whole value for 0.
void LivePlayer::unmap(int32_t plugin, int32_t index)
{
    const uint32_t target = packTarget(plugin, index) & kTargetMask;
    for (size_t slot = 0; slot < kControllerSlots; ++slot)
        if ((controllerMap_[slot].load(std::memory_order_relaxed) & kTargetMask) == target &&
            controllerMap_[slot].load(std::memory_order_relaxed) != 0)
            storeMapping(slot, 0);
}

std::vector<MidiMapping> LivePlayer::mappings()
{
    std::vector<MidiMapping> out;
    for (size_t slot = 0; slot < kControllerSlots; ++slot)
        if (const uint32_t target = controllerMap_[slot].load(std::memory_order_relaxed))
            out.push_back(unpackTarget(target, slot));
    return out;
}

// Tokens count up and are not given out again, so an old token cannot remove a later listener.
// Unsubscribing an unknown one does nothing.
int LivePlayer::subscribe(Listener listener)
{
    std::lock_guard<std::mutex> lock(listenersMutex_);
    listeners_.push_back({nextToken_, std::move(listener)});
    return nextToken_++;
}

void LivePlayer::unsubscribe(int token)
{
    std::lock_guard<std::mutex> lock(listenersMutex_);
    std::erase_if(listeners_, [token](const auto& entry) { return entry.first == token; });
}

void LivePlayer::requestQuit()
{
    // Set before the wake-up, so the thread that wakes finds the flag already true.
    quit_.store(true);
    wake();
}

}  // namespace qlume
