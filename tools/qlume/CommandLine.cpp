/*
 * Parses the arguments once, in the constructor, into a list of name and value pairs plus the
 * positionals; the look-ups then scan that list. An option given by its alias is stored under its
 * full name, so callers must ask for the full name. The typed readers fetch the text through
 * value() and refuse anything that is not wholly a number within the inclusive range.
 */
#include "tools/qlume/CommandLine.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>

#include "tools/qlume/ToolError.h"

namespace qlume {

Arguments::Arguments(const std::vector<std::string>& args, const std::vector<OptionDef>& optionDefs,
                     const std::string& command)
    : command_(command)
{
    auto usage = [&](const std::string& what) {
        return ToolError(kExitUsage, command + ": " + what + " (see qlume " + command + " --help)");
    };
    bool onlyPositionals = false;
    for (size_t i = 0; i < args.size(); ++i) {
        const std::string& arg = args[i];
        // A lone "-" and an empty argument count as positionals, as does everything after "--".
        if (onlyPositionals || arg.size() < 2 || arg[0] != '-') {
            positionals_.push_back(arg);
            continue;
        }
        if (arg == "--") {
            onlyPositionals = true;
            continue;
        }
        // Parsing goes on after a help request, so a later malformed argument still throws.
        if (arg == "--help" || arg == "-h") {
            help_ = true;
            continue;
        }
        std::string name = arg;
        std::optional<std::string> inlineValue;
        // Only the first '=' splits, so "--set=mix=50" gives "--set" and "mix=50". Short options
        // are not split.
        if (const auto eq = arg.find('='); eq != std::string::npos && arg.starts_with("--")) {
            name = arg.substr(0, eq);
            inlineValue = arg.substr(eq + 1);
        }
        auto given = std::find_if(optionDefs.begin(), optionDefs.end(), [&](const OptionDef& s) {
            return s.name == name || (!s.alias.empty() && s.alias == name);
        });
        if (given == optionDefs.end())
            throw usage("unknown option " + name);
        std::string value;
        // The next argument is taken as it stands, even with a leading dash, which lets negative
        // numbers through.
        if (given->takesValue) {
            if (inlineValue)
                value = *inlineValue;
            else if (i + 1 < args.size())
                value = args[++i];
            else
                throw usage(given->name + " needs a value");
        } else if (inlineValue) {
            throw usage(given->name + " takes no value");
        }
        // Must come before the push below, or the option would find itself and count as a
        // duplicate.
        if (!given->repeatable && flag(given->name))
            throw usage(given->name + " given twice");
        given_.push_back({given->name, value});
    }
}

bool Arguments::flag(const std::string& name) const
{
    return std::any_of(given_.begin(), given_.end(), [&](const auto& g) { return g.first == name; });
}

// Returns the first occurrence; use values() for repeatable options.
std::optional<std::string> Arguments::value(const std::string& name) const
{
    for (const auto& g : given_)
        if (g.first == name)
            return g.second;
    return std::nullopt;
}

std::vector<std::string> Arguments::values(const std::string& name) const
{
    std::vector<std::string> out;
    for (const auto& g : given_)
        if (g.first == name)
            out.push_back(g.second);
    return out;
}

int32_t Arguments::intValue(const std::string& name, int32_t fallback, int32_t min, int32_t max) const
{
    const auto text = value(name);
    if (!text)
        return fallback;
    char* end = nullptr;
    const long v = std::strtol(text->c_str(), &end, 10);
    // The empty text needs its own test, because strtol then leaves end on the terminator, just as
    // after a full parse.
    if (text->empty() || *end != '\0' || v < min || v > max)
        throw ToolError(kExitUsage, command_ + ": " + name + " wants a whole number from " + std::to_string(min) +
                                        " to " + std::to_string(max) + ", got '" + *text + "'");
    return static_cast<int32_t>(v);
}

std::optional<double> Arguments::doubleValue(const std::string& name, double min, double max) const
{
    const auto text = value(name);
    if (!text)
        return std::nullopt;
    char* end = nullptr;
    const double v = std::strtod(text->c_str(), &end);
    // strtod accepts "nan" and "inf", and a NaN passes both range comparisons, hence isfinite.
    if (text->empty() || *end != '\0' || !std::isfinite(v) || v < min || v > max) {
        char range[64];
        std::snprintf(range, sizeof range, "%g to %g", min, max);
        throw ToolError(kExitUsage, command_ + ": " + name + " wants a number from " + range + ", got '" + *text + "'");
    }
    return v;
}

}  // namespace qlume
