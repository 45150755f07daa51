// Instance creation and teardown, and the host's parameter callbacks.
#include "host/Entry.h"

#include <cmath>
#include <cstdlib>
#include <memory>

namespace mpc {

namespace {

// The performance surface (keys, lamps, octave buttons, wheels) lives at
// these indices; host automation must not drive it, the other writers may.
constexpr int32_t kHostLockedFirst = 64;
// Inclusive: index 63 is writable by the host, 64 through 124 are not, and 125 is again.
constexpr int32_t kHostLockedLast = 124;
constexpr float kIoRatio = 1.0f;

}  // namespace

vst2::AEffect* createEffect(vst2::AudioMasterCallback audioMaster, PluginFactory factory)
{
    try {
        // The record does not exist yet, so the host is called with a null effect. A null callback
        // skips the question, which lets the instrument be created without a host.
        if (audioMaster != nullptr && audioMaster(nullptr, vst2::audioMasterVersion, 0, 0, nullptr, 0.0f) == 0)
            return nullptr;
        if (factory == nullptr)
            return nullptr;
        std::unique_ptr<Plugin> plugin(factory());
        if (!plugin)
            return nullptr;
        // calloc zeroes the fields not set below, such as user, the reserved words and future. The
        // record must therefore be released with free, as destroyEffect does.
        auto* effect = static_cast<vst2::AEffect*>(std::calloc(1, sizeof(vst2::AEffect)));
        if (effect == nullptr)
            return nullptr;  // the instrument goes with the unique_ptr

        effect->magic = vst2::kEffectMagic;
        effect->dispatcher = &dispatcher;
        effect->process = nullptr;
        effect->setParameter = &setParameterCallback;
        effect->getParameter = &getParameterCallback;
        effect->numPrograms = plugin->programs.empty() ? 1 : static_cast<int32_t>(plugin->programs.size());
        effect->numParams = plugin->parameterCount();
        effect->numInputs = plugin->numInputs;
        effect->numOutputs = plugin->numOutputs;
        effect->flags = vst2::effFlagsCanReplacing | vst2::effFlagsProgramChunks |
                        (plugin->isInstrument ? vst2::effFlagsIsSynth : 0);
        effect->initialDelay = plugin->initialDelay;
        effect->ioRatio = kIoRatio;
        effect->uniqueID = plugin->uniqueId;
        effect->version = plugin->version;
        effect->processReplacing = &processReplacing;
        effect->processDoubleReplacing = nullptr;

        // The plugin needs both the record and the callback to reach the host from its process
        // call.
        plugin->effect = effect;
        plugin->audioMaster = audioMaster;
        // Ownership passes to the record here. Up to this point the unique_ptr deletes the plugin
        // if creation stops early.
        effect->object = plugin.release();
        return effect;
    } catch (...) {
        return nullptr;
    }
}

void destroyEffect(vst2::AEffect* effect)
{
    if (effect == nullptr)
        return;
    // The instrument goes first because it holds a pointer to the record, which stays allocated
    // while its destructor runs.
    delete static_cast<Plugin*>(effect->object);
    std::free(effect);
}

void setParameterCallback(vst2::AEffect* effect, int32_t index, float value)
{
    // NaN and infinities are dropped here, before they can reach the parameter store.
    if (effect == nullptr || index < 0 || !std::isfinite(value))
        return;
    if (index >= kHostLockedFirst && index <= kHostLockedLast)
        return;
    // numParams is the count recorded at creation, while parameterCount() is asked afresh below.
    // An index must pass both.
    if (index >= effect->numParams || effect->object == nullptr)
        return;
    auto& plugin = *static_cast<Plugin*>(effect->object);
    if (index >= plugin.parameterCount())
        return;
    plugin.setNormalized(index, value);
}

float getParameterCallback(vst2::AEffect* effect, int32_t index)
{
    if (effect == nullptr || index < 0 || effect->object == nullptr)
        return 0.0f;
    const auto& plugin = *static_cast<const Plugin*>(effect->object);
    // Reading is not subject to the locked range, so the host can still see values at 64 to 124.
    if (index >= plugin.parameterCount())
        return 0.0f;
    return plugin.normalizedValue(index);
}

}  // namespace mpc
