/*
 * Locates the factory bank on disk, reads its index into a list of patches and looks patches up by
 * name. open() takes the first search directory that holds an index and hands it to load(), which
 * checks each entry before adding it. Look-ups ignore case and surrounding blanks, and accept the
 * beginning of a name if it fits just one entry. Trouble with the bank's files throws kExitFile,
 * while a patch name that find() cannot settle throws kExitUsage.
 */
#include "tools/qlume/FactoryBank.h"

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>

#include <nlohmann/json.hpp>

#include "tools/qlume/Parameters.h"
#include "tools/qlume/PluginFinder.h"
#include "tools/qlume/Text.h"
#include "tools/qlume/ToolError.h"

namespace fs = std::filesystem;

namespace qlume {

namespace {

constexpr const char* kIndexFile = "index.json";

std::string lower(std::string_view text) { return lowerCase(std::string(text)); }

// How many of the bank's names a failed look-up lists.
constexpr size_t kListedCandidates = 6;

}  // namespace

// An exact name or slug wins over any prefix. Returns a pointer into kBankCategories, or nullptr
// when nothing fits or several do. Slugs are compared as written against a lower-case key, so the
// table must hold them in lower case.
const BankCategory* findBankCategory(const std::string& text)
{
    const std::string key = lowerCase(trimmed(text));
    // Every name starts with an empty key, so it is refused up front.
    if (key.empty())
        return nullptr;
    for (const BankCategory& c : kBankCategories)
        if (lower(c.name) == key || c.slug == key)
            return &c;
    const BankCategory* found = nullptr;
    for (const BankCategory& c : kBankCategories)
        if (lower(c.name).starts_with(key) || std::string(c.slug).starts_with(key)) {
            // A second match makes the prefix ambiguous.
            if (found)
                return nullptr;
            found = &c;
        }
    return found;
}

// The order is the priority open() follows: beside the executable, then the user's home, then the
// system directory.
std::vector<std::string> FactoryBank::searchDirs()
{
    std::vector<std::string> dirs;
    if (const std::string exeDir = executableDir(); !exeDir.empty()) {
        dirs.push_back(exeDir + "/../../presets");  // build/<preset>/tools/qlume/qlume
        dirs.push_back(exeDir + "/../share/qlume/presets");
    }
    if (const char* home = std::getenv("HOME"); home && *home)
        dirs.push_back(std::string(home) + "/.local/share/qlume/presets");
    dirs.push_back("/usr/share/qlume/presets");
    // Resolving ".." lets equal places compare equal: with the executable in /usr/bin,
    // "/usr/bin/../share/qlume/presets" becomes the system directory below. weakly_canonical
    // accepts paths that do not exist; on an error the path stays as it was.
    for (std::string& dir : dirs) {
        std::error_code error;
        const fs::path canonical = fs::weakly_canonical(dir, error);
        if (!error)
            dir = canonical.string();
    }
    // Duplicates are dropped by a linear search, since sorting would lose the priority order.
    std::vector<std::string> unique;
    for (const std::string& dir : dirs)
        if (std::find(unique.begin(), unique.end(), dir) == unique.end())
            unique.push_back(dir);
    return unique;
}

FactoryBank FactoryBank::open()
{
    const std::vector<std::string> dirs = searchDirs();
    for (const std::string& dir : dirs) {
        std::error_code error;
        // The error_code overload turns an unreadable directory into a plain miss. Once an index
        // is found the choice is final: if load() throws, later directories are not tried.
        if (fs::is_regular_file(fs::path(dir) / kIndexFile, error))
            return load(dir);
    }
    std::string message = "no factory bank found (build it, or install the qlume-vst package); searched:";
    for (const std::string& dir : dirs)
        message += "\n  " + dir;
    throw ToolError(kExitFile, message);
}

FactoryBank FactoryBank::load(const std::string& dir)
{
    const std::string indexPath = (fs::path(dir) / kIndexFile).string();
    std::ifstream in(indexPath);
    if (!in)
        throw ToolError(kExitFile, "cannot read the factory bank's index " + indexPath);
    // With exceptions turned off, a syntax error yields a discarded value, which is tested below.
    const nlohmann::json index = nlohmann::json::parse(in, nullptr, false);
    auto malformed = [&](const std::string& what) {
        return ToolError(kExitFile, indexPath + ": " + what + " (rebuild or reinstall the bank)");
    };
    if (index.is_discarded() || !index.is_array())
        throw malformed("not a JSON array of patches");
    FactoryBank bank;
    bank.dir_ = dir;
    for (const nlohmann::json& entry : index) {
        // Reads a required text field. The key is tested before the access because operator[] on a
        // const object requires it to exist.
        auto text = [&](const char* key) {
            if (!entry.is_object() || !entry.contains(key) || !entry[key].is_string())
                throw malformed(std::string("a patch without a \"") + key + "\" text");
            return entry[key].get<std::string>();
        };
        BankPatch patch;
        patch.name = text("name");
        patch.slug = text("slug");
        patch.category = text("category");
        patch.description = text("description");
        const std::string file = text("file");
        // The slash test also stops absolute paths, which would replace dir when joined to it.
        if (file.empty() || file.find('/') != std::string::npos)
            throw malformed("patch '" + patch.name + "' names a file outside the bank: '" + file + "'");
        patch.path = (fs::path(dir) / file).string();
        // Tags are optional: a missing list or an entry that is not text is skipped, not refused.
        if (entry.contains("tags") && entry["tags"].is_array())
            for (const nlohmann::json& tag : entry["tags"])
                if (tag.is_string())
                    patch.tags.push_back(tag.get<std::string>());
        bank.patches_.push_back(std::move(patch));
    }
    return bank;
}

// Returns an index into patches_. With patches "Warm Pad" and "Warm Bass", "warm p" finds the
// first, while "warm" throws and lists both. If several match exactly, the earliest in the index
// wins.
size_t FactoryBank::find(const std::string& name) const
{
    const std::string key = lowerCase(trimmed(name));
    for (size_t i = 0; i < patches_.size(); ++i)
        if (lowerCase(patches_[i].name) == key || lowerCase(patches_[i].slug) == key)
            return i;
    std::vector<size_t> matches;
    // An empty key would match every patch by prefix, so it goes on to the "no factory patch"
    // error.
    if (!key.empty())
        for (size_t i = 0; i < patches_.size(); ++i)
            if (lowerCase(patches_[i].name).starts_with(key) || lowerCase(patches_[i].slug).starts_with(key))
                matches.push_back(i);
    if (matches.size() == 1)
        return matches.front();
    std::string list;
    if (matches.empty()) {
        // The closest names by edit distance, for a typo.
        std::vector<std::pair<size_t, size_t>> byDistance;
        // A name typed in part is compared with as much of each name.
        for (size_t i = 0; i < patches_.size(); ++i)
            byDistance.push_back({std::min(editDistance(key, patches_[i].name),
                                           editDistance(key, patches_[i].name.substr(0, key.size()))),
                                  i});
        // Pairs sort by distance and then by index, so equally close names keep the bank's order.
        std::sort(byDistance.begin(), byDistance.end());
        for (size_t k = 0; k < byDistance.size() && k < kListedCandidates; ++k)
            list += (k ? ", '" : "'") + patches_[byDistance[k].second].name + "'";
        // The list is empty only when the bank has no patches, and the hint is then left out.
        throw ToolError(kExitUsage, "no factory patch '" + name + "'" +
                                        (list.empty() ? "" : " (closest: " + list + "; qlume presets lists them)"));
    }
    for (size_t k = 0; k < matches.size() && k < kListedCandidates; ++k)
        list += (k ? ", '" : "'") + patches_[matches[k]].name + "'";
    if (matches.size() > kListedCandidates)
        list += ", ...";
    throw ToolError(kExitUsage, "factory patch '" + name + "' is ambiguous: " + std::to_string(matches.size()) +
                                    " patches begin so (" + list + ")");
}

// Opens and reads the bank anew on each call. The path is returned by value, so it outlives the
// temporary bank.
std::string factoryPresetFile(const std::string& name) { return FactoryBank::open().patch(name).path; }

}  // namespace qlume
