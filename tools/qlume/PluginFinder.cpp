/*
 * Turns a plug-in's name, path or URI into the place to load it from, or throws a ToolError that
 * says where it looked. resolvePlugin settles the format first, then tries LV2 URIs and folders,
 * then file paths, and last a search by name in the formats allowed. Q-LUME's own library takes a
 * separate route through resolveOwnPlugin, which tries build trees and the install prefix before
 * the same search folders. The file system calls take an error_code, so an unreadable folder is
 * passed over and does not end the search.
 */
#include "tools/qlume/PluginFinder.h"
#include "Text.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <sstream>
#include <system_error>

#include "tools/qlume/Parameters.h"
#include "tools/qlume/ToolError.h"
#include "tools/qlume/lv2/Lv2Host.h"

namespace fs = std::filesystem;

namespace qlume {

namespace {

// A null list, as getenv gives for an unset variable, adds nothing. Empty parts are dropped:
// "/a::/b" gives /a and /b.
void appendPathList(const char* list, std::vector<std::string>& out)
{
    if (!list)
        return;
    std::stringstream stream(list);
    std::string item;
    while (std::getline(stream, item, ':'))
        if (!item.empty())
            out.push_back(item);
}

bool isLibrary(const fs::path& path)
{
    // This overload answers false for a file that cannot be examined and does not throw. A link to
    // a library counts; libx.so.1 does not, its extension being ".1".
    std::error_code error;
    return fs::is_regular_file(path, error) && path.extension() == ".so";
}

// Library files looked at when suggesting names: enough for any real system.
constexpr size_t kMaxLibrariesListed = 20000;
// A limit for each format's list, so a message that covers both formats can show ten names.
constexpr size_t kNearestShown = 5;

// A plug-in name matches a file's stem ignoring case and a trailing "-vst" or
// "_vst" on either, so "mverb" finds MVerb-vst.so and "dragonflyhallreverb"
// finds DragonflyHallReverb-vst.so.
bool stemMatches(const fs::path& file, const std::string& name)
{
    // The .so goes first, because the suffix is at the end only without it: MVerb-vst.so becomes
    // mverb-vst, then mverb. The size test keeps a name that is nothing but the suffix from
    // becoming empty.
    auto bare = [](std::string text) {
        text = lowerCase(text);
        if (text.ends_with(".so"))
            text.resize(text.size() - 3);
        if (text.size() > 4 && (text.ends_with("-vst") || text.ends_with("_vst")))
            text.resize(text.size() - 4);
        return text;
    };
    return bare(file.filename().string()) == bare(name);
}

}  // namespace

// Linux's /proc/self/exe link names the running binary however it was started. The result is empty
// on failure, and resolveOwnPlugin then leaves out the places beside the tool.
std::string executableDir()
{
    std::error_code error;
    fs::path self = fs::read_symlink("/proc/self/exe", error);
    return error ? std::string() : self.parent_path().string();
}

std::vector<std::string> closestPluginNames(const std::string& name, const std::vector<std::string>& dirs, size_t count)
{
    std::vector<std::string> stems;
    for (const std::string& dir : dirs) {
        std::error_code error;
        if (!fs::is_directory(dir, error))
            continue;
        auto options = fs::directory_options::follow_directory_symlink | fs::directory_options::skip_permission_denied;
        // Advanced with increment(error) because ++ could throw. An error ends the walk of this
        // folder and the next one is tried; the limit on stems holds for all folders together.
        for (fs::recursive_directory_iterator it(dir, options, error), end;
             !error && it != end && stems.size() < kMaxLibrariesListed; it.increment(error))
            if (isLibrary(it->path()))
                stems.push_back(it->path().stem().string());
    }
    // unique() drops equal neighbours only, hence the sort: a library present in two folders is
    // suggested once.
    std::sort(stems.begin(), stems.end());
    stems.erase(std::unique(stems.begin(), stems.end()), stems.end());
    const std::string wanted = lowerCase(name.ends_with(".so") ? name.substr(0, name.size() - 3) : name);
    std::vector<std::pair<size_t, std::string>> scored;
    for (const std::string& stem : stems) {
        const std::string candidate = lowerCase(stem);
        // A name contained in a file's stem (or the other way round) is as close as it gets.
        const bool contains =
            candidate.find(wanted) != std::string::npos || wanted.find(candidate) != std::string::npos;
        // For mverb, the stem MVerb-vst contains the name and scores 0; a stem with no such
        // overlap scores its edit distance.
        scored.push_back({contains ? 0 : editDistance(wanted, candidate), stem});
    }
    // Stable, so stems with equal scores keep the sorted order from above.
    std::stable_sort(scored.begin(), scored.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
    std::vector<std::string> out;
    for (size_t i = 0; i < scored.size() && i < count; ++i)
        out.push_back(scored[i].second);
    return out;
}

std::string defaultPluginFileName() { return pluginFileName(QLUME_TOOL_ARCH); }

// For the architecture x86_64 this gives qlume-x86_64.so.
std::string pluginFileName(const std::string& arch) { return "qlume-" + arch + ".so"; }

// The order is the priority, as findPluginByName goes through the folders one by one: the
// variables' folders first, then the home and system ones. A folder need not exist; the searches
// skip it then.
std::vector<std::string> pluginSearchDirs()
{
    std::vector<std::string> dirs;
    appendPathList(std::getenv("VST_PATH"), dirs);
    appendPathList(std::getenv("LXVST_PATH"), dirs);
    // An unset or empty HOME is passed over; an empty one would otherwise turn into /.vst at the
    // root.
    if (const char* home = std::getenv("HOME"); home && *home)
        dirs.push_back(std::string(home) + "/.vst");
    dirs.push_back("/usr/local/lib/vst");
    dirs.push_back("/usr/lib/vst");
    if (const char* home = std::getenv("HOME"); home && *home)
        dirs.push_back(std::string(home) + "/.lxvst");
    dirs.push_back("/usr/local/lib/lxvst");
    dirs.push_back("/usr/lib/lxvst");
    return dirs;
}

std::optional<std::string> findPluginByName(const std::string& name, const std::vector<std::string>& dirs)
{
    const std::string wanted = lowerCase(name.ends_with(".so") ? name : name + ".so");
    // An exact file name wins over a match that differs only in case.
    std::optional<std::string> caseInsensitive;
    // An exact match returns at once. The first looser match is remembered and returned only after
    // all folders have been walked, so an exact name in the last folder beats a near one in the
    // first.
    for (const std::string& dir : dirs) {
        std::error_code error;
        if (!fs::is_directory(dir, error))
            continue;
        auto options = fs::directory_options::follow_directory_symlink | fs::directory_options::skip_permission_denied;
        for (fs::recursive_directory_iterator it(dir, options, error), end; !error && it != end; it.increment(error)) {
            const fs::path& path = it->path();
            if (!isLibrary(path))
                continue;
            const std::string file = path.filename().string();
            if (file == name || file == name + ".so")
                return path.string();
            if (!caseInsensitive && (lowerCase(file) == wanted || stemMatches(path, name)))
                caseInsensitive = path.string();
        }
    }
    return caseInsensitive;
}

PluginFormat parsePluginFormat(const std::optional<std::string>& text)
{
    if (!text || *text == "any")
        return PluginFormat::any;
    if (lowerCase(*text) == "vst2" || lowerCase(*text) == "vst")
        return PluginFormat::vst2;
    if (lowerCase(*text) == "lv2")
        return PluginFormat::lv2;
    throw ToolError(kExitUsage, "--plugin-format " + *text + ": use vst2, lv2 or any");
}

namespace {

// Takes the opening of the message by value and returns it extended; the caller throws it. The
// format decides which halves appear: any gets both, vst2 and lv2 just their own.
std::string notFoundMessage(const std::string& given, PluginFormat format, std::string message)
{
    const std::vector<std::string> dirs = pluginSearchDirs();
    if (format != PluginFormat::lv2) {
        const std::vector<std::string> near = closestPluginNames(given, dirs, kNearestShown);
        if (!near.empty()) {
            message += "; closest names found:";
            for (const std::string& name : near)
                message += " " + name;
        }
    }
    if (format != PluginFormat::vst2) {
        const std::vector<std::string> near = lv2::closestNames(given, kNearestShown);
        if (!near.empty()) {
            message += "\nclosest LV2 plug-ins:";
            for (const std::string& name : near)
                message += "\n  " + name;
        }
    }
    if (format != PluginFormat::lv2) {
        message += "\nsearched (recursively):";
        for (const std::string& dir : dirs)
            message += "\n  " + dir;
    }
    if (format != PluginFormat::vst2) {
        // An LV2_PATH that is set but empty is described like an unset one.
        message += std::string("\nsearched for LV2 bundles (") +
                   (std::getenv("LV2_PATH") && *std::getenv("LV2_PATH") ? "LV2_PATH" : "lilv's default path") + "):";
        for (const std::string& dir : lv2::searchPath())
            message += "\n  " + dir;
    }
    return message;
}

}  // namespace

std::string resolvePlugin(const std::optional<std::string>& given, PluginFormat format)
{
    if (!given)
        return resolveOwnPlugin(QLUME_TOOL_ARCH);
    std::string name = *given;
    // A prefix picks the format ("lv2:" in front of a URI keeps the URI whole).
    for (const auto& [prefix, picked] : {std::pair{"vst2:", PluginFormat::vst2}, std::pair{"lv2:", PluginFormat::lv2}})
        if (lowerCase(name).starts_with(prefix) && name.size() > std::strlen(prefix)) {
            // A bare "lv2:" does not get here and stays a name. A prefix settles an open format:
            // lv2:amp under any is looked up as amp among LV2 plug-ins, while under vst2 it is
            // refused.
            name = name.substr(std::strlen(prefix));
            if (format != PluginFormat::any && format != picked)
                throw ToolError(kExitUsage, "--plugin " + *given + " contradicts --plugin-format");
            format = picked;
            break;
        }
    // "qlume" names the Q-LUME library beside this tool, like no --plugin at all.
    if (lowerCase(name) == "qlume" && format != PluginFormat::lv2)
        return resolveOwnPlugin(QLUME_TOOL_ARCH);
    std::error_code error;
    const bool isFile = fs::is_regular_file(name, error);
    // An LV2 bundle is a folder, so a regular file is kept out of this branch, and an existing
    // folder or a URI is not tried as a VST 2 name unless the format is vst2.
    if (format != PluginFormat::vst2 && !isFile && (lv2::looksLikeUri(name) || fs::is_directory(name, error))) {
        if (auto found = lv2::find(name))
            return *found;
        throw ToolError(kExitPluginLoad,
                        notFoundMessage(name, PluginFormat::lv2, "no LV2 plug-in has the URI " + name));
    }
    // A slash marks a path, which is taken as it stands or refused, not searched for. A bare name
    // that is a file in the current folder also wins over the search folders.
    if (name.find('/') != std::string::npos || isFile) {
        if (isFile)
            return name;
        throw ToolError(kExitPluginLoad, "plug-in '" + name + "' does not exist");
    }
    std::optional<std::string> vst2Found, lv2Found;
    if (format != PluginFormat::lv2)
        vst2Found = findPluginByName(name, pluginSearchDirs());
    // Where a VST 2 library has the name, only the LV2 URIs and bundle names
    // are compared with it, not the plug-in names, which cost a second to read.
    if (format != PluginFormat::vst2)
        lv2Found = lv2::find(name, !vst2Found);
    // Two matches are an error and not a silent choice; the message names both and the prefixes
    // that settle it.
    if (vst2Found && lv2Found)
        throw ToolError(kExitPluginLoad, "'" + name + "' names both a VST 2 plug-in (" + *vst2Found +
                                             ") and an LV2 plug-in (" + lv2::uriOf(*lv2Found) + "); write vst2:" +
                                             name + " or lv2:" + name + " (or give --plugin-format vst2|lv2)");
    if (vst2Found)
        return *vst2Found;
    if (lv2Found)
        return *lv2Found;
    throw ToolError(kExitPluginLoad, notFoundMessage(name, format, "plug-in '" + name + "' not found"));
}

std::string resolveOwnPlugin(const std::string& arch)
{
    const bool native = arch == QLUME_TOOL_ARCH;
    const std::string file = pluginFileName(arch);
    // Beside the tool in the build tree (build/<preset>/tools/qlume/qlume, the
    // other targets' trees being build/<arch>), or under the install prefix;
    // then the build tree the tool was built in, wherever the tool is now.
    const std::string exeDir = executableDir();
    std::vector<std::string> candidates;
    std::error_code ignored;
    if (!exeDir.empty()) {
        // CMakeCache.txt two levels up marks a build tree. From build/dev/tools/qlume the places
        // are build/dev/host, for the tool's own architecture only, and build/arm64/host when arch
        // is arm64.
        if (fs::exists(exeDir + "/../../CMakeCache.txt", ignored)) {
            if (native)
                candidates.push_back(exeDir + "/../../host/" + file);
            candidates.push_back(exeDir + "/../../../" + arch + "/host/" + file);
        }
        candidates.push_back(exeDir + "/../lib/vst/" + file);
    }
    // Two steps up from the library give its build tree, and a third gives the folder that holds
    // the trees: build/dev/host/qlume-x.so leads to build/dev, then build.
    const fs::path builtTree = fs::path(QLUME_TOOL_BUILT_PLUGIN).parent_path().parent_path();
    if (native)
        candidates.push_back(QLUME_TOOL_BUILT_PLUGIN);
    else
        candidates.push_back((builtTree.parent_path() / arch / "host" / file).string());
    std::vector<std::string> searched;
    for (const std::string& candidate : candidates) {
        std::error_code error;
        // weakly_canonical also accepts a path that does not exist. It removes the ".." parts, so
        // the message reads clearly and two spellings of one place are listed once.
        const std::string place = fs::weakly_canonical(candidate, error).string();
        if (fs::is_regular_file(place, error))
            return place;
        if (std::find(searched.begin(), searched.end(), place) == searched.end())
            searched.push_back(place);
    }
    const std::vector<std::string> dirs = pluginSearchDirs();
    if (auto found = findPluginByName(file, dirs))
        return *found;
    std::string message = "Q-LUME plug-in " + file + " not found (build it with cmake --build --preset " + arch +
                          ", or give --plugin with its path, e.g. from the " + arch + " archive); searched:";
    for (const std::string& place : searched)
        message += "\n  " + place;
    for (const std::string& dir : dirs)
        message += "\n  " + dir + " (recursively)";
    throw ToolError(kExitPluginLoad, message);
}

}  // namespace qlume
