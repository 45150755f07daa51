// Instance creation and teardown: the AEffect record and the instrument
// object behind it. The exported entry point passes its factory in; tests
// pass the factory of a test instrument.
#pragma once

#include "framework/Plugin.h"
#include "host/Vst2Abi.h"

namespace mpc {

using PluginFactory = Plugin* (*)();

// Asks the host for its version (if there is a host), builds the instrument
// and its AEffect. Null when the host refuses or anything fails; never throws.
vst2::AEffect* createEffect(vst2::AudioMasterCallback audioMaster, PluginFactory factory);

// Destroys the instrument and frees the record (effClose).
void destroyEffect(vst2::AEffect* effect);

// The host callbacks installed in every AEffect.
intptr_t dispatcher(vst2::AEffect* effect, int32_t opcode, int32_t index, intptr_t value, void* ptr, float opt);
void setParameterCallback(vst2::AEffect* effect, int32_t index, float value);
float getParameterCallback(vst2::AEffect* effect, int32_t index);
void processReplacing(vst2::AEffect* effect, float** inputs, float** outputs, int32_t sampleFrames);

// Event intake for effProcessEvents (audio thread, right before the block).
void queueEvents(Plugin& plugin, const vst2::VstEvents& events);

}  // namespace mpc
