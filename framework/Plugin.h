// The framework's base class for one plug-in instance: identity, parameters
// and their values, programs, MPE links, audio set-up, lifecycle flags and
// the MIDI queues of the block frame. Instruments derive from it.
#pragma once

#include <array>
#include <atomic>
#include <bit>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "framework/ParamInfo.h"
#include "framework/ProcessContext.h"
#include "host/Vst2Abi.h"

namespace mpc {

struct Program {
    std::string name;
    std::vector<float> values;  // plain values in parameter index order
};

struct MpeSettings {
    bool enabled = false;
    bool upperZone = false;
    int32_t memberCount = 15;
    int32_t perNoteBendRange = 48;
};

struct MpeRouting {
    bool pressureRouted = false;
    bool slideRouted = false;
};

// Positions in mpeLinks.
enum MpeLink : int {
    kMpeLockLink = 0,
    kMpeEnableLink = 1,
    kMpeZoneLink = 2,
    kMpeMemberLink = 3,
    kMpeBendRangeLink = 4,
    kMpeLock2Link = 5,
    kMpePressureLink = 6,
    kMpeSlideLink = 9,
    kMpeLinkCount = 19,
};

// One parameter's value. `normalized` is shared by the host's threads and the
// audio thread without a lock. The memo is the audio thread's alone: the plain
// value it last converted and the bits of the normalized value it came from,
// so a block reads a parameter that did not move without converting it again.
struct ParamCell {
    std::atomic<float> normalized;
    uint32_t memoBits = kNoMemo;  // a NaN pattern: no stored value (always clamped) has it
    float memoPlain = 0.0f;
    static constexpr uint32_t kNoMemo = 0xFFFFFFFFu;
    explicit ParamCell(float value) : normalized(value) {}
};

// The host's event list with room for a full output queue.
struct MidiOutList {
    int32_t numEvents = 0;
    intptr_t reserved = 0;
    vst2::VstEvent* events[kMidiQueueSize] = {};
};

class Plugin {
public:
    Plugin();
    virtual ~Plugin();
    Plugin(const Plugin&) = delete;
    Plugin& operator=(const Plugin&) = delete;

    // Virtual operations, in this order.
    virtual void prepare(double sampleRate, int32_t maxBlockSize);
    virtual void reset();
    virtual void process(const ProcessContext& context) = 0;
    virtual void parameterChanged(int32_t index, float plain);
    virtual void saveExtraState(std::vector<uint8_t>& out);
    virtual void loadExtraState(const uint8_t* data, uint32_t size);
    virtual bool getParameterDisplay(int32_t index, std::string& text, float plain);

    // Parameter values.
    int32_t addParameter(const ParamInfo& info);
    int32_t parameterCount() const { return static_cast<int32_t>(params.size()); }
    float plainValue(int32_t index) const;
    // The plain value for the block being rendered, equal to plainValue:
    // from the cell's memo when the normalized value has the bits it was
    // converted from. For the audio thread only (process), which alone
    // writes the memos; every other reader uses plainValue.
    float blockPlainValue(int32_t index);
    float normalizedValue(int32_t index) const;
    void setNormalized(int32_t index, float normalized);
    void setPlain(int32_t index, float plain);
    void resetToDefaults();
    std::string displayText(int32_t index);

    // Lifecycle.
    void activate();
    void setSampleRate(double rate);
    void setBlockSize(int32_t size);

    // Programs and locks.
    void setProgram(int32_t program);
    uint8_t lockBits() const;
    bool isLocked(int32_t index, uint8_t bits) const;

    // MPE.
    MpeSettings mpeSettings() const;
    MpeRouting mpeRouting() const;
    bool mpeLinked() const { return mpeLinks[kMpeEnableLink] >= 0; }
    int32_t mpeExchange(int32_t operation, void* block);

    // State chunk: builds into chunkBuffer (size, or 0 when out of memory) and loads.
    size_t buildChunk();
    bool chunkStructureValid(const uint8_t* data, size_t size) const;
    int32_t setChunk(const void* data, intptr_t size);
    bool parameterIdsDistinct();

    // Descriptor and value exchange ('MPcs').
    size_t buildDescriptor();
    int32_t valueExchange(int32_t operation, void* ptr);

    static void logMessage(const char* format, ...) __attribute__((format(printf, 1, 2)));

    // Members, in declaration order.
    vst2::AEffect* effect = nullptr;
    vst2::AudioMasterCallback audioMaster = nullptr;
    const char* name = "";
    const char* vendor = "";
    int32_t uniqueId = 0;
    int32_t version = 0;
    bool isInstrument = false;
    int32_t numInputs = 0;
    int32_t numOutputs = 0;
    bool midiInput = false;
    bool midiOutput = false;
    int32_t initialDelay = 0;
    int32_t tailSize = 0;
    std::vector<ParamInfo> params;
    std::vector<std::unique_ptr<ParamCell>> normalizedValues;
    std::vector<Program> programs;
    std::array<int32_t, kMpeLinkCount> mpeLinks;
    std::vector<uint8_t> lockMasks;
    int32_t currentProgram = 0;
    double sampleRate = 44100.0;
    int32_t maxBlockSize = 128;
    bool prepared = false;
    std::atomic<uint8_t> resetPending{0};
    std::vector<uint8_t> chunkBuffer;
    // Whether the first idsCheckedFor parameters have distinct ids (found by
    // the first state load, so a load can look its entries up by position).
    size_t idsCheckedFor = 0;
    bool idsDistinct = false;
    std::string descriptorText;
    std::array<MidiEventRecord, kMidiQueueSize> midiInQueue{};
    int32_t midiInCount = 0;
    std::array<MidiEventRecord, kMidiQueueSize> midiOutQueue{};
    std::array<vst2::VstMidiEvent, kMidiQueueSize> midiOutEvents{};
    MidiOutList midiOutList;
    int32_t midiOutCount = 0;
    std::atomic<uint8_t> loadingState{0};
    // Counts the writes of parameter values (setNormalized, setPlain, which
    // every other way of setting one goes through), each after its value:
    // a reader that finds the count it saw before finds no value changed
    // since (a value written while it reads moves the count on for later).
    std::atomic<uint32_t> valueWrites{0};

private:
    float convertForBlock(ParamCell& cell, int32_t index, uint32_t bits);
};

inline float Plugin::blockPlainValue(int32_t index)
{
    ParamCell& cell = *normalizedValues[static_cast<size_t>(index)];
    const uint32_t bits = std::bit_cast<uint32_t>(cell.normalized.load(std::memory_order_relaxed));
    return bits == cell.memoBits ? cell.memoPlain : convertForBlock(cell, index, bits);
}

}  // namespace mpc
