// Names of the 256 built-in wavetables: 32 families of 8 variants. Entry
// t = 8 * family + (variant - 1) is the family name, a blank and the variant
// as two digits ("Velvet Reed 01"); t is also the table's index in the
// wavetable bank. Everything here is built at compile time, so the engine and
// the tools can use the names without linking the instrument.
#pragma once

#include <array>
#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace qlume {

inline constexpr int kWavetableFamilyCount = 32;
inline constexpr int kWavetableVariantCount = 8;
inline constexpr int kWavetableNameCount = kWavetableFamilyCount * kWavetableVariantCount;

inline constexpr std::array<const char*, kWavetableFamilyCount> wavetableFamilyNames{
    "Velvet Reed",  "Copper Edge",    "Hollow Glass",  "Silver Wire", "Brass Ember", "Nordic Pipe",  "Crystal Comb",
    "Iron Choir",   "Vowel Amber",    "Vowel Ocean",   "Vowel Ether", "Vowel Umber", "Neon Prism",   "Digital Harp",
    "Obsidian",     "Aurora Fold",    "Twin Peaks",    "Solar Pulse", "Deep Wood",   "Arctic Air",   "Chrome Bell",
    "Phosphor",     "Mirror Grid",    "Silk Spectrum", "Liquid Reed", "Carbon Keys", "Magnetic Arc", "Frozen Brass",
    "Quartz Pluck", "Electric Organ", "Spectral Wing", "Noir Ribbon",
};

// One name in a fixed buffer: the longest family name (14 characters), the
// blank, two digits and the terminating zero fit in 24 bytes.
struct WavetableName {
    static constexpr std::size_t kCapacity = 24;
    char text[kCapacity] = {};

    constexpr const char* c_str() const { return text; }
    constexpr std::string_view view() const { return std::string_view(text); }
};

namespace detail {

constexpr std::array<WavetableName, kWavetableNameCount> buildWavetableNames()
{
    std::array<WavetableName, kWavetableNameCount> names{};
    for (int family = 0; family < kWavetableFamilyCount; ++family) {
        const std::string_view familyName(wavetableFamilyNames[static_cast<std::size_t>(family)]);
        for (int variant = 1; variant <= kWavetableVariantCount; ++variant) {
            WavetableName& entry = names[static_cast<std::size_t>(family * kWavetableVariantCount + variant - 1)];
            std::size_t at = 0;
            for (char c : familyName)
                entry.text[at++] = c;
            entry.text[at++] = ' ';
            entry.text[at++] = static_cast<char>('0' + variant / 10);
            entry.text[at++] = static_cast<char>('0' + variant % 10);
        }
    }
    return names;
}

}  // namespace detail

inline constexpr std::array<WavetableName, kWavetableNameCount> wavetableNames = detail::buildWavetableNames();

static_assert(wavetableNames[0].view() == "Velvet Reed 01");
static_assert(wavetableNames[kWavetableNameCount - 1].view() == "Noir Ribbon 08");

// The 256 names in table order, as owned strings (for choice lists and tools).
std::vector<std::string> wavetableNameList();

}  // namespace qlume
