/*
 * Runs an LV2 plug-in behind a VST 2 AEffect, so callers drive it through dispatcher opcodes, the
 * parameter procs and processReplacing. Construction reads the Turtle into ports, parameters and
 * presets; the LV2 instance is made when first needed and again when the sample rate changes.
 * Parameter writers store into atomics that the next block copies to the control ports, while MIDI
 * events wait in a list until that block writes them as atom sequences. State calls and audio keep
 * out of each other's way through two flags. Worker requests and answers pass through two rings,
 * served by a thread when live and inline when offline.
 */
#include "tools/qlume/lv2/Lv2Plugin.h"

#include <dlfcn.h>
#include <lv2/atom/atom.h>
#include <lv2/atom/forge.h>
#include <lv2/buf-size/buf-size.h>
#include <lv2/core/lv2.h>
#include <lv2/log/log.h>
#include <lv2/midi/midi.h>
#include <lv2/options/options.h>
#include <lv2/parameters/parameters.h>
#include <lv2/port-groups/port-groups.h>
#include <lv2/port-props/port-props.h>
#include <lv2/presets/presets.h>
#include <lv2/resize-port/resize-port.h>
#include <lv2/state/state.h>
#include <lv2/time/time.h>
#include <lv2/units/units.h>
#include <lv2/urid/urid.h>
#include <lv2/worker/worker.h>
#include <semaphore.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <bit>
#include <cmath>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <thread>

#include "framework/ParamInfo.h"
#include "tools/qlume/CrashGuard.h"
#include "tools/qlume/InputFile.h"
#include "tools/qlume/Parameters.h"
#include "tools/qlume/StateFile.h"
#include "tools/qlume/TemporaryFile.h"
#include "tools/qlume/Text.h"
#include "tools/qlume/ToolError.h"
#include "tools/qlume/lv2/Lv2Turtle.h"
#include "tools/qlume/lv2/Lv2Worker.h"
#include "tools/qlume/lv2/Lv2World.h"

namespace fs = std::filesystem;

namespace qlume::lv2 {

namespace {

// The index that marks the tool's own effVendorSpecific calls; the value then picks one of the
// three requests below, and another index gets 0.
constexpr int32_t kDescriptorIndex = vst2::fourCc('M', 'P', 'c', 's');
constexpr intptr_t kDescriptorText = 1;
// The caller's buffer holds an int32 count followed by that many floats; the count has to equal
// the number of parameters.
constexpr intptr_t kWritePlainValues = 2;
// The answer is bare floats without a count, so the caller's buffer needs room for one float per
// parameter.
constexpr intptr_t kReadPlainValues = 3;
// Room of an atom port's buffer: 4096 MIDI events of 24 bytes each (the
// event header and three bytes padded to eight) with a position object, or
// the port's own rsz:minimumSize when that is larger.
constexpr uint32_t kAtomBufferBytes = 128 * 1024;
// The worker's rings: far more than one block's requests of any plug-in.
constexpr size_t kWorkerRingBytes = 256 * 1024;
// Rounds of offline work (work, then its answers, which may ask for more) per block.
constexpr int kWorkRoundsPerBlock = 16;
// MIDI events held for the next block (as PluginHost::kEventCapacity).
constexpr size_t kEventCapacity = 4096;
// The room VST 2 hosts give each text (without its terminating zero).
constexpr size_t kEffectNameLimit = 32;
// Bounds the product string as well as the vendor.
constexpr size_t kVendorLimit = 64;
// copyText() adds the terminating zero after these characters, so a text fills 32 bytes at most.
constexpr size_t kParamTextLimit = 31;
constexpr size_t kProgramNameLimit = 24;
// Presets beyond this many are a broken bundle, not a big one.
constexpr size_t kMaxPresets = 100000;

// The plug-in properties lilv lists among a plug-in's features that ask
// nothing of the host.
const std::vector<std::string>& propertiesNotFeatures()
{
    // open() lets these pass when a plug-in lists them as required, although supportedFeatures()
    // does not hold them. Without the list such a plug-in would be refused for a property it
    // merely states about itself.
    static const std::vector<std::string> list = {LV2_CORE__hardRTCapable, LV2_CORE__inPlaceBroken, LV2_CORE__isLive};
    return list;
}

// Owns one lilv URI node and frees it at the end of its scope. Copying is barred because two
// owners would free the same node twice; the conversion lets it stand where lilv takes a const
// node.
struct Node {
    LilvNode* node;
    explicit Node(const char* uri) : node(lilv_new_uri(world(), uri)) {}
    ~Node() { lilv_node_free(node); }
    Node(const Node&) = delete;
    Node& operator=(const Node&) = delete;
    operator const LilvNode*() const { return node; }
};

// Takes the node over and frees it, so it may be given only nodes the caller owns, such as a
// result of lilv_world_get, and not one borrowed from a collection. A null node, or one that is
// neither string nor URI, gives an empty text.
std::string takeString(LilvNode* node)
{
    std::string text = node && lilv_node_is_string(node) ? lilv_node_as_string(node)
                       : node && lilv_node_is_uri(node)  ? lilv_node_as_uri(node)
                                                         : "";
    // Only now, after the copy: the characters lilv returned belong to the node.
    lilv_node_free(node);
    return text;
}

// Writes up to limit + 1 bytes, the last one being the zero, so the destination must be one byte
// larger than the limit. With a limit of 31 a name of 40 characters keeps its first 31 and the
// zero goes to position 31.
void copyText(void* ptr, const std::string& text, size_t limit)
{
    if (!ptr)
        return;
    const size_t n = std::min(text.size(), limit);
    std::memcpy(ptr, text.data(), n);
    static_cast<char*>(ptr)[n] = '\0';
}

// Bytes of a MIDI message by its status byte (VST 2 events carry three).
uint32_t midiLength(uint8_t status)
{
    // Masking drops the channel, so 0xC5 (a program change) becomes 0xC0 and counts 2 bytes, and
    // 0x93 (a note on) counts 3. From 0xF0 on the low half is part of the message type, so the
    // whole byte is compared: 0xF2 has 3 bytes, 0xF8 has 1.
    switch (status & 0xF0) {
    case 0xC0:
    case 0xD0:
        return 2;
    case 0xF0:
        return status == 0xF1 || status == 0xF3 ? 2 : status == 0xF2 ? 3 : 1;
    default:
        return 3;
    }
}

// 32-bit FNV-1a: a stable unique id from the URI, and the chunk's check sum.
uint32_t hashUri(const std::string& text)
{
    // The multiplication is meant to wrap at 32 bits. The results leave the process as the
    // plug-in's uniqueID and inside chunks, so another start value or order of steps would make
    // chunks saved earlier fail their check.
    uint32_t h = 2166136261u;
    for (unsigned char c : text)
        h = (h ^ c) * 16777619u;
    return h;
}

// The subject of the chunk's state text.
constexpr const char* kChunkStateUri = "urn:qlume:lv2-state";

// Digits after the point that suit a range: four significant digits over its span.
int32_t decimalsFor(float span)
{
    // Written as a negation so that NaN takes this way out too, along with a span of zero, whose
    // logarithm is not finite.
    if (!(span > 0.0f))
        return 2;
    // A span of 0.5 has a floored logarithm of -1 and gets 4 digits, a span of 1 gets 3, a span of
    // 100 gets 1. For 20000 the sum is 3 - 4 = -1, which the clamp raises to 0.
    return std::clamp(3 - static_cast<int32_t>(std::floor(std::log10(span))), 0, 6);
}

// One port as the Turtle describes it. The index is both the plug-in's port number and the port's
// place in ports_, which is why controls_, scratch_ and atoms_ are indexed by it too.
struct Port {
    enum class Type { audio, control, cv, atom, other };
    uint32_t index = 0;
    std::string symbol;
    std::string name;
    Type type = Type::other;
    bool input = false;
    bool optional = false;
    bool sampleRate = false, toggled = false, integer = false, enumeration = false, logarithmic = false;
    // As read from the Turtle, NAN where the plug-in gives no number. For a sampleRate port these
    // are multiples of the rate, and buildParameters() does the scaling.
    float min = NAN, max = NAN, def = NAN;
    // Sorted by value. For an enumeration the place in this list is the parameter's plain value,
    // and the float is what the port itself receives.
    std::vector<std::pair<float, std::string>> points;
    std::string unit;
    std::string designation;
    // The name of the port group the plug-in puts the port in (empty for
    // none), and its number from 1 in the order the groups first appear:
    // VST 2 hosts see them as parameter categories.
    std::string group;
    int16_t groupNumber = 0;
    bool midi = false, time = false;
    uint32_t atomBytes = kAtomBufferBytes;
    // The port's place in params_, or -1 for a port not offered as a parameter: outputs, ports
    // that are not control ports, and the enabled and freeWheeling inputs.
    int32_t parameter = -1;
};

}  // namespace

// The whole adapter for one plug-in: what was read at construction, and the LV2 instance made from
// it later. The AEffect points back to this object and the LV2 features point at its members, so
// it has to stay at one address for as long as it lives.
class Instance {
public:
    Instance(const LilvPlugin* plugin, vst2::AudioMasterCallback master);
    ~Instance();

    vst2::AEffect effect{};
    const LilvPlugin* plugin;
    std::string uri;
    std::string name;

    nlohmann::json describe();
    void loadPreset(const std::string& labelOrUri);
    void saveStateFile(const std::string& path);
    void loadStateFile(const std::string& path);

private:
    friend class qlume::lv2::Lv2Plugin;
    // Relies on effect.object, which the constructor sets; each of the static procs finds its
    // object this way.
    static Instance& of(vst2::AEffect* e) { return *static_cast<Instance*>(e->object); }
    static intptr_t dispatcherProc(vst2::AEffect* e, int32_t opcode, int32_t index, intptr_t value, void* ptr,
                                   float opt);
    static void processProc(vst2::AEffect* e, float** inputs, float** outputs, int32_t frames);
    static void setParameterProc(vst2::AEffect* e, int32_t index, float value);
    static float getParameterProc(vst2::AEffect* e, int32_t index);

    intptr_t dispatch(int32_t opcode, int32_t index, intptr_t value, void* ptr, float opt);
    void readPorts();
    void buildParameters();
    void readPresets();
    void makeFeatures();
    void ensureInstance();
    void instantiate();
    void freeInstance();
    void activate();
    void deactivate();
    void connectFixedPorts();
    void process(float** inputs, float** outputs, int32_t frames);
    void runPiece(float** inputs, float** outputs, int32_t offset, int32_t frames, const vst2::VstTimeInfo* time,
                  bool sendPosition, bool lastPiece);
    void writePosition(LV2_Atom_Forge& forge, const vst2::VstTimeInfo& time);
    // After run: the responses to work scheduled during it, then end_run.
    void deliverResponses();
    // Before run: the responses to work scheduled outside it (by restore, say),
    // so the block already plays what that work made.
    void deliverPendingResponses();
    float portValue(size_t parameter) const;
    // Every writer of a parameter goes through here: the next block copies
    // the values into the ports only after one did.
    void storeValue(size_t parameter, float plain)
    {
        // The value goes first and the flag second, with release order. A block that takes the
        // flag with its acquiring exchange therefore also sees the value; were the two swapped,
        // the block could clear the flag and copy the old value, and the new one would wait for
        // the next change.
        values_[parameter].store(plain, std::memory_order_relaxed);
        valuesChanged_.store(true, std::memory_order_release);
    }
    float settle(const mpc::ParamInfo& info, float plain) const;
    void setPortValue(const char* symbol, const void* value, uint32_t size, uint32_t type);
    const void* getPortValue(const char* symbol, uint32_t* size, uint32_t* type);
    LilvState* captureState(const char* dir);
    void restore(const LilvState* state);
    intptr_t getChunk(void* ptr);
    intptr_t setChunk(const void* data, size_t size);
    void selectPreset(size_t index);
    std::string callName(const char* call) const { return std::string(call) + " of '" + name + "'"; }

    // Keeps the audio thread out of run() while restore or save, which LV2
    // forbids during run, happen on the control thread of a live player.
    class Exclusive {
    public:
        explicit Exclusive(Instance& instance);
        ~Exclusive();

    private:
        Instance& instance_;
    };

    // Worker.
    static LV2_Worker_Status scheduleWork(LV2_Worker_Schedule_Handle handle, uint32_t size, const void* data);
    static LV2_Worker_Status respond(LV2_Worker_Respond_Handle handle, uint32_t size, const void* data);
    void workerLoop();
    void startWorker();
    void stopWorker();

    // Log and paths.
    static int logPrintf(LV2_Log_Handle handle, LV2_URID type, const char* format, ...);
    static int logVprintf(LV2_Log_Handle handle, LV2_URID type, const char* format, va_list args);
    static char* makePath(LV2_State_Make_Path_Handle handle, const char* path);
    static char* abstractPath(LV2_State_Map_Path_Handle handle, const char* path);
    static char* absolutePath(LV2_State_Map_Path_Handle handle, const char* path);
    static void freePath(LV2_State_Free_Path_Handle handle, char* path);
    std::string scratchDir();

    // Needed from activate() on. printUnopened() passes null, which works because reading the
    // description calls nothing in the host.
    vst2::AudioMasterCallback master_;
    // The plug-in's library, held open as long as this record: a new instance
    // (after a rate change) then finds it loaded, as hosts keep it; some
    // libraries cannot be loaded a second time into one process.
    void* library_ = nullptr;
    // Null until ensureInstance() makes the instance, and null again after freeInstance().
    LilvInstance* lilv_ = nullptr;
    // Belongs to the instance in lilv_ and is cleared with it; null when the plug-in has no worker
    // interface.
    const LV2_Worker_Interface* worker_ = nullptr;
    bool inPlaceBroken_ = false;
    bool active_ = false;
    double rate_ = 48000.0;
    // The host's latest block size, used for the next instance. A change does not touch the
    // instance already running.
    int32_t maxBlock_ = 128;
    // The block size the running instance was promised. The scratch, silence and copy buffers have
    // this length, so runPiece() must not be given more frames.
    int32_t instanceBlock_ = 0;
    float instanceRate_ = 0.0f;

    std::vector<Port> ports_;
    std::vector<mpc::ParamInfo> params_;
    // The port index of each parameter, the reverse of Port::parameter.
    std::vector<size_t> paramPort_;
    // A choice's port values by index (count 0 for other kinds), read every block.
    struct ChoicePoints {
        // Points into pointValues_, so the two are rebuilt together in buildParameters().
        const float* values = nullptr;
        int32_t count = 0;
    };
    std::vector<ChoicePoints> choicePoints_;
    std::vector<std::vector<float>> pointValues_;
    // Plain values by parameter: for a choice the index of the label, not the port's value. They
    // are atomic because the audio side reads them while others may write.
    std::unique_ptr<std::atomic<float>[]> values_;
    // Starts true so that the first block copies the defaults into the ports.
    std::atomic<bool> valuesChanged_{true};
    // The instance holds pointers to these elements, so the size has to stay that of ports_.
    std::vector<float> controls_;  // one per port, the control ports' buffers
    std::vector<std::vector<float>> scratch_;
    std::vector<std::vector<uint64_t>> atoms_;  // 64-bit words: atoms are 8-byte aligned
    std::vector<size_t> audioIn_, audioOut_;
    // Looked at every block, so kept apart from the port list.
    std::vector<size_t> atomPorts_, enabledPorts_, freeWheelingPorts_;
    // What audio inputs read when the host gives them no buffer.
    std::vector<float> silence_;
    // One buffer per audio input, used when a plug-in marked inPlaceBroken is given an input that
    // overlaps an output.
    std::vector<std::vector<float>> inPlaceCopy_;

    struct Event {
        // Counted from the start of the host's block, not of the piece being run.
        int32_t frame;
        uint8_t bytes[3];
    };
    std::vector<Event> events_;

    struct Preset {
        std::string uri;
        std::string label;
    };
    std::vector<Preset> presets_;
    int32_t program_ = 0;

    // This and chunk_ own the memory whose address dispatch() hands out, so the caller's pointer
    // holds only until the next request of the same kind.
    std::string descriptor_;
    std::string chunk_;
    std::vector<std::string> notes_;

    // Transport as last sent.
    double nextSamplePos_ = -1.0;
    double lastTempo_ = 0.0;
    int32_t lastNumerator_ = 0, lastDenominator_ = 0;
    bool lastPlaying_ = false;
    bool offline_ = true;

    // Features (pointers into these members).
    float optionRate_ = 48000.0f;
    // The minimum is 1 because the last piece of a divided block can be that short: 129 frames
    // with an instance block of 128 leave a single one.
    int32_t optionMinBlock_ = 1, optionMaxBlock_ = 128, optionNominalBlock_ = 128;
    int32_t optionSequenceSize_ = static_cast<int32_t>(kAtomBufferBytes);
    std::vector<LV2_Options_Option> options_;
    LV2_Log_Log log_{};
    LV2_Worker_Schedule schedule_{};
    LV2_State_Make_Path makePath_{};
    LV2_State_Map_Path mapPath_{};
    LV2_State_Free_Path freePath_{};
    std::vector<LV2_Feature> featureRecords_;
    // Points to the entries of featureRecords_ and ends with a null pointer, as LV2 expects of a
    // feature array.
    std::vector<const LV2_Feature*> features_;
    std::string scratchDir_;

    // Worker state.
    ByteRing requests_{kWorkerRingBytes};
    ByteRing responses_{kWorkerRingBytes};
    // Each buffer is as large as a ring, so no message that fitted into the ring can outgrow it.
    // There are two because a live worker reads requests while the audio thread reads answers.
    std::vector<uint8_t> message_;
    std::vector<uint8_t> workerMessage_;
    std::thread workerThread_;
    sem_t workerWake_{};
    std::atomic<bool> workerQuit_{false};
    bool workerRunning_ = false;
    // Built once, so that entering a PluginCallScope on the audio thread needs no string to be put
    // together.
    std::string workCall_, workResponseCall_, runCall_, restoreCall_, saveCall_;

    LV2_Atom_Forge forge_{};  // its URIDs mapped once: the map may allocate and lock
    std::atomic<bool> exclusive_{false};
    std::atomic<bool> inRun_{false};

    LV2_URID atomSequence_, atomChunk_, atomFloat_, atomDouble_, atomInt_, atomLong_, atomBool_, atomObject_;
    LV2_URID midiEvent_, timePosition_, timeFrame_, timeSpeed_, timeBpm_, timeBar_, timeBarBeat_, timeBeat_,
        timeBeatUnit_, timeBeatsPerBar_;
};

// ---------------------------------------------------------------- set-up

Instance::Instance(const LilvPlugin* p, vst2::AudioMasterCallback master) : plugin(p), master_(master)
{
    // Only reads the description and fills in the AEffect; the LV2 instance waits for
    // ensureInstance(). The URI and the name come first because the call names and the error
    // messages below use them.
    uri = lilv_node_as_uri(lilv_plugin_get_uri(plugin));
    name = pluginName(plugin);
    workCall_ = callName("work");
    workResponseCall_ = callName("work_response");
    runCall_ = callName("run");
    restoreCall_ = callName("restore");
    saveCall_ = callName("save");
    atomSequence_ = urid(LV2_ATOM__Sequence);
    atomChunk_ = urid(LV2_ATOM__Chunk);
    atomFloat_ = urid(LV2_ATOM__Float);
    atomDouble_ = urid(LV2_ATOM__Double);
    atomInt_ = urid(LV2_ATOM__Int);
    atomLong_ = urid(LV2_ATOM__Long);
    atomBool_ = urid(LV2_ATOM__Bool);
    atomObject_ = urid(LV2_ATOM__Object);
    midiEvent_ = urid(LV2_MIDI__MidiEvent);
    timePosition_ = urid(LV2_TIME__Position);
    timeFrame_ = urid(LV2_TIME__frame);
    timeSpeed_ = urid(LV2_TIME__speed);
    timeBpm_ = urid(LV2_TIME__beatsPerMinute);
    timeBar_ = urid(LV2_TIME__bar);
    timeBarBeat_ = urid(LV2_TIME__barBeat);
    timeBeat_ = urid(LV2_TIME__beat);
    timeBeatUnit_ = urid(LV2_TIME__beatUnit);
    timeBeatsPerBar_ = urid(LV2_TIME__beatsPerBar);

    lv2_atom_forge_init(&forge_, uridMap());
    // The parameters are made from the ports, so this has to run first. It throws for a required
    // port of unknown type, and at this point neither the library nor the semaphore exists, which
    // matters because no destructor runs after a throwing constructor.
    readPorts();
    buildParameters();
    readPresets();
    Node inPlaceBroken(LV2_CORE__inPlaceBroken);
    inPlaceBroken_ = lilv_plugin_has_feature(plugin, inPlaceBroken);
    // Null when the library's URI is not a file URI; library_ then stays null and the destructor
    // skips the dlclose.
    if (char* binary = lilv_file_uri_parse(lilv_node_as_uri(lilv_plugin_get_library_uri(plugin)), nullptr)) {
        const std::string call = callName("library constructors (dlopen)");
        // dlopen runs the library's constructors, which is plug-in code, so the call gets a name
        // like the calls into an instance.
        PluginCallScope scope(call.c_str());
        library_ = dlopen(binary, RTLD_NOW | RTLD_LOCAL);  // a failure shows at instantiate, in lilv's words
        lilv_free(binary);
    }
    // effProcessEvents stops adding at this count, so its push_back does not have to allocate.
    events_.reserve(kEventCapacity);
    message_.resize(kWorkerRingBytes);
    workerMessage_.resize(kWorkerRingBytes);
    sem_init(&workerWake_, 0, 0);

    effect.magic = vst2::kEffectMagic;
    effect.dispatcher = &Instance::dispatcherProc;
    effect.setParameter = &Instance::setParameterProc;
    effect.getParameter = &Instance::getParameterProc;
    effect.processReplacing = &Instance::processProc;
    effect.numPrograms = static_cast<int32_t>(presets_.size());
    effect.numParams = static_cast<int32_t>(params_.size());
    effect.numInputs = static_cast<int32_t>(audioIn_.size());
    effect.numOutputs = static_cast<int32_t>(audioOut_.size());
    Node instrumentClass(LV2_CORE__InstrumentPlugin);
    // Two ways to count as an instrument: by the plug-in's class, or by its shape, with a MIDI
    // input, no audio input and at least one audio output.
    const bool hasMidiIn =
        std::any_of(ports_.begin(), ports_.end(), [](const Port& port) { return port.input && port.midi; });
    const bool instrument =
        lilv_node_equals(lilv_plugin_class_get_uri(lilv_plugin_get_class(plugin)), instrumentClass) ||
        (hasMidiIn && audioIn_.empty() && !audioOut_.empty());
    effect.flags = vst2::effFlagsCanReplacing | vst2::effFlagsProgramChunks | (instrument ? vst2::effFlagsIsSynth : 0);
    // Derived from the URI alone, so a plug-in keeps its id from one run to the next.
    effect.uniqueID = static_cast<int32_t>(hashUri(uri));
    effect.version = 1;
    effect.ioRatio = 1.0f;
    effect.object = this;
}

Instance::~Instance()
{
    // The instance goes before the library, since its cleanup code lives there, and before the
    // scratch folder, whose files belong to its state.
    freeInstance();
    if (library_) {
        const std::string call = callName("library destructors (dlclose)");
        PluginCallScope scope(call.c_str());
        dlclose(library_);
    }
    sem_destroy(&workerWake_);
    if (!scratchDir_.empty()) {
        // The overload with an error code does not throw on a file system error, so a folder that
        // cannot be removed does not end the process from within a destructor.
        std::error_code error;
        fs::remove_all(scratchDir_, error);
    }
}

// Fills ports_ in port order, then sorts the indices into the lists that process() walks every
// block, and writes the notes for ports the chain does not use.
void Instance::readPorts()
{
    const uint32_t count = lilv_plugin_get_num_ports(plugin);
    // lilv fills all three arrays in one call and puts NaN where a port gives no number.
    std::vector<float> mins(count), maxs(count), defs(count);
    lilv_plugin_get_port_ranges_float(plugin, mins.data(), maxs.data(), defs.data());
    Node audioClass(LV2_CORE__AudioPort), controlClass(LV2_CORE__ControlPort), cvClass(LV2_CORE__CVPort),
        atomClass(LV2_ATOM__AtomPort), inputClass(LV2_CORE__InputPort), optionalProp(LV2_CORE__connectionOptional),
        sampleRateProp(LV2_CORE__sampleRate), toggledProp(LV2_CORE__toggled), integerProp(LV2_CORE__integer),
        enumerationProp(LV2_CORE__enumeration), logProp(LV2_PORT_PROPS__logarithmic), unitPred(LV2_UNITS__unit),
        unitSymbol(LV2_UNITS__symbol), designationPred(LV2_CORE__designation), midiEvent(LV2_MIDI__MidiEvent),
        timePosition(LV2_TIME__Position), minimumSize(LV2_RESIZE_PORT__minimumSize), groupPred(LV2_PORT_GROUPS__group),
        namePred(LV2_CORE__name), labelPred(LILV_NS_RDFS "label");
    // The group labels in the order they first appear; a label's place plus one is its group
    // number.
    std::vector<std::string> groups;
    for (uint32_t i = 0; i < count; ++i) {
        const LilvPort* lp = lilv_plugin_get_port_by_index(plugin, i);
        Port port;
        port.index = i;
        port.symbol = lilv_node_as_string(lilv_port_get_symbol(plugin, lp));
        port.name = takeString(lilv_port_get_name(plugin, lp));
        port.input = lilv_port_is_a(plugin, lp, inputClass);
        port.optional = lilv_port_has_property(plugin, lp, optionalProp);
        // A port of none of these classes keeps the type other, which is an error further down
        // unless the port is optional.
        if (lilv_port_is_a(plugin, lp, audioClass))
            port.type = Port::Type::audio;
        else if (lilv_port_is_a(plugin, lp, controlClass))
            port.type = Port::Type::control;
        else if (lilv_port_is_a(plugin, lp, cvClass))
            port.type = Port::Type::cv;
        else if (lilv_port_is_a(plugin, lp, atomClass))
            port.type = Port::Type::atom;
        port.min = mins[i];
        port.max = maxs[i];
        port.def = defs[i];
        port.sampleRate = lilv_port_has_property(plugin, lp, sampleRateProp);
        port.toggled = lilv_port_has_property(plugin, lp, toggledProp);
        port.integer = lilv_port_has_property(plugin, lp, integerProp);
        port.enumeration = lilv_port_has_property(plugin, lp, enumerationProp);
        port.logarithmic = lilv_port_has_property(plugin, lp, logProp);
        if (LilvScalePoints* points = lilv_port_get_scale_points(plugin, lp)) {
            LILV_FOREACH(scale_points, it, points)
            {
                const LilvScalePoint* point = lilv_scale_points_get(points, it);
                const LilvNode* value = lilv_scale_point_get_value(point);
                const LilvNode* label = lilv_scale_point_get_label(point);
                // Points without a number or a label are left out: the number goes to the port and
                // the label is what the user sees.
                if (value && (lilv_node_is_float(value) || lilv_node_is_int(value)) && label)
                    port.points.push_back({lilv_node_as_float(value), lilv_node_as_string(label)});
            }
            lilv_scale_points_free(points);
            // Sorting makes a choice's index rise with its value: points given as 2 "Saw", 0
            // "Sine", 1 "Triangle" become index 0 Sine, 1 Triangle, 2 Saw. Points of equal value
            // keep the order in which lilv listed them.
            std::stable_sort(port.points.begin(), port.points.end(),
                             [](const auto& a, const auto& b) { return a.first < b.first; });
        }
        if (LilvNodes* units = lilv_port_get_value(plugin, lp, unitPred)) {
            const LilvNode* unit = lilv_nodes_get_first(units);
            // The unit may be a URI, whose symbol is then looked up in the world, or a plain text
            // used as it stands.
            if (unit && lilv_node_is_uri(unit)) {
                std::string symbol = takeString(lilv_world_get(world(), unit, unitSymbol, nullptr));
                if (symbol.empty()) {
                    // The units bundle not installed: the unit's own name ("...#hz").
                    const std::string u = lilv_node_as_uri(unit);
                    // Where neither sign occurs, find_last_of gives npos, and npos + 1 is 0, so
                    // the whole URI is kept.
                    symbol = u.substr(u.find_last_of("#/") + 1);
                }
                port.unit = symbol;
            } else if (unit && lilv_node_is_string(unit)) {
                port.unit = lilv_node_as_string(unit);
            }
            lilv_nodes_free(units);
        }
        if (LilvNodes* found = lilv_port_get_value(plugin, lp, groupPred)) {
            if (const LilvNode* g = lilv_nodes_get_first(found); g && lilv_node_is_uri(g)) {
                std::string label = takeString(lilv_world_get(world(), g, namePred, nullptr));
                if (label.empty())
                    label = takeString(lilv_world_get(world(), g, labelPred, nullptr));
                // Neither an lv2:name nor an rdfs:label was found, so the last part of the group's
                // URI serves as its label.
                if (label.empty()) {
                    const std::string u = lilv_node_as_uri(g);
                    label = u.substr(u.find_last_of("#/") + 1);
                }
                // Groups are told apart by label, not by URI, so two groups with one label share a
                // number and appear as one category.
                auto known = std::find(groups.begin(), groups.end(), label);
                if (known == groups.end())
                    known = groups.insert(groups.end(), label);
                port.group = label;
                port.groupNumber = static_cast<int16_t>(known - groups.begin() + 1);
            }
            lilv_nodes_free(found);
        }
        if (LilvNodes* designations = lilv_port_get_value(plugin, lp, designationPred)) {
            if (const LilvNode* d = lilv_nodes_get_first(designations); d && lilv_node_is_uri(d))
                port.designation = lilv_node_as_uri(d);
            lilv_nodes_free(designations);
        }
        if (port.type == Port::Type::atom) {
            port.midi = lilv_port_supports_event(plugin, lp, midiEvent);
            port.time = lilv_port_supports_event(plugin, lp, timePosition);
            if (LilvNodes* sizes = lilv_port_get_value(plugin, lp, minimumSize)) {
                const LilvNode* s = lilv_nodes_get_first(sizes);
                // A port's own minimumSize can only raise the buffer above the default, never
                // lower it.
                if (s && lilv_node_is_int(s) && lilv_node_as_int(s) > 0)
                    port.atomBytes = std::max(port.atomBytes, static_cast<uint32_t>(lilv_node_as_int(s)));
                lilv_nodes_free(sizes);
            }
        }
        // LV2 lets only an optional port stay unconnected. A required one of unknown type could
        // get no fitting buffer, so the plug-in is refused here, before any of its code has run.
        if (port.type == Port::Type::other && !port.optional)
            throw ToolError(kExitPluginLoad, "the LV2 plug-in '" + name + "' (" + uri + ") has port '" + port.symbol +
                                                 "' of a type qlume does not know, and it is not optional");
        ports_.push_back(std::move(port));
    }
    for (const Port& port : ports_) {
        // Indices are added in port order, so the first audio input port is the host's channel 0,
        // the second its channel 1.
        if (port.type == Port::Type::audio)
            (port.input ? audioIn_ : audioOut_).push_back(port.index);
        if (port.type == Port::Type::atom)
            atomPorts_.push_back(port.index);
        // These inputs and the freeWheeling ones are written by process() itself, and
        // buildParameters() leaves them out of the parameters.
        if (port.type == Port::Type::control && port.input && port.designation == LV2_CORE__enabled)
            enabledPorts_.push_back(port.index);
        if (port.type == Port::Type::control && port.input && port.designation == LV2_CORE__freeWheeling)
            freeWheelingPorts_.push_back(port.index);
        // Ports that the chain drives get no note: audio ports, control inputs, and atom inputs
        // that take MIDI or the song position.
        const std::string what = "'" + port.symbol + "'";
        if (port.type == Port::Type::cv)
            notes_.push_back("CV " + std::string(port.input ? "input " : "output ") + what +
                             (port.input ? " gets a silent scratch buffer" : " goes to a scratch buffer"));
        else if (port.type == Port::Type::control && !port.input)
            notes_.push_back("control output " + what + " goes to a scratch value");
        else if (port.type == Port::Type::atom && !port.input)
            notes_.push_back("atom output " + what + " goes to a scratch buffer");
        else if (port.type == Port::Type::atom && !port.midi && !port.time)
            notes_.push_back("atom input " + what + " gets empty sequences");
        else if (port.type == Port::Type::other)
            notes_.push_back("optional port " + what + " of an unknown type is left unconnected");
    }
}

// Runs at construction and again when the rate changes, since the ranges of sampleRate ports
// follow the rate. The same ports give the same parameters in the same order each time, so the
// values set so far can be carried over by index.
void Instance::buildParameters()
{
    params_.clear();
    paramPort_.clear();
    for (Port& port : ports_) {
        if (port.type != Port::Type::control || !port.input || port.designation == LV2_CORE__enabled ||
            port.designation == LV2_CORE__freeWheeling) {
            port.parameter = -1;
            continue;
        }
        mpc::ParamInfo info;
        info.id = port.symbol;
        info.name = port.name.empty() ? port.symbol : port.name;
        info.unit = port.unit;
        // For a sampleRate port, a maximum of 0.5 at 48000 Hz becomes 24000.
        const float scale = port.sampleRate ? static_cast<float>(rate_) : 1.0f;
        float min = std::isfinite(port.min) ? port.min * scale : 0.0f;
        float max = std::isfinite(port.max) ? port.max * scale : (port.toggled ? 1.0f : std::max(min, 1.0f));
        // std::clamp below needs its bounds in order; a plug-in that gives them reversed still
        // gets a usable range.
        if (max < min)
            std::swap(min, max);
        const float def = std::isfinite(port.def) ? std::clamp(port.def * scale, min, max) : min;
        if (port.enumeration && !port.points.empty()) {
            std::vector<std::string> labels;
            size_t nearest = 0;
            for (size_t k = 0; k < port.points.size(); ++k) {
                labels.push_back(port.points[k].second);
                // The default becomes the index of the nearest point. With points 0, 1 and 2 a
                // default of 1.2 gives index 1; the strict comparison leaves a tie to the lower
                // point.
                if (std::fabs(port.points[k].first - def) < std::fabs(port.points[nearest].first - def))
                    nearest = k;
            }
            info = mpc::makeChoice(info.id, info.name, labels, static_cast<int>(nearest));
            // makeChoice() returned a fresh record, so the unit has to be set again.
            info.unit = port.unit;
        } else if (port.toggled) {
            info.kind = mpc::ParamKind::Bool;
            info.min = 0.0f;
            info.max = 1.0f;
            info.defaultValue = def >= 0.5f ? 1.0f : 0.0f;
        } else {
            info.kind = port.integer ? mpc::ParamKind::Int : mpc::ParamKind::Float;
            // Whole numbers inside the range only: 0.5 to 7.9 becomes 1 to 7. A range holding
            // none, such as 0.2 to 0.8, would give 1 to 0, and the lines below make that 1 to 1.
            info.min = port.integer ? std::ceil(min) : min;
            info.max = port.integer ? std::floor(max) : max;
            if (info.max < info.min)
                info.max = info.min;
            info.defaultValue = port.integer ? std::clamp(std::round(def), info.min, info.max) : def;
            // A logarithmic scale has no place for zero or negative bounds, so such a port falls
            // back to a linear one whatever its property says.
            info.log = port.logarithmic && min > 0.0f && max > 0.0f;
            info.decimals = port.integer ? 0 : decimalsFor(max - min);
        }
        // Taken before the push_back, so it is the place the new entry is about to get.
        port.parameter = static_cast<int32_t>(params_.size());
        params_.push_back(std::move(info));
        paramPort_.push_back(port.index);
    }
    pointValues_.assign(params_.size(), {});
    // A count of 0 tells portValue() that the stored value goes to the port unchanged.
    choicePoints_.assign(params_.size(), {});
    for (size_t k = 0; k < params_.size(); ++k) {
        const Port& port = ports_[paramPort_[k]];
        if (params_[k].kind != mpc::ParamKind::Choice || port.points.empty())
            continue;
        for (const auto& point : port.points)
            pointValues_[k].push_back(point.first);
        // The pointer is taken once the inner vector is complete, because a later push_back could
        // move its data.
        choicePoints_[k] = {pointValues_[k].data(), static_cast<int32_t>(pointValues_[k].size())};
    }
    // Atomics cannot be copied, so a new array is filled one value at a time: from the old array
    // if there is one, from the defaults at construction.
    auto values = std::make_unique<std::atomic<float>[]>(params_.size());
    for (size_t i = 0; i < params_.size(); ++i)
        values[i].store(values_ ? values_[i].load() : params_[i].defaultValue);
    values_ = std::move(values);
    valuesChanged_.store(true);
    // These start values matter for control ports without a parameter. Those with one are
    // overwritten at the next block, since valuesChanged_ has just been set.
    controls_.assign(ports_.size(), 0.0f);
    for (const Port& port : ports_)
        if (port.type == Port::Type::control)
            controls_[port.index] = std::isfinite(port.def) ? port.def : (std::isfinite(port.min) ? port.min : 0.0f);
}

void Instance::readPresets()
{
    Node presetClass(LV2_PRESETS__Preset), labelPred(LILV_NS_RDFS "label");
    LilvNodes* related = lilv_plugin_get_related(plugin, presetClass);
    LILV_FOREACH(nodes, it, related)
    {
        const LilvNode* preset = lilv_nodes_get(related, it);
        // Loads what the preset's own file says into the world, where its label may stand; the
        // manifest may do no more than name the preset.
        lilv_world_load_resource(world(), preset);
        std::string label = takeString(lilv_world_get(world(), preset, labelPred, nullptr));
        const std::string presetUri = lilv_node_as_uri(preset);
        // A preset without a label is listed under the last part of its URI, so every entry has
        // something to be chosen by.
        if (label.empty())
            label = presetUri.substr(presetUri.find_last_of("#/") + 1);
        presets_.push_back({presetUri, label});
        if (presets_.size() == kMaxPresets)
            break;
    }
    lilv_nodes_free(related);
    // The place in this order is the VST 2 program number. It follows the labels without regard to
    // case, and equal labels keep lilv's order.
    std::stable_sort(presets_.begin(), presets_.end(),
                     [](const Preset& a, const Preset& b) { return lowerCase(a.label) < lowerCase(b.label); });
}

// Must name the same features as makeFeatures() hands over. open() refuses a plug-in by this list,
// so an entry only here would let a plug-in start without something it requires, and an entry only
// there would not count as offered.
const std::vector<std::string>& supportedFeatures()
{
    static const std::vector<std::string> list = {
        LV2_URID__map,      LV2_URID__unmap,      LV2_OPTIONS__options,        LV2_BUF_SIZE__boundedBlockLength,
        LV2_LOG__log,       LV2_WORKER__schedule, LV2_STATE__loadDefaultState, LV2_STATE__makePath,
        LV2_STATE__mapPath, LV2_STATE__freePath};
    return list;
}

// Runs before every instantiation, so the options describe the rate and block size of the instance
// about to be made.
void Instance::makeFeatures()
{
    optionRate_ = static_cast<float>(rate_);
    optionMaxBlock_ = maxBlock_;
    optionNominalBlock_ = maxBlock_;
    const LV2_URID intType = atomInt_;
    // Each option points at a member that must outlive the instance, and the entry of zeros marks
    // the end of the list.
    options_ = {
        {LV2_OPTIONS_INSTANCE, 0, urid(LV2_PARAMETERS__sampleRate), sizeof(float), atomFloat_, &optionRate_},
        {LV2_OPTIONS_INSTANCE, 0, urid(LV2_BUF_SIZE__minBlockLength), sizeof(int32_t), intType, &optionMinBlock_},
        {LV2_OPTIONS_INSTANCE, 0, urid(LV2_BUF_SIZE__maxBlockLength), sizeof(int32_t), intType, &optionMaxBlock_},
        {LV2_OPTIONS_INSTANCE, 0, urid(LV2_BUF_SIZE__nominalBlockLength), sizeof(int32_t), intType,
         &optionNominalBlock_},
        {LV2_OPTIONS_INSTANCE, 0, urid(LV2_BUF_SIZE__sequenceSize), sizeof(int32_t), intType, &optionSequenceSize_},
        {LV2_OPTIONS_INSTANCE, 0, 0, 0, 0, nullptr},
    };
    // The handle in this and the next records is this object; the static callbacks cast it back.
    log_ = {this, &Instance::logPrintf, &Instance::logVprintf};
    schedule_ = {this, &Instance::scheduleWork};
    makePath_ = {this, &Instance::makePath};
    mapPath_ = {this, &Instance::abstractPath, &Instance::absolutePath};
    freePath_ = {this, &Instance::freePath};
    // A record with null data only states that the host keeps a promise, such as a bounded block
    // length, and carries no interface.
    featureRecords_ = {
        {LV2_URID__map, uridMap()},
        {LV2_URID__unmap, uridUnmap()},
        {LV2_OPTIONS__options, options_.data()},
        {LV2_BUF_SIZE__boundedBlockLength, nullptr},
        {LV2_LOG__log, &log_},
        {LV2_WORKER__schedule, &schedule_},
        {LV2_STATE__loadDefaultState, nullptr},
        {LV2_STATE__makePath, &makePath_},
        {LV2_STATE__mapPath, &mapPath_},
        {LV2_STATE__freePath, &freePath_},
    };
    // The pointers are gathered only after featureRecords_ has its final content, since assigning
    // to that vector may move its entries.
    features_.clear();
    for (const LV2_Feature& feature : featureRecords_)
        features_.push_back(&feature);
    features_.push_back(nullptr);
}

// Puts off instantiation until something needs it, so a rate and block size set after opening
// already apply to the first instance.
void Instance::ensureInstance()
{
    if (!lilv_)
        instantiate();
}

void Instance::instantiate()
{
    // Makes the instance, then its buffers and connections, then loads the plug-in's default
    // state. The steps depend on each other: the connections need the handle and the buffers, and
    // a state is restored into a connected instance.
    makeFeatures();
    {
        const std::string call = callName("instantiate");
        PluginCallScope scope(call.c_str());
        lilv_ = lilv_plugin_instantiate(plugin, rate_, features_.data());
    }
    if (!lilv_)
        throw ToolError(kExitPluginLoad, "the LV2 plug-in '" + name + "' (" + uri +
                                             ") made no instance: its instantiate returned nothing (or its "
                                             "library did not load: lilv's message above says why)");
    // Remembered so that a later rate change can tell whether this instance still fits.
    instanceRate_ = static_cast<float>(rate_);
    instanceBlock_ = maxBlock_;
    worker_ = static_cast<const LV2_Worker_Interface*>(lilv_instance_get_extension_data(lilv_, LV2_WORKER__interface));
    scratch_.clear();
    atoms_.clear();
    // Both outer vectors get their full size before any port is connected, because the plug-in
    // keeps the addresses of the buffers inside them.
    scratch_.resize(ports_.size());
    atoms_.resize(ports_.size());
    silence_.assign(static_cast<size_t>(instanceBlock_), 0.0f);
    inPlaceCopy_.assign(audioIn_.size(), std::vector<float>(static_cast<size_t>(instanceBlock_)));
    connectFixedPorts();
    Node statePred(LV2_STATE__state);
    // The values themselves are not used; their presence says that the Turtle carries a default
    // state worth loading.
    if (LilvNodes* states = lilv_plugin_get_value(plugin, statePred)) {
        lilv_nodes_free(states);
        if (LilvState* state = lilv_state_new_from_world(world(), uridMap(), lilv_plugin_get_uri(plugin))) {
            // restore() calls ensureInstance(), which finds lilv_ already set and returns. Calling
            // it before that assignment would start another instantiation.
            restore(state);
            lilv_state_free(state);
        }
    }
}

void Instance::connectFixedPorts()
{
    // Control, CV and atom ports keep the connection made here. Audio ports get a scratch buffer
    // for now, and runPiece() connects them anew for every piece.
    for (Port& port : ports_) {
        void* buffer = nullptr;
        switch (port.type) {
        case Port::Type::control:
            buffer = &controls_[port.index];
            break;
        case Port::Type::audio:
        case Port::Type::cv:
            scratch_[port.index].assign(static_cast<size_t>(instanceBlock_), 0.0f);
            buffer = scratch_[port.index].data();
            break;
        case Port::Type::atom: {
            // Bytes rounded up to whole 64-bit words: 131073 bytes need 16385 words.
            atoms_[port.index].assign((port.atomBytes + 7) / 8, 0);
            auto* atom = reinterpret_cast<LV2_Atom*>(atoms_[port.index].data());
            // For an input, a size of 8 is an empty sequence: its body header and no events. For
            // an output the size tells the plug-in how much room follows the atom header, and the
            // Chunk type marks it as not yet written.
            atom->size = port.input ? 8 : port.atomBytes - sizeof(LV2_Atom);
            atom->type = port.input ? atomSequence_ : atomChunk_;
            buffer = atom;
            break;
        }
        case Port::Type::other:
            buffer = nullptr;  // optional: left unconnected
            break;
        }
        lilv_instance_connect_port(lilv_, port.index, buffer);
    }
}

void Instance::freeInstance()
{
    if (!lilv_)
        return;
    // LV2 wants an active instance deactivated before cleanup, and the worker thread must have
    // ended because it calls into the instance. Both calls return at once when there is nothing to
    // stop.
    deactivate();
    stopWorker();
    {
        const std::string call = callName("cleanup");
        PluginCallScope scope(call.c_str());
        lilv_instance_free(lilv_);
    }
    // Lets ensureInstance() make a new one, and takes away the interface pointer that pointed into
    // the old one.
    lilv_ = nullptr;
    worker_ = nullptr;
}

void Instance::activate()
{
    // Reached from effMainsChanged and at the start of every block; once active, it returns before
    // any further call.
    ensureInstance();
    if (active_)
        return;
    // Decides how worker requests are served until the next activation: by a thread for a live
    // host, inline for an offline one.
    offline_ =
        master_(&effect, vst2::audioMasterGetCurrentProcessLevel, 0, 0, nullptr, 0.0f) == vst2::kVstProcessLevelOffline;
    {
        const std::string call = callName("activate");
        PluginCallScope scope(call.c_str());
        lilv_instance_activate(lilv_);
    }
    active_ = true;
    // Differs from an ordinary song position, so the first block after switching on sends the
    // transport even if nothing else about it changed.
    nextSamplePos_ = -1.0;
    // Started only after activate has returned, so the thread makes no work call while the plug-in
    // is still activating.
    if (worker_ && !offline_)
        startWorker();
}

void Instance::deactivate()
{
    if (!active_)
        return;
    // Joins the thread first, so that no work call overlaps deactivate.
    stopWorker();
    const std::string call = callName("deactivate");
    PluginCallScope scope(call.c_str());
    lilv_instance_deactivate(lilv_);
    active_ = false;
}

// ---------------------------------------------------------------- parameters

float Instance::settle(const mpc::ParamInfo& info, float plain) const
{
    // Brings a plain value to one the parameter can hold; writers pass through it before
    // storeValue(). With four choices 7.2 rounds to 7 and is held at 3, and a switch turns on from
    // 0.5 upward.
    switch (info.kind) {
    case mpc::ParamKind::Bool:
        return plain >= 0.5f ? 1.0f : 0.0f;
    case mpc::ParamKind::Choice:
        // The inner max keeps the upper bound at 0 for an empty list, as std::clamp needs bounds
        // in order.
        return static_cast<float>(
            std::clamp(mpc::roundHalfAway(plain), 0, std::max(static_cast<int32_t>(info.choices.size()) - 1, 0)));
    case mpc::ParamKind::Int:
        return std::clamp(static_cast<float>(mpc::roundHalfAway(plain)), info.min, info.max);
    case mpc::ParamKind::Float:
        break;
    }
    return std::clamp(plain, info.min, info.max);
}

float Instance::portValue(size_t parameter) const
{
    // Translates a stored value into what the port expects. For points 0, 10 and 20 a stored index
    // of 2 gives 20; other kinds go through as they are. It reads prepared tables only, as it runs
    // on the audio thread.
    const float plain = values_[parameter].load(std::memory_order_relaxed);
    const ChoicePoints& choice = choicePoints_[parameter];
    if (choice.count == 0)
        return plain;
    return choice.values[static_cast<size_t>(std::clamp(mpc::roundHalfAway(plain), 0, choice.count - 1))];
}

void Instance::setPortValue(const char* symbol, const void* value, uint32_t size, uint32_t type)
{
    // lilv calls this for each port value in a state. Numbers of the types below become a float,
    // copied with memcpy because the value need not be aligned; a type or size outside them is
    // ignored.
    float v = 0.0f;
    if (type == atomFloat_ && size == sizeof(float))
        std::memcpy(&v, value, sizeof v);
    else if (type == atomDouble_ && size == sizeof(double)) {
        double d = 0.0;
        std::memcpy(&d, value, sizeof d);
        v = static_cast<float>(d);
    } else if ((type == atomInt_ || type == atomBool_) && size == sizeof(int32_t)) {
        int32_t i = 0;
        std::memcpy(&i, value, sizeof i);
        v = static_cast<float>(i);
    } else if (type == atomLong_ && size == sizeof(int64_t)) {
        int64_t i = 0;
        std::memcpy(&i, value, sizeof i);
        v = static_cast<float>(i);
    } else {
        return;
    }
    // A state with NaN or an infinity leaves the port at its present value.
    if (!std::isfinite(v))
        return;
    for (const Port& port : ports_) {
        if (port.symbol != symbol || port.type != Port::Type::control || !port.input)
            continue;
        // Inputs without a parameter take the value directly, though process() sets them again at
        // every block.
        if (port.parameter < 0) {
            controls_[port.index] = v;
            return;
        }
        const auto k = static_cast<size_t>(port.parameter);
        float plain = v;
        if (params_[k].kind == mpc::ParamKind::Choice && !port.points.empty()) {
            // A state holds the port's value while the parameter holds an index, so this reverses
            // portValue(): with points 0, 10 and 20 a saved 10 becomes index 1, and a value
            // between two points goes to the nearer.
            size_t nearest = 0;
            for (size_t i = 0; i < port.points.size(); ++i)
                if (std::fabs(port.points[i].first - v) < std::fabs(port.points[nearest].first - v))
                    nearest = i;
            plain = static_cast<float>(nearest);
        }
        storeValue(k, settle(params_[k], plain));
        return;
    }
}

const void* Instance::getPortValue(const char* symbol, uint32_t* size, uint32_t* type)
{
    for (const Port& port : ports_) {
        if (port.symbol != symbol || port.type != Port::Type::control || !port.input)
            continue;
        // Brings the buffer up to date first. A value set since the last block is still only in
        // values_, and the state would otherwise be saved with the old one.
        if (port.parameter >= 0)
            controls_[port.index] = portValue(static_cast<size_t>(port.parameter));
        *size = sizeof(float);
        *type = atomFloat_;
        // lilv reads through this pointer after the call, so it has to be a member and not a local
        // value.
        return &controls_[port.index];
    }
    *size = 0;
    *type = 0;
    // Null with size 0 tells lilv that the port has no value to save.
    return nullptr;
}

void Instance::setParameterProc(vst2::AEffect* e, int32_t index, float value)
{
    Instance& self = of(e);
    if (index < 0 || static_cast<size_t>(index) >= self.params_.size() || !std::isfinite(value))
        return;
    const mpc::ParamInfo& info = self.params_[static_cast<size_t>(index)];
    // From the host's 0 to 1 to the plain value, then to one the parameter can hold. A switch or
    // choice thus reads back as the nearest step and not as the number that was set.
    self.storeValue(static_cast<size_t>(index), self.settle(info, mpc::toPlain(info, value)));
}

float Instance::getParameterProc(vst2::AEffect* e, int32_t index)
{
    Instance& self = of(e);
    if (index < 0 || static_cast<size_t>(index) >= self.params_.size())
        return 0.0f;
    const mpc::ParamInfo& info = self.params_[static_cast<size_t>(index)];
    return mpc::toNormalized(info, self.values_[static_cast<size_t>(index)].load());
}

// ---------------------------------------------------------------- dispatcher

intptr_t Instance::dispatcherProc(vst2::AEffect* e, int32_t opcode, int32_t index, intptr_t value, void* ptr, float opt)
{
    return of(e).dispatch(opcode, index, value, ptr, opt);
}

intptr_t Instance::dispatch(int32_t opcode, int32_t index, intptr_t value, void* ptr, float opt)
{
    // Index and value mean something different for each opcode, so each case tests the ones it
    // uses.
    const bool validIndex = index >= 0 && static_cast<size_t>(index) < params_.size();
    // Raising a negative index to 0 keeps the cast in range; k may be used only where the case has
    // tested the index.
    const auto k = static_cast<size_t>(std::max(index, 0));
    switch (opcode) {
    // Nothing to do: the instance is made when first needed.
    case vst2::effOpen:
        return 0;
    case vst2::effClose:
        // Ends the LV2 instance but not this object, which belongs to its Lv2Plugin; the AEffect
        // stays readable.
        freeInstance();
        return 0;
    case vst2::effSetSampleRate:
        // The negated comparison turns away NaN as well as zero and negative rates.
        if (!(opt > 0.0f) || !std::isfinite(opt))
            return 0;
        if (opt != static_cast<float>(rate_)) {
            rate_ = opt;
            if (lilv_ && static_cast<float>(rate_) != instanceRate_) {
                // LV2 fixes the rate at instantiation: a new instance takes the state over.
                LilvState* state = captureState(nullptr);
                // Noted now because freeInstance() deactivates.
                const bool wasActive = active_;
                // The state was taken while the old instance still existed. Parameters are rebuilt
                // before the new instance so that its ranges suit the new rate, and the captured
                // state is restored last, over the default state that instantiate() loads.
                freeInstance();
                buildParameters();
                instantiate();
                if (state) {
                    restore(state);
                    lilv_state_free(state);
                }
                if (wasActive)
                    activate();
            } else {
                // Without an instance only the ranges of the parameters depend on the rate.
                buildParameters();
            }
        }
        return 0;
    case vst2::effSetBlockSize:
        if (value > 0 && value <= INT32_MAX)
            maxBlock_ = static_cast<int32_t>(value);  // longer blocks than the instance's are run in pieces
        return 0;
    case vst2::effMainsChanged:
        if (value)
            activate();
        else
            deactivate();
        return 0;
    case vst2::effStartProcess:
    case vst2::effStopProcess:
    case vst2::effSetProcessPrecision:
        return 0;
    case vst2::effGetParamName:
        if (!validIndex)
            return 0;
        copyText(ptr, params_[k].name, kParamTextLimit);
        return 1;
    case vst2::effGetParamLabel:
        if (!validIndex)
            return 0;
        copyText(ptr, params_[k].unit, kParamTextLimit);
        return 1;
    case vst2::effGetParamDisplay: {
        if (!validIndex)
            return 0;
        const float plain = values_[k].load();
        const Port& port = ports_[paramPort_[k]];
        // A scale point's label replaces the number when the value meets it exactly, so a float
        // port with a point 0 named "Off" shows "Off" at 0. Choices already display their label.
        std::string text = mpc::formatValue(params_[k], plain);
        if (params_[k].kind != mpc::ParamKind::Choice)
            for (const auto& point : port.points)
                if (point.first == plain)
                    text = point.second;
        copyText(ptr, text, kParamTextLimit);
        return 1;
    }
    case vst2::effString2Parameter: {
        if (!validIndex)
            return 0;
        // By VST 2 custom a null text only asks whether the parameter can be set from text.
        if (!ptr)
            return 1;
        const std::string text = trimmed(static_cast<const char*>(ptr));
        const mpc::ParamInfo& info = params_[k];
        std::optional<float> plain = mpc::parseValue(info, text.c_str());
        // Text that is no number may still be a scale point's label, compared without case.
        // Choices are left out because the point's float is the port's value, while a choice
        // stores an index.
        if (!plain && info.kind != mpc::ParamKind::Choice)
            for (const auto& point : ports_[paramPort_[k]].points)
                if (lowerCase(point.second) == lowerCase(text))
                    plain = point.first;
        if (!plain || !std::isfinite(*plain))
            return 0;
        storeValue(k, settle(info, *plain));
        return 1;
    }
    case vst2::effCanBeAutomated:
        return validIndex ? 1 : 0;
    case vst2::effGetParameterProperties: {
        // Only a parameter in a port group has a category to report; for the rest 0 says there are
        // no properties.
        if (!validIndex || !ptr || ports_[paramPort_[k]].group.empty())
            return 0;
        const Port& port = ports_[paramPort_[k]];
        auto* p = static_cast<vst2::VstParameterProperties*>(ptr);
        *p = {};
        p->flags = vst2::kVstParameterSupportsDisplayCategory;
        p->category = port.groupNumber;
        // Counted over the parameters, so output ports of the same group do not add to the number.
        p->numParametersInCategory = static_cast<int16_t>(std::count_if(
            paramPort_.begin(), paramPort_.end(), [&](auto at) { return ports_[at].groupNumber == port.groupNumber; }));
        // One byte less than the field, leaving room for the zero that copyText() adds.
        copyText(p->categoryLabel, port.group, sizeof p->categoryLabel - 1);
        return 1;
    }
    case vst2::effGetEffectName:
        copyText(ptr, name, kEffectNameLimit);
        return 1;
    case vst2::effGetProductString:
        copyText(ptr, name, kVendorLimit);
        return 1;
    case vst2::effGetVendorString: {
        // lilv hands over a new node, which takeString() frees; it is null for a plug-in without
        // an author and then gives an empty text.
        LilvNode* author = lilv_plugin_get_author_name(plugin);
        copyText(ptr, takeString(author), kVendorLimit);
        return 1;
    }
    case vst2::effGetVendorVersion:
        return 0;
    case vst2::effGetVstVersion:
        return 2400;
    case vst2::effGetPlugCategory:
        return (effect.flags & vst2::effFlagsIsSynth) ? vst2::kPlugCategSynth : vst2::kPlugCategEffect;
    case vst2::effCanDo: {
        if (!ptr)
            return 0;
        const std::string what = static_cast<const char*>(ptr);
        const bool midiIn = std::any_of(ports_.begin(), ports_.end(), [](const Port& p) { return p.input && p.midi; });
        // In VST 2 a canDo answer of -1 is a definite no, while 0 means unknown.
        if (what == "receiveVstEvents" || what == "receiveVstMidiEvent")
            return midiIn ? 1 : -1;
        if (what == "receiveVstTimeInfo")
            return 1;
        return 0;
    }
    case vst2::effProcessEvents: {
        if (!ptr)
            return 0;
        const auto* list = static_cast<const vst2::VstEvents*>(ptr);
        for (int32_t i = 0; i < list->numEvents; ++i) {
            const vst2::VstEvent* event = list->events[i];
            // Events are only collected here and play in the next process() call, which empties
            // the list. Anything but MIDI is skipped, and so is whatever comes after the list is
            // full.
            if (!event || event->type != vst2::kVstMidiType || events_.size() == kEventCapacity)
                continue;
            // Allowed only after the type test above: the list holds pointers to the common event
            // header, and the type says which record it really is.
            const auto* midi = reinterpret_cast<const vst2::VstMidiEvent*>(event);
            Event e{midi->deltaFrames,
                    {static_cast<uint8_t>(midi->midiData[0]), static_cast<uint8_t>(midi->midiData[1]),
                     static_cast<uint8_t>(midi->midiData[2])}};
            events_.push_back(e);
        }
        return 1;
    }
    case vst2::effGetProgram:
        return program_;
    case vst2::effSetProgram:
        if (value < 0 || static_cast<size_t>(value) >= presets_.size())
            return 0;
        selectPreset(static_cast<size_t>(value));
        return 1;
    case vst2::effGetProgramName:
        // program_ is 0 even without presets, so the empty list needs its own answer.
        copyText(ptr, presets_.empty() ? std::string() : presets_[static_cast<size_t>(program_)].label,
                 kProgramNameLimit);
        return 1;
    case vst2::effGetProgramNameIndexed:
        if (index < 0 || static_cast<size_t>(index) >= presets_.size())
            return 0;
        copyText(ptr, presets_[k].label, kProgramNameLimit);
        return 1;
    case vst2::effGetChunk:
        return getChunk(ptr);
    case vst2::effSetChunk:
        // An empty or null chunk counts as refused, the same 0 that setChunk() gives.
        return value > 0 && ptr ? setChunk(ptr, static_cast<size_t>(value)) : 0;
    case vst2::effVendorSpecific:
        if (index != kDescriptorIndex || !ptr)
            return 0;
        if (value == kDescriptorText) {
            nlohmann::json params = nlohmann::json::array();
            for (size_t i = 0; i < params_.size(); ++i) {
                const mpc::ParamInfo& info = params_[i];
                // Indexed by the kind, so the words have to follow the order of ParamKind.
                const char* kinds[] = {"float", "int", "bool", "choice"};
                params.push_back({{"index", i},
                                  {"id", info.id},
                                  {"name", info.name},
                                  {"unit", info.unit},
                                  {"kind", kinds[static_cast<int>(info.kind)]},
                                  {"min", info.min},
                                  {"max", info.max},
                                  {"default", info.defaultValue},
                                  {"skew", info.skew},
                                  {"log", info.log},
                                  {"decimals", info.decimals},
                                  {"choices", info.choices}});
            }
            // The presets appear by label only, with an empty list of values: what a preset sets
            // is in its state and is known once that is restored.
            nlohmann::json programs = nlohmann::json::array();
            for (const Preset& preset : presets_)
                programs.push_back({{"name", preset.label}, {"values", nlohmann::json::array()}});
            nlohmann::json d = {{"sdkTools", 1},
                                {"name", name},
                                {"vendor", takeString(lilv_plugin_get_author_name(plugin))},
                                {"uniqueId", static_cast<uint32_t>(effect.uniqueID)},
                                {"version", 0},
                                {"isInstrument", (effect.flags & vst2::effFlagsIsSynth) != 0},
                                {"mpe", false},
                                {"numInputs", effect.numInputs},
                                {"numOutputs", effect.numOutputs},
                                {"params", params},
                                {"programs", programs},
                                {"lv2", uri}};
            // The replace handler puts a substitute for bytes that are not valid UTF-8; by default
            // dump() would throw on such a name. The text is kept in a member because the caller
            // receives only a pointer to it.
            descriptor_ = d.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
            *static_cast<const char**>(ptr) = descriptor_.c_str();
            return static_cast<intptr_t>(descriptor_.size());
        }
        if (value == kWritePlainValues) {
            int32_t count = 0;
            std::memcpy(&count, ptr, sizeof count);
            // A count for another set of parameters is refused before anything is stored, so a
            // write never stops halfway for that reason.
            if (count < 0 || static_cast<size_t>(count) != params_.size())
                return 0;
            // The floats follow directly after the four bytes of the count. One that is not finite
            // leaves its parameter alone but still counts in the result.
            const auto* plain = reinterpret_cast<const float*>(static_cast<const char*>(ptr) + sizeof count);
            for (size_t i = 0; i < params_.size(); ++i)
                if (std::isfinite(plain[i]))
                    storeValue(i, settle(params_[i], plain[i]));
            return count;
        }
        if (value == kReadPlainValues) {
            // Values come back in the form kWritePlainValues takes them, choices as an index.
            auto* plain = static_cast<float*>(ptr);
            for (size_t i = 0; i < params_.size(); ++i)
                plain[i] = values_[i].load();
            return static_cast<intptr_t>(params_.size());
        }
        return 0;
    default:
        return 0;
    }
}

// ---------------------------------------------------------------- audio

void Instance::processProc(vst2::AEffect* e, float** inputs, float** outputs, int32_t frames)
{
    of(e).process(inputs, outputs, frames);
}

void Instance::process(float** inputs, float** outputs, int32_t frames)
{
    // A block passes through here in fixed steps: the flag against state calls, the transport, the
    // events in order, the changed values, then one or more pieces.
    if (frames <= 0)
        return;
    activate();  // once: a host that runs without switching on
    // Raised only after activate(). That call may make an instance and restore its default state,
    // whose Exclusive waits for this flag to drop; raised earlier, the thread would wait for
    // itself.
    inRun_.store(true);
    // The flag above is raised before this one is read, and Exclusive does the same the other way
    // round. Whatever the timing, at least one side sees the other, so run and a state call do not
    // overlap.
    if (exclusive_.load()) {
        // The control thread restores or saves the state: this block is silent.
        inRun_.store(false);
        for (size_t o = 0; o < audioOut_.size(); ++o)
            if (outputs && outputs[o])
                std::fill(outputs[o], outputs[o] + frames, 0.0f);
        // The events belonged to the block just silenced; kept, they would sound in a later one at
        // the wrong time.
        events_.clear();
        return;
    }
    // The host may return null, and then no position is sent and the remembered transport stays as
    // it was.
    const auto* time =
        reinterpret_cast<const vst2::VstTimeInfo*>(master_(&effect, vst2::audioMasterGetTime, 0, 0, nullptr, 0.0f));
    // Asked at every block because the freeWheeling ports below follow it; whether a worker thread
    // runs was settled in activate().
    offline_ =
        master_(&effect, vst2::audioMasterGetCurrentProcessLevel, 0, 0, nullptr, 0.0f) == vst2::kVstProcessLevelOffline;
    bool sendPosition = false;
    if (time) {
        const bool playing = (time->flags & vst2::kVstTransportPlaying) != 0;
        // The position goes out only when the plug-in could not have worked it out itself. After a
        // playing block of 128 frames from 1000 the next is expected at 1128, and any other start
        // is a jump; a stopped transport is expected to stay where it is.
        sendPosition = time->samplePos != nextSamplePos_ || time->tempo != lastTempo_ ||
                       time->timeSigNumerator != lastNumerator_ || time->timeSigDenominator != lastDenominator_ ||
                       playing != lastPlaying_ || (time->flags & vst2::kVstTransportChanged) != 0;
        lastTempo_ = time->tempo;
        lastNumerator_ = time->timeSigNumerator;
        lastDenominator_ = time->timeSigDenominator;
        lastPlaying_ = playing;
        nextSamplePos_ = time->samplePos + (playing ? frames : 0);
    }
    // Events in frame order (a stable insertion sort: the list is short and nearly sorted).
    for (size_t i = 1; i < events_.size(); ++i)
        for (size_t j = i; j > 0 && events_[j - 1].frame > events_[j].frame; --j)
            std::swap(events_[j - 1], events_[j]);
    // The flag is cleared before the values are read. A value stored during the copy raises it
    // again and is picked up by the next block, whereas clearing it afterwards could lose that
    // change.
    if (valuesChanged_.exchange(false, std::memory_order_acq_rel))
        for (size_t k = 0; k < paramPort_.size(); ++k)
            controls_[paramPort_[k]] = portValue(k);
    // Set at every block, so a state that holds another value cannot leave the plug-in bypassed.
    for (size_t port : enabledPorts_)
        controls_[port] = 1.0f;
    for (size_t port : freeWheelingPorts_)
        controls_[port] = offline_ ? 1.0f : 0.0f;
    // A host block longer than the instance was promised is cut up: 300 frames with an instance
    // block of 128 run as 128, 128 and 44. Only the first piece carries the position, and the last
    // one also takes late events.
    for (int32_t offset = 0; offset < frames; offset += instanceBlock_) {
        const int32_t piece = std::min(frames - offset, instanceBlock_);
        runPiece(inputs, outputs, offset, piece, time, sendPosition && offset == 0, offset + piece == frames);
    }
    events_.clear();
    inRun_.store(false);
}

void Instance::runPiece(float** inputs, float** outputs, int32_t offset, int32_t frames, const vst2::VstTimeInfo* time,
                        bool sendPosition, bool lastPiece)
{
    // Whether an input pointer lies in an output buffer the host passed, between that buffer's
    // start and the end of this piece. VST 2 hosts may give one buffer for both.
    auto isOutput = [&](const float* p) {
        for (size_t o = 0; outputs && o < audioOut_.size(); ++o)
            if (outputs[o] && p >= outputs[o] && p < outputs[o] + offset + frames)
                return true;
        return false;
    };
    for (size_t i = 0; i < audioIn_.size(); ++i) {
        float* in = inputs && inputs[i] ? inputs[i] + offset : silence_.data();
        // Such a plug-in may write its output before it has read all its input, so a shared input
        // is copied aside first. The silence buffer is the tool's own and needs no copy.
        if (inPlaceBroken_ && in != silence_.data() && isOutput(in)) {
            std::copy(in, in + frames, inPlaceCopy_[i].begin());
            in = inPlaceCopy_[i].data();
        }
        lilv_instance_connect_port(lilv_, static_cast<uint32_t>(audioIn_[i]), in);
    }
    // An output the host leaves null still needs memory to write to, so it goes to the port's
    // scratch buffer and is dropped.
    for (size_t o = 0; o < audioOut_.size(); ++o) {
        float* out = outputs && outputs[o] ? outputs[o] + offset : scratch_[audioOut_[o]].data();
        lilv_instance_connect_port(lilv_, static_cast<uint32_t>(audioOut_[o]), out);
    }
    for (size_t index : atomPorts_) {
        const Port& port = ports_[index];
        // Every atom buffer is prepared again for each run. The plug-in overwrites the size and
        // type of its outputs, and the inputs must not show the events of the piece before.
        auto* atom = reinterpret_cast<LV2_Atom*>(atoms_[port.index].data());
        if (!port.input) {
            atom->size = port.atomBytes - static_cast<uint32_t>(sizeof(LV2_Atom));
            atom->type = atomChunk_;
            continue;
        }
        LV2_Atom_Forge& forge = forge_;
        lv2_atom_forge_set_buffer(&forge, reinterpret_cast<uint8_t*>(atom), port.atomBytes);
        LV2_Atom_Forge_Frame frame;
        lv2_atom_forge_sequence_head(&forge, &frame, 0);
        // Written ahead of the MIDI events because a sequence has to be in time order and the
        // position stands at frame 0.
        if (port.time && time && sendPosition)
            writePosition(forge, *time);
        if (port.midi)
            for (const Event& event : events_) {
                const int32_t at = std::max(event.frame, 0);
                // Events at or past the block's end play at its last frame, as a VST 2 host clamps them.
                const bool inPiece = at >= offset && at < offset + frames;
                const bool late = lastPiece && at >= offset + frames;
                if (!inPiece && !late)
                    continue;
                // Frames are counted from the start of the piece. With pieces of 128 an event at
                // 200 falls into the second one at frame 72. In a block of 300 an event at 320
                // plays in the last piece, of 44 frames, at frame 43.
                const int64_t when = inPiece ? at - offset : frames - 1;
                const uint32_t length = midiLength(event.bytes[0]);
                // The forge returns 0 when the port's buffer is full; the rest of the events are
                // then dropped for this port.
                if (!lv2_atom_forge_frame_time(&forge, when) || !lv2_atom_forge_atom(&forge, length, midiEvent_) ||
                    !lv2_atom_forge_write(&forge, event.bytes, length))
                    break;
            }
        lv2_atom_forge_pop(&forge, &frame);
    }
    deliverPendingResponses();
    {
        PluginCallScope scope(runCall_.c_str());
        lilv_instance_run(lilv_, static_cast<uint32_t>(frames));
    }
    // Also picks up the answers to work that this run asked for when the work is done inline.
    deliverResponses();
}

void Instance::writePosition(LV2_Atom_Forge& forge, const vst2::VstTimeInfo& time)
{
    const bool playing = (time.flags & vst2::kVstTransportPlaying) != 0;
    // A host that gives no time signature is taken to be in 4/4, which also keeps the division by
    // the numerator away from zero.
    const int32_t numerator = time.timeSigNumerator > 0 ? time.timeSigNumerator : 4;
    const int32_t denominator = time.timeSigDenominator > 0 ? time.timeSigDenominator : 4;
    // VST 2 counts quarter notes; LV2 counts beats of the time signature's note value.
    const double perQuarter = denominator / 4.0;
    const double beat = time.ppqPos * perQuarter;
    // In 6/8 there are 2 beats to a quarter. A position of 4.5 quarters is beat 9, a bar start of
    // 3 quarters is beat 6, so the bar is 6 / 6 = 1, the beat within it 3, and a tempo of 120
    // quarters is sent as 240.
    const double barStart = time.barStartPos * perQuarter;
    LV2_Atom_Forge_Frame frame;
    if (!lv2_atom_forge_frame_time(&forge, 0) || !lv2_atom_forge_object(&forge, &frame, 0, timePosition_))
        return;
    lv2_atom_forge_key(&forge, timeFrame_);
    lv2_atom_forge_long(&forge, static_cast<int64_t>(time.samplePos));
    lv2_atom_forge_key(&forge, timeSpeed_);
    lv2_atom_forge_float(&forge, playing ? 1.0f : 0.0f);
    lv2_atom_forge_key(&forge, timeBpm_);
    lv2_atom_forge_float(&forge, static_cast<float>(time.tempo * perQuarter));
    lv2_atom_forge_key(&forge, timeBeat_);
    lv2_atom_forge_double(&forge, beat);
    lv2_atom_forge_key(&forge, timeBar_);
    // Rounded rather than cut off, since a bar start that comes out a hair below a whole number
    // would otherwise name the bar before.
    lv2_atom_forge_long(&forge, static_cast<int64_t>(std::llround(barStart / numerator)));
    lv2_atom_forge_key(&forge, timeBarBeat_);
    // Held at 0 for a host whose bar start lies after the position.
    lv2_atom_forge_float(&forge, static_cast<float>(std::max(beat - barStart, 0.0)));
    lv2_atom_forge_key(&forge, timeBeatUnit_);
    lv2_atom_forge_int(&forge, denominator);
    lv2_atom_forge_key(&forge, timeBeatsPerBar_);
    lv2_atom_forge_float(&forge, static_cast<float>(numerator));
    lv2_atom_forge_pop(&forge, &frame);
}

// ---------------------------------------------------------------- worker

LV2_Worker_Status Instance::scheduleWork(LV2_Worker_Schedule_Handle handle, uint32_t size, const void* data)
{
    // The plug-in calls this, from run or from a state call. The data is copied into the ring, so
    // it need not outlive the call. Until instantiate() has fetched the worker interface, requests
    // are refused.
    auto& self = *static_cast<Instance*>(handle);
    if (!self.worker_ || !self.worker_->work)
        return LV2_WORKER_ERR_UNKNOWN;
    if (!self.requests_.write(data, size))
        return LV2_WORKER_ERR_NO_SPACE;
    // Without a thread the request simply waits in the ring for deliverPendingResponses().
    if (self.workerRunning_)
        sem_post(&self.workerWake_);
    return LV2_WORKER_SUCCESS;
}

LV2_Worker_Status Instance::respond(LV2_Worker_Respond_Handle handle, uint32_t size, const void* data)
{
    // The plug-in calls this from inside work, on the worker thread or inline. The answer is only
    // queued here; work_response is called later by deliverPendingResponses().
    auto& self = *static_cast<Instance*>(handle);
    return self.responses_.write(data, size) ? LV2_WORKER_SUCCESS : LV2_WORKER_ERR_NO_SPACE;
}

void Instance::deliverResponses()
{
    if (!worker_)
        return;
    deliverPendingResponses();
    // Called after every run, whether or not there were answers, since LV2 defines it as the end
    // of the run and not of a response.
    if (worker_->end_run) {
        PluginCallScope scope(workResponseCall_.c_str());
        worker_->end_run(lilv_instance_get_handle(lilv_));
    }
}

void Instance::deliverPendingResponses()
{
    if (!worker_)
        return;
    LV2_Handle handle = lilv_instance_get_handle(lilv_);
    auto answer = [&] {
        bool any = false;
        // read() gives a negative number once the ring is empty, so a message of zero bytes still
        // counts and is delivered.
        for (int64_t size; (size = responses_.read(message_.data())) >= 0; any = true)
            if (worker_->work_response) {
                PluginCallScope scope(workResponseCall_.c_str());
                worker_->work_response(handle, static_cast<uint32_t>(size), message_.data());
            }
        return any;
    };
    // With a thread running, that thread alone reads requests_, so only the finished answers are
    // handed over here.
    if (workerRunning_) {
        answer();
        return;
    }
    // Offline the work is done here, in the order it was asked for, and its
    // answers follow at once; an answer may ask for more work, done in the
    // next round (a bounded number per block; what is left waits for the next).
    for (int round = 0; round < kWorkRoundsPerBlock; ++round) {
        bool any = false;
        for (int64_t size; (size = requests_.read(workerMessage_.data())) >= 0; any = true) {
            PluginCallScope scope(workCall_.c_str());
            worker_->work(handle, &Instance::respond, this, static_cast<uint32_t>(size), workerMessage_.data());
        }
        // answer() stands on the left so that it runs in every round, also in one that did work.
        // The loop ends once a round found neither a request nor an answer.
        if (!answer() && !any)
            return;
    }
}

void Instance::startWorker()
{
    if (workerRunning_)
        return;
    // Cleared because a thread stopped earlier has left it set; the new one would otherwise end at
    // its first wake.
    workerQuit_.store(false);
    workerRunning_ = true;
    workerThread_ = std::thread([this] { workerLoop(); });
    sem_post(&workerWake_);  // work asked for before the start
}

void Instance::stopWorker()
{
    if (!workerRunning_)
        return;
    // The flag comes before the wake, so the thread finds it when it returns from waiting.
    workerQuit_.store(true);
    sem_post(&workerWake_);
    // Once this returns, no work call is under way and the caller may deactivate or free the
    // instance.
    workerThread_.join();
    workerRunning_ = false;
}

void Instance::workerLoop()
{
    while (true) {
        // A signal can break off the wait without a post; only that case is tried again.
        while (sem_wait(&workerWake_) != 0 && errno == EINTR) {
        }
        if (workerQuit_.load())
            return;
        // One wake empties the whole ring. Posts left over from requests already served wake the
        // thread again, and it goes back to waiting when it finds nothing.
        for (int64_t size; (size = requests_.read(workerMessage_.data())) >= 0;) {
            PluginCallScope scope(workCall_.c_str());
            worker_->work(lilv_instance_get_handle(lilv_), &Instance::respond, this, static_cast<uint32_t>(size),
                          workerMessage_.data());
        }
    }
}

// ---------------------------------------------------------------- log and paths

int Instance::logPrintf(LV2_Log_Handle handle, LV2_URID type, const char* format, ...)
{
    va_list args;
    va_start(args, format);
    const int n = logVprintf(handle, type, format, args);
    va_end(args);
    return n;
}

int Instance::logVprintf(LV2_Log_Handle handle, LV2_URID type, const char* format, va_list args)
{
    auto& self = *static_cast<Instance*>(handle);
    // A live run() must not wait on the terminal: its messages are dropped.
    if (!self.offline_ && self.inRun_.load())
        return 0;
    (void)type;
    // A longer message is cut to 1023 characters.
    char text[1024];
    const int n = std::vsnprintf(text, sizeof text, format, args);
    // A line end is added only if the message has none. vsnprintf returns the full length even
    // when it cut the text, so the last character is looked up at the smaller of the two: for a
    // length of 2000 that is position 1022.
    std::fprintf(stderr, "[%s] %s%s", self.name.c_str(), text,
                 n > 0 && text[std::min<size_t>(static_cast<size_t>(n), sizeof text - 1) - 1] == '\n' ? "" : "\n");
    return n;
}

std::string Instance::scratchDir()
{
    // Made when first asked for and kept until the destructor removes it. If it cannot be made the
    // result is empty, and the next call tries again.
    if (scratchDir_.empty()) {
        const char* tmp = std::getenv("TMPDIR");
        std::string pattern = std::string(tmp && *tmp ? tmp : "/tmp") + "/qlume-lv2-XXXXXX";
        // mkdtemp writes the final name over the X signs, so it needs a writable copy with its own
        // terminating zero.
        std::vector<char> text(pattern.begin(), pattern.end());
        text.push_back('\0');
        if (mkdtemp(text.data()))
            scratchDir_ = text.data();
    }
    return scratchDir_;
}

char* Instance::makePath(LV2_State_Make_Path_Handle handle, const char* path)
{
    auto& self = *static_cast<Instance*>(handle);
    const fs::path full = fs::path(self.scratchDir()) / (path ? path : "");
    std::error_code error;
    // Makes the folders above the file, not the file itself, which the plug-in creates.
    fs::create_directories(full.parent_path(), error);
    // The plug-in gives the text back through freePath(), which uses free, so it has to come from
    // malloc, as strdup's does.
    return strdup(full.c_str());
}

char* Instance::abstractPath(LV2_State_Map_Path_Handle handle, const char* path)
{
    auto& self = *static_cast<Instance*>(handle);
    const std::string scratch = self.scratchDir() + "/";
    const std::string p = path ? path : "";
    // A file in the scratch folder is saved relative to it: with a folder /tmp/qlume-lv2-abc123,
    // the file ir/hall.wav inside it is saved as "ir/hall.wav". Paths elsewhere stay as they are.
    return strdup(p.starts_with(scratch) ? p.substr(scratch.size()).c_str() : p.c_str());
}

char* Instance::absolutePath(LV2_State_Map_Path_Handle handle, const char* path)
{
    auto& self = *static_cast<Instance*>(handle);
    const std::string p = path ? path : "";
    // The reverse of abstractPath(). The joined text is a temporary that lives until strdup has
    // copied it.
    return strdup(p.starts_with("/") ? p.c_str() : (self.scratchDir() + "/" + p).c_str());
}

void Instance::freePath(LV2_State_Free_Path_Handle, char* path) { std::free(path); }

// ---------------------------------------------------------------- state and presets

Instance::Exclusive::Exclusive(Instance& instance) : instance_(instance)
{
    // Announces itself first and then waits for a block already running to finish; blocks that
    // start later see the flag and stay silent. A thread that is itself inside a run must not come
    // here, as it would wait for its own block.
    instance_.exclusive_.store(true);
    while (instance_.inRun_.load())
        std::this_thread::yield();
}

Instance::Exclusive::~Exclusive() { instance_.exclusive_.store(false); }

// Gives the plug-in's state together with the port values, which lilv fetches through
// getPortValue(). With a null dir the state stays in memory, for chunks and rate changes; with a
// folder it is tied to that bundle. The caller frees the result, which may be null.
LilvState* Instance::captureState(const char* dir)
{
    // Before the Exclusive, not under it: a new instance restores its default state under an
    // Exclusive of its own, whose end would already let the audio back in.
    ensureInstance();
    Exclusive exclusive(*this);
    PluginCallScope scope(saveCall_.c_str());
    const std::string scratch = scratchDir();
    return lilv_state_new_from_instance(
        plugin, lilv_, uridMap(), scratch.empty() ? nullptr : scratch.c_str(), dir, dir, dir,
        [](const char* symbol, void* user, uint32_t* size, uint32_t* type) {
            return static_cast<Instance*>(user)->getPortValue(symbol, size, type);
        },
        this, LV2_STATE_IS_POD | LV2_STATE_IS_PORTABLE, features_.data());
}

void Instance::restore(const LilvState* state)
{
    // Done ahead of the Exclusive for the same reason as in captureState().
    ensureInstance();
    Exclusive exclusive(*this);
    {
        PluginCallScope scope(restoreCall_.c_str());
        // The port values arrive through setPortValue() and so end up in the atomics like any
        // other change; the plug-in's own data goes to its restore function within the same call.
        lilv_state_restore(
            state, lilv_,
            [](const char* symbol, void* user, const void* value, uint32_t size, uint32_t type) {
                static_cast<Instance*>(user)->setPortValue(symbol, value, size, type);
            },
            this, 0, features_.data());
    }
    // Offline, the work the restore asked for is done now: a state saved or
    // shown next is the state as loaded.
    if (!workerRunning_)
        deliverPendingResponses();
}

// The chunk: kChunkMagic, the body's length and its hash (32 bits each,
// little-endian), then the body: the Turtle of lilv_state_to_string, a zero,
// the parameter count and each parameter's value as float bits. The frame
// lets a chunk cut short or damaged be refused before lilv reads a word of it.
constexpr char kChunkMagic[4] = {'Q', 'L', 'V', '2'};
// Four bytes each for the magic, the length and the hash.
constexpr size_t kChunkHeader = 12;

// Writes the lowest byte first whatever the machine's own order: 0x12345678 is stored as 78 56 34
// 12.
void putLe32(std::string& out, uint32_t value)
{
    for (int shift = 0; shift < 32; shift += 8)
        out.push_back(static_cast<char>((value >> shift) & 0xFF));
}

uint32_t getLe32(const uint8_t* bytes)
{
    // Put together byte by byte, so the address need not be aligned. Widening before the shift
    // keeps a high top byte from overflowing a signed int.
    return static_cast<uint32_t>(bytes[0]) | static_cast<uint32_t>(bytes[1]) << 8 |
           static_cast<uint32_t>(bytes[2]) << 16 | static_cast<uint32_t>(bytes[3]) << 24;
}

intptr_t Instance::getChunk(void* ptr)
{
    if (!ptr)
        return 0;
    LilvState* state = captureState(nullptr);
    if (!state)
        return 0;
    char* text = lilv_state_to_string(world(), uridMap(), uridUnmap(), state, kChunkStateUri, nullptr);
    lilv_state_free(state);
    if (!text)
        return 0;
    // Copied so that lilv's text can be freed at once.
    std::string body = text;
    lilv_free(text);
    // Turtle writes the control values as decimals of limited precision: their
    // exact bits follow, so a chunk restores every value bit for bit.
    body.push_back('\0');
    // setChunk() compares this count with its own parameters before it uses the values.
    putLe32(body, static_cast<uint32_t>(params_.size()));
    for (size_t i = 0; i < params_.size(); ++i)
        putLe32(body, std::bit_cast<uint32_t>(values_[i].load()));
    chunk_.assign(kChunkMagic, sizeof kChunkMagic);
    // The length and the hash cover everything after the header: the Turtle, the zero, the count
    // and the values.
    putLe32(chunk_, static_cast<uint32_t>(body.size()));
    putLe32(chunk_, hashUri(body));
    chunk_ += body;
    *static_cast<void**>(ptr) = chunk_.data();
    // The caller gets the address of chunk_ itself, which stays as it is until the next
    // effGetChunk.
    return static_cast<intptr_t>(chunk_.size());
}

// Every test comes before restore(), so a refused chunk returns 0 and leaves the plug-in as it
// was.
intptr_t Instance::setChunk(const void* data, size_t size)
{
    const auto* bytes = static_cast<const uint8_t*>(data);
    // The size is tested first because the other two tests read the header's bytes.
    if (size < kChunkHeader || std::memcmp(bytes, kChunkMagic, sizeof kChunkMagic) != 0 ||
        getLe32(bytes + 4) != size - kChunkHeader)
        return 0;
    const std::string body(reinterpret_cast<const char*>(bytes + kChunkHeader), size - kChunkHeader);
    if (hashUri(body) != getLe32(bytes + 8))
        return 0;
    // The first zero ends the Turtle; after it there must be at least the four bytes of the count.
    const size_t end = body.find('\0');
    if (end == std::string::npos || body.size() < end + 1 + 4)
        return 0;
    const std::string text = body.substr(0, end);
    const auto* exact = reinterpret_cast<const uint8_t*>(body.data()) + end + 1;
    const uint32_t count = getLe32(exact);
    // The length has to match to the byte: a text of 100 bytes with 3 parameters makes 100 + 1 + 4
    // + 12 = 117. The product is taken in size_t, so a large count does not wrap at 32 bits.
    if (count != params_.size() || body.size() != end + 1 + 4 + 4 * static_cast<size_t>(count) ||
        stateProblem(text, kChunkStateUri, uri))
        return 0;
    LilvState* state = lilv_state_new_from_string(world(), uridMap(), text.c_str());
    if (!state)
        return 0;
    // Asks the parsed state itself which plug-in it is for, as the text was only examined as text
    // until now.
    const LilvNode* target = lilv_state_get_plugin_uri(state);
    if (!target || uri != lilv_node_as_uri(target)) {
        lilv_state_free(state);
        return 0;
    }
    restore(state);
    lilv_state_free(state);
    // After restore(), which set the values from their decimal form; these exact bits replace
    // them. They are matched to parameters by position.
    for (size_t i = 0; i < params_.size(); ++i) {
        const float value = std::bit_cast<float>(getLe32(exact + 4 + 4 * i));
        if (std::isfinite(value))
            storeValue(i, settle(params_[i], value));
    }
    return 1;
}

void Instance::selectPreset(size_t index)
{
    // The index must be valid, which dispatch() and loadPreset() see to before calling.
    LilvNode* node = lilv_new_uri(world(), presets_[index].uri.c_str());
    LilvState* state = lilv_state_new_from_world(world(), uridMap(), node);
    lilv_node_free(node);
    if (!state)
        throw ToolError(kExitPluginRefused, "the LV2 preset '" + presets_[index].label + "' (" + presets_[index].uri +
                                                ") of '" + name + "' did not load");
    restore(state);
    lilv_state_free(state);
    // Set last, so a preset that does not load leaves the program number at the one before.
    program_ = static_cast<int32_t>(index);
}

void Instance::loadPreset(const std::string& labelOrUri)
{
    // Exact matches on the label or the URI come first, and only if there are none is the label
    // compared without case. A preset "Lead" can thus be chosen although another is called "LEAD".
    std::vector<size_t> matches;
    for (size_t i = 0; i < presets_.size(); ++i)
        if (presets_[i].label == labelOrUri || presets_[i].uri == labelOrUri)
            matches.push_back(i);
    if (matches.empty())
        for (size_t i = 0; i < presets_.size(); ++i)
            if (lowerCase(presets_[i].label) == lowerCase(labelOrUri))
                matches.push_back(i);
    if (matches.size() == 1) {
        selectPreset(matches.front());
        return;
    }
    // Labels need not be unique, so the message lists the URIs, which tell the presets apart.
    if (matches.size() > 1) {
        std::string list;
        for (size_t i : matches)
            list += "\n  '" + presets_[i].label + "' " + presets_[i].uri;
        throw ToolError(kExitUsage, "--preset " + labelOrUri + ": several presets of '" + name +
                                        "' have that label; give one by URI:" + list);
    }
    std::vector<std::pair<size_t, std::string>> scored;
    for (const Preset& preset : presets_)
        scored.push_back({editDistance(lowerCase(labelOrUri), lowerCase(preset.label)), preset.label});
    // Ordered by the number of edits; the stable sort keeps presets at the same distance in
    // program order, and the first three are named.
    std::stable_sort(scored.begin(), scored.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
    std::string near;
    for (size_t i = 0; i < scored.size() && i < 3; ++i)
        near += (i ? ", '" : "'") + scored[i].second + "'";
    throw ToolError(kExitUsage,
                    "--preset " + labelOrUri + ": '" + name + "' has no such preset" +
                        (presets_.empty() ? " (it has none)" : "; nearest: " + near + " (qlume info lists them)"));
}

void Instance::saveStateFile(const std::string& path)
{
    // Made absolute first: the parent of a bare "pad.ttl" would be empty, and the file URI below
    // needs a full path.
    const fs::path file = fs::absolute(path);
    const std::string dir = file.parent_path().string();
    // An LV2 preset is a bundle folder: it is made when it does not exist yet.
    std::error_code error;
    fs::create_directories(dir, error);
    // Asks for the result and not for the error of the call above, so a folder that was already
    // there passes.
    if (!fs::is_directory(dir, error))
        throw ToolError(kExitFile, "cannot write " + path + ": cannot make its folder " + dir);
    LilvState* state = captureState(dir.c_str());
    if (!state)
        throw ToolError(kExitPluginRefused, "'" + name + "' gave no state to save");
    // The file's name without its ending becomes the preset's label: "Warm Pad.ttl" is listed as
    // "Warm Pad".
    lilv_state_set_label(state, file.stem().c_str());
    const std::string stateUri = "file://" + file.string();
    const int failed =
        lilv_state_save(world(), uridMap(), uridUnmap(), state, stateUri.c_str(), dir.c_str(), file.filename().c_str());
    // Freed before the result is looked at, so the error path does not leak it.
    lilv_state_free(state);
    if (failed)
        throw ToolError(kExitFile, "cannot write " + path + " (or the manifest.ttl beside it)");
}

void Instance::loadStateFile(const std::string& path)
{
    std::error_code error;
    if (!fs::is_regular_file(path, error))
        throw ToolError(kExitFile, "state file " + path + " does not exist or is not a regular file");
    // lilv is given a full path, and the same path forms the URI under which the state is looked
    // for in the text.
    const std::string absolute = fs::absolute(path).string();
    const std::vector<uint8_t> bytes = readInputFile(path, kMaxChunkBytes);
    const std::string text(bytes.begin(), bytes.end());
    // The text is examined before lilv parses it. The exit code tells a state made for another
    // plug-in from a file that is damaged or no state at all.
    if (auto problem = stateProblem(text, "file://" + absolute, uri))
        throw ToolError(problem->otherPlugin ? kExitPluginRefused : kExitFile,
                        "state file " + path + ": " + problem->what);
    LilvState* state = lilv_state_new_from_file(world(), uridMap(), nullptr, absolute.c_str());
    if (!state)
        throw ToolError(kExitFile, "state file " + path + " is not an LV2 state (its Turtle did not load)");
    // The same question again, put to the state as lilv read it.
    const LilvNode* target = lilv_state_get_plugin_uri(state);
    if (!target || uri != lilv_node_as_uri(target)) {
        // Copied before the state is freed, since the node belongs to it.
        const std::string other = target ? lilv_node_as_uri(target) : "no plug-in";
        lilv_state_free(state);
        throw ToolError(kExitPluginRefused,
                        "state file " + path + " is for " + other + ", not for '" + name + "' (" + uri + ")");
    }
    restore(state);
    lilv_state_free(state);
}

nlohmann::json Instance::describe()
{
    // Builds the object that printDescription() and the JSON output read. Keys such as parameter,
    // midi or scalePoints exist only for ports they apply to, so readers have to test for them.
    nlohmann::json out;
    out["uri"] = uri;
    char* bundle = lilv_file_uri_parse(lilv_node_as_uri(lilv_plugin_get_bundle_uri(plugin)), nullptr);
    out["bundle"] = bundle ? bundle : "";
    lilv_free(bundle);
    nlohmann::json ports = nlohmann::json::array();
    // Indexed by Port::Type, so the words follow the order of that enum.
    const char* types[] = {"audio", "control", "cv", "atom", "other"};
    for (const Port& port : ports_) {
        nlohmann::json p = {{"index", port.index},
                            {"symbol", port.symbol},
                            {"name", port.name},
                            {"type", types[static_cast<int>(port.type)]},
                            {"direction", port.input ? "input" : "output"}};
        if (port.type == Port::Type::control) {
            // JSON has no NaN or infinity, so a missing bound is written as null.
            auto number = [](float v) { return std::isfinite(v) ? nlohmann::json(v) : nlohmann::json(nullptr); };
            p["min"] = number(port.min);
            p["max"] = number(port.max);
            p["default"] = number(port.def);
            p["unit"] = port.unit;
        }
        if (port.parameter >= 0)
            p["parameter"] = port.parameter;
        if (!port.designation.empty())
            p["designation"] = port.designation;
        if (!port.group.empty())
            p["group"] = port.group;
        if (port.midi)
            p["midi"] = true;
        if (port.time)
            p["timePosition"] = true;
        nlohmann::json points = nlohmann::json::array();
        for (const auto& point : port.points)
            points.push_back({{"value", point.first}, {"label", point.second}});
        if (!points.empty())
            p["scalePoints"] = points;
        ports.push_back(p);
    }
    out["ports"] = ports;
    nlohmann::json presets = nlohmann::json::array();
    for (const Preset& preset : presets_)
        presets.push_back({{"label", preset.label}, {"uri", preset.uri}});
    out["presets"] = presets;
    // Takes the collection over: it copies the URIs and then frees it.
    auto nodeList = [](LilvNodes* nodes) {
        nlohmann::json list = nlohmann::json::array();
        LILV_FOREACH(nodes, it, nodes)
        list.push_back(lilv_node_as_uri(lilv_nodes_get(nodes, it)));
        lilv_nodes_free(nodes);
        return list;
    };
    out["requiredFeatures"] = nodeList(lilv_plugin_get_required_features(plugin));
    out["optionalFeatures"] = nodeList(lilv_plugin_get_optional_features(plugin));
    out["notes"] = notes_;
    return out;
}

// ---------------------------------------------------------------- Lv2Plugin

std::unique_ptr<Lv2Plugin> Lv2Plugin::open(const std::string& uri, vst2::AudioMasterCallback master)
{
    // All requirements are tested before an Instance exists, so no code from a plug-in that lacks
    // something is loaded here.
    const LilvPlugin* plugin = pluginByUri(uri);
    if (!plugin)
        throw ToolError(kExitPluginLoad, "no LV2 plug-in has the URI " + uri);
    const std::string name = pluginName(plugin);
    // Gathers everything that is missing, so one message can name it all and not just the first
    // item.
    std::vector<std::string> lacking;
    LilvNodes* required = lilv_plugin_get_required_features(plugin);
    LILV_FOREACH(nodes, it, required)
    {
        const std::string feature = lilv_node_as_uri(lilv_nodes_get(required, it));
        const auto& ours = supportedFeatures();
        const auto& properties = propertiesNotFeatures();
        if (std::find(ours.begin(), ours.end(), feature) == ours.end() &&
            std::find(properties.begin(), properties.end(), feature) == properties.end())
            lacking.push_back(feature);
    }
    lilv_nodes_free(required);
    Node requiredOption(LV2_OPTIONS__requiredOption);
    if (LilvNodes* options = lilv_plugin_get_value(plugin, requiredOption)) {
        // The same options as makeFeatures() passes; a new one has to be added in both places.
        const std::vector<std::string> ours = {LV2_PARAMETERS__sampleRate, LV2_BUF_SIZE__minBlockLength,
                                               LV2_BUF_SIZE__maxBlockLength, LV2_BUF_SIZE__nominalBlockLength,
                                               LV2_BUF_SIZE__sequenceSize};
        LILV_FOREACH(nodes, it, options)
        {
            const std::string option = lilv_node_as_uri(lilv_nodes_get(options, it));
            if (std::find(ours.begin(), ours.end(), option) == ours.end())
                lacking.push_back(option + " (option)");
        }
        lilv_nodes_free(options);
    }
    if (!lacking.empty()) {
        std::string message = "the LV2 plug-in '" + name + "' (" + uri + ") requires what qlume does not offer:";
        for (const std::string& feature : lacking)
            message += "\n  " + feature;
        throw ToolError(kExitPluginLoad, message);
    }
    std::unique_ptr<Lv2Plugin> out(new Lv2Plugin());
    out->instance_ = std::make_unique<Instance>(plugin, master);
    return out;
}

// Defined at a place where Instance is a complete type, which the pointer that owns it needs for
// destroying it.
Lv2Plugin::~Lv2Plugin() = default;

void printUnopened(const std::string& path, bool json)
{
    if (!isLv2Path(path))
        return;
    const LilvPlugin* plugin = pluginByUri(uriOf(path));
    if (!plugin)
        return;
    try {
        // The null callback suffices because neither construction nor describe() calls the host or
        // makes an instance. The tests of open() are not run here, so a plug-in refused for a
        // missing feature can still be described.
        Instance instance(plugin, nullptr);
        const nlohmann::json description = instance.describe();
        if (json)
            std::printf("%s\n", nlohmann::json({{"lv2", description}})
                                    .dump(2, ' ', false, nlohmann::json::error_handler_t::replace)
                                    .c_str());
        else
            printDescription(description);
    } catch (const ToolError&) {
        // A port the tool cannot describe: the load error says so.
    }
}

// The record is a member of the Instance, so the pointer is good for as long as this object lives.
vst2::AEffect* Lv2Plugin::effect() { return &instance_->effect; }
const LilvPlugin* Lv2Plugin::plugin() const { return instance_->plugin; }
const std::string& Lv2Plugin::uri() const { return instance_->uri; }
const std::string& Lv2Plugin::name() const { return instance_->name; }
nlohmann::json Lv2Plugin::describe() { return instance_->describe(); }
std::vector<std::string> Lv2Plugin::notes() const { return instance_->notes_; }
void Lv2Plugin::loadPreset(const std::string& labelOrUri) { instance_->loadPreset(labelOrUri); }
void Lv2Plugin::saveStateFile(const std::string& path) { instance_->saveStateFile(path); }
void Lv2Plugin::loadStateFile(const std::string& path) { instance_->loadStateFile(path); }

}  // namespace qlume::lv2
