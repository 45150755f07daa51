// How an LV2 plug-in travels through the tool: as the text "lv2:URI" in the
// place where a VST 2 plug-in's library path goes (PluginFinder resolves
// names to it, PluginHost::load opens it through Lv2Plugin).
#pragma once

#include <cstring>
#include <string>

namespace qlume::lv2 {

inline constexpr const char* kPrefix = "lv2:";
// Q-LUME's own LV2 build.
inline constexpr const char* kQlumeUri = "urn:qlume:synth";

inline bool isLv2Path(const std::string& path) { return path.starts_with(kPrefix); }

// "lv2:URI" -> URI.
inline std::string uriOf(const std::string& path) { return isLv2Path(path) ? path.substr(std::strlen(kPrefix)) : path; }

}  // namespace qlume::lv2
