/*
 * Finds LV2 plug-ins through one lilv world per process and numbers URIs for the plug-ins it
 * hosts. The lookups start from world(), which loads on the first call, so the plug-in pointers
 * they pass around belong to that world and are not freed here. find tries a URI, then a bundle
 * folder, then names, and gives back the prefixed URI, nothing, or a ToolError when the request is
 * ambiguous or a folder is unusable. closestNames compares the same three names by edit distance
 * for suggestions. The URID map stands apart: its table is shared between threads and guarded by
 * its own lock.
 */
#include "tools/qlume/lv2/Lv2World.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <filesystem>
#include <mutex>
#include <sstream>
#include <unordered_map>

#include "tools/qlume/Parameters.h"
#include "tools/qlume/Text.h"
#include "tools/qlume/ToolError.h"

namespace fs = std::filesystem;

namespace qlume::lv2 {

namespace {

// The two containers are inverses: ids[uris[n - 1]] == n. Ids start at 1 because LV2 keeps 0 for
// "no URID". Entries are added and not removed, so an id once handed out keeps its meaning for the
// life of the process. Hold lock around any access to either.
struct UridTable {
    std::mutex lock;
    std::unordered_map<std::string, LV2_URID> ids;
    std::deque<std::string> uris;  // uris[id - 1]; a deque never moves what it holds
};

UridTable& table()
{
    static UridTable* uridTable = new UridTable();  // lives until exit: plug-ins may map in their destructors
    return *uridTable;
}

// A new URI gets the next free number and a known one its old number: with an empty table the
// first URI becomes 1, the second 2, and asking for the first again gives 1. A null URI gives 0.
LV2_URID mapUri(LV2_URID_Map_Handle, const char* uri)
{
    if (!uri)
        return 0;
    UridTable& t = table();
    std::lock_guard<std::mutex> guard(t.lock);
    // The id is worked out before the URI is stored, so it matches the slot emplace_back fills
    // next. Both steps must stay under the same lock, or two threads could take one number.
    auto [it, added] = t.ids.try_emplace(uri, static_cast<LV2_URID>(t.uris.size() + 1));
    if (added)
        t.uris.emplace_back(uri);
    return it->second;
}

// The returned pointer is used after the lock is released. That holds because adding to the end of
// a deque leaves its strings in place. An id of 0 or one not handed out yet gives nullptr.
const char* unmapUri(LV2_URID_Unmap_Handle, LV2_URID id)
{
    UridTable& t = table();
    std::lock_guard<std::mutex> guard(t.lock);
    if (id == 0 || id > t.uris.size())
        return nullptr;
    return t.uris[id - 1].c_str();
}

// The handles are null because the callbacks ignore them and go to table() instead.
LV2_URID_Map mapFeature{nullptr, mapUri};
LV2_URID_Unmap unmapFeature{nullptr, unmapUri};

// Plug-ins looked at when suggesting names: more than any real system has.
constexpr size_t kMaxCandidatesListed = 12;

// "urn:example:amp" gives "amp". A URI without a separator comes back whole, and one that ends in
// a separator gives an empty string.
std::string lastUriPart(const std::string& uri)
{
    const size_t cut = uri.find_last_of("#/:");
    return cut == std::string::npos ? uri : uri.substr(cut + 1);
}

// The bundle URI ends in a slash, so parent_path() first drops the empty last part:
// "/usr/lib/lv2/fil4.lv2/" becomes "/usr/lib/lv2/fil4.lv2", whose filename without its ending is
// "fil4". A URI that is no file URI gives an empty stem.
std::string bundleStem(const LilvPlugin* plugin)
{
    char* path = lilv_file_uri_parse(lilv_node_as_uri(lilv_plugin_get_bundle_uri(plugin)), nullptr);
    if (!path)
        return {};
    std::string folder = fs::path(path).parent_path().filename().string();
    lilv_free(path);
    if (folder.ends_with(".lv2"))
        folder.resize(folder.size() - 4);
    return folder;
}

// With 15 plug-ins this prints 12 lines and then "... (15 in all)"; with exactly 12 the loop ends
// before the cut-off line is reached.
std::string candidateList(const std::vector<const LilvPlugin*>& plugins)
{
    std::string text;
    size_t shown = 0;
    for (const LilvPlugin* plugin : plugins) {
        if (shown++ == kMaxCandidatesListed) {
            text += "\n  ... (" + std::to_string(plugins.size()) + " in all)";
            break;
        }
        text += "\n  " + std::string(lilv_node_as_uri(lilv_plugin_get_uri(plugin))) + "  '" + pluginName(plugin) + "'";
    }
    return text;
}

// find compares this text with lilv's bundle URIs as a node, so the path must be absolute, free of
// "." and ".." and closed by a slash.
std::string folderUri(const fs::path& folder)
{
    std::string path = fs::absolute(folder).lexically_normal().string();
    if (!path.ends_with('/'))
        path += '/';
    return "file://" + path;
}

}  // namespace

// The static's initialiser runs once even when threads race for it. The world is not freed, which
// keeps plug-in pointers usable until exit.
LilvWorld* world()
{
    static LilvWorld* loaded = [] {
        LilvWorld* w = lilv_world_new();
        lilv_world_load_all(w);
        return w;
    }();
    return loaded;
}

// The node serves the lookup alone and is freed here, while the plug-in stays the world's. An
// invalid URI makes a null node, which lilv_node_free accepts.
const LilvPlugin* pluginByUri(const std::string& uri)
{
    LilvNode* node = lilv_new_uri(world(), uri.c_str());
    const LilvPlugin* plugin = node ? lilv_plugins_get_by_uri(lilv_world_get_all_plugins(world()), node) : nullptr;
    lilv_node_free(node);
    return plugin;
}

std::vector<const LilvPlugin*> allPlugins()
{
    std::vector<const LilvPlugin*> out;
    const LilvPlugins* plugins = lilv_world_get_all_plugins(world());
    LILV_FOREACH(plugins, it, plugins)
    out.push_back(lilv_plugins_get(plugins, it));
    return out;
}

// The name node belongs to the caller, so its text is copied before it is freed; the URI node
// belongs to the plug-in and is left alone.
std::string pluginName(const LilvPlugin* plugin)
{
    LilvNode* name = lilv_plugin_get_name(plugin);
    std::string text = name ? lilv_node_as_string(name) : lilv_node_as_uri(lilv_plugin_get_uri(plugin));
    lilv_node_free(name);
    return text;
}

LV2_URID_Map* uridMap() { return &mapFeature; }
LV2_URID_Unmap* uridUnmap() { return &unmapFeature; }
LV2_URID urid(const char* uri) { return mapUri(nullptr, uri); }

// A non-empty LV2_PATH replaces the default folders instead of adding to them. Empty items are
// dropped: "/a::/b" gives /a and /b.
std::vector<std::string> searchPath()
{
    std::vector<std::string> dirs;
    if (const char* list = std::getenv("LV2_PATH"); list && *list) {
        std::stringstream stream(list);
        std::string item;
        while (std::getline(stream, item, ':'))
            if (!item.empty())
                dirs.push_back(item);
        return dirs;
    }
    // lilv's default on Linux.
    if (const char* home = std::getenv("HOME"); home && *home)
        dirs.push_back(std::string(home) + "/.lv2");
    dirs.push_back("/usr/local/lib/lv2");
    dirs.push_back("/usr/lib/lv2");
    return dirs;
}

std::optional<std::string> find(const std::string& given, bool readNames)
{
    std::error_code error;
    if (looksLikeUri(given) && !given.starts_with("file://")) {
        if (pluginByUri(given))
            return std::string(kPrefix) + given;
        return std::nullopt;
    }
    // The error_code overload turns an unreadable or absent path into false, so a plain name falls
    // through to the name search below.
    if (fs::is_directory(given, error)) {
        const std::string bundle = folderUri(given);
        if (!fs::is_regular_file(fs::path(given) / "manifest.ttl", error))
            throw ToolError(kExitPluginLoad, "'" + given + "' is a folder but no LV2 bundle: it has no manifest.ttl");
        LilvNode* node = lilv_new_uri(world(), bundle.c_str());
        // A bundle on the search path is loaded already; loading it again would duplicate it.
        std::vector<const LilvPlugin*> inBundle;
        // It asks for the plug-ins afresh on each call, since loading the bundle changes what the
        // world holds. It also uses node, which must therefore outlive the last collect().
        auto collect = [&] {
            inBundle.clear();
            for (const LilvPlugin* plugin : allPlugins())
                if (lilv_node_equals(lilv_plugin_get_bundle_uri(plugin), node))
                    inBundle.push_back(plugin);
        };
        collect();
        if (inBundle.empty()) {
            lilv_world_load_bundle(world(), node);
            collect();
        }
        lilv_node_free(node);
        if (inBundle.empty())
            throw ToolError(kExitPluginLoad, "the LV2 bundle " + given +
                                                 " defines no plug-in (its Turtle did not load: lilv's messages "
                                                 "above say why)");
        if (inBundle.size() > 1)
            throw ToolError(kExitPluginLoad, "the LV2 bundle " + given + " holds " + std::to_string(inBundle.size()) +
                                                 " plug-ins; give one by URI:" + candidateList(inBundle));
        return std::string(kPrefix) + lilv_node_as_uri(lilv_plugin_get_uri(inBundle.front()));
    }
    const std::string wanted = lowerCase(given);
    const std::vector<const LilvPlugin*> plugins = allPlugins();
    using Key = std::string (*)(const LilvPlugin*);
    // The order is the priority: name, end of URI, bundle stem. The first key with any match
    // settles the search, so a unique name wins even if another plug-in's bundle has the same
    // stem, and two matches on one key throw without trying the next.
    const Key keys[] = {
        [](const LilvPlugin* p) { return pluginName(p); },
        [](const LilvPlugin* p) { return lastUriPart(lilv_node_as_uri(lilv_plugin_get_uri(p))); },
        [](const LilvPlugin* p) { return bundleStem(p); },
    };
    for (Key key : keys) {
        // Without readNames the doap names are not asked for and the search starts at the URI's
        // end.
        if (!readNames && key == keys[0])
            continue;
        std::vector<const LilvPlugin*> matches;
        for (const LilvPlugin* plugin : plugins)
            if (lowerCase(key(plugin)) == wanted)
                matches.push_back(plugin);
        if (matches.size() == 1)
            return std::string(kPrefix) + lilv_node_as_uri(lilv_plugin_get_uri(matches.front()));
        if (matches.size() > 1)
            throw ToolError(kExitPluginLoad,
                            "'" + given + "' names " + std::to_string(matches.size()) +
                                " LV2 plug-ins; give one by URI (or by its full name):" + candidateList(matches));
    }
    return std::nullopt;
}

std::vector<std::string> closestNames(const std::string& given, size_t count)
{
    const std::string wanted = lowerCase(given);
    std::vector<std::pair<size_t, std::string>> scored;
    for (const LilvPlugin* plugin : allPlugins()) {
        const std::string name = pluginName(plugin);
        const std::string uri = lilv_node_as_uri(lilv_plugin_get_uri(plugin));
        size_t best = editDistance(wanted, lowerCase(name));
        for (const std::string& other : {lastUriPart(uri), bundleStem(plugin)})
            best = std::min(best, editDistance(wanted, lowerCase(other)));
        // Containing the typed text counts as a perfect match, however long the full name is.
        // Other names must pass the limit below: 2 edits for up to 8 letters, 4 for 12.
        if (lowerCase(name).find(wanted) != std::string::npos || lowerCase(uri).find(wanted) != std::string::npos)
            best = 0;
        // Only names near enough to be what was meant: a typo, not a stranger.
        if (best <= std::max<size_t>(2, wanted.size() / 3))
            scored.push_back({best, "'" + name + "' (" + uri + ")"});
    }
    // Equal scores keep lilv's order, so the same request lists its suggestions in a steady order.
    std::stable_sort(scored.begin(), scored.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
    std::vector<std::string> out;
    for (size_t i = 0; i < scored.size() && i < count; ++i)
        out.push_back(scored[i].second);
    return out;
}

}  // namespace qlume::lv2
