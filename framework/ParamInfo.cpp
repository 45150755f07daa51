// Mappings between a parameter's normalized and plain forms, its default
// display text and the parsing of typed-in text.
#include "framework/ParamInfo.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace mpc {

namespace {

float clamp01(float x) { return std::clamp(x, 0.0f, 1.0f); }

int32_t choiceCount(const ParamInfo& info) { return static_cast<int32_t>(info.choices.size()); }

// The logarithmic mapping divides the bounds and takes a logarithm, so it needs both above zero.
// Otherwise the log flag is ignored and skew applies, in both directions alike.
bool usesLogMapping(const ParamInfo& info) { return info.log && info.min > 0.0f && info.max > 0.0f; }

}  // namespace

ParamInfo makeChoice(std::string id, std::string name, std::vector<std::string> choices, int defaultIndex)
{
    ParamInfo info;
    info.kind = ParamKind::Choice;
    info.id = std::move(id);
    info.name = std::move(name);
    info.min = 0.0f;
    // The largest plain value is the last index. An empty list is handled apart because its
    // unsigned size minus one would wrap around. This must be read before choices is moved from
    // below.
    info.max = choices.empty() ? 0.0f : static_cast<float>(choices.size() - 1);
    info.defaultValue = static_cast<float>(defaultIndex);
    info.choices = std::move(choices);
    return info;
}

float toPlain(const ParamInfo& info, float normalized)
{
    const float n = clamp01(normalized);
    switch (info.kind) {
    case ParamKind::Int:
        // With bounds 0 and 10, 0.25 gives 2.5 and rounds to 3.
        return static_cast<float>(roundHalfAway(info.min + n * (info.max - info.min)));
    case ParamKind::Choice: {
        const int32_t count = choiceCount(info);
        if (count < 2)
            return 0.0f;
        // Indexes are spread evenly over 0..1: with four choices, 0.5 gives 1.5 and rounds to
        // index 2.
        const int32_t k = std::clamp(roundHalfAway(n * static_cast<float>(count - 1)), 0, count - 1);
        return static_cast<float>(k);
    }
    case ParamKind::Bool:
        return n >= 0.5f ? 1.0f : 0.0f;
    case ParamKind::Float:
    default:
        // Equal steps of n multiply the value by equal factors: from 20 to 20000, 0.5 gives 20 *
        // sqrt(1000), about 632.
        if (usesLogMapping(info))
            return info.min * std::pow(info.max / info.min, n);
        if (info.skew == 1.0f)
            return info.min + n * (info.max - info.min);
        // A skew below 1 gives the low end more travel: with bounds 0 and 100 and skew 0.5, 0.5
        // becomes 0.25 and gives 25. toNormalized undoes this by raising to skew itself.
        return info.min + (info.max - info.min) * std::pow(n, 1.0f / info.skew);
    }
}

float toNormalized(const ParamInfo& info, float plain)
{
    switch (info.kind) {
    case ParamKind::Choice: {
        const int32_t count = choiceCount(info);
        // A single choice would make the divisor zero, so it maps to 0, as an empty list does.
        return count > 1 ? clamp01(plain / static_cast<float>(count - 1)) : 0.0f;
    }
    case ParamKind::Bool:
        return plain >= 0.5f ? 1.0f : 0.0f;
    case ParamKind::Int:
    case ParamKind::Float:
    default: {
        // An empty range would divide by zero below.
        if (info.min == info.max)
            return 0.0f;
        // std::clamp needs its bounds in order, while min may exceed max. The division still works
        // then: from 10 down to 0, a plain 8 gives -2 / -10 = 0.2.
        const float x = std::clamp(plain, std::min(info.min, info.max), std::max(info.min, info.max));
        const float base = (x - info.min) / (info.max - info.min);
        // Int stays linear because toPlain ignores log and skew for it.
        if (info.kind == ParamKind::Int)
            return clamp01(base);
        if (usesLogMapping(info))
            return clamp01(std::log(x / info.min) / std::log(info.max / info.min));
        return info.skew == 1.0f ? clamp01(base) : clamp01(std::pow(base, info.skew));
    }
    }
}

std::string formatValue(const ParamInfo& info, float plain)
{
    switch (info.kind) {
    case ParamKind::Int: {
        char text[16];
        std::snprintf(text, sizeof text, "%d", static_cast<int>(roundHalfAway(plain)));
        return text;
    }
    case ParamKind::Choice: {
        // With no choices the upper bound below would be -1, which std::clamp does not allow.
        if (info.choices.empty())
            return {};
        const int32_t k = std::clamp(roundHalfAway(plain), 0, choiceCount(info) - 1);
        return info.choices[static_cast<size_t>(k)];
    }
    case ParamKind::Bool:
        return plain >= 0.5f ? "On" : "Off";
    case ParamKind::Float:
    default: {
        // 64 bytes hold any float printed with a sane precision; longer
        // results are cut, as snprintf does.
        char text[64];
        std::snprintf(text, sizeof text, "%.*f", static_cast<int>(info.decimals), static_cast<double>(plain));
        // A value that rounds to zero shows no sign. The decimal point is a
        // comma where the host runs in a locale that writes it so.
        if (text[0] == '-' && text[1] != '\0' && std::strspn(text + 1, "0.,") == std::strlen(text + 1))
            return text + 1;
        return text;
    }
    }
}

std::optional<float> parseValue(const ParamInfo& info, const char* text)
{
    if (text == nullptr)
        return std::nullopt;
    // Other text falls through to the number parser, so "1" works for a switch too.
    if (info.kind == ParamKind::Bool) {
        if (std::strcmp(text, "On") == 0 || std::strcmp(text, "on") == 0)
            return 1.0f;
        if (std::strcmp(text, "Off") == 0 || std::strcmp(text, "off") == 0)
            return 0.0f;
    }
    if (info.kind == ParamKind::Choice) {
        // The match is exact, case included, and the first of two equal names wins.
        for (size_t k = 0; k < info.choices.size(); ++k)
            if (info.choices[k] == text)
                return static_cast<float>(k);
        return std::nullopt;
    }
    char* end = nullptr;
    // Text after the number is ignored, so "12.5 ms" gives 12.5. The result is not limited to the
    // parameter's range here; setPlain does that.
    const double number = std::strtod(text, &end);
    if (end == text)
        return std::nullopt;
    return static_cast<float>(number);
}

}  // namespace mpc
