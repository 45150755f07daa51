// Our own description of the VST 2 binary interface: the records, opcodes and
// flags a host and a plug-in exchange, laid out as hosts expect them on both
// 32- and 64-bit Linux targets (natural alignment, pointer-sized fields where
// the interface has them). Shared by the plug-in and by the qlume host tool.
#pragma once

#include <cstddef>
#include <cstdint>

namespace vst2 {

// Four characters packed first character most significant ('VstP', 'QL10').
constexpr int32_t fourCc(char a, char b, char c, char d)
{
    // Each char goes through uint8_t first, so a negative one cannot spread its sign into the
    // higher bytes, and the shifts stay unsigned. 'VstP' gives 0x56, 0x73, 0x74, 0x50, hence
    // 0x56737450.
    return static_cast<int32_t>((static_cast<uint32_t>(static_cast<uint8_t>(a)) << 24) |
                                (static_cast<uint32_t>(static_cast<uint8_t>(b)) << 16) |
                                (static_cast<uint32_t>(static_cast<uint8_t>(c)) << 8) |
                                static_cast<uint32_t>(static_cast<uint8_t>(d)));
}

// Stored in AEffect::magic, which hosts check to recognise a valid record.
constexpr int32_t kEffectMagic = fourCc('V', 's', 't', 'P');

// Declared ahead because the callback types below take AEffect pointers, while the record itself
// holds those callback types.
struct AEffect;

using AudioMasterCallback = intptr_t (*)(AEffect* effect, int32_t opcode, int32_t index, intptr_t value, void* ptr,
                                         float opt);
using DispatcherProc = intptr_t (*)(AEffect* effect, int32_t opcode, int32_t index, intptr_t value, void* ptr,
                                    float opt);
using ProcessProc = void (*)(AEffect* effect, float** inputs, float** outputs, int32_t sampleFrames);
using ProcessDoubleProc = void (*)(AEffect* effect, double** inputs, double** outputs, int32_t sampleFrames);
using SetParameterProc = void (*)(AEffect* effect, int32_t index, float value);
using GetParameterProc = float (*)(AEffect* effect, int32_t index);
using PluginMainProc = AEffect* (*)(AudioMasterCallback audioMaster);

// Field order and widths are the interface itself. Inserting, removing or resizing a field shifts
// what the host reads, and the static_asserts at the end of the file stop the build if a pinned
// offset moves.
struct AEffect {
    int32_t magic;
    // On 64-bit targets four bytes of padding sit between magic and this pointer, putting it at
    // offset 8. On 32-bit targets it follows directly at 4.
    DispatcherProc dispatcher;
    ProcessProc process;  // old accumulating callback, unused by modern hosts
    SetParameterProc setParameter;
    GetParameterProc getParameter;
    int32_t numPrograms;
    int32_t numParams;
    int32_t numInputs;
    int32_t numOutputs;
    int32_t flags;
    // Pointer-sized, so the two reserved words take 16 bytes on 64-bit targets and 8 on 32-bit
    // ones. An int32_t here would misplace what follows.
    intptr_t reserved1;
    intptr_t reserved2;
    int32_t initialDelay;
    int32_t realQualities;
    int32_t offQualities;
    float ioRatio;
    // Holds the mpc::Plugin that createEffect releases into it. The callbacks cast it back, and
    // destroyEffect deletes it.
    void* object;
    void* user;
    int32_t uniqueID;
    int32_t version;
    ProcessProc processReplacing;
    // Left null by createEffect, which also leaves effFlagsCanDoubleReplacing unset. The two
    // belong together.
    ProcessDoubleProc processDoubleReplacing;
    // Pads the record to its fixed size: 136 + 56 = 192 bytes on 64-bit targets and 88 + 56 = 144
    // on 32-bit ones.
    char future[56];
};

// Effect flags (AEffect::flags).
enum : int32_t {
    effFlagsHasEditor = 1,
    // Bits that combine by OR. createEffect always sets this one and effFlagsProgramChunks, giving
    // 16 + 32 = 48, and adds effFlagsIsSynth for an instrument, giving 304.
    effFlagsCanReplacing = 1 << 4,
    effFlagsProgramChunks = 1 << 5,
    effFlagsIsSynth = 1 << 8,
    effFlagsNoSoundInStop = 1 << 9,
    effFlagsCanDoubleReplacing = 1 << 12,
};

// Host to plug-in opcodes (dispatcher).
enum : int32_t {
    // The numbers are what the host sends, so they cannot be renumbered, and the gaps must stay.
    effOpen = 0,
    effClose = 1,
    effSetProgram = 2,
    effGetProgram = 3,
    effSetProgramName = 4,
    effGetProgramName = 5,
    effGetParamLabel = 6,
    effGetParamDisplay = 7,
    effGetParamName = 8,
    // The rate arrives in opt as a float, whereas effSetBlockSize uses the integer value argument.
    effSetSampleRate = 10,
    effSetBlockSize = 11,
    effMainsChanged = 12,
    effEditGetRect = 13,
    effEditOpen = 14,
    effEditClose = 15,
    effEditIdle = 19,
    // ptr receives the address of the data and the return value is its size in bytes. For
    // effSetChunk the host passes the data itself in ptr and its size in value.
    effGetChunk = 23,
    effSetChunk = 24,
    effProcessEvents = 25,
    effCanBeAutomated = 26,
    effString2Parameter = 27,
    effGetProgramNameIndexed = 29,
    effGetInputProperties = 33,
    effGetOutputProperties = 34,
    effGetPlugCategory = 35,
    effSetSpeakerArrangement = 42,
    effGetEffectName = 45,
    effGetVendorString = 47,
    effGetProductString = 48,
    effGetVendorVersion = 49,
    effVendorSpecific = 50,
    effCanDo = 51,
    effGetTailSize = 52,
    effGetParameterProperties = 56,
    effGetVstVersion = 58,
    effStartProcess = 71,
    effStopProcess = 72,
    effSetProcessPrecision = 77,
    effGetNumMidiInputChannels = 78,
    effGetNumMidiOutputChannels = 79,
};

// Plug-in to host opcodes (audioMaster).
enum : int32_t {
    audioMasterAutomate = 0,
    // Asked by createEffect before the record exists. An answer of 0 makes creation fail.
    audioMasterVersion = 1,
    audioMasterCurrentId = 2,
    audioMasterIdle = 3,
    audioMasterWantMidi = 6,
    // value carries the wanted kVst...Valid bits. The result is a VstTimeInfo address cast to an
    // integer, or 0 when the host has none.
    audioMasterGetTime = 7,
    // The reverse of effProcessEvents: ptr carries a VstEvents list from the plug-in to the host.
    audioMasterProcessEvents = 8,
    audioMasterIOChanged = 13,
    audioMasterSizeWindow = 15,
    audioMasterGetSampleRate = 16,
    audioMasterGetBlockSize = 17,
    audioMasterGetInputLatency = 18,
    audioMasterGetOutputLatency = 19,
    audioMasterGetCurrentProcessLevel = 23,
    audioMasterGetAutomationState = 24,
    audioMasterGetVendorString = 32,
    audioMasterGetProductString = 33,
    audioMasterGetVendorVersion = 34,
    audioMasterVendorSpecific = 35,
    audioMasterCanDo = 37,
    audioMasterGetLanguage = 38,
    audioMasterGetDirectory = 41,
    audioMasterUpdateDisplay = 42,
    audioMasterBeginEdit = 43,
    audioMasterEndEdit = 44,
};

// Answers to audioMasterGetCurrentProcessLevel.
enum : int32_t {
    kVstProcessLevelUnknown = 0,
    kVstProcessLevelUser = 1,
    kVstProcessLevelRealtime = 2,
    kVstProcessLevelPrefetch = 3,
    kVstProcessLevelOffline = 4,
};

enum : int32_t { kPlugCategUnknown = 0, kPlugCategEffect = 1, kPlugCategSynth = 2 };

enum : int32_t { kVstProcessPrecision32 = 0, kVstProcessPrecision64 = 1 };

// ---- Events ---------------------------------------------------------------

enum : int32_t { kVstMidiType = 1, kVstSysExType = 6 };

// The general form of an event. Its first four fields match those of VstMidiEvent, so a reader can
// look at type through this struct and then cast.
struct VstEvent {
    int32_t type;
    int32_t byteSize;
    int32_t deltaFrames;
    int32_t flags;
    char data[16];
};

struct VstMidiEvent {
    int32_t type;
    int32_t byteSize;
    // Position of the event in sample frames from the start of the block.
    int32_t deltaFrames;
    int32_t flags;
    int32_t noteLength;
    int32_t noteOffset;
    // Status byte, then two data bytes; the fourth is left zero on output. Plain char may be
    // signed, so a note-on status of 0x90 can read as -112 until it is cast to uint8_t, which
    // gives 144 again.
    char midiData[4];
    char detune;
    char noteOffVelocity;
    char reserved1;
    char reserved2;
};

// The host's event list: a count and that many pointers. The declared array
// holds two entries; real lists are allocated with room for their count.
struct VstEvents {
    int32_t numEvents;
    // Pointer-sized, which places events at offset 16 on 64-bit targets (4 bytes of count, 4 of
    // padding, 8 here) and at 8 on 32-bit ones.
    intptr_t reserved;
    VstEvent* events[2];
};

// ---- Transport --------------------------------------------------------------

enum : int32_t {
    kVstTransportChanged = 1,
    // This bit and the next two report transport state, while the ...Valid bits say which
    // VstTimeInfo fields the host filled in.
    kVstTransportPlaying = 1 << 1,
    kVstTransportCycleActive = 1 << 2,
    kVstTransportRecording = 1 << 3,
    kVstAutomationWriting = 1 << 6,
    kVstAutomationReading = 1 << 7,
    kVstNanosValid = 1 << 8,
    // The Valid bits serve twice: as the request in audioMasterGetTime and as the answer in
    // VstTimeInfo::flags. The five that the block frame asks for add up to 512 + 1024 + 2048 +
    // 4096 + 8192 = 15872.
    kVstPpqPosValid = 1 << 9,
    kVstTempoValid = 1 << 10,
    kVstBarsValid = 1 << 11,
    kVstCyclePosValid = 1 << 12,
    kVstTimeSigValid = 1 << 13,
    kVstSmpteValid = 1 << 14,
    kVstClockValid = 1 << 15,
};

// Eight doubles come first and six int32_t after them, 64 + 24 = 88 bytes, so there is no padding
// on either pointer width.
struct VstTimeInfo {
    double samplePos;
    double sampleRate;
    double nanoSeconds;
    // Counted in quarter notes, as are the bar start and cycle positions, while samplePos counts
    // samples.
    double ppqPos;
    double tempo;
    double barStartPos;
    double cycleStartPos;
    double cycleEndPos;
    int32_t timeSigNumerator;
    int32_t timeSigDenominator;
    int32_t smpteOffset;
    int32_t smpteFrameRate;
    int32_t samplesToNextClock;
    // Has to be read along with the values above, since a field whose Valid bit is clear carries
    // no promise.
    int32_t flags;
};

// ---- Pins and parameter properties -----------------------------------------

enum : int32_t { kVstPinIsActive = 1, kVstPinIsStereo = 2, kVstPinUseSpeaker = 4 };

struct VstPinProperties {
    // 63 characters and the terminator, which is where kLabelLimit comes from. shortLabel likewise
    // holds 7 and a terminator.
    char label[64];
    int32_t flags;
    int32_t arrangementType;
    char shortLabel[8];
    char future[48];
};

enum : int32_t {
    kVstParameterIsSwitch = 1,
    // Announces that minInteger and maxInteger are filled in. kVstParameterUsesIntStep does the
    // same for the two integer steps, so fillParameterProperties sets both flags for Int and
    // Choice.
    kVstParameterUsesIntegerMinMax = 1 << 1,
    kVstParameterUsesFloatStep = 1 << 2,
    kVstParameterUsesIntStep = 1 << 3,
    kVstParameterSupportsDisplayIndex = 1 << 4,
    kVstParameterSupportsDisplayCategory = 1 << 5,
    kVstParameterCanRamp = 1 << 6,
};

// No padding arises: 12 bytes of floats, 64 of label, 20 of integers, 8 of short label, 8 of
// int16_t fields, 24 of category label and 16 spare make 152.
struct VstParameterProperties {
    float stepFloat;
    float smallStepFloat;
    float largeStepFloat;
    char label[64];
    int32_t flags;
    int32_t minInteger;
    int32_t maxInteger;
    int32_t stepInteger;
    int32_t largeStepInteger;
    char shortLabel[8];
    int16_t displayIndex;
    int16_t category;
    int16_t numParametersInCategory;
    int16_t reserved;
    char categoryLabel[24];
    char future[16];
};

// ---- Layout pins --------------------------------------------------------------
// Hosts compiled elsewhere read these records by offset, so every offset that
// matters is fixed here for the two pointer widths we build for.

static_assert(sizeof(VstMidiEvent) == 32 && sizeof(VstEvent) == 32);
// Four shared header fields and two note fields of 4 bytes each put midiData at 6 * 4 = 24.
static_assert(offsetof(VstMidiEvent, deltaFrames) == 8 && offsetof(VstMidiEvent, midiData) == 24);
static_assert(sizeof(VstTimeInfo) == 88 && offsetof(VstTimeInfo, ppqPos) == 24 && offsetof(VstTimeInfo, tempo) == 32 &&
              offsetof(VstTimeInfo, timeSigNumerator) == 64 && offsetof(VstTimeInfo, flags) == 84);
static_assert(sizeof(VstPinProperties) == 128 && offsetof(VstPinProperties, flags) == 64 &&
              offsetof(VstPinProperties, shortLabel) == 72);
static_assert(sizeof(VstParameterProperties) == 152 && offsetof(VstParameterProperties, label) == 12 &&
              offsetof(VstParameterProperties, flags) == 76 && offsetof(VstParameterProperties, minInteger) == 80 &&
              offsetof(VstParameterProperties, shortLabel) == 96 &&
              offsetof(VstParameterProperties, categoryLabel) == 112);

#if UINTPTR_MAX == 0xFFFFFFFFFFFFFFFFu
static_assert(sizeof(void*) == 8);
// On 64-bit targets the compiler pads after magic and again after flags, which ends at 60 while
// the next pointer-sized field needs 64. ioRatio ends at 96, so object follows without a gap.
static_assert(offsetof(AEffect, dispatcher) == 8 && offsetof(AEffect, setParameter) == 24 &&
              offsetof(AEffect, numPrograms) == 40 && offsetof(AEffect, flags) == 56 &&
              offsetof(AEffect, reserved1) == 64 && offsetof(AEffect, initialDelay) == 80 &&
              offsetof(AEffect, ioRatio) == 92 && offsetof(AEffect, object) == 96 &&
              offsetof(AEffect, uniqueID) == 112 && offsetof(AEffect, version) == 116 &&
              offsetof(AEffect, processReplacing) == 120 && offsetof(AEffect, processDoubleReplacing) == 128 &&
              sizeof(AEffect) == 192);
static_assert(offsetof(VstEvents, events) == 16 && sizeof(VstEvents) == 32);
#elif UINTPTR_MAX == 0xFFFFFFFFu
static_assert(sizeof(void*) == 4);
// With 4-byte pointers each field up to future is 4 bytes wide, so nothing is padded: flags is the
// tenth field, at 9 * 4 = 36.
static_assert(offsetof(AEffect, dispatcher) == 4 && offsetof(AEffect, setParameter) == 12 &&
              offsetof(AEffect, numPrograms) == 20 && offsetof(AEffect, flags) == 36 &&
              offsetof(AEffect, reserved1) == 40 && offsetof(AEffect, initialDelay) == 48 &&
              offsetof(AEffect, ioRatio) == 60 && offsetof(AEffect, object) == 64 &&
              offsetof(AEffect, uniqueID) == 72 && offsetof(AEffect, version) == 76 &&
              offsetof(AEffect, processReplacing) == 80 && offsetof(AEffect, processDoubleReplacing) == 84 &&
              sizeof(AEffect) == 144);
// The two declared entries end at 8 + 2 * 4 = 16. A list with more events needs a larger
// allocation than sizeof(VstEvents).
static_assert(offsetof(VstEvents, events) == 8 && sizeof(VstEvents) == 16);
#else
#error "unsupported pointer width"
#endif

}  // namespace vst2
