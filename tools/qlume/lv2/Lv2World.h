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

#include "tools/qlume/lv2/Lv2Path.h"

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

// The folders lilv searches, for messages.
std::vector<std::string> searchPath();

// A plug-in given as an LV2 URI ("http://...", "urn:..."), a bundle folder,
// or a name: its "lv2:URI", or nothing when nothing matches. A name is
// matched ignoring case on the plug-in's name, then on the last part of its
// URI ("#stereo", ".../parEQ"), then on its bundle's folder name ("fil4");
// several plug-ins matching at the first level that has any is an error
// listing them (ToolError kExitPluginLoad), and so is a bundle folder whose
// Turtle defines no plug-in or several. Without readNames the names are not
// looked at: reading them means reading every plug-in's whole description
// (a second or so for a few hundred plug-ins), where the URIs and bundles
// come from the manifests alone.
std::optional<std::string> find(const std::string& given, bool readNames = true);
// Names (and URIs) closest to the given one (a few edits away, or holding
// it), for "not found" messages.
std::vector<std::string> closestNames(const std::string& given, size_t count);
// Whether the text names an LV2 URI rather than a file or a name.
bool looksLikeUri(const std::string& given);

}  // namespace qlume::lv2
