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
    float skew = 1.0f;
    bool log = false;
    std::vector<std::string> choices;
    // effCanBeAutomated, asked of described parameters only: Q-LUME's
    // control-surface mirror answers no and ignores setParameter, so the
    // tool sets those by text.
    bool automatable = true;
    // The group the plug-in puts the parameter in (effGetParameterProperties'
    // category label, where it gives one); empty otherwise.
    std::string category;
};

// How --set treats a value outside a parameter's range.
struct SettingOptions {
    bool clamp = false;            // clamp it (with a warning) instead of refusing it
    bool verbose = false;          // say which value was taken where the display does not show it as given
    std::string source = "--set";  // where the assignment came from, for the messages
    bool clampOffered = true;      // whether the messages may point to --clamp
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

// Applies "ID=VALUE", checked before the plug-in sees it. With a descriptor:
// the whole value is a number in the parameter's unit (optionally followed by
// the unit), within the range; a choice by exact name, index or unique name
// ignoring case; a switch On/Off/1/0. The plug-in receives the number or the
// exact choice name through effString2Parameter. Without a descriptor the
// value is handed over (or searched for among the positions) and taken when
// the display read back shows it. "@0.25" sets the normalized value; where
// the plug-in ignores setParameter for that index, the equivalent text is
// sent instead. Throws ToolError: kExitUsage for a malformed assignment, an
// unknown parameter, a value of no accepted form or out of range (each lists
// what is accepted); kExitPluginRefused for a value the plug-in did not take.
// Returns the parameter set.
const ParamEntry& applySetting(PluginHost& host, const ParameterTable& table, const std::string& assignment,
                               const SettingOptions& options = {});

// For a parameter without a descriptor: the normalized position whose display
// shows value, or whose displayed number is nearest the number asked for
// within a small relative tolerance (float rounding in the plug-in's own
// conversions); nothing when none does. Probes positions on host and leaves
// the parameter as it was, so the play prompt searches on a silent instance.
std::optional<float> positionShowing(PluginHost& host, const ParamEntry& entry, const std::string& value);

// "cutoff ('Cutoff', index 11) = 1200 Hz, shows '1200'": the value and
// display text read back from the plug-in.
std::string describeValue(PluginHost& host, const ParamEntry& entry);

// The plain value a normalized one stands for, by the descriptor's mapping.
double plainFromNormalized(const ParamEntry& entry, double normalized);

// The text --set hands the plug-in for a normalized value of a described
// parameter (a number in its unit, a choice name, On or Off).
std::string normalizedText(const ParamEntry& entry, double normalized);

// Edit distance, ignoring case.
size_t editDistance(const std::string& a, const std::string& b);

}  // namespace qlume
