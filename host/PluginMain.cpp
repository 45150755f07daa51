// The library's only export.
#include "host/Entry.h"
#include "instrument/QLume.h"

namespace {
// createEffect takes ownership of the returned object and destroyEffect deletes it through
// Plugin*.
mpc::Plugin* makeQLume() { return new QLume(); }
}  // namespace

extern "C" __attribute__((visibility("default"))) vst2::AEffect* VSTPluginMain(vst2::AudioMasterCallback audioMaster)
{
    return mpc::createEffect(audioMaster, &makeQLume);
}
