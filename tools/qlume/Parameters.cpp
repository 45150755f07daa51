#include "tools/qlume/Parameters.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>

#include "tools/qlume/ToolError.h"

namespace qlume {

namespace {

constexpr int32_t kDescriptorIndex = vst2::fourCc('M', 'P', 'c', 's');
constexpr intptr_t kDescriptorText = 1;
constexpr intptr_t kReadPlainValues = 3;
// A descriptor longer than this is not one: the plug-in misread the call.
constexpr intptr_t kMaxDescriptorBytes = 64 * 1024 * 1024;
// Positions tried when a plug-in cannot parse a text itself.
constexpr int kProbeSteps = 200;
constexpr int kRefineSteps = 24;

std::string lower(std::string text)
{
    std::transform(text.begin(), text.end(), text.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return text;
}

std::string trim(const std::string& text)
{
    const auto begin = text.find_first_not_of(" \t");
    if (begin == std::string::npos)
        return {};
    return text.substr(begin, text.find_last_not_of(" \t") - begin + 1);
}

std::optional<double> parseNumber(const std::string& text)
{
    const std::string t = trim(text);
    if (t.empty())
        return std::nullopt;
    char* end = nullptr;
    const double value = std::strtod(t.c_str(), &end);
    if (end == t.c_str() || !std::isfinite(value))
        return std::nullopt;
    return value;
}

std::string joinList(const std::vector<std::string>& items)
{
    std::string out;
    for (const std::string& item : items)
        out += (out.empty() ? "" : ", ") + item;
    return out;
}

std::vector<std::string> closest(const std::string& key, const std::vector<std::string>& pool, size_t count)
{
    std::vector<std::pair<size_t, std::string>> scored;
    const std::string k = lower(key);
    for (const std::string& candidate : pool) {
        if (candidate.empty())
            continue;
        const std::string c = lower(candidate);
        const bool contains = !k.empty() && (c.find(k) != std::string::npos || k.find(c) != std::string::npos);
        scored.push_back({contains ? 0 : editDistance(k, c) + 1, candidate});
    }
    std::stable_sort(scored.begin(), scored.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
    std::vector<std::string> out;
    for (const auto& item : scored) {
        if (out.size() == count)
            break;
        if (std::find(out.begin(), out.end(), item.second) == out.end())
            out.push_back(item.second);
    }
    return out;
}

std::string label(const ParamEntry& p)
{
    if (p.id.empty())
        return "'" + p.name + "' (index " + std::to_string(p.index) + ")";
    return p.id + " ('" + p.name + "', index " + std::to_string(p.index) + ")";
}

// For plug-ins without effString2Parameter: the position whose display shows
// the text, or whose displayed number is closest to the one asked for.
std::optional<float> searchDisplay(PluginHost& host, int32_t index, const std::string& text)
{
    const float saved = host.getParameter(index);
    auto displayAt = [&](float v) {
        host.setParameter(index, v);
        return trim(host.dispatchText(vst2::effGetParamDisplay, index));
    };
    const std::string wanted = lower(trim(text));
    const std::optional<double> number = parseNumber(text);
    std::optional<float> best;
    double bestError = INFINITY;
    int bestStep = -1;
    std::vector<double> shown(kProbeSteps + 1, NAN);
    for (int step = 0; step <= kProbeSteps; ++step) {
        const float v = static_cast<float>(step) / kProbeSteps;
        const std::string display = displayAt(v);
        if (lower(display) == wanted) {
            best = v;
            bestError = 0.0;
            break;
        }
        if (auto d = parseNumber(display))
            shown[static_cast<size_t>(step)] = *d;
        if (number && std::isfinite(shown[static_cast<size_t>(step)])) {
            const double error = std::fabs(shown[static_cast<size_t>(step)] - *number);
            if (error < bestError) {
                bestError = error;
                best = v;
                bestStep = step;
            }
        }
    }
    // Between the neighbouring positions the display is assumed monotonic: bisect.
    if (number && bestStep >= 0 && bestError > 0.0) {
        float lo = static_cast<float>(std::max(bestStep - 1, 0)) / kProbeSteps;
        float hi = static_cast<float>(std::min(bestStep + 1, kProbeSteps)) / kProbeSteps;
        const auto a = parseNumber(displayAt(lo)), b = parseNumber(displayAt(hi));
        if (a && b && *a != *b) {
            const bool rising = *b > *a;
            for (int i = 0; i < kRefineSteps; ++i) {
                const float m = 0.5f * (lo + hi);
                const auto d = parseNumber(displayAt(m));
                if (!d)
                    break;
                if (std::fabs(*d - *number) < bestError) {
                    bestError = std::fabs(*d - *number);
                    best = m;
                }
                if ((*d < *number) == rising)
                    lo = m;
                else
                    hi = m;
            }
        }
    }
    host.setParameter(index, saved);
    return best;
}

}  // namespace

size_t editDistance(const std::string& a, const std::string& b)
{
    std::vector<size_t> row(b.size() + 1);
    for (size_t j = 0; j <= b.size(); ++j)
        row[j] = j;
    for (size_t i = 1; i <= a.size(); ++i) {
        size_t diagonal = row[0];
        row[0] = i;
        for (size_t j = 1; j <= b.size(); ++j) {
            const size_t above = row[j];
            const bool same = std::tolower(static_cast<unsigned char>(a[i - 1])) ==
                              std::tolower(static_cast<unsigned char>(b[j - 1]));
            row[j] = std::min({row[j] + 1, row[j - 1] + 1, diagonal + (same ? 0 : 1)});
            diagonal = above;
        }
    }
    return row[b.size()];
}

std::optional<nlohmann::json> readDescriptor(PluginHost& host)
{
    const char* text = nullptr;
    const intptr_t length = host.dispatch(vst2::effVendorSpecific, kDescriptorIndex, kDescriptorText, &text);
    if (length <= 0 || length > kMaxDescriptorBytes || !text || text[0] != '{')
        return std::nullopt;
    nlohmann::json json = nlohmann::json::parse(text, text + length, nullptr, false);
    if (json.is_discarded() || !json.is_object() || !json.contains("params"))
        return std::nullopt;
    return json;
}

std::vector<float> readPlainValues(PluginHost& host, int32_t count)
{
    std::vector<float> values(static_cast<size_t>(std::max(count, 0)));
    if (values.empty())
        return {};
    const intptr_t got = host.dispatch(vst2::effVendorSpecific, kDescriptorIndex, kReadPlainValues, values.data());
    if (got != count)
        return {};
    return values;
}

ParameterTable ParameterTable::read(PluginHost& host)
{
    ParameterTable table;
    table.descriptor_ = readDescriptor(host);
    const int32_t count = host.numParams();
    for (int32_t i = 0; i < count; ++i) {
        ParamEntry entry;
        entry.index = i;
        entry.name = host.dispatchText(vst2::effGetParamName, i);
        entry.unit = host.dispatchText(vst2::effGetParamLabel, i);
        table.entries_.push_back(std::move(entry));
    }
    if (table.descriptor_) {
        for (const auto& p : (*table.descriptor_)["params"]) {
            const int index = p.value("index", -1);
            if (index < 0 || index >= count)
                continue;
            ParamEntry& entry = table.entries_[static_cast<size_t>(index)];
            entry.described = true;
            entry.id = p.value("id", "");
            entry.name = p.value("name", entry.name);
            entry.unit = p.value("unit", entry.unit);
            entry.kind = p.value("kind", "");
            entry.min = p.value("min", 0.0f);
            entry.max = p.value("max", 1.0f);
            entry.defaultValue = p.value("default", 0.0f);
            if (p.contains("choices") && p["choices"].is_array())
                for (const auto& c : p["choices"])
                    if (c.is_string())
                        entry.choices.push_back(c.get<std::string>());
        }
    }
    return table;
}

const ParamEntry* ParameterTable::find(const std::string& key) const
{
    for (const ParamEntry& p : entries_)
        if (!p.id.empty() && p.id == key)
            return &p;
    for (const ParamEntry& p : entries_)
        if (p.name == key)
            return &p;
    for (const ParamEntry& p : entries_)
        if (lower(p.name) == lower(key))
            return &p;
    if (!key.empty() && std::all_of(key.begin(), key.end(), [](unsigned char c) { return std::isdigit(c); })) {
        const long index = std::strtol(key.c_str(), nullptr, 10);
        if (index >= 0 && static_cast<size_t>(index) < entries_.size())
            return &entries_[static_cast<size_t>(index)];
    }
    return nullptr;
}

std::vector<std::string> ParameterTable::nearest(const std::string& key, size_t count) const
{
    std::vector<std::string> pool;
    for (const ParamEntry& p : entries_) {
        if (!p.id.empty())
            pool.push_back(p.id);
        pool.push_back(p.name);
    }
    return closest(key, pool, count);
}

void applySetting(PluginHost& host, const ParameterTable& table, const std::string& assignment)
{
    const auto equals = assignment.find('=');
    if (equals == std::string::npos || equals == 0 || equals + 1 == assignment.size())
        throw ToolError(kExitUsage, "--set wants ID=VALUE, got '" + assignment + "'");
    const std::string key = assignment.substr(0, equals);
    const std::string value = assignment.substr(equals + 1);
    const ParamEntry* p = table.find(key);
    if (!p) {
        const std::vector<std::string> near = table.nearest(key, 5);
        throw ToolError(kExitUsage,
                        "unknown parameter '" + key + "'" + (near.empty() ? "" : "; nearest: " + joinList(near)));
    }
    if (value[0] == '@') {
        const std::optional<double> normalized = parseNumber(value.substr(1));
        if (!normalized || *normalized < 0.0 || *normalized > 1.0)
            throw ToolError(kExitUsage, "--set " + key + "=@N wants a normalized value from 0 to 1");
        host.setParameter(p->index, static_cast<float>(*normalized));
        return;
    }
    std::vector<char> text(value.begin(), value.end());
    text.push_back('\0');
    if (host.dispatch(vst2::effString2Parameter, p->index, 0, text.data()) != 0)
        return;
    if (!p->described) {
        if (auto found = searchDisplay(host, p->index, value)) {
            host.setParameter(p->index, *found);
            return;
        }
    }
    std::string message = "the plug-in does not accept '" + value + "' for " + label(*p);
    if (!p->choices.empty()) {
        message += "; choices: " + joinList(p->choices);
        const std::vector<std::string> near = closest(value, p->choices, 3);
        if (!near.empty())
            message += "; nearest: " + joinList(near);
    } else if (p->described) {
        char range[96];
        std::snprintf(range, sizeof range, "; give a number from %g to %g%s%s", p->min, p->max,
                      p->unit.empty() ? "" : " ", p->unit.c_str());
        message += range;
    }
    throw ToolError(kExitPluginRefused, message);
}

}  // namespace qlume
