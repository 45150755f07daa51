// Program selection under the parameter locks.
#include "framework/Plugin.h"

namespace mpc {

namespace {

// A link counts only if it names an existing parameter.
bool linkValid(const Plugin& plugin, int32_t link) { return link >= 0 && link < plugin.parameterCount(); }

}  // namespace

uint8_t Plugin::lockBits() const
{
    // Without MPE support the lock switches are never consulted.
    if (!linkValid(*this, mpeLinks[kMpeEnableLink]))
        return 0;
    uint8_t bits = 0;
    if (linkValid(*this, mpeLinks[kMpeLockLink]) && plainValue(mpeLinks[kMpeLockLink]) >= 0.5f)
        bits |= 1;
    if (linkValid(*this, mpeLinks[kMpeLock2Link]) && plainValue(mpeLinks[kMpeLock2Link]) >= 0.5f)
        bits |= 2;
    return bits;
}

bool Plugin::isLocked(int32_t index, uint8_t bits) const
{
    if (bits == 0 || index < 0 || static_cast<size_t>(index) >= lockMasks.size())
        return false;
    return (lockMasks[static_cast<size_t>(index)] & bits) != 0;
}

void Plugin::setProgram(int32_t program)
{
    if (program < 0 || programs.empty() || static_cast<size_t>(program) >= programs.size())
        return;
    currentProgram = program;
    const uint8_t bits = lockBits();
    const std::vector<float>& values = programs[static_cast<size_t>(program)].values;
    for (int32_t i = 0; i < parameterCount() && static_cast<size_t>(i) < values.size(); ++i) {
        if (isLocked(i, bits))
            continue;
        setPlain(i, values[static_cast<size_t>(i)]);
    }
    resetPending.store(1, std::memory_order_release);
}

}  // namespace mpc
