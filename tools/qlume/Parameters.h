// The plug-in's parameters as the tool sees them: from Q-LUME's JSON
// descriptor where the plug-in offers one ('MPcs' vendor call), else from
// the plain VST 2 name, label and display calls. Parameters are found by
// id, name or index, and set from "ID=VALUE" texts.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "tools/qlume/PluginHost.h"

namespace qlume {

struct ParamEntry {
    int32_t index = 0;
    std::string id;  // empty without a descriptor
    std::string name;
    std::string unit;
    std::string kind;  // "float", "int", "bool", "choice"; empty without a descriptor
    bool described = false;
    float min = 0.0f, max = 1.0f, defaultValue = 0.0f;
    std::vector<std::string> choices;
};

// The descriptor text the plug-in hands out, parsed; nothing when it offers none.
std::optional<nlohmann::json> readDescriptor(PluginHost& host);
// Plain values of every parameter (value exchange); empty without a descriptor.
std::vector<float> readPlainValues(PluginHost& host, int32_t count);

class ParameterTable {
public:
    static ParameterTable read(PluginHost& host);

    const std::vector<ParamEntry>& entries() const { return entries_; }
    const std::optional<nlohmann::json>& descriptor() const { return descriptor_; }
    // By id, then exact name, then name ignoring case, then index.
    const ParamEntry* find(const std::string& key) const;
    // Up to count ids or names closest to key (by edit distance; substrings first).
    std::vector<std::string> nearest(const std::string& key, size_t count) const;

private:
    std::vector<ParamEntry> entries_;
    std::optional<nlohmann::json> descriptor_;
};

// Applies "ID=VALUE": the value in the parameter's unit or its display text
// ("Saw", "1/8 D", "On") through effString2Parameter; "@0.25" sets the
// normalized value directly. Plug-ins that do not parse texts are searched
// for a position showing that text or number. Throws ToolError: kExitUsage
// for a malformed assignment or an unknown parameter, kExitPluginRefused for
// a value the plug-in does not take; both list the nearest matches.
void applySetting(PluginHost& host, const ParameterTable& table, const std::string& assignment);

// Edit distance, ignoring case.
size_t editDistance(const std::string& a, const std::string& b);

}  // namespace qlume
