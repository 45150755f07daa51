/*
 * Turns one patch file into a PatchFile, gathering faults in the caller's list instead of stopping
 * at the first. Each line is trimmed, then split into a leading id, a separator and a value; '='
 * stores a parameter setting and ':' fills a header field or the tags. Checks that need the whole
 * file, such as missing headers and length limits, run after the last line. The returned patch may
 * be partly filled, so the caller must look at the error list before using it.
 */
#include "tools/presetgen/PatchFile.h"

#include <filesystem>
#include <fstream>

#include "tools/qlume/Text.h"

namespace presetgen {

namespace {

// The program-name limit of VST 2 hosts.
constexpr size_t kMaxNameLength = 24;
// One line in a list or a tooltip.
constexpr size_t kMaxDescriptionLength = 100;

// Upper case is left out, so "Name: x" yields an empty key and is reported as a malformed line.
bool isIdCharacter(char c) { return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_'; }

// Printable ASCII only, so the texts go unchanged into JSON, Turtle and HTML.
bool isPlainText(const std::string& text)
{
    // Bytes above 0x7F are refused whether char is signed (negative, so below 0x20) or unsigned
    // (above 0x7E). A tab inside a line is refused too.
    for (const char c : text)
        if (c < 0x20 || c > 0x7E)
            return false;
    return true;
}

}  // namespace

PatchFile readPatchFile(const std::string& path, std::vector<std::string>& errors)
{
    PatchFile patch;
    patch.path = path;
    patch.slug = std::filesystem::path(path).stem().string();
    std::ifstream in(path);
    if (!in) {
        errors.push_back(path + ": cannot read the file");
        return patch;
    }
    auto fault = [&](int line, const std::string& what) {
        errors.push_back(path + ":" + std::to_string(line) + ": " + what);
    };
    bool seen[3] = {false, false, false};
    std::string* fields[3] = {&patch.name, &patch.category, &patch.description};
    const char* keys[3] = {"name", "category", "description"};
    bool tagsSeen = false;
    std::string text;
    int line = 0;
    while (std::getline(in, text)) {
        ++line;
        // Trimming '\r' lets files with CRLF line ends pass the plain-text check below.
        text = qlume::trimmed(text, " \t\r");
        if (text.empty() || text[0] == '#')
            continue;
        if (!isPlainText(text)) {
            fault(line, "only printable ASCII characters are allowed");
            continue;
        }
        // "cutoff = 5200" splits into key "cutoff" and rest "= 5200", then value "5200". "cut off
        // = 1" leaves "off = 1" as the rest, which starts with no separator and is a fault.
        size_t idEnd = 0;
        while (idEnd < text.size() && isIdCharacter(text[idEnd]))
            ++idEnd;
        const std::string key = text.substr(0, idEnd);
        const std::string after = qlume::trimmed(text.substr(idEnd));
        if (key.empty() || after.empty() || (after[0] != ':' && after[0] != '=')) {
            fault(line, "neither 'key: text' nor 'id = value': " + text);
            continue;
        }
        const std::string value = qlume::trimmed(after.substr(1));
        if (value.empty()) {
            fault(line, "'" + key + "' has no value");
            continue;
        }
        if (after[0] == '=') {
            // Repeated ids are not looked for here; the line number is kept so that buildPatch can
            // report them.
            patch.settings.push_back({key, value, line});
            continue;
        }
        if (key == "tags") {
            if (tagsSeen)
                fault(line, "tags given twice");
            tagsSeen = true;
            size_t start = 0;
            // The bound is inclusive so that a trailing comma counts: "a,b," has size 4, and the
            // pass at start 4 finds an empty tag.
            while (start <= value.size()) {
                const size_t comma = std::min(value.find(',', start), value.size());
                const std::string tag = qlume::trimmed(value.substr(start, comma - start));
                if (tag.empty())
                    fault(line, "an empty tag");
                else
                    patch.tags.push_back(qlume::lowerCase(tag));
                start = comma + 1;
            }
            continue;
        }
        bool known = false;
        for (int k = 0; k < 3; ++k) {
            if (key != keys[k])
                continue;
            known = true;
            if (seen[k])
                fault(line, key + " given twice");
            seen[k] = true;
            *fields[k] = value;
        }
        if (!known)
            fault(line, "unknown header '" + key + "' (name, category, description, tags)");
    }
    // A header with an empty value never reaches seen, so "name:" is reported both as having no
    // value and as missing.
    for (int k = 0; k < 3; ++k)
        if (!seen[k])
            errors.push_back(path + ": no " + keys[k] + " line");
    if (patch.name.size() > kMaxNameLength)
        errors.push_back(path + ": the name '" + patch.name + "' is longer than " + std::to_string(kMaxNameLength) +
                         " characters (the program-name limit)");
    if (patch.description.size() > kMaxDescriptionLength)
        errors.push_back(path + ": the description is longer than " + std::to_string(kMaxDescriptionLength) +
                         " characters");
    // The slug becomes file names and part of a preset URI, and this character set needs no
    // escaping in either.
    bool slugOk = !patch.slug.empty();
    for (const char c : patch.slug)
        slugOk = slugOk && ((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-');
    if (!slugOk)
        errors.push_back(path + ": the file name must be lower-case letters, digits and '-' (it is the slug)");
    return patch;
}

}  // namespace presetgen
