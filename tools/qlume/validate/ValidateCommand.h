// The `qlume validate` command (its options and exit status); see --help.
#pragma once

#include <string>
#include <vector>

namespace qlume {

int runValidate(const std::vector<std::string>& args);

}  // namespace qlume
