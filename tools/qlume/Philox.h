// Philox4x32-10, the counter-based generator of Salmon, Moraes, Dror and Shaw
// ("Parallel random numbers: as easy as 1, 2, 3", SC 2011): ten rounds of
// multiplications and key additions turn a 128-bit counter and a 64-bit key
// into four 32-bit numbers. Number j of item k is a pure function of (key,
// k, j), so any subset of a sampled dataset can be drawn again on its own.
#pragma once

#include <array>
#include <cstdint>

namespace qlume {

using PhiloxBlock = std::array<uint32_t, 4>;

constexpr PhiloxBlock philox4x32(PhiloxBlock counter, uint64_t key)
{
    // The multipliers and the key schedule's Weyl constants of the published generator.
    constexpr uint32_t kM0 = 0xD2511F53u, kM1 = 0xCD9E8D57u;
    constexpr uint32_t kW0 = 0x9E3779B9u, kW1 = 0xBB67AE85u;
    constexpr int kRounds = 10;
    uint32_t k0 = static_cast<uint32_t>(key), k1 = static_cast<uint32_t>(key >> 32);
    for (int round = 0; round < kRounds; ++round) {
        const uint64_t p0 = static_cast<uint64_t>(kM0) * counter[0];
        const uint64_t p1 = static_cast<uint64_t>(kM1) * counter[2];
        counter = {static_cast<uint32_t>(p1 >> 32) ^ counter[1] ^ k0, static_cast<uint32_t>(p1),
                   static_cast<uint32_t>(p0 >> 32) ^ counter[3] ^ k1, static_cast<uint32_t>(p0)};
        k0 += kW0;
        k1 += kW1;
    }
    return counter;
}

// A uniform number in [0, 1) from draw (item, slot, stream) of a seed: 53
// bits of the block's first two words.
inline double philoxUniform(uint64_t seed, uint64_t item, uint32_t slot, uint32_t stream)
{
    const PhiloxBlock block =
        philox4x32({static_cast<uint32_t>(item), static_cast<uint32_t>(item >> 32), slot, stream}, seed);
    const uint64_t bits = (static_cast<uint64_t>(block[0]) << 32 | block[1]) >> 11;
    return static_cast<double>(bits) * 0x1.0p-53;
}

}  // namespace qlume
