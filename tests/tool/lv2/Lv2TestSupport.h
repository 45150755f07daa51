// What the LV2 host's tests share: the hostile LV2 plug-in's bundle written
// from the templates beside its source, and small file helpers.
#pragma once

#include <filesystem>
#include <fstream>
#include <string>
#include <utility>

namespace lv2test {

inline constexpr const char* kHostile = "urn:qlume:test:hostile";

inline std::string fileUri(const std::string& path) { return "file://" + std::filesystem::absolute(path).string(); }

inline void writeText(const std::string& path, const std::string& text)
{
    std::filesystem::create_directories(std::filesystem::path(path).parent_path());
    std::ofstream(path) << text;
}

inline std::string readText(const std::string& path)
{
    std::ifstream in(path);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// The hostile plug-in's bundle in folder/NAME.lv2, from the templates beside
// its source: its name, URI and binary as given, and any further Turtle for
// the plug-in (features).
inline std::string writeHostileBundle(const std::string& folder, const std::string& bundle, const std::string& name,
                                      const std::string& uri = kHostile,
                                      const std::string& binary = QLUME_HOSTILE_LV2_PATH, const std::string& extra = "")
{
    const std::string dir = folder + "/" + bundle + ".lv2";
    for (const char* file : {"manifest.ttl", "plugin.ttl"}) {
        std::string text = readText(QLUME_SOURCE_DIR "/tests/tool/lv2/hostile/" + std::string(file) + ".in");
        for (const auto& [key, value] : {std::pair<std::string, std::string>{"@URI@", uri},
                                         {"@NAME@", name},
                                         {"@BINARY@", fileUri(binary)},
                                         {"@EXTRA@", extra}})
            for (size_t at; (at = text.find(key)) != std::string::npos;)
                text.replace(at, key.size(), value);
        writeText(dir + "/" + file, text);
    }
    return dir;
}

}  // namespace lv2test
