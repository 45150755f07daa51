/*
 * Copies the division table's names, so a choice's position is also its table index.
 */
#include "instrument/LfoDivisions.h"

namespace qlume {

std::vector<std::string> lfoDivisionNames()
{
    std::vector<std::string> names;
    names.reserve(lfoDivisions.size());
    for (const LfoDivision& division : lfoDivisions)
        names.emplace_back(division.name);
    return names;
}

}  // namespace qlume
