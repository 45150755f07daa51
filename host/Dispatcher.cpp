// The VST 2 dispatcher: an argument check that refuses malformed requests
// (and applies state chunks), then the opcode switch onto mpc::Plugin.
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <new>

#include "host/Entry.h"
#include "host/Properties.h"

namespace mpc {

namespace {

using namespace vst2;

constexpr float kMinSampleRate = 8000.0f;
constexpr float kMaxSampleRate = 384000.0f;
// 2 to the power 20, so a block size that passes the check fits the int32_t cast in dispatch.
constexpr intptr_t kMaxBlockSize = 1048576;
constexpr uint32_t kMaxEventCount = 8192;  // more than any host sends in one block
constexpr intptr_t kVstVersion = 2400;
// This and kDescriptorIndex are compared with the index argument of effVendorSpecific to pick the
// exchange.
constexpr int32_t kMpeSettingsIndex = fourCc('M', 'P', 'E', 's');
constexpr int32_t kDescriptorIndex = fourCc('M', 'P', 'c', 's');
constexpr const char* kDefaultProgramName = "Default";

// Guards the direct indexing of plugin.params in this file, so parameterCount() must not exceed
// the size of that vector.
bool validIndex(const Plugin& plugin, int32_t index) { return index >= 0 && index < plugin.parameterCount(); }

// Stage 1 for effString2Parameter: a text that starts with a number must
// start with a finite one.
bool numberPrefixFinite(const char* text)
{
    // When no number can be read, strtod leaves end at text and the string passes on to
    // parseValue. "12 dB" passes as 12, while "inf", "nan" and the overflowing "1e999" are
    // refused.
    char* end = nullptr;
    const double number = std::strtod(text, &end);
    return end == text || std::isfinite(number);
}

intptr_t applyChunk(Plugin& plugin, intptr_t size, void* ptr)
{
    // The host calls in through a C-style function pointer, so an exception from setChunk is
    // turned into the answer 0 here.
    try {
        return plugin.setChunk(ptr, size);
    } catch (...) {
        return 0;
    }
}

intptr_t programNameIndexed(const Plugin& plugin, int32_t index, char* text)
{
    if (index < 0)
        return 0;
    const char* name = nullptr;
    // An empty program list is presented as one program named "Default" at index 0, matching the
    // numPrograms of 1 that createEffect reports.
    if (plugin.programs.empty()) {
        if (index != 0)
            return 0;
        name = kDefaultProgramName;
    } else {
        if (static_cast<size_t>(index) >= plugin.programs.size())
            return 0;
        name = plugin.programs[static_cast<size_t>(index)].name.c_str();
    }
    // A null text still gets the answer 1, so a host can ask whether a program exists without
    // supplying a buffer.
    if (text != nullptr)
        copyBounded(text, name, kProgramNameLimit);
    return 1;
}

void currentProgramName(const Plugin& plugin, char* text)
{
    // Stays empty when currentProgram lies outside a non-empty list, so the host's buffer still
    // receives a terminated string.
    const char* name = "";
    if (plugin.programs.empty())
        name = kDefaultProgramName;
    else if (plugin.currentProgram >= 0 && static_cast<size_t>(plugin.currentProgram) < plugin.programs.size())
        name = plugin.programs[static_cast<size_t>(plugin.currentProgram)].name.c_str();
    copyBounded(text, name, kProgramNameLimit);
}

intptr_t paramDisplay(Plugin& plugin, int32_t index, char* text)
{
    if (!validIndex(plugin, index))
        return 0;
    // Building the string may allocate. The return value is 0 on every path, so the text buffer is
    // the one place the result shows.
    try {
        const std::string display = plugin.displayText(index);
        if (text != nullptr)
            copyBounded(text, display.c_str(), kParamTextLimit);
    } catch (const std::bad_alloc&) {
        // Nothing is written when the text cannot be built.
    }
    return 0;
}

intptr_t getChunk(Plugin& plugin, void* ptr)
{
    if (ptr == nullptr)
        return 0;
    // Must run before data() is read, because building the chunk can move the buffer's storage.
    const size_t size = plugin.buildChunk();
    if (size == 0)
        return 0;
    // The host receives the address of the plugin's own buffer rather than a copy. The plugin
    // keeps ownership, and the address holds only until chunkBuffer is next resized or destroyed.
    void* address = plugin.chunkBuffer.data();
    // ptr is really the address of a host pointer variable. memcpy stores the address there
    // without assuming alignment.
    std::memcpy(ptr, &address, sizeof address);
    return static_cast<intptr_t>(size);
}

intptr_t parseParameter(Plugin& plugin, int32_t index, const char* text)
{
    if (!validIndex(plugin, index) || text == nullptr)
        return 0;
    // The text is read in the parameter's plain units and stored with setPlain, unlike
    // setParameterCallback, which takes normalized values. Text that does not parse leaves the
    // parameter unchanged and answers 0.
    const std::optional<float> plain = parseValue(plugin.params[static_cast<size_t>(index)], text);
    if (!plain)
        return 0;
    plugin.setPlain(index, *plain);
    return 1;
}

intptr_t vendorSpecific(Plugin& plugin, int32_t index, intptr_t value, void* ptr)
{
    if (index == kMpeSettingsIndex)
        return plugin.mpeExchange(static_cast<int32_t>(value), ptr);
    if (index == kDescriptorIndex)
        return plugin.valueExchange(static_cast<int32_t>(value), ptr);
    return 0;
}

// Stage 2: the opcode switch.
intptr_t dispatch(AEffect* effect, int32_t opcode, int32_t index, intptr_t value, void* ptr, float opt)
{
    // Dereferences effect without a check of its own, relying on dispatcher to have refused null
    // and out-of-range arguments first.
    auto* object = static_cast<Plugin*>(effect->object);
    if (object == nullptr)
        return 0;
    Plugin& plugin = *object;
    char* text = static_cast<char*>(ptr);
    switch (opcode) {
    case effClose:
        // Frees both the plugin and the record, so neither plugin nor effect may be touched after
        // this call.
        destroyEffect(effect);
        return 0;
    case effSetProgram:
        plugin.setProgram(static_cast<int32_t>(value));
        return 0;
    case effGetProgram:
        return plugin.currentProgram;
    case effGetProgramName:
        if (text != nullptr)
            currentProgramName(plugin, text);
        return 0;
    case effGetParamLabel:
        if (validIndex(plugin, index) && text != nullptr)
            copyBounded(text, plugin.params[static_cast<size_t>(index)].unit.c_str(), kParamTextLimit);
        return 0;
    case effGetParamDisplay:
        return paramDisplay(plugin, index, text);
    case effGetParamName:
        if (validIndex(plugin, index) && text != nullptr)
            copyBounded(text, plugin.params[static_cast<size_t>(index)].name.c_str(), kParamTextLimit);
        return 0;
    case effSetSampleRate:
        plugin.setSampleRate(static_cast<double>(opt));
        return 0;
    case effSetBlockSize:
        plugin.setBlockSize(static_cast<int32_t>(value));
        return 0;
    case effMainsChanged:
        // Just switching on has an effect. A value of 0 is accepted and changes nothing.
        if (value != 0)
            plugin.activate();
        return 0;
    case effGetChunk:
        return getChunk(plugin, ptr);
    case effProcessEvents:
        // The dispatcher has already checked ptr for null and limited the event count.
        queueEvents(plugin, *static_cast<const VstEvents*>(ptr));
        return 1;
    case effCanBeAutomated:
        return validIndex(plugin, index) && plugin.params[static_cast<size_t>(index)].automatable ? 1 : 0;
    case effString2Parameter:
        return parseParameter(plugin, index, text);
    case effGetProgramNameIndexed:
        return programNameIndexed(plugin, index, text);
    case effGetInputProperties:
        return ptr != nullptr && fillPinProperties(*static_cast<VstPinProperties*>(ptr), "In", index, plugin.numInputs)
                   ? 1
                   : 0;
    case effGetOutputProperties:
        return ptr != nullptr &&
                       fillPinProperties(*static_cast<VstPinProperties*>(ptr), "Out", index, plugin.numOutputs)
                   ? 1
                   : 0;
    case effGetPlugCategory:
        return plugin.isInstrument ? kPlugCategSynth : kPlugCategEffect;
    case effGetEffectName:
        if (text != nullptr)
            copyBounded(text, plugin.name, kEffectNameLimit);
        return 1;
    case effGetVendorString:
        if (text != nullptr)
            copyBounded(text, plugin.vendor, kVendorLimit);
        return 1;
    case effGetProductString:
        if (text != nullptr)
            copyBounded(text, plugin.name, kVendorLimit);
        return 1;
    case effGetVendorVersion:
        return plugin.version;
    case effVendorSpecific:
        return vendorSpecific(plugin, index, value, ptr);
    case effCanDo:
        return text != nullptr ? canDo(plugin, text) : 0;
    case effGetTailSize:
        return plugin.tailSize;
    case effGetParameterProperties:
        if (!validIndex(plugin, index) || ptr == nullptr)
            return 0;
        fillParameterProperties(*static_cast<VstParameterProperties*>(ptr), plugin.params[static_cast<size_t>(index)]);
        return 1;
    case effGetVstVersion:
        return kVstVersion;
    // Accepts 32-bit samples alone, in line with the null processDoubleReplacing set in
    // createEffect.
    case effSetProcessPrecision:
        return value == kVstProcessPrecision32 ? 1 : 0;
    case effGetNumMidiInputChannels:
        // 16 is the number of channels on one MIDI connection. An instrument reports them even if
        // midiInput is false.
        return plugin.isInstrument || plugin.midiInput ? 16 : 0;
    case effGetNumMidiOutputChannels:
        return plugin.midiOutput ? 16 : 0;
    // Opcodes without a case, such as effOpen and the editor requests, answer 0.
    default:
        return 0;
    }
}

}  // namespace

intptr_t dispatcher(AEffect* effect, int32_t opcode, int32_t index, intptr_t value, void* ptr, float opt)
{
    if (effect == nullptr || effect->object == nullptr)
        return 0;
    // Opcodes not listed here go to dispatch unchecked, so their cases must test index and ptr
    // themselves.
    switch (opcode) {
    case effSetSampleRate:
        // The comparisons are false for NaN, so NaN is refused too.
        if (!(opt >= kMinSampleRate && opt <= kMaxSampleRate))
            return 0;
        break;
    case effSetBlockSize:
        if (value < 1 || value > kMaxBlockSize)
            return 0;
        break;
    case effSetChunk:
        if (value < 1 || ptr == nullptr)
            return 0;
        // Answered here directly, so dispatch has no case for effSetChunk.
        return applyChunk(*static_cast<Plugin*>(effect->object), value, ptr);
    case effProcessEvents: {
        if (ptr == nullptr)
            return 0;
        int32_t count;
        // Reads just numEvents, the first field of VstEvents, before the rest of the list is
        // trusted to be there.
        std::memcpy(&count, ptr, sizeof count);
        // The unsigned cast catches negative counts with the same comparison: -1 becomes
        // 4294967295 and is refused. A count of 0 passes, and queueEvents then returns at once.
        if (static_cast<uint32_t>(count) > kMaxEventCount)
            return 0;
        break;
    }
    case effString2Parameter:
        if (ptr == nullptr || !numberPrefixFinite(static_cast<const char*>(ptr)))
            return 0;
        break;
    default:
        break;
    }
    return dispatch(effect, opcode, index, value, ptr, opt);
}

}  // namespace mpc
