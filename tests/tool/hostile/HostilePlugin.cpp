// A small VST 2 instrument that misbehaves on request, for testing how the
// qlume host copes. QLUME_HOSTILE holds a comma-separated list of modes:
//   hang-open, hang-process      never return from effOpen / processReplacing
//   exit-main, exit-process      end the process (_exit(0)) inside VSTPluginMain / processReplacing
//   huge-params, huge-outputs    claim 2^31 - 1 parameters / audio outputs
//   long-texts                   write 8000 characters into every text buffer
//   huge-chunk                   claim a 1 GiB state chunk
//   zero-answer                  apply a state chunk but answer 0
//   programs                     three programs (no chunks), named only through
//                                effGetProgramName, not effGetProgramNameIndexed
// Without modes it is a well-behaved instrument with two parameters and chunks.
#include <unistd.h>

#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "host/Vst2Abi.h"

namespace {

using namespace vst2;

constexpr int kParams = 2;
constexpr int kPrograms = 3;
constexpr const char* kParamNames[kParams] = {"Gain", "Wave"};
constexpr const char* kWaves[3] = {"Sine", "Saw", "Square"};
// Four bytes with no terminator, so they are compared and copied by size and never as a string.
// They open each chunk, and effSetChunk refuses data that does not begin with them.
constexpr char kChunkMagic[4] = {'H', 'S', 'T', '1'};
// What long-texts writes: far past the interface's limits, well inside the host's buffer.
constexpr size_t kLongText = 8000;

// Wraps both the list and the name in commas, so only whole entries match: "programs,huge-chunk"
// becomes ",programs,huge-chunk," and contains ",huge-chunk,", while "chunk" alone is not found.
// Spaces are not trimmed. The environment is read anew on each call.
bool mode(const char* name)
{
    const char* modes = std::getenv("QLUME_HOSTILE");
    if (!modes)
        return false;
    const std::string list = std::string(",") + modes + ",";
    return list.find(std::string(",") + name + ",") != std::string::npos;
}

// pause() returns once a signal handler has run, so the loop goes back to sleep. Waiting this way
// uses no processor time.
[[noreturn]] void hang()
{
    for (;;)
        ::pause();
}

struct Program {
    char name[25];
    float values[kParams];
};

// One plug-in instance. The host holds a pointer to the embedded effect, whose object field leads
// back here through of(), so both live until effClose.
struct Hostile {
    AEffect effect{};
    float values[kParams] = {0.5f, 0.0f};
    Program programs[kPrograms] = {{"Alpha", {0.1f, 0.0f}}, {"Beta", {0.5f, 0.5f}}, {"Gamma", {0.9f, 1.0f}}};
    int current = 0;
    // Kept in the instance because effGetChunk hands out its address, which must outlive the call.
    // It is 12 bytes: the magic and two floats.
    unsigned char chunk[sizeof kChunkMagic + sizeof(float) * kParams];
};

Hostile* of(AEffect* e) { return static_cast<Hostile*>(e->object); }

// Normally cuts the text to 23 characters and a terminator. With long-texts the given text is
// ignored and 8001 bytes are written, terminator included.
void copyText(void* ptr, const std::string& text)
{
    if (!ptr)
        return;
    if (mode("long-texts")) {
        std::memset(ptr, 'x', kLongText);
        static_cast<char*>(ptr)[kLongText] = '\0';
        return;
    }
    std::snprintf(static_cast<char*>(ptr), 24, "%s", text.c_str());
}

std::string display(const Hostile& h, int index)
{
    char text[32];
    if (index == 0)
        std::snprintf(text, sizeof text, "%.2f", h.values[0]);
    else
        std::snprintf(text, sizeof text, "%s", kWaves[static_cast<int>(h.values[1] * 2.0f + 0.5f)]);
    return text;
}

intptr_t dispatcher(AEffect* e, int32_t opcode, int32_t index, intptr_t value, void* ptr, float)
{
    Hostile* h = of(e);
    const bool validIndex = index >= 0 && index < kParams;
    switch (opcode) {
    case effOpen:
        if (mode("hang-open"))
            hang();
        return 0;
    // Frees the whole instance, the AEffect included, so the host's pointer is dead after this
    // call.
    case effClose:
        delete h;
        return 0;
    case effGetParamName:
        if (validIndex)
            copyText(ptr, kParamNames[index]);
        return 0;
    case effGetParamLabel:
        if (validIndex)
            copyText(ptr, "");
        return 0;
    case effGetParamDisplay:
        if (validIndex)
            copyText(ptr, display(*h, index));
        return 0;
    case effGetEffectName:
    case effGetProductString:
        copyText(ptr, "Hostile");
        return 1;
    case effGetVendorString:
        copyText(ptr, "Tests");
        return 1;
    case effGetPlugCategory:
        return kPlugCategSynth;
    // Copies the program's values over the live ones. Later parameter changes touch only the live
    // values, so choosing the program again brings back its stored ones.
    case effSetProgram:
        if (mode("programs") && value >= 0 && value < kPrograms) {
            h->current = static_cast<int>(value);
            std::memcpy(h->values, h->programs[h->current].values, sizeof h->values);
        }
        return 0;
    case effGetProgram:
        return h->current;
    case effGetProgramName:
        copyText(ptr, mode("programs") ? h->programs[h->current].name : "Default");
        return 0;
    case effSetProgramName:
        if (mode("programs") && ptr)
            std::snprintf(h->programs[h->current].name, sizeof h->programs[h->current].name, "%s",
                          static_cast<const char*>(ptr));
        return 0;
    case effProcessEvents:
        return 1;
    case effGetChunk:
        if (!ptr)
            return 0;
        std::memcpy(h->chunk, kChunkMagic, sizeof kChunkMagic);
        std::memcpy(h->chunk + sizeof kChunkMagic, h->values, sizeof h->values);
        *static_cast<void**>(ptr) = h->chunk;
        // Only the answered size changes with huge-chunk; the buffer behind the pointer still
        // holds 12 bytes.
        return mode("huge-chunk") ? intptr_t{1} << 30 : static_cast<intptr_t>(sizeof h->chunk);
    case effSetChunk:
        // The size is compared first, so the magic is read only from data of exactly the expected
        // length.
        if (value != static_cast<intptr_t>(sizeof h->chunk) || std::memcmp(ptr, kChunkMagic, sizeof kChunkMagic) != 0)
            return 0;
        std::memcpy(h->values, static_cast<const unsigned char*>(ptr) + sizeof kChunkMagic, sizeof h->values);
        // The values are already in place here, so zero-answer reports a refusal although the
        // state has changed.
        return mode("zero-answer") ? 0 : 1;
    case effCanDo:
        return ptr && std::strcmp(static_cast<const char*>(ptr), "receiveVstMidiEvent") == 0 ? 1 : 0;
    default:
        return 0;
    }
}

// Out-of-range indices are ignored, which matters with huge-params, where the host is told of far
// more parameters than the array holds.
void setParameter(AEffect* e, int32_t index, float value)
{
    if (index >= 0 && index < kParams)
        of(e)->values[index] = value;
}

float getParameter(AEffect* e, int32_t index) { return index >= 0 && index < kParams ? of(e)->values[index] : 0.0f; }

void processReplacing(AEffect*, float**, float**, int32_t)
{
    if (mode("hang-process"))
        hang();
    // _exit ends the process without running exit handlers, and with status 0, so neither a signal
    // nor an error status tells the host what happened.
    if (mode("exit-process"))
        ::_exit(0);
}

}  // namespace

extern "C" __attribute__((visibility("default"))) AEffect* VSTPluginMain(AudioMasterCallback master)
{
    if (mode("exit-main"))
        ::_exit(0);
    // A host that answers version 0 gets no instance. A null callback is let through without the
    // question.
    if (master && master(nullptr, audioMasterVersion, 0, 0, nullptr, 0.0f) == 0)
        return nullptr;
    auto* h = new Hostile();
    AEffect& e = h->effect;
    e.magic = kEffectMagic;
    e.dispatcher = dispatcher;
    e.setParameter = setParameter;
    e.getParameter = getParameter;
    e.numPrograms = mode("programs") ? kPrograms : 1;
    // Only the claimed count changes; the name and value arrays keep their two entries.
    e.numParams = mode("huge-params") ? INT_MAX : kParams;
    e.numOutputs = mode("huge-outputs") ? INT_MAX : 2;
    // The programs mode drops the chunk flag, so the host is told to keep state as programs and
    // parameters instead.
    e.flags = effFlagsIsSynth | effFlagsCanReplacing | (mode("programs") ? 0 : effFlagsProgramChunks);
    e.ioRatio = 1.0f;
    e.object = h;
    e.uniqueID = fourCc('H', 's', 't', '1');
    e.version = 1;
    e.processReplacing = processReplacing;
    // Ownership passes to the host, which gives the instance back through effClose.
    return &e;
}
