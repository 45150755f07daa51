// The "MPCP" state chunk: every parameter under its id with its plain and
// normalized value, then the instrument's extra bytes.
#include <algorithm>
#include <cmath>
#include <cstring>
#include <new>

#include "framework/ByteOrder.h"
#include "framework/Plugin.h"

namespace mpc {

namespace {

constexpr uint8_t kMagic[4] = {'M', 'P', 'C', 'P'};
constexpr uint32_t kWrittenVersion = 2;    // version 2 adds the normalized value to each entry
constexpr size_t kHeaderSize = 12;         // magic, version, entry count
constexpr size_t kMinChunkSize = 16;       // a header and the extra length
constexpr size_t kMaxChunkSize = 1048576;  // 1 MiB: far above any real state, bounds a hostile one
constexpr uint32_t kMaxEntries = 4096;     // same reason, per entry
constexpr size_t kMaxIdLength = 255;       // the id length is one byte
// A stored normalized value is trusted when it converts to the entry's plain
// value within this relative tolerance (plus the same absolute amount near 0).
constexpr float kPlainTolerance = 0.0001f;

// One entry as found in an accepted chunk.
struct ChunkEntry {
    const uint8_t* id;
    size_t idLength;
    float plain;
    float normalized;
    bool hasNormalized;
};

// Reads the entry at offset, checking that every byte of it lies inside the
// chunk. On success advances offset past it.
bool readEntry(const uint8_t* data, size_t size, uint32_t version, size_t& offset, ChunkEntry& entry)
{
    if (offset >= size)
        return false;
    const size_t n = data[offset];
    if (n == 0)
        return false;
    size_t at = offset + 1;
    if (size - at < n)
        return false;
    entry.id = data + at;
    entry.idLength = n;
    at += n;
    if (size - at < 4)
        return false;
    entry.plain = readLeF32(data + at);
    if (!std::isfinite(entry.plain))
        return false;
    at += 4;
    entry.hasNormalized = version >= 2;
    entry.normalized = 0.0f;
    if (entry.hasNormalized) {
        if (size - at < 4)
            return false;
        entry.normalized = readLeF32(data + at);
        if (!std::isfinite(entry.normalized))
            return false;
        at += 4;
    }
    offset = at;
    return true;
}

bool sameId(const std::string& candidate, const uint8_t* id, size_t length)
{
    return candidate.size() == length && std::memcmp(candidate.data(), id, length) == 0;
}

// The first parameter with the id. Chunks as buildChunk writes them list
// every parameter in order, so entry e is tried at index e first: found
// there, it is the first match too when no two parameters share an id.
int32_t findParameter(const Plugin& plugin, const uint8_t* id, size_t length, uint32_t entry, bool idsDistinct)
{
    if (idsDistinct && entry < static_cast<uint32_t>(plugin.parameterCount()) &&
        sameId(plugin.params[entry].id, id, length))
        return static_cast<int32_t>(entry);
    for (int32_t i = 0; i < plugin.parameterCount(); ++i)
        if (sameId(plugin.params[static_cast<size_t>(i)].id, id, length))
            return i;
    return -1;
}

// Releases the loading flag however the load ends.
struct LoadingStateHold {
    std::atomic<uint8_t>& flag;
    ~LoadingStateHold() { flag.store(0, std::memory_order_release); }
};

}  // namespace

size_t Plugin::buildChunk()
{
    try {
        std::vector<uint8_t> extra;
        saveExtraState(extra);
        size_t size = kHeaderSize + 4 + extra.size();
        for (const ParamInfo& info : params)
            size += 1 + std::min(info.id.size(), kMaxIdLength) + 8;

        chunkBuffer.clear();
        chunkBuffer.resize(size);
        uint8_t* out = chunkBuffer.data();
        std::memcpy(out, kMagic, 4);
        writeLeU32(out + 4, kWrittenVersion);
        writeLeU32(out + 8, static_cast<uint32_t>(params.size()));
        out += kHeaderSize;
        for (int32_t i = 0; i < parameterCount(); ++i) {
            const ParamInfo& info = params[static_cast<size_t>(i)];
            const size_t n = std::min(info.id.size(), kMaxIdLength);
            *out++ = static_cast<uint8_t>(n);
            std::memcpy(out, info.id.data(), n);
            out += n;
            const float normalized = normalizedValue(i);  // one load: both forms agree
            writeLeF32(out, toPlain(info, normalized));
            writeLeF32(out + 4, normalized);
            out += 8;
        }
        writeLeU32(out, static_cast<uint32_t>(extra.size()));
        if (!extra.empty())
            std::memcpy(out + 4, extra.data(), extra.size());
        return chunkBuffer.size();
    } catch (const std::bad_alloc&) {
        chunkBuffer.clear();
        return 0;
    }
}

bool Plugin::chunkStructureValid(const uint8_t* data, size_t size) const
{
    if (data == nullptr || size < kMinChunkSize || size > kMaxChunkSize)
        return false;
    if (std::memcmp(data, kMagic, 4) != 0)
        return false;
    const uint32_t version = readLeU32(data + 4);
    const uint32_t count = readLeU32(data + 8);
    if (version < 1 || version > 2 || count < 1 || count > kMaxEntries)
        return false;
    size_t offset = kHeaderSize;
    ChunkEntry entry{};
    for (uint32_t e = 0; e < count; ++e)
        if (!readEntry(data, size, version, offset, entry))
            return false;
    if (size - offset < 4)
        return false;
    const uint32_t extraLength = readLeU32(data + offset);
    return size - offset - 4 == extraLength;
}

bool Plugin::parameterIdsDistinct()
{
    // Found once per instance (parameters are added while it is made, not
    // later); pairwise, as a sorted copy could fail to allocate.
    if (idsCheckedFor != params.size()) {
        idsDistinct = true;
        for (size_t i = 0; i < params.size() && idsDistinct; ++i)
            for (size_t j = 0; j < i; ++j)
                if (params[i].id == params[j].id) {
                    idsDistinct = false;
                    break;
                }
        idsCheckedFor = params.size();
    }
    return idsDistinct;
}

int32_t Plugin::setChunk(const void* data, intptr_t size)
{
    if (size < 1 || data == nullptr)
        return 0;
    const auto* bytes = static_cast<const uint8_t*>(data);
    const auto length = static_cast<size_t>(size);
    if (!chunkStructureValid(bytes, length))
        return 0;

    uint8_t idle = 0;
    if (!loadingState.compare_exchange_strong(idle, 1, std::memory_order_acq_rel))
        return 0;
    LoadingStateHold hold{loadingState};
    try {
        // Locks are taken as they stand when the load begins; a locked
        // parameter keeps its value through the reset to defaults as well as
        // through the entries, or the lock would protect nothing.
        const uint8_t bits = lockBits();
        for (int32_t i = 0; i < parameterCount(); ++i)
            if (!isLocked(i, bits))
                setPlain(i, params[static_cast<size_t>(i)].defaultValue);

        const bool distinct = parameterIdsDistinct();
        const uint32_t version = readLeU32(bytes + 4);
        const uint32_t count = readLeU32(bytes + 8);
        size_t offset = kHeaderSize;
        ChunkEntry entry{};
        for (uint32_t e = 0; e < count; ++e) {
            readEntry(bytes, length, version, offset, entry);
            const int32_t index = findParameter(*this, entry.id, entry.idLength, e, distinct);
            if (index < 0 || isLocked(index, bits))
                continue;
            const ParamInfo& info = params[static_cast<size_t>(index)];
            const bool normalizedUsable = entry.hasNormalized && entry.normalized >= 0.0f && entry.normalized <= 1.0f &&
                                          std::fabs(toPlain(info, entry.normalized) - entry.plain) <=
                                              (std::fabs(entry.plain) + 1.0f) * kPlainTolerance;
            if (normalizedUsable)
                setNormalized(index, entry.normalized);
            else
                setPlain(index, entry.plain);
        }
        const uint32_t extraLength = readLeU32(bytes + offset);
        if (extraLength != 0)
            loadExtraState(bytes + offset + 4, extraLength);
        resetPending.store(1, std::memory_order_release);
        return 1;
    } catch (...) {
        // Out of memory (or an instrument hook failing) part-way: the values
        // set so far stay, no reset is requested, the flag is released.
        return 0;
    }
}

}  // namespace mpc
