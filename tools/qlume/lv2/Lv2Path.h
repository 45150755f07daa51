// How an LV2 plug-in travels through the tool: as the text "lv2:URI" in the
// place where a VST 2 plug-in's library path goes (PluginFinder resolves
// names to it, PluginHost::load opens it through Lv2Plugin).
#pragma once

#include <algorithm>
#include <cctype>
#include <cstring>
#include <string>

namespace qlume::lv2 {

inline constexpr const char* kPrefix = "lv2:";
// Q-LUME's own LV2 build.
inline constexpr const char* kQlumeUri = "urn:qlume:synth";

inline bool isLv2Path(const std::string& path) { return path.starts_with(kPrefix); }

// "lv2:URI" -> URI.
inline std::string uriOf(const std::string& path) { return isLv2Path(path) ? path.substr(std::strlen(kPrefix)) : path; }

// Whether the text names an LV2 URI ("urn:...", "scheme://...") rather than a file or a name.
inline bool looksLikeUri(const std::string& given)
{
    if (given.starts_with("urn:"))
        return true;
    const size_t scheme = given.find("://");
    return scheme != std::string::npos && scheme > 0 &&
           std::all_of(given.begin(), given.begin() + static_cast<std::ptrdiff_t>(scheme),
                       [](unsigned char c) { return std::isalnum(c) || c == '+' || c == '-' || c == '.'; });
}

}  // namespace qlume::lv2
