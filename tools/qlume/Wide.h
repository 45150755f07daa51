// An unsigned 128-bit integer from two 64-bit halves, with the few operations
// the song clock needs: products of ticks, tempos and sample rates outgrow 64
// bits, and the 32-bit ARM compilers have no built-in 128-bit integer type.
#pragma once

#include <cmath>
#include <cstdint>

namespace qlume {

struct Wide {
    uint64_t high = 0;
    uint64_t low = 0;

    constexpr Wide() = default;
    constexpr Wide(uint64_t value) : low(value) {}  // implicit, as a built-in integer widens
    constexpr Wide(uint64_t h, uint64_t l) : high(h), low(l) {}
};

constexpr Wide operator+(Wide a, Wide b)
{
    const uint64_t low = a.low + b.low;
    return {a.high + b.high + (low < a.low ? 1u : 0u), low};
}

// a x b, modulo 2^128 (the callers' products stay well below that).
constexpr Wide operator*(Wide a, uint32_t b)
{
    const uint64_t lowPart = (a.low & 0xffffffffu) * b;
    const uint64_t highPart = (a.low >> 32) * b;
    const uint64_t low = lowPart + (highPart << 32);
    return {a.high * b + (highPart >> 32) + (low < lowPart ? 1u : 0u), low};
}

// (n + d / 2) / d: the quotient rounded half up, for a quotient below 2^64 and d > 0.
constexpr uint64_t divideRounded(Wide n, uint64_t d)
{
    n = n + Wide(d / 2);
    // Long division one bit at a time; the remainder stays below d, and a bit
    // shifted out of it means it is above d.
    uint64_t quotient = 0;
    uint64_t remainder = 0;
    for (int bit = 127; bit >= 0; --bit) {
        const bool carry = remainder >> 63;
        const uint64_t next = bit >= 64 ? (n.high >> (bit - 64)) & 1u : (n.low >> bit) & 1u;
        remainder = remainder << 1 | next;
        quotient <<= 1;
        if (carry || remainder >= d) {
            remainder -= d;
            quotient |= 1u;
        }
    }
    return quotient;
}

inline double toDouble(Wide a) { return std::ldexp(static_cast<double>(a.high), 64) + static_cast<double>(a.low); }

}  // namespace qlume
