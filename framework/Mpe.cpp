// MPE settings carried by linked parameters, and the 'MPEs' exchange with
// the host.
#include "framework/ByteOrder.h"
#include "framework/Plugin.h"

#include <algorithm>

namespace mpc {

namespace {

// The exchanged block: 64 bytes of little-endian 32-bit integers.
constexpr int32_t kMpeBlockSize = 64;
constexpr size_t kSizeOffset = 0;
constexpr size_t kVersionOffset = 4;
constexpr size_t kEnabledOffset = 8;
constexpr size_t kZoneOffset = 12;
constexpr size_t kFirstMemberOffset = 16;
constexpr size_t kLastMemberOffset = 20;
constexpr size_t kBendRangeOffset = 24;
constexpr size_t kReservedOffset = 28;
constexpr int32_t kMpeBlockVersion = 1;
constexpr int32_t kMaxMembers = 15;    // an MPE zone has at most 15 member channels
constexpr int32_t kMaxBendRange = 96;  // the widest per-note bend range MPE allows

constexpr int32_t kMpeGet = 1;
constexpr int32_t kMpeSet = 2;

bool linkValid(const Plugin& plugin, int32_t link) { return link >= 0 && link < plugin.parameterCount(); }

// Stores x into a linked parameter if it differs, and tells the host so its
// own view of the parameter follows.
void setAndAnnounce(Plugin& plugin, int32_t index, float x)
{
    if (!linkValid(plugin, index) || plugin.plainValue(index) == x)
        return;
    plugin.setPlain(index, x);
    if (plugin.audioMaster != nullptr && plugin.effect != nullptr)
        plugin.audioMaster(plugin.effect, vst2::audioMasterAutomate, index, 0, nullptr, plugin.normalizedValue(index));
}

}  // namespace

MpeSettings Plugin::mpeSettings() const
{
    MpeSettings s;
    if (!linkValid(*this, mpeLinks[kMpeEnableLink]))
        return s;
    s.enabled = plainValue(mpeLinks[kMpeEnableLink]) >= 0.5f;
    if (linkValid(*this, mpeLinks[kMpeZoneLink]))
        s.upperZone = roundHalfAway(plainValue(mpeLinks[kMpeZoneLink])) == 1;
    if (linkValid(*this, mpeLinks[kMpeMemberLink]))
        s.memberCount = roundHalfAway(plainValue(mpeLinks[kMpeMemberLink]));
    if (linkValid(*this, mpeLinks[kMpeBendRangeLink]))
        s.perNoteBendRange = roundHalfAway(plainValue(mpeLinks[kMpeBendRangeLink]));
    return s;
}

MpeRouting Plugin::mpeRouting() const
{
    MpeRouting r;
    if (!linkValid(*this, mpeLinks[kMpeEnableLink]))
        return r;
    const auto on = [this](int32_t link) { return linkValid(*this, link) && plainValue(link) >= 0.5f; };
    r.pressureRouted = on(mpeLinks[kMpePressureLink]);
    r.slideRouted = on(mpeLinks[kMpeSlideLink]);
    return r;
}

int32_t Plugin::mpeExchange(int32_t operation, void* block)
{
    if (block == nullptr || !linkValid(*this, mpeLinks[kMpeEnableLink]))
        return 0;
    auto* bytes = static_cast<uint8_t*>(block);
    if (readLeI32(bytes + kSizeOffset) < kMpeBlockSize)
        return 0;

    if (operation == kMpeGet) {
        const MpeSettings s = mpeSettings();
        const int32_t members = std::clamp(s.memberCount, 1, kMaxMembers);
        writeLeI32(bytes + kVersionOffset, kMpeBlockVersion);
        writeLeI32(bytes + kEnabledOffset, s.enabled ? 1 : 0);
        writeLeI32(bytes + kZoneOffset, s.upperZone ? 1 : 0);
        // Lower zone: master channel 0, members from 1 up; upper zone: master
        // channel 15, members down from 14.
        writeLeI32(bytes + kFirstMemberOffset, s.upperZone ? kMaxMembers - members : 1);
        writeLeI32(bytes + kLastMemberOffset, s.upperZone ? kMaxMembers - 1 : members);
        writeLeI32(bytes + kBendRangeOffset, s.perNoteBendRange);
        for (size_t i = kReservedOffset; i < kMpeBlockSize; ++i)
            bytes[i] = 0;
        return 1;
    }
    if (operation == kMpeSet) {
        const bool on = readLeI32(bytes + kEnabledOffset) != 0;
        const bool upper = readLeI32(bytes + kZoneOffset) == 1;
        const int64_t count = upper ? int64_t{kMaxMembers} - readLeI32(bytes + kFirstMemberOffset)
                                    : int64_t{readLeI32(bytes + kLastMemberOffset)};
        const int32_t members = static_cast<int32_t>(std::clamp<int64_t>(count, 1, kMaxMembers));
        const int32_t range = std::clamp(readLeI32(bytes + kBendRangeOffset), 0, kMaxBendRange);
        setAndAnnounce(*this, mpeLinks[kMpeEnableLink], on ? 1.0f : 0.0f);
        setAndAnnounce(*this, mpeLinks[kMpeZoneLink], upper ? 1.0f : 0.0f);
        setAndAnnounce(*this, mpeLinks[kMpeMemberLink], static_cast<float>(members));
        setAndAnnounce(*this, mpeLinks[kMpeBendRangeLink], static_cast<float>(range));
        // The lock switch follows the on/off state whenever the host sets it.
        setAndAnnounce(*this, mpeLinks[kMpeLockLink], on ? 1.0f : 0.0f);
        return 1;
    }
    return 0;
}

}  // namespace mpc
