// A state's Turtle checked before lilv reads it: lilv trusts that the text
// parses and names a preset, and a text cut short or made up can crash it.
#pragma once

#include <optional>
#include <string>

namespace qlume::lv2 {

struct StateProblem {
    bool otherPlugin = false;  // a sound preset, for another plug-in
    std::string what;
};

// What is wrong with a state's Turtle (a syntax error with its line, no
// pset:Preset in it, or a preset for another plug-in, named), or nothing
// when lilv may read it. baseUri resolves relative names ("<>" is the
// file's own URI); the prefixes lilv's own state texts leave out (atom,
// lv2, pset, rdf, rdfs, state, xsd) are known.
std::optional<StateProblem> stateProblem(const std::string& text, const std::string& baseUri,
                                         const std::string& pluginUri);

}  // namespace qlume::lv2
