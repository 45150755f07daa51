// The LV2 binding over mpc::Plugin: one descriptor per instrument, its port
// layout (shared with the Turtle generator, so the two cannot disagree) and
// the property URIs of its state and patch parameters.
#pragma once

#include <lv2/core/lv2.h>

#include <cstdint>
#include <string>
#include <vector>

#include "framework/Plugin.h"

namespace mpc::lv2 {

using PluginFactory = Plugin* (*)();

// Ports, in index order: the atom input (MIDI, time:Position, patch:Set and
// patch:Get), the atom notify output (patch:Set answers), one audio output
// per instrument output, then one control input per parameter that shapes
// the sound (the automatable ones), in parameter index order.
constexpr uint32_t kControlPort = 0;
constexpr uint32_t kNotifyPort = 1;
constexpr uint32_t kFirstAudioPort = 2;
inline uint32_t firstParameterPort(const Plugin& plugin) { return kFirstAudioPort + plugin.numOutputs; }

// Parameter indices behind the control ports, and those reachable only as
// patch:writable properties (the ones a host may not automate).
std::vector<int32_t> portParameters(const Plugin& plugin);
std::vector<int32_t> patchParameters(const Plugin& plugin);

// "<plug-in URI>#<parameter id>": a patch parameter's property.
std::string parameterUri(const char* pluginUri, const std::string& id);
// "<plug-in URI>#chunk": the state property that holds the state chunk.
std::string chunkUri(const char* pluginUri);

// The descriptor of the plug-in with this URI made by this factory; the
// host gets the address of `lv2`, and instantiate finds the factory behind
// it. The URI must outlive the descriptor (a string literal).
struct Descriptor {
    LV2_Descriptor lv2;
    PluginFactory factory;
};
Descriptor makeDescriptor(const char* uri, PluginFactory factory);

}  // namespace mpc::lv2
