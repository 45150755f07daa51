// The LV2 library's only export: Q-LUME's descriptor.
#include "instrument/QLume.h"
#include "lv2/Binding.h"
#include "lv2/QLumeLv2.h"

namespace {
mpc::Plugin* makeQLume() { return new QLume(); }
}  // namespace

extern "C" __attribute__((visibility("default"))) const LV2_Descriptor* lv2_descriptor(uint32_t index)
{
    // Static, so the address returned below stays valid between calls; the first call builds it,
    // whatever index it asks for.
    static const mpc::lv2::Descriptor qlume = mpc::lv2::makeDescriptor(qlume::lv2::kPluginUri, &makeQLume);
    return index == 0 ? &qlume.lv2 : nullptr;
}
