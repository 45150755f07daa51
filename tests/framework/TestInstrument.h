// A small instrument that exercises what QLume leaves unused: programs with
// lock masks, linked MPE parameters, MIDI output, an effect (not a synth),
// audio inputs, extra state. It records what the framework does to it.
#pragma once

#include <functional>
#include <stdexcept>
#include <string>
#include <vector>

#include "framework/Plugin.h"
#include "host/Entry.h"

namespace testing_fw {

// Indices of the test instrument's parameters.
enum : int32_t {
    // Each value is the position at which the constructor adds that parameter. Both orders must
    // stay the same, as links, lock masks and program values all go by position.
    kCutoff = 0,  // float 20..18000, log, Hz
    kSemis = 1,   // int -24..24
    kHold = 2,    // bool
    kShape = 3,   // choice Sine, Saw, Pulse, Noise
    kDrive = 4,   // float 0..1, skew 2
    kMpeOn = 5,   // MPE enable link
    kMpeZone = 6,
    kMpeMembers = 7,
    kMpeBend = 8,
    kLockA = 9,   // lock switch, bit 0
    kLockB = 10,  // lock switch, bit 1
    kPressure = 11,
    kSlide = 12,
    kDivision = 13,  // choice whose names begin with digits
    kFirstFiller = 14,
    kParamCount = 130,  // enough to reach past the host-locked range 64..124
};

// Serves two records. In TestInstrument::notices the second field is the plain value; in
// HostLog::automated it is the number the host was sent, which is the normalized value.
struct Notice {
    int32_t index;
    float plain;
};

// The members are public so that a test can prepare the next call and inspect what the last one
// left behind. The overrides mostly count or copy their arguments.
class TestInstrument : public mpc::Plugin {
public:
    // Passing false leaves the link table as the base class set it up, which gives an instrument
    // with the same parameters but no MPE links and no working locks.
    explicit TestInstrument(bool linkMpe = true)
    {
        name = "Test Synth";
        vendor = "Test Vendor";
        uniqueId = vst2::fourCc('T', 's', 't', '1');
        version = 7;
        isInstrument = false;
        midiOutput = true;
        numInputs = 2;
        numOutputs = 2;
        initialDelay = 5;
        tailSize = 9;

        mpc::ParamInfo cutoff;
        cutoff.id = "cutoff";
        cutoff.name = "Cutoff";
        cutoff.unit = "Hz";
        cutoff.min = 20.0f;
        cutoff.max = 18000.0f;
        cutoff.defaultValue = 4000.0f;
        cutoff.log = true;
        cutoff.decimals = 0;
        addParameter(cutoff);
        addParameter(intParam("semis", "Semitones", -24, 24, 0));
        addParameter(boolParam("hold", "Hold", 0));
        addParameter(mpc::makeChoice("shape", "Shape", {"Sine", "Saw", "Pulse", "Noise"}, 1));
        mpc::ParamInfo drive;
        drive.id = "drive";
        drive.name = "Drive";
        drive.skew = 2.0f;
        drive.defaultValue = 0.25f;
        addParameter(drive);
        addParameter(boolParam("mpe_on", "MPE", 0));
        addParameter(intParam("mpe_zone", "MPE Zone", 0, 1, 0));
        addParameter(intParam("mpe_members", "MPE Members", 0, 15, 15));
        addParameter(intParam("mpe_bend", "MPE Bend", 0, 96, 48));
        addParameter(boolParam("lock_a", "Lock A", 0));
        addParameter(boolParam("lock_b", "Lock B", 0));
        addParameter(boolParam("press", "Pressure", 0));
        addParameter(boolParam("slide", "Slide", 0));
        addParameter(mpc::makeChoice("div", "Division", {"1/4", "1/16", "1/8T"}, 0));
        for (int32_t i = kFirstFiller; i < kParamCount; ++i) {
            mpc::ParamInfo filler;
            filler.id = "fill_" + std::to_string(i);
            filler.name = "Filler " + std::to_string(i);
            filler.defaultValue = 0.5f;
            // Even fillers can be automated and odd ones cannot, so both sorts occur throughout
            // the range.
            filler.automatable = i % 2 == 0;
            addParameter(filler);
        }

        if (linkMpe) {
            // Each slot names a role and holds the index of the parameter that plays it. The two
            // lock slots also decide which switch stands for which mask bit.
            mpeLinks[mpc::kMpeLockLink] = kLockA;
            mpeLinks[mpc::kMpeEnableLink] = kMpeOn;
            mpeLinks[mpc::kMpeZoneLink] = kMpeZone;
            mpeLinks[mpc::kMpeMemberLink] = kMpeMembers;
            mpeLinks[mpc::kMpeBendRangeLink] = kMpeBend;
            mpeLinks[mpc::kMpeLock2Link] = kLockB;
            mpeLinks[mpc::kMpePressureLink] = kPressure;
            mpeLinks[mpc::kMpeSlideLink] = kSlide;
        }
        // A mask of 3 locks semis when either switch is on, and 0 never locks shape. The list may
        // be shorter than the parameters.
        lockMasks = {1, 3, 2, 0};  // cutoff, semis, hold, shape; the rest have none
        // Values apply from parameter 0 onward and a short list leaves the rest alone: Init stops
        // before drive. The last program has values outside the ranges and a name of 38
        // characters, for the tests of both limits.
        programs = {{"Init", {4000.0f, 0.0f, 0.0f, 1.0f}},
                    {"Bright", {12000.0f, 12.0f, 1.0f, 2.0f, 0.75f}},
                    {"A Very Long Program Name Beyond Limits", {100000.0f, -99.0f}}};
    }

    void prepare(double rate, int32_t blockSize) override
    {
        ++prepareCount;
        preparedRate = rate;
        preparedBlockSize = blockSize;
    }
    void reset() override { ++resetCount; }
    // The call is recorded first, then the hook runs, and the exception comes last. A failing
    // block is therefore still counted and its events can be inspected.
    void process(const mpc::ProcessContext& context) override
    {
        ++processCount;
        // The copied context still points at the caller's buffers, so the events are copied
        // separately to stay readable after the call.
        lastContext = context;
        events.assign(context.events, context.events + context.numEvents);
        // Takes the first output sample as the framework delivered it, before the hook can write
        // to the buffer.
        if (context.outputs != nullptr && context.outputs[0] != nullptr)
            firstOutputAtStart = context.outputs[0][0];
        if (onProcess)
            onProcess(*this, context);
        if (throwInProcess)
            throw std::runtime_error("process failed");
    }
    void parameterChanged(int32_t index, float plain) override { notices.push_back({index, plain}); }
    void saveExtraState(std::vector<uint8_t>& out) override { out = extraOut; }
    // Replaces what an earlier load left, so the vector shows the last load only.
    void loadExtraState(const uint8_t* data, uint32_t size) override { extraIn.assign(data, data + size); }
    bool getParameterDisplay(int32_t index, std::string& text, float plain) override
    {
        // Only drive supplies its own text; false says that there is none for the other
        // parameters.
        if (index != kDrive)
            return false;
        // The text is too long on purpose, so that whoever copies it into a host's field has to
        // cut it.
        text = "drive " + std::to_string(plain) + " with a text far longer than any host field";
        return true;
    }

    static mpc::ParamInfo intParam(const char* id, const char* label, int lo, int hi, int def)
    {
        mpc::ParamInfo info;
        info.kind = mpc::ParamKind::Int;
        info.id = id;
        info.name = label;
        info.min = static_cast<float>(lo);
        info.max = static_cast<float>(hi);
        info.defaultValue = static_cast<float>(def);
        return info;
    }
    // Sets no range, so a switch relies on the limits that ParamInfo starts with.
    static mpc::ParamInfo boolParam(const char* id, const char* label, int def)
    {
        mpc::ParamInfo info;
        info.kind = mpc::ParamKind::Bool;
        info.id = id;
        info.name = label;
        info.defaultValue = static_cast<float>(def);
        return info;
    }

    int prepareCount = 0;
    int resetCount = 0;
    int processCount = 0;
    double preparedRate = 0.0;
    int32_t preparedBlockSize = 0;
    mpc::ProcessContext lastContext;
    std::vector<mpc::MidiEventRecord> events;
    // Stays at -1 until a block with an output buffer has been processed.
    float firstOutputAtStart = -1.0f;
    bool throwInProcess = false;
    // Runs on whichever thread calls process, so it has to be set before a rendering thread
    // starts.
    std::function<void(TestInstrument&, const mpc::ProcessContext&)> onProcess;
    std::vector<Notice> notices;
    std::vector<uint8_t> extraOut;
    std::vector<uint8_t> extraIn;
};

inline TestInstrument& instrumentOf(vst2::AEffect* effect) { return *static_cast<TestInstrument*>(effect->object); }

// A host callback that answers the version query and records what it is told.
struct HostLog {
    int versionCalls = 0;
    std::vector<Notice> automated;
    std::vector<std::vector<vst2::VstMidiEvent>> midiSent;
    vst2::VstTimeInfo timeInfo{};
    // While false, a time request is answered with 0, as by a host that has no time information.
    bool answerTime = false;
    intptr_t version = 2400;
    // Keeps the value of the latest time request, which tells the host what information is wanted.
    intptr_t timeMask = 0;
};

// The callback is a plain function without a user pointer, so it finds its log through this
// variable. It names the log of the instance built last.
inline HostLog* currentHost = nullptr;

inline intptr_t testHost(vst2::AEffect*, int32_t opcode, int32_t index, intptr_t value, void* ptr, float opt)
{
    HostLog& host = *currentHost;
    switch (opcode) {
    case vst2::audioMasterVersion:
        ++host.versionCalls;
        return host.version;
    case vst2::audioMasterAutomate:
        host.automated.push_back({index, opt});
        return 0;
    case vst2::audioMasterGetTime:
        host.timeMask = value;
        // The address points into the log itself and stays valid only as long as that log exists.
        return host.answerTime ? reinterpret_cast<intptr_t>(&host.timeInfo) : 0;
    case vst2::audioMasterProcessEvents: {
        const auto* list = static_cast<const vst2::VstEvents*>(ptr);
        std::vector<vst2::VstMidiEvent> sent;
        // The array in VstEvents is declared short and continues past its declared end, so it is
        // walked from the address of its first element. The events are copied because the list
        // belongs to the sender.
        for (int32_t i = 0; i < list->numEvents; ++i)
            sent.push_back(*reinterpret_cast<const vst2::VstMidiEvent*>((&list->events[0])[i]));
        host.midiSent.push_back(sent);
        return 1;
    }
    default:
        return 0;
    }
}

inline mpc::Plugin* makeTestInstrument() { return new TestInstrument(); }

// One instance created through the host binding, closed on scope exit.
struct Instance {
    explicit Instance(mpc::PluginFactory factory = &makeTestInstrument, bool withHost = true)
    {
        // The log must be in place before the effect is created, because the plug-in may already
        // call the host during creation.
        currentHost = &host;
        effect = mpc::createEffect(withHost ? &testHost : nullptr, factory);
    }
    ~Instance()
    {
        // Closing releases the effect, so the pointer must not be used afterwards.
        if (effect != nullptr)
            mpc::dispatcher(effect, vst2::effClose, 0, 0, nullptr, 0.0f);
        // Cleared only after the close, so that a call to the host while closing still finds a
        // log.
        currentHost = nullptr;
    }
    // Goes through the function pointer in the effect, the way a host does. The defaults let a
    // test name only the arguments that matter.
    intptr_t call(int32_t opcode, int32_t index = 0, intptr_t value = 0, void* ptr = nullptr, float opt = 0.0f)
    {
        return effect->dispatcher(effect, opcode, index, value, ptr, opt);
    }
    TestInstrument& plugin() { return instrumentOf(effect); }

    // The global pointer refers to this member, so an instance has to stay where it was built and
    // must not be copied or moved.
    HostLog host;
    vst2::AEffect* effect = nullptr;
};

}  // namespace testing_fw
