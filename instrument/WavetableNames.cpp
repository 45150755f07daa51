/*
 * Copies the compile-time wavetable names into owned strings, keeping table order, with one vector
 * allocation.
 */
#include "instrument/WavetableNames.h"

namespace qlume {

std::vector<std::string> wavetableNameList()
{
    std::vector<std::string> names;
    names.reserve(wavetableNames.size());
    for (const WavetableName& name : wavetableNames)
        names.emplace_back(name.view());
    return names;
}

}  // namespace qlume
