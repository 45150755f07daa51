/*
 * Drives one plug-in instance through the VST 2 record (AEffect), which comes either from a shared
 * library or from an LV2 opener that supplies a record of the same shape. load creates the
 * instance, sends effOpen and calls configure; a caller then goes through resume, setTransport and
 * processBlock for each block, and suspend. Calls into the plug-in run under a crash mark, and its
 * calls back arrive in hostCallback, which finds the instance and passes the question to answer.
 * The two directions meet in timeInfo_: setTransport fills it and the plug-in reads it through a
 * pointer, so it has to be set before the block it describes.
 */
#include "tools/qlume/PluginHost.h"

#include <dlfcn.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <optional>

#include "tools/qlume/CrashGuard.h"
#include "tools/qlume/ToolError.h"
#include "tools/qlume/lv2/Lv2Path.h"

namespace qlume {

namespace {

// The instance being created: VSTPluginMain may call back before its AEffect exists.
thread_local PluginHost* hostBeingLoaded = nullptr;

// Our answer to audioMasterVersion: the interface revision we implement.
constexpr intptr_t kHostVstVersion = 2400;
// Text buffers for plug-in answers: far more than the 64 characters the
// interface allows, so a plug-in that writes too much does not hurt us; what
// it wrote is read up to the first zero or the buffer's end, and kept to
// kMaxTextLength characters.
constexpr size_t kTextBuffer = 64 * 1024;
constexpr size_t kMaxTextLength = 1024;
// Counts beyond these are a broken plug-in, not a big one: hosting it would
// mean loops and buffers without bound.
constexpr int32_t kMaxParameters = 100000;
constexpr int32_t kMaxChannels = 256;
constexpr int32_t kMaxPrograms = 1000000;

}  // namespace

namespace {
// Shared by all instances and null until setLv2Opener runs; until then load refuses LV2 paths with
// a ToolError.
ForeignOpener lv2Opener = nullptr;
}

// Keeps the crash mark for as long as the object lives, so it must be a named local that spans the
// call. The scope is optional because a host with a foreign record leaves it empty.
struct PluginHost::CallMark {
    std::optional<PluginCallScope> scope;
    CallMark(const PluginHost& host, const char* what)
    {
        if (!host.foreign_)
            scope.emplace(what);
    }
};

void PluginHost::setLv2Opener(ForeignOpener opener) { lv2Opener = opener; }

// Returns string literals, so a crash mark can keep the pointer without copying. An opcode missing
// from the list is reported as plain "dispatcher".
const char* opcodeName(int32_t opcode)
{
    switch (opcode) {
    case vst2::effOpen:
        return "effOpen";
    case vst2::effClose:
        return "effClose";
    case vst2::effSetProgram:
        return "effSetProgram";
    case vst2::effGetProgram:
        return "effGetProgram";
    case vst2::effGetProgramName:
        return "effGetProgramName";
    case vst2::effGetParamLabel:
        return "effGetParamLabel";
    case vst2::effGetParamDisplay:
        return "effGetParamDisplay";
    case vst2::effGetParamName:
        return "effGetParamName";
    case vst2::effSetSampleRate:
        return "effSetSampleRate";
    case vst2::effSetBlockSize:
        return "effSetBlockSize";
    case vst2::effMainsChanged:
        return "effMainsChanged";
    case vst2::effGetChunk:
        return "effGetChunk";
    case vst2::effSetChunk:
        return "effSetChunk";
    case vst2::effProcessEvents:
        return "effProcessEvents";
    case vst2::effCanBeAutomated:
        return "effCanBeAutomated";
    case vst2::effString2Parameter:
        return "effString2Parameter";
    case vst2::effGetProgramNameIndexed:
        return "effGetProgramNameIndexed";
    case vst2::effGetOutputProperties:
        return "effGetOutputProperties";
    case vst2::effGetPlugCategory:
        return "effGetPlugCategory";
    case vst2::effGetEffectName:
        return "effGetEffectName";
    case vst2::effGetVendorString:
        return "effGetVendorString";
    case vst2::effGetProductString:
        return "effGetProductString";
    case vst2::effGetVendorVersion:
        return "effGetVendorVersion";
    case vst2::effVendorSpecific:
        return "effVendorSpecific";
    case vst2::effCanDo:
        return "effCanDo";
    case vst2::effGetParameterProperties:
        return "effGetParameterProperties";
    case vst2::effGetVstVersion:
        return "effGetVstVersion";
    case vst2::effStartProcess:
        return "effStartProcess";
    case vst2::effStopProcess:
        return "effStopProcess";
    case vst2::effSetProcessPrecision:
        return "effSetProcessPrecision";
    default:
        return "dispatcher";
    }
}

// The host is owned by a unique_ptr from the start, so a throw at any step runs the destructor on
// whatever has been set up so far. That is why the checks below clear effect_ before throwing: the
// library is still closed, but effClose is not sent to a record that failed them.
std::unique_ptr<PluginHost> PluginHost::load(const std::string& path)
{
    std::unique_ptr<PluginHost> host(new PluginHost());
    host->path_ = path;
    // For "/usr/lib/vst/a.so" this is "/usr/lib/vst"; a bare file name gives an empty string. The
    // plug-in gets it as the answer to audioMasterGetDirectory.
    host->directory_ = std::filesystem::path(path).parent_path().string();
    if (lv2::isLv2Path(path)) {
        if (!lv2Opener)
            throw ToolError(kExitPluginLoad, path + ": this program hosts no LV2 plug-ins");
        // foreign_ owns the record and effect_ only borrows it, so library_ stays null on this
        // path and there is nothing to dlclose.
        host->foreign_ = lv2Opener(lv2::uriOf(path), &PluginHost::hostCallback);
        host->effect_ = host->foreign_->effect();
        // Set before effOpen, so that callbacks made while the plug-in opens already reach this
        // host.
        host->effect_->user = host.get();
        host->dispatch(vst2::effOpen);
        host->configure(host->sampleRate_, host->maxBlock_);
        return host;
    }
    // Drops any error left by an earlier call, so that the message read below belongs to this
    // dlopen.
    dlerror();
    {
        PluginCallScope scope("library constructors (dlopen)");
        // RTLD_NOW makes an unresolved symbol fail here, with a message, and not later in the
        // middle of a block. RTLD_LOCAL keeps this library's symbols out of the lookups of
        // libraries loaded after it.
        host->library_ = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
    }
    if (!host->library_) {
        // Read once into a variable, because dlerror clears the error it returns and a second call
        // would give null.
        const char* reason = dlerror();
        throw ToolError(kExitPluginLoad,
                        "cannot load plug-in " + path + ": " + (reason ? reason : "unknown loader error"));
    }
    void* entry = dlsym(host->library_, "VSTPluginMain");
    if (!entry)
        entry = dlsym(host->library_, "main");  // the entry name of older plug-ins
    if (!entry)
        throw ToolError(kExitPluginLoad, path + " is not a VST 2 plug-in: it exports no VSTPluginMain");
    auto pluginMain = reinterpret_cast<vst2::PluginMainProc>(entry);
    // The record has no user pointer yet, so hostCallback falls back on this one. Being
    // thread-local, it keeps loads on different threads apart, and it is reset right after the
    // call so that it doesn't outlive the creation.
    hostBeingLoaded = host.get();
    {
        PluginCallScope scope("VSTPluginMain");
        host->effect_ = pluginMain(&PluginHost::hostCallback);
    }
    hostBeingLoaded = nullptr;
    if (!host->effect_)
        throw ToolError(kExitPluginLoad, path + ": VSTPluginMain made no instance");
    if (host->effect_->magic != vst2::kEffectMagic) {
        host->effect_ = nullptr;  // not ours to close
        throw ToolError(kExitPluginLoad, path +
                                             ": VSTPluginMain returned a record without the "
                                             "VST 2 magic number");
    }
    if (!host->effect_->dispatcher) {
        // Otherwise the destructor would send effClose through the null dispatcher.
        host->effect_ = nullptr;
        throw ToolError(kExitPluginLoad, path + ": the plug-in record has no dispatcher");
    }
    const vst2::AEffect& e = *host->effect_;
    // Both limits are inclusive: 256 audio inputs pass, 257 or -1 throw. This runs before
    // configure, which allocates one buffer per channel from the same counts.
    auto absurd = [&](const char* what, int32_t count, int32_t limit) {
        if (count < 0 || count > limit) {
            host->effect_ = nullptr;  // never called again: its record cannot be trusted
            throw ToolError(kExitPluginLoad, path + ": the plug-in claims " + std::to_string(count) + " " + what +
                                                 " (0 to " + std::to_string(limit) + " are plausible)");
        }
    };
    absurd("parameters", e.numParams, kMaxParameters);
    absurd("audio inputs", e.numInputs, kMaxChannels);
    absurd("audio outputs", e.numOutputs, kMaxChannels);
    absurd("programs", e.numPrograms, kMaxPrograms);
    host->effect_->user = host.get();
    host->dispatch(vst2::effOpen);
    // Applies the defaults of 48000 Hz and 128 frames, so the buffers exist even if the caller
    // never configures the instance itself.
    host->configure(host->sampleRate_, host->maxBlock_);
    return host;
}

// The order matters: processing stops before effClose, and effClose comes before dlclose, since
// the code being called lives in the library. A foreign record is released after this body, when
// foreign_ is destroyed, so it is still there for effClose.
PluginHost::~PluginHost()
{
    if (effect_) {
        if (running_)
            suspend();
        dispatch(vst2::effClose);
        effect_ = nullptr;
    }
    if (library_) {
        PluginCallScope scope("library destructors (dlclose)");
        dlclose(library_);
    }
}

// Needs a non-null effect_ and does not check for it.
intptr_t PluginHost::dispatch(int32_t opcode, int32_t index, intptr_t value, void* ptr, float opt)
{
    CallMark mark(*this, opcodeName(opcode));
    return effect_->dispatcher(effect_, opcode, index, value, ptr, opt);
}

// Every text query shares textBuffer_, so the answer is returned as a copy. If the plug-in writes
// nothing, the result is empty; 2000 characters without a zero come back as the first 1024.
std::string PluginHost::dispatchText(int32_t opcode, int32_t index, intptr_t* answer)
{
    if (textBuffer_.empty())
        textBuffer_.resize(kTextBuffer);
    // Only the part read back needs clearing: a text written without its zero
    // then ends where the plug-in stopped writing (or at kMaxTextLength),
    // never in an earlier answer.
    std::fill(textBuffer_.begin(), textBuffer_.begin() + kMaxTextLength + 1, '\0');
    const intptr_t result = dispatch(opcode, index, 0, textBuffer_.data(), 0.0f);
    if (answer)
        *answer = result;
    return std::string(textBuffer_.data(), strnlen(textBuffer_.data(), std::min(kTextBuffer, kMaxTextLength)));
}

// A record without this function reads as 0. The index goes to the plug-in unchecked, so the
// caller keeps it within numParams.
float PluginHost::getParameter(int32_t index)
{
    if (!effect_->getParameter)
        return 0.0f;
    CallMark mark(*this, "getParameter");
    return effect_->getParameter(effect_, index);
}

void PluginHost::setParameter(int32_t index, float value)
{
    if (!effect_->setParameter)
        return;
    CallMark mark(*this, "setParameter");
    effect_->setParameter(effect_, index, value);
}

std::string PluginHost::effectName() { return dispatchText(vst2::effGetEffectName); }
std::string PluginHost::vendorString() { return dispatchText(vst2::effGetVendorString); }
std::string PluginHost::productString() { return dispatchText(vst2::effGetProductString); }

// Replaces the audio buffers, so pointers obtained earlier from input or output are no longer
// valid and must be fetched again.
void PluginHost::configure(double sampleRate, int32_t maxBlock)
{
    sampleRate_ = sampleRate;
    maxBlock_ = maxBlock;
    dispatch(vst2::effSetSampleRate, 0, 0, nullptr, static_cast<float>(sampleRate));
    dispatch(vst2::effSetBlockSize, 0, maxBlock);
    const auto size = static_cast<size_t>(maxBlock);
    // The clamp matters because a negative count cast to size_t would ask for an enormous number
    // of buffers.
    inputs_.assign(static_cast<size_t>(std::max(effect_->numInputs, 0)), std::vector<float>(size));
    outputs_.assign(static_cast<size_t>(std::max(effect_->numOutputs, 0)), std::vector<float>(size));
    // Rebuilt each time because the new buffers may sit at other addresses.
    inputPointers_.clear();
    outputPointers_.clear();
    for (auto& buffer : inputs_)
        inputPointers_.push_back(buffer.data());
    for (auto& buffer : outputs_)
        outputPointers_.push_back(buffer.data());
    midiEvents_.reserve(kEventCapacity);
    // Room for the list header plus 4096 pointers, which is 32768 bytes with 8-byte pointers.
    eventList_.reserve(offsetof(vst2::VstEvents, events) + kEventCapacity * sizeof(vst2::VstEvent*));
}

// Calling it while already running does nothing. The plug-in is told the precision before it is
// switched on, and 32 bits matches the float buffers. Raising transportChanged_ makes the next
// setTransport report a change.
void PluginHost::resume()
{
    if (running_)
        return;
    dispatch(vst2::effSetProcessPrecision, 0, vst2::kVstProcessPrecision32);
    dispatch(vst2::effMainsChanged, 0, 1);
    dispatch(vst2::effStartProcess);
    running_ = true;
    transportChanged_ = true;
}

// Undoes resume in reverse order: processing stops first, then the plug-in is switched off.
// Without a preceding resume it does nothing.
void PluginHost::suspend()
{
    if (!running_)
        return;
    dispatch(vst2::effStopProcess);
    dispatch(vst2::effMainsChanged, 0, 0);
    running_ = false;
}

void PluginHost::setTransport(const Transport& transport)
{
    vst2::VstTimeInfo& info = timeInfo_;
    // Starts from zero so that no flag from the previous block survives.
    info = {};
    info.samplePos = transport.samplePos;
    info.sampleRate = sampleRate_;
    // Sample 96000 at 48000 Hz is 2 seconds, so 2e9 nanoseconds.
    info.nanoSeconds = transport.samplePos / sampleRate_ * 1e9;
    info.ppqPos = transport.ppqPos;
    info.tempo = transport.tempo;
    info.barStartPos = transport.barStartPos;
    info.timeSigNumerator = transport.timeSigNumerator;
    info.timeSigDenominator = transport.timeSigDenominator;
    info.flags = vst2::kVstNanosValid | vst2::kVstPpqPosValid | vst2::kVstTempoValid | vst2::kVstBarsValid |
                 vst2::kVstTimeSigValid;
    if (transport.playing)
        info.flags |= vst2::kVstTransportPlaying;
    // The flag stays raised until processBlock has run, so calling setTransport twice before a
    // block doesn't lose it.
    if (transportChanged_)
        info.flags |= vst2::kVstTransportChanged;
}

// Events go first, so the plug-in has them before it renders the block they belong to. frames must
// not exceed maxBlock_, the length of each buffer.
void PluginHost::processBlock(std::span<const BlockEvent> events, int32_t frames)
{
    if (!events.empty()) {
        // Sized in full before the loop takes addresses into it, since growing it later could move
        // the events the list points to. Both stay in place until the next block that has events.
        midiEvents_.assign(events.size(), vst2::VstMidiEvent{});
        const size_t header = offsetof(vst2::VstEvents, events);
        eventList_.assign(header + events.size() * sizeof(vst2::VstEvent*), 0);
        auto* list = reinterpret_cast<vst2::VstEvents*>(eventList_.data());
        list->numEvents = static_cast<int32_t>(events.size());
        // The pointer array begins at the byte offset of the events member and runs for as many
        // entries as the block has; eventList_ was sized for exactly that.
        auto** pointers = reinterpret_cast<vst2::VstEvent**>(eventList_.data() + header);
        for (size_t i = 0; i < events.size(); ++i) {
            vst2::VstMidiEvent& midi = midiEvents_[i];
            midi.type = vst2::kVstMidiType;
            midi.byteSize = sizeof(vst2::VstMidiEvent);
            midi.deltaFrames = events[i].frame;
            for (int b = 0; b < 3; ++b)
                midi.midiData[b] = static_cast<char>(events[i].bytes[b]);
            pointers[i] = reinterpret_cast<vst2::VstEvent*>(&midi);
        }
        dispatch(vst2::effProcessEvents, 0, 0, list);
    }
    // Leaves silence if the plug-in writes nothing, and gives the older process call, which adds
    // to its output, a zero to start from.
    for (auto& buffer : outputs_)
        std::fill(buffer.begin(), buffer.end(), 0.0f);
    float** in = inputPointers_.empty() ? nullptr : inputPointers_.data();
    float** out = outputPointers_.empty() ? nullptr : outputPointers_.data();
    {
        CallMark mark(*this, "processReplacing");
        if (effect_->processReplacing)
            effect_->processReplacing(effect_, in, out, frames);
        else if (effect_->process)
            effect_->process(effect_, in, out, frames);
    }
    // Lowered only after the plug-in has rendered a block with the flag visible.
    transportChanged_ = false;
}

// Static because the plug-in holds a plain function pointer. The user field is used only if the
// record carries the magic number; otherwise the host being loaded on this thread answers.
intptr_t PluginHost::hostCallback(vst2::AEffect* effect, int32_t opcode, int32_t index, intptr_t value, void* ptr,
                                  float opt)
{
    PluginHost* host = nullptr;
    if (effect && effect->magic == vst2::kEffectMagic && effect->user)
        host = static_cast<PluginHost*>(effect->user);
    if (!host)
        host = hostBeingLoaded;
    // Answered before the host check, so the version is available even when no instance can be
    // found.
    if (opcode == vst2::audioMasterVersion)
        return kHostVstVersion;
    if (!host)
        return 0;
    return host->answer(opcode, index, value, ptr, opt);
}

// Runs inside the plug-in's call and on its thread, as does onAutomate. Opcodes not handled here
// return 0.
intptr_t PluginHost::answer(int32_t opcode, int32_t index, intptr_t /*value*/, void* ptr, float opt)
{
    switch (opcode) {
    case vst2::audioMasterAutomate:
        ++automationCount_;
        if (onAutomate)
            onAutomate(AutomationNotice{index, opt});
        return 1;
    case vst2::audioMasterCurrentId:
        // effect_ is still null while VSTPluginMain runs, so a plug-in asking that early gets 0.
        return effect_ ? effect_->uniqueID : 0;
    case vst2::audioMasterIdle:
        return 1;
    case vst2::audioMasterWantMidi:
        return 1;
    case vst2::audioMasterGetTime:
        // Points to the member itself, not a copy: the plug-in sees whatever setTransport wrote
        // last.
        return reinterpret_cast<intptr_t>(&timeInfo_);
    case vst2::audioMasterProcessEvents:
        // Only the count is used; the events are not kept. A negative count adds nothing.
        if (ptr)
            midiOutCount_ += static_cast<size_t>(std::max(static_cast<vst2::VstEvents*>(ptr)->numEvents, 0));
        return 1;
    case vst2::audioMasterGetSampleRate:
        // The answer is an integer, so a fractional rate loses its fraction: 44100.5 is reported
        // as 44100.
        return static_cast<intptr_t>(sampleRate_);
    case vst2::audioMasterGetBlockSize:
        return maxBlock_;
    case vst2::audioMasterGetInputLatency:
    case vst2::audioMasterGetOutputLatency:
        return 0;
    case vst2::audioMasterGetCurrentProcessLevel:
        return offline_ ? vst2::kVstProcessLevelOffline : vst2::kVstProcessLevelRealtime;
    case vst2::audioMasterGetAutomationState:
        return 1;  // automation off: nothing is recorded
    case vst2::audioMasterGetVendorString:
        if (ptr)
            std::strcpy(static_cast<char*>(ptr), "Veltrik");
        return ptr ? 1 : 0;
    case vst2::audioMasterGetProductString:
        if (ptr)
            std::strcpy(static_cast<char*>(ptr), "qlume");
        return ptr ? 1 : 0;
    case vst2::audioMasterGetVendorVersion:
        return 1600;
    case vst2::audioMasterCanDo: {
        if (!ptr)
            return 0;
        const char* text = static_cast<const char*>(ptr);
        // The whole text has to match, including case; other requests get 0.
        for (const char* yes : {"sendVstEvents", "sendVstMidiEvent", "sendVstTimeInfo", "receiveVstEvents",
                                "receiveVstMidiEvent", "offline"})
            if (std::strcmp(text, yes) == 0)
                return 1;
        return 0;
    }
    case vst2::audioMasterGetLanguage:
        return 1;  // English
    case vst2::audioMasterGetDirectory:
        // directory_ is written only in load, before the plug-in runs, so this pointer holds for
        // the life of the host.
        return reinterpret_cast<intptr_t>(directory_.c_str());
    case vst2::audioMasterUpdateDisplay:
    case vst2::audioMasterBeginEdit:
    case vst2::audioMasterEndEdit:
        return 1;
    default:
        return 0;
    }
}

}  // namespace qlume
