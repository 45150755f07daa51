// The built plug-in library loaded as a host loads it: dlopen, then only
// VSTPluginMain and the AEffect it returns.
#pragma once

#include <dlfcn.h>
#include <gtest/gtest.h>

#include <string>

#include "host/Vst2Abi.h"

namespace hosttest {

inline intptr_t hostAnswer = 2400;  // what the host says to the version query

inline intptr_t hostCallback(vst2::AEffect*, int32_t opcode, int32_t, intptr_t, void*, float)
{
    return opcode == vst2::audioMasterVersion ? hostAnswer : 0;
}

struct Library {
    Library() : handle(dlopen(QLUME_PLUGIN_PATH, RTLD_NOW | RTLD_LOCAL))
    {
        if (handle != nullptr)
            entry = reinterpret_cast<vst2::PluginMainProc>(dlsym(handle, "VSTPluginMain"));
    }
    ~Library()
    {
        if (handle != nullptr)
            dlclose(handle);
    }
    void* handle;
    vst2::PluginMainProc entry = nullptr;
};

// One instance of the loaded plug-in, closed on scope exit.
struct Plugin {
    explicit Plugin(const Library& library, vst2::AudioMasterCallback host = &hostCallback)
        : effect(library.entry != nullptr ? library.entry(host) : nullptr)
    {}
    ~Plugin()
    {
        if (effect != nullptr)
            effect->dispatcher(effect, vst2::effClose, 0, 0, nullptr, 0.0f);
    }
    intptr_t call(int32_t opcode, int32_t index = 0, intptr_t value = 0, void* ptr = nullptr, float opt = 0.0f)
    {
        return effect->dispatcher(effect, opcode, index, value, ptr, opt);
    }
    std::string text(int32_t opcode, int32_t index = 0)
    {
        char buffer[256] = {};
        call(opcode, index, 0, buffer);
        return buffer;
    }
    vst2::AEffect* effect;
};

}  // namespace hosttest
