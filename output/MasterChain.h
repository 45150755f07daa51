// Placeholder until the output section lands: the master chain's state.
#pragma once

namespace qlume {

struct MasterChain {
};

}  // namespace qlume
