#pragma once
// Small text helpers the tool's commands share: names, choice texts and file
// extensions compare without case, typed lines without surrounding blanks.
#include <algorithm>
#include <cctype>
#include <filesystem>
#include <string>

namespace qlume {

// ASCII lower case.
inline std::string lowerCase(std::string text)
{
    std::transform(text.begin(), text.end(), text.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return text;
}

// The text without the given blanks (spaces and tabs by default) at either end.
inline std::string trimmed(const std::string& text, const char* blanks = " \t")
{
    const size_t first = text.find_first_not_of(blanks);
    if (first == std::string::npos)
        return {};
    return text.substr(first, text.find_last_not_of(blanks) - first + 1);
}

// A path's extension in lower case (".wav", ".FLAC" -> ".flac"): how the tool
// picks a file format.
inline std::string lowerExtension(const std::string& path)
{
    return lowerCase(std::filesystem::path(path).extension().string());
}

}  // namespace qlume
