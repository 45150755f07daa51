#include "tools/qlume/Commands.h"
#include "tools/qlume/ToolError.h"
namespace qlume {
int runManifest(const CommandArgs&) { throw ToolError(kExitInternal, "manifest: not yet"); }
}  // namespace qlume
