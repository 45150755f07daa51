// A chain of plug-ins played live as one JACK client: a MIDI input port, one
// audio input port per input of the first plug-in and one output port per
// output of the last. The JACK process callback is real-time safe: it takes
// no lock, allocates nothing, does no I/O and waits on no other thread. The
// control side (ControlSurface) runs on the caller's threads.
#pragma once

#include <jack/jack.h>

#include <array>
#include <atomic>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "tools/qlume/Chain.h"
#include "tools/qlume/ControlSurface.h"
#include "tools/qlume/PluginHost.h"
#include "tools/qlume/RealtimeQueue.h"

namespace qlume {

struct LiveOptions {
    std::string clientName = "qlume";
    bool connect = false;  // outputs to the system playback ports, physical MIDI sources to the input
    double tempo = 120.0;  // told to the plug-ins while no JACK client is timebase master
};

class LivePlayer : public ControlSurface {
public:
    // Opens the JACK client (the server named by JACK_DEFAULT_SERVER, never
    // started by us); its rate and period size are known from here on.
    // Throws ToolError(kExitFile) when no server answers.
    static std::unique_ptr<LivePlayer> open(const LiveOptions& options);
    ~LivePlayer() override;
    LivePlayer(const LivePlayer&) = delete;
    LivePlayer& operator=(const LivePlayer&) = delete;

    double sampleRate() const { return sampleRate_.load(); }
    int32_t periodFrames() const { return periodFrames_.load(); }
    // The largest block the plug-ins are prepared for; longer periods are
    // played as several blocks.
    int32_t maxBlock() const { return maxBlock_; }
    const std::string& clientName() const { return clientName_; }

    // Takes the chain (made for sampleRate() and maxBlock(), set up and not
    // yet resumed), registers the ports, resumes the plug-ins and activates
    // the client; with --connect makes the connections.
    void start(std::unique_ptr<Chain> chain);
    // Full port names, MIDI input first.
    std::vector<std::string> portNames() const;

    // Readable when the player needs the control thread: the server went
    // away or the sample rate changed. Call service() then (and now and then).
    int wakeFd() const { return wakePipe_[0]; }
    void service();
    bool serverGone() const { return serverGone_.load(); }
    std::string shutdownReason() const;
    bool quitRequested() const { return quit_.load(); }

    // Releases every held note (waiting up to a second for the audio thread
    // to deliver the note-offs), deactivates the client and closes it. The
    // plug-ins stay loaded and suspended, so their state can still be saved.
    void stop();
    int32_t chainLength() const { return chain_ ? static_cast<int32_t>(chain_->size()) : 0; }

    // ControlSurface
    std::vector<LivePlugin> plugins() override;
    std::vector<ParamEntry> parameters(int32_t plugin) override;
    std::optional<std::string> descriptor(int32_t plugin) override;
    LiveValue get(int32_t plugin, const std::string& key) override;
    LiveValue set(int32_t plugin, const std::string& assignment) override;
    bool setNormalized(int32_t plugin, int32_t index, float value) override;
    bool noteOn(int32_t channel, int32_t note, int32_t velocity) override;
    bool noteOff(int32_t channel, int32_t note) override;
    bool midi(uint8_t status, uint8_t data1, uint8_t data2) override;
    void panic() override;
    void selectProgram(int32_t plugin, const std::string& numberOrName) override;
    std::vector<std::string> programNames(int32_t plugin) override;
    int32_t currentProgram(int32_t plugin) override;
    void saveState(int32_t plugin, const std::string& path) override;
    void loadState(int32_t plugin, const std::string& path) override;
    LiveStatus status() override;
    LiveMeters meters() override;
    void setBypass(int32_t plugin, bool bypassed) override;
    bool bypassed(int32_t plugin) override;
    void learn(int32_t plugin, int32_t index) override;
    void cancelLearn() override;
    std::optional<std::pair<int32_t, int32_t>> learning() override;
    void map(const MidiMapping& mapping) override;
    void unmap(int32_t plugin, int32_t index) override;
    std::vector<MidiMapping> mappings() override;
    // Whether a mapped controller moves a parameter that is set by text on
    // the control side (service() does it): the caller then calls service()
    // often, every few tens of milliseconds.
    bool hasTextMappings() const { return textMappings_.load(std::memory_order_relaxed) > 0; }
    int subscribe(Listener listener) override;
    void unsubscribe(int token) override;
    void requestQuit() override;

    // Q-LUME's queue holds 1,024 events per block; a period with more is
    // played as several blocks.
    static constexpr int32_t kPluginEventQueue = 1024;

private:
    struct ParamChange {
        int32_t plugin = 0;
        int32_t index = 0;
        float value = 0.0f;
    };
    struct MidiMessage {
        uint8_t bytes[3] = {0, 0, 0};
    };
    struct PeriodEvent {
        int32_t frame = 0;
        uint8_t bytes[3] = {0, 0, 0};
    };

    explicit LivePlayer(const LiveOptions& options);
    static int onProcess(jack_nframes_t frames, void* self);
    static int onBufferSize(jack_nframes_t frames, void* self);
    static int onSampleRate(jack_nframes_t rate, void* self);
    static int onXrun(void* self);
    static void onShutdown(jack_status_t code, const char* reason, void* self);

    // Audio thread.
    void process(jack_nframes_t frames);
    void gatherEvents(jack_nframes_t frames);
    using NoteCounts = std::array<std::array<uint8_t, 128>, 16>;  // by channel and key
    void addEvent(int32_t frame, const uint8_t* bytes);
    static void trackNote(NoteCounts& counts, int32_t& total, const uint8_t* bytes);
    Transport readTransport();
    void runChain(int32_t offset, int32_t frames, size_t firstEvent, size_t eventCount);
    // A controller message from the MIDI input: true when the tool takes it.
    bool takeController(const uint8_t* bytes);
    void measure(jack_nframes_t frames);

    // Control side.
    void wake();
    void notify(const LiveChange& change);
    void checkPlugin(int32_t plugin) const;
    void reconfigureRate(double rate);
    uint32_t packTarget(int32_t plugin, int32_t index) const;
    void storeMapping(size_t slot, uint32_t target);
    void serviceControllers();
    // A second instance of plug-in K that plays nothing: typed values are
    // searched for and program names read by selecting each program on it,
    // where probing the playing instance would be heard. Loaded when first
    // needed; under control_.
    PluginHost& silentTwin(int32_t plugin);

    LiveOptions options_;
    std::string clientName_;
    jack_client_t* client_ = nullptr;
    std::atomic<bool> active_{false};
    jack_port_t* midiIn_ = nullptr;
    std::vector<jack_port_t*> audioIn_;
    std::vector<jack_port_t*> audioOut_;
    std::unique_ptr<Chain> chain_;
    std::vector<ParameterTable> tables_;
    std::vector<std::unique_ptr<PluginHost>> twins_;              // by chain position, under control_
    std::vector<std::optional<std::vector<std::string>>> names_;  // program names read on a twin, until a state load
    int32_t maxBlock_ = 0;

    // Made once in start(); the audio thread only uses them.
    std::vector<const float*> jackIn_;  // this period's port buffers
    std::vector<float*> jackOut_;
    std::vector<const float*> blockIn_;  // the same from the current block's first frame
    std::vector<PeriodEvent> periodEvents_;
    size_t periodEventCount_ = 0;
    size_t carried_ = 0;  // events at the front of periodEvents_ that wait for the next period
    NoteCounts held_{};   // note-ons minus note-offs delivered to the plug-in
    int32_t heldCount_ = 0;
    NoteCounts droppedOns_{};  // note-ons dropped for want of room, whose note-offs are dropped too
    NoteCounts panicCounts_{};
    uint64_t ownFrames_ = 0;

    RealtimeQueue<ParamChange> paramQueue_{4096};
    RealtimeQueue<MidiMessage> midiQueue_{1024};
    std::atomic<bool> panicRequested_{false};
    std::atomic<bool> bypass_{false};

    std::atomic<double> sampleRate_{0.0};
    std::atomic<double> pendingRate_{0.0};
    std::atomic<int32_t> periodFrames_{0};
    std::atomic<uint64_t> periods_{0};
    std::atomic<uint64_t> processNanos_{0};
    std::atomic<uint64_t> xruns_{0};
    std::atomic<uint64_t> dropped_{0};
    std::atomic<int32_t> notesHeld_{0};
    std::atomic<float> share_{0.0f};
    std::atomic<float> peak_{0.0f};
    std::atomic<double> tempo_{120.0};
    std::atomic<double> ppq_{0.0};
    std::atomic<bool> playing_{false};
    std::atomic<bool> master_{false};
    std::vector<std::unique_ptr<std::atomic<uint64_t>>> automated_;
    std::vector<uint64_t> automatedSeen_;

    // Output levels: the audio thread raises the peaks and adds to the sums,
    // meters() takes them (atomic exchanges both ways, no lock).
    std::unique_ptr<std::atomic<float>[]> meterPeak_;
    std::unique_ptr<std::atomic<float>[]> meterSquares_;
    std::atomic<uint64_t> meterFrames_{0};

    // MIDI learn, per (channel, controller) slot: 0 when the tool does not
    // take the controller, else the packed target (packTarget). Controllers
    // of text-set targets leave their latest value (or -1) for service().
    static constexpr size_t kControllerSlots = 16 * 128;
    std::array<std::atomic<uint32_t>, kControllerSlots> controllerMap_{};
    std::array<std::atomic<int32_t>, kControllerSlots> controllerValue_{};
    std::atomic<uint32_t> learnArmed_{0};
    std::atomic<int32_t> textMappings_{0};

    std::atomic<bool> serverGone_{false};
    std::atomic<bool> quit_{false};
    char shutdownText_[256] = {};
    int wakePipe_[2] = {-1, -1};

    std::recursive_mutex control_;  // serialises the control side's plug-in calls
    std::mutex clientMutex_;        // the client against its closing
    std::mutex listenersMutex_;
    std::vector<std::pair<int, Listener>> listeners_;
    int nextToken_ = 1;
};

}  // namespace qlume
