/*
 * Checks whether Turtle text holds a preset for a given plug-in, without loading it into a lilv
 * world. A serd reader streams the text through callbacks that share one Reading: base and prefix
 * directives update its environment, statements fill its sets, and errors leave a message. The
 * verdict is reached only after the whole text is read, because Turtle may state a subject's type
 * and its lv2:appliesTo in either order.
 */
#include "tools/qlume/lv2/Lv2Turtle.h"

#include <lilv/lilv.h>
#include <lv2/atom/atom.h>
#include <lv2/core/lv2.h>
#include <lv2/presets/presets.h>
#include <lv2/state/state.h>
#include <serd/serd.h>

#include <set>
#include <utility>

namespace qlume::lv2 {

namespace {

struct Reading {
    SerdEnv* env = nullptr;
    // First error only, since later ones often just follow from it; empty means none was reported.
    std::string error;
    std::set<std::string> presets;                            // subjects that are a pset:Preset
    std::set<std::pair<std::string, std::string>> appliesTo;  // (subject, plug-in)
};

// Gives URIs and prefixed names one absolute form, so that lv2:appliesTo and its full URI compare
// equal. A name that cannot be expanded gives an empty string; blank nodes and literals keep their
// own text.
std::string expanded(const SerdEnv* env, const SerdNode* node)
{
    if (!node || !node->buf)
        return {};
    if (node->type == SERD_URI || node->type == SERD_CURIE) {
        SerdNode full = serd_env_expand_node(env, node);
        std::string text = full.buf ? reinterpret_cast<const char*>(full.buf) : "";
        serd_node_free(&full);
        return text;
    }
    return std::string(reinterpret_cast<const char*>(node->buf), node->n_bytes);
}

SerdStatus onBase(void* handle, const SerdNode* uri)
{
    // Later relative URIs resolve against this base, so it must be set as the directive arrives.
    return serd_env_set_base_uri(static_cast<Reading*>(handle)->env, uri);
}

SerdStatus onPrefix(void* handle, const SerdNode* name, const SerdNode* uri)
{
    return serd_env_set_prefix(static_cast<Reading*>(handle)->env, name, uri);
}

SerdStatus onStatement(void* handle, SerdStatementFlags, const SerdNode*, const SerdNode* subject,
                       const SerdNode* predicate, const SerdNode* object, const SerdNode*, const SerdNode*)
{
    auto& reading = *static_cast<Reading*>(handle);
    const std::string s = expanded(reading.env, subject);
    const std::string p = expanded(reading.env, predicate);
    const std::string o = expanded(reading.env, object);
    if (p == LILV_NS_RDF "type" && o == LV2_PRESETS__Preset)
        reading.presets.insert(s);
    if (p == LV2_CORE__appliesTo)
        reading.appliesTo.insert({s, o});
    return SERD_SUCCESS;
}

SerdStatus onError(void* handle, const SerdError* error)
{
    auto& reading = *static_cast<Reading*>(handle);
    if (reading.error.empty()) {
        char text[512];
        vsnprintf(text, sizeof text, error->fmt, *error->args);
        reading.error = "line " + std::to_string(error->line) + ", column " + std::to_string(error->col) + ": " + text;
        // The message ends up inside parentheses, so trailing line breaks are cut.
        while (!reading.error.empty() && reading.error.back() == '\n')
            reading.error.pop_back();
    }
    return SERD_SUCCESS;
}

void setPrefix(SerdEnv* env, const char* name, const char* uri)
{
    serd_env_set_prefix_from_strings(env, reinterpret_cast<const uint8_t*>(name),
                                     reinterpret_cast<const uint8_t*>(uri));
}

}  // namespace

// Returns nullopt if at least one preset in the text applies to pluginUri. The problem's flag is
// true only when the presets name other plug-ins.
std::optional<StateProblem> stateProblem(const std::string& text, const std::string& baseUri,
                                         const std::string& pluginUri)
{
    SerdNode base = serd_node_from_string(SERD_URI, reinterpret_cast<const uint8_t*>(baseUri.c_str()));
    Reading reading;
    reading.env = serd_env_new(&base);
    // Predefined so that text using these prefixes without declaring them still parses; a
    // declaration in the text replaces the entry through onPrefix.
    setPrefix(reading.env, "atom", LV2_ATOM_PREFIX);
    setPrefix(reading.env, "lv2", LV2_CORE_PREFIX);
    setPrefix(reading.env, "pset", LV2_PRESETS_PREFIX);
    setPrefix(reading.env, "rdf", LILV_NS_RDF);
    setPrefix(reading.env, "rdfs", LILV_NS_RDFS);
    setPrefix(reading.env, "state", LV2_STATE_PREFIX);
    setPrefix(reading.env, "xsd", LILV_NS_XSD);
    SerdReader* reader = serd_reader_new(SERD_TURTLE, &reading, nullptr, onBase, onPrefix, onStatement, nullptr);
    serd_reader_set_error_sink(reader, onError, &reading);
    const SerdStatus status = serd_reader_read_string(reader, reinterpret_cast<const uint8_t*>(text.c_str()));
    serd_reader_free(reader);
    // Expanded strings are copies, so the sets outlive the environment.
    serd_env_free(reading.env);
    if (status != SERD_SUCCESS || !reading.error.empty())
        return StateProblem{false, "its Turtle does not parse (" +
                                       (reading.error.empty() ? std::string("a syntax error") : reading.error) + ")"};
    if (reading.presets.empty())
        return StateProblem{false, "it names no pset:Preset"};
    std::string other;
    for (const auto& [subject, plugin] : reading.appliesTo) {
        // An lv2:appliesTo on a subject that is no preset does not count.
        if (!reading.presets.count(subject))
            continue;
        if (plugin == pluginUri)
            return std::nullopt;
        // With presets for A and B and pluginUri C, the message names the last pair in set order.
        other = plugin;
    }
    if (other.empty())
        return StateProblem{false, "its preset says no lv2:appliesTo (for which plug-in it is)"};
    return StateProblem{true, "it is for " + other + ", not for " + pluginUri};
}

}  // namespace qlume::lv2
