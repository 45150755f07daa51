/*
 * Fetches each library's function table through moduleTable, one accessor for each library.
 */
#include "tools/qlume/AudioLibraries.h"

#include "tools/qlume/Module.h"

namespace qlume {

const SndfileModule& sndfileLibrary() { return moduleTable<SndfileModule>(kSndfileModule); }

const SoxrModule& soxrLibrary() { return moduleTable<SoxrModule>(kSoxrModule); }

}  // namespace qlume
