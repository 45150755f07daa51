// Little-endian reads and writes of 32-bit words at any byte address, for the
// records exchanged with the host (state chunk, MPE block, value arrays).
#pragma once

#include <cstdint>
#include <cstring>

namespace mpc {

inline uint32_t readLeU32(const uint8_t* p)
{
    return static_cast<uint32_t>(p[0]) | (static_cast<uint32_t>(p[1]) << 8) | (static_cast<uint32_t>(p[2]) << 16) |
           (static_cast<uint32_t>(p[3]) << 24);
}

inline int32_t readLeI32(const uint8_t* p) { return static_cast<int32_t>(readLeU32(p)); }

inline float readLeF32(const uint8_t* p)
{
    const uint32_t bits = readLeU32(p);
    float value;
    std::memcpy(&value, &bits, sizeof value);
    return value;
}

inline void writeLeU32(uint8_t* p, uint32_t v)
{
    p[0] = static_cast<uint8_t>(v);
    p[1] = static_cast<uint8_t>(v >> 8);
    p[2] = static_cast<uint8_t>(v >> 16);
    p[3] = static_cast<uint8_t>(v >> 24);
}

inline void writeLeI32(uint8_t* p, int32_t v) { writeLeU32(p, static_cast<uint32_t>(v)); }

inline void writeLeF32(uint8_t* p, float value)
{
    uint32_t bits;
    std::memcpy(&bits, &value, sizeof bits);
    writeLeU32(p, bits);
}

}  // namespace mpc
