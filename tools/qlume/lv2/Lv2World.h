// The LV2 side of finding plug-ins: the process's one lilv world (LV2_PATH
// when it is set, otherwise lilv's default path), the URID map every
// instance shares, and the lookup of a plug-in by URI, bundle folder or name.
//
// Bundles named by folder are loaded into the world when they are found,
// before any fork, so every supervised child sees them.
#pragma once

#include <lilv/lilv.h>
#include <lv2/urid/urid.h>

#include <optional>
#include <string>
#include <vector>

#include "tools/qlume/lv2/Lv2Host.h"

namespace qlume::lv2 {

// The world, loaded on first use.
LilvWorld* world();
// The plug-in of this URI, or nullptr.
const LilvPlugin* pluginByUri(const std::string& uri);
// Every plug-in the world knows, in lilv's order.
std::vector<const LilvPlugin*> allPlugins();
// The plug-in's name (doap:name), or its URI when it gives none.
std::string pluginName(const LilvPlugin* plugin);

// URIDs: one map for the whole process, safe from any thread.
LV2_URID_Map* uridMap();
LV2_URID_Unmap* uridUnmap();
LV2_URID urid(const char* uri);

// searchPath, find and closestNames: Lv2Host.h (the module answers them through these).

}  // namespace qlume::lv2
