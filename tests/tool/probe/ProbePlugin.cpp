// A tiny VST 2 instrument for testing the qlume host: it writes an impulse at
// the exact frame of every note-on (left = velocity / 127, right = note / 127),
// logs each block's transport and each event's absolute sample to the file
// named by QLUME_PROBE_LOG, keeps a small state chunk, and crashes on request
// (parameter "Crash" on) so the host's crash report can be checked.
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "host/Vst2Abi.h"

namespace {

using namespace vst2;

// MIDI travels in two steps: effProcessEvents copies the host's events into a pending list, and
// the next processReplacing logs them, turns note-ons into impulses and empties the list. Events
// must therefore arrive before the block they belong to. The parameter values are shared by the
// setters, the display text, the state chunk and the audio callback. The entry point creates the
// instance and effClose destroys it, together with its log.
constexpr int kParams = 3;
constexpr const char* kNames[kParams] = {"Level", "Mode", "Crash"};
constexpr const char* kChunkMagic = "PROBE1";
// Counts the characters without the terminator, so the floats follow the magic directly: 6 + 3 x 4
// = 18 bytes with 4-byte floats.
constexpr size_t kMagicBytes = 6;

struct Probe {
    AEffect effect{};
    AudioMasterCallback master = nullptr;
    float values[kParams] = {1.0f, 0.0f, 0.0f};
    VstMidiEvent pending[256];
    // Only the first pendingCount entries of pending hold events; the rest are uninitialised.
    int pendingCount = 0;
    // This instance's own frame count, used for the event lines; the block lines use the position
    // the host reports.
    double samplePos = 0.0;
    FILE* log = nullptr;
    // Belongs to the instance because effGetChunk hands out its address. It stays valid until
    // effClose, but the next effGetChunk overwrites it.
    unsigned char chunk[kMagicBytes + sizeof(float) * kParams];
};

Probe* probeOf(AEffect* e) { return static_cast<Probe*>(e->object); }

void copyText(void* ptr, const std::string& text)
{
    if (ptr)
        std::snprintf(static_cast<char*>(ptr), 24, "%s", text.c_str());
}

std::string display(const Probe& p, int index)
{
    char text[32];
    // Maps 0..1 linearly to -60..0: 0.5 shows as -30.0 and 1.0 as 0.0.
    if (index == 0)
        std::snprintf(text, sizeof text, "%.1f", -60.0 + 60.0 * p.values[0]);
    else if (index == 1)
        std::snprintf(text, sizeof text, "%s", p.values[1] >= 0.5f ? "Hard" : "Soft");
    else
        std::snprintf(text, sizeof text, "%s", p.values[2] >= 0.5f ? "On" : "Off");
    return text;
}

intptr_t dispatcher(AEffect* e, int32_t opcode, int32_t index, intptr_t value, void* ptr, float)
{
    Probe* p = probeOf(e);
    switch (opcode) {
    case effClose:
        if (p->log)
            std::fclose(p->log);
        delete p;
        return 0;
    case effGetParamName:
        if (index >= 0 && index < kParams)
            copyText(ptr, kNames[index]);
        return 0;
    case effGetParamLabel:
        if (index >= 0 && index < kParams)
            copyText(ptr, index == 0 ? "dB" : "");
        return 0;
    case effGetParamDisplay:
        if (index >= 0 && index < kParams)
            copyText(ptr, display(*p, index));
        return 0;
    case effGetEffectName:
    case effGetProductString:
        copyText(ptr, "Probe");
        return 1;
    case effGetVendorString:
        copyText(ptr, "Tests");
        return 1;
    case effGetPlugCategory:
        return kPlugCategSynth;
    case effMainsChanged:
        // Runs only when the host switches the plug-in on. It logs the process level the host
        // reports, then calls the host's automation callback for parameter 1 with the value that
        // parameter already has, so the call itself changes nothing here.
        if (value && p->master) {
            const intptr_t level = p->master(e, audioMasterGetCurrentProcessLevel, 0, 0, nullptr, 0.0f);
            if (p->log)
                std::fprintf(p->log, "level %ld\n", static_cast<long>(level));
            p->master(e, audioMasterAutomate, 1, 0, nullptr, p->values[1]);
        }
        return 0;
    case effProcessEvents: {
        const auto* events = static_cast<const VstEvents*>(ptr);
        // Events are copied by value, so the block does not depend on the host's list. Other event
        // types take no slot, and once 256 are waiting the rest are dropped.
        for (int i = 0; i < events->numEvents && p->pendingCount < 256; ++i)
            if (events->events[i]->type == kVstMidiType)
                p->pending[p->pendingCount++] = *reinterpret_cast<const VstMidiEvent*>(events->events[i]);
        return 1;
    }
    case effGetChunk: {
        std::memcpy(p->chunk, kChunkMagic, kMagicBytes);
        std::memcpy(p->chunk + kMagicBytes, p->values, sizeof p->values);
        *static_cast<void**>(ptr) = p->chunk;
        return sizeof p->chunk;
    }
    case effSetChunk:
        // The size is compared first, so memcmp never reads a chunk of the wrong length. A refused
        // chunk returns 0 before any value is touched.
        if (value != static_cast<intptr_t>(sizeof p->chunk) || std::memcmp(ptr, kChunkMagic, kMagicBytes) != 0)
            return 0;
        // The floats are restored as raw bytes, without conversion or clamping, mirroring
        // effGetChunk.
        std::memcpy(p->values, static_cast<const unsigned char*>(ptr) + kMagicBytes, sizeof p->values);
        return 1;
    case effCanDo:
        return ptr && std::strcmp(static_cast<const char*>(ptr), "receiveVstMidiEvent") == 0 ? 1 : 0;
    default:
        return 0;
    }
}

void setParameter(AEffect* e, int32_t index, float value)
{
    if (index >= 0 && index < kParams)
        probeOf(e)->values[index] = value;
}

float getParameter(AEffect* e, int32_t index)
{
    return index >= 0 && index < kParams ? probeOf(e)->values[index] : 0.0f;
}

void processReplacing(AEffect* e, float**, float** outputs, int32_t frames)
{
    Probe* p = probeOf(e);
    // Comes before any logging, so the block that crashes leaves no line of its own.
    if (p->values[2] >= 0.5f)
        std::raise(SIGSEGV);
    const auto* time = p->master
                           ? reinterpret_cast<const VstTimeInfo*>(p->master(e, audioMasterGetTime, 0, 0, nullptr, 0.0f))
                           : nullptr;
    // The host may return no time info; then the block line is left out, but events are still
    // logged and played.
    if (p->log && time)
        std::fprintf(p->log, "block %.0f %.9f %.6f %.9f %d %d %d %d\n", time->samplePos, time->ppqPos, time->tempo,
                     time->barStartPos, time->timeSigNumerator, time->timeSigDenominator, time->flags, frames);
    for (int i = 0; i < p->pendingCount; ++i) {
        const VstMidiEvent& m = p->pending[i];
        const auto status = static_cast<unsigned char>(m.midiData[0]);
        // deltaFrames is relative to the block: an event at 10 in a block starting at 512 is
        // logged at 522.
        if (p->log)
            std::fprintf(p->log, "event %.0f %d %d %d\n", p->samplePos + m.deltaFrames, status, m.midiData[1],
                         m.midiData[2]);
        // The mask drops the channel, so 0x93 counts as a note-on like 0x90. Velocity 0 means
        // note-off in MIDI and makes no impulse. The frame test keeps the writes below inside the
        // output buffers; an event beyond the block is logged but not carried over.
        if ((status & 0xF0) == 0x90 && m.midiData[2] > 0 && m.deltaFrames >= 0 && m.deltaFrames < frames) {
            outputs[0][m.deltaFrames] += m.midiData[2] / 127.0f;
            outputs[1][m.deltaFrames] += m.midiData[1] / 127.0f;
        }
    }
    p->pendingCount = 0;
    p->samplePos += frames;
}

}  // namespace

extern "C" __attribute__((visibility("default"))) AEffect* VSTPluginMain(AudioMasterCallback master)
{
    // The effect argument is null because no instance exists yet. A host that answers version 0 is
    // refused; a null callback is accepted, which is why later uses test p->master.
    if (master && master(nullptr, audioMasterVersion, 0, 0, nullptr, 0.0f) == 0)
        return nullptr;
    auto* p = new Probe();
    p->master = master;
    if (const char* path = std::getenv("QLUME_PROBE_LOG"))
        p->log = std::fopen(path, "w");
    AEffect& e = p->effect;
    e.magic = kEffectMagic;
    e.dispatcher = dispatcher;
    e.setParameter = setParameter;
    e.getParameter = getParameter;
    e.numPrograms = 1;
    e.numParams = kParams;
    e.numOutputs = 2;
    // effFlagsProgramChunks tells the host to save and restore state through effGetChunk and
    // effSetChunk.
    e.flags = effFlagsIsSynth | effFlagsCanReplacing | effFlagsProgramChunks;
    e.ioRatio = 1.0f;
    e.object = p;
    e.uniqueID = fourCc('P', 'r', 'b', '1');
    e.version = 1;
    e.processReplacing = processReplacing;
    return &e;
}
