#include "tools/qlume/Commands.h"
#include "tools/qlume/ToolError.h"
namespace qlume {
int runSample(const CommandArgs&) { throw ToolError(kExitInternal, "sample: not yet"); }
}  // namespace qlume
