// qlume sample: a job file of seeded random patches and notes for qlume
// batch, drawn from the plug-in's own description of its parameters.
#include <algorithm>
#include <cinttypes>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "Text.h"
#include "tools/qlume/ChainSetup.h"
#include "tools/qlume/Commands.h"
#include "tools/qlume/FactoryBank.h"
#include "tools/qlume/Parameters.h"
#include "tools/qlume/Philox.h"
#include "tools/qlume/StateFile.h"
#include "tools/qlume/ToolError.h"

namespace qlume {

namespace {

constexpr const char* kHelp = R"(usage: qlume sample [options] --count N > jobs.jsonl

Writes one qlume batch job per line to standard output: N random patches of
the first plug-in, each played with the notes asked for, into files named by
--output. Every sampled parameter is written as its plain value (in its unit,
a choice by index, a switch as On/Off); for a plug-in without Q-LUME's
descriptor, as its normalized position (@0..1).

By default every automatable parameter is drawn: floats uniform over their
normalized range (so a logarithmic cutoff is drawn evenly in octaves), whole
numbers uniform over their values, choices and switches uniform over their
positions. Q-LUME's 78 parameters that change nothing in the sound (the
control surface and the edit page) are not automatable and are left out (a
plug-in that calls none of its parameters automatable has all of them drawn).

Item k's values depend only on (seed, k): they come from the counter-based
generator Philox4x32-10 keyed with the seed, counter (patch, parameter index,
stream), so any part of the file, or any shard of it, renders the same
sounds, and the lines stream out: any --count needs no memory.

options:
  -p, --plugin P        the plug-in (default Q-LUME); repeat for a chain (the
                        first one's parameters are sampled)
  --count N             patches to draw (required)
  --seed S              the seed, 0 to 2^64-1 (default 0)
  --param ID=RANGE      draw ID from lin:A..B, log:A..B (in its unit) or from a
                        list A,B,C of values (repeatable)
  --fix ID=VALUE        every patch has ID=VALUE (repeatable)
  --only ID,...         draw only these parameters
  --exclude ID,...      do not draw these
  --around FILE|PATCH --spread X  perturb the patch in FILE (.fxp, .fxb or
                        .bin) or the factory bank's PATCH (qlume presets):
                        each float and whole number moves by up to X (0..1) of
                        its normalized range, each choice or switch changes
                        with probability X (default spread 0.1)
  --note P:V:SECONDS    the notes every item plays (repeatable: a chord;
                        default 60:100:1)
  --pitches LIST        a grid: every patch at every pitch (21..108 or 36,48,60)
  --velocities LIST     ... and at every velocity (25,50,75,100,127)
  --hold SECONDS        how long the grid's notes are held (default 1)
  --length SECONDS      each item's length (default 2)
  -o, --output PATTERN  output file of each item (default out/{index:06}.wav):
                        {index}, {patch}, {pitch}, {velocity}, {seed}; :0N pads
  --rate HZ             sample rate of the items (default 48000)
  --format F            float, 24 or 16, as for render
  --max-items N         refuse to write more items than this (default 10^7)

example:
  qlume sample --count 1000 --seed 7 --only cutoff,res,fmode --pitches 36..84 \
      --velocities 64,127 -o data/{index:07}.wav > jobs.jsonl
  qlume batch jobs.jsonl --manifest data/manifest.jsonl
)";

// The default refusal threshold of --max-items: ten million items.
constexpr uint64_t kDefaultMaxItems = 10000000;
// The stream of draws that decides whether --around changes a choice.
constexpr uint32_t kValueStream = 0;
// A second draw for the same patch and parameter. Whether a choice changes and which position it
// gets must not come from one number, or the changed ones would land only on the lowest positions.
constexpr uint32_t kChangeStream = 1;

std::vector<std::string> splitList(const std::string& text)
{
    // Empty items are kept: "a,,b" gives three and an empty text gives one empty item, so the
    // result has at least one entry and callers can refuse the blanks.
    std::vector<std::string> out;
    size_t start = 0;
    for (;;) {
        const size_t comma = text.find(',', start);
        out.push_back(trimmed(text.substr(start, comma == std::string::npos ? std::string::npos : comma - start)));
        if (comma == std::string::npos)
            break;
        start = comma + 1;
    }
    return out;
}

// The whole text must be a number: "12x", infinity and NaN give nothing. Empty text needs its own
// test, since strtod stops at its end just as it does after a complete number.
std::optional<double> number(const std::string& text)
{
    char* end = nullptr;
    const double v = std::strtod(text.c_str(), &end);
    if (text.empty() || *end != '\0' || !std::isfinite(v))
        return std::nullopt;
    return v;
}

// "A..B" as two numbers.
bool parseRange(const std::string& text, double& a, double& b)
{
    // Splits at the first "..", so "0.5..2" gives 0.5 and 2. The order of the two is left for the
    // caller to check, and a and b are written only on success.
    const size_t dots = text.find("..");
    if (dots == std::string::npos)
        return false;
    const std::optional<double> first = number(text.substr(0, dots)), second = number(text.substr(dots + 2));
    if (!first || !second)
        return false;
    a = *first;
    b = *second;
    return true;
}

// "21..108" or "36,48,60": whole numbers within low..high.
std::vector<int> intList(const std::string& text, const std::string& option, int low, int high)
{
    // Builds the error and leaves the throwing to the places that find the fault.
    auto refuse = [&] {
        return ToolError(kExitUsage, "sample: " + option + " wants A..B or a list A,B,C of whole numbers from " +
                                         std::to_string(low) + " to " + std::to_string(high) + ", got '" + text + "'");
    };
    std::vector<int> out;
    if (const size_t dots = text.find(".."); dots != std::string::npos) {
        const auto a = number(text.substr(0, dots)), b = number(text.substr(dots + 2));
        // All limits are tested on the doubles, before the casts to int below, so a huge number is
        // refused and not converted out of range.
        if (!a || !b || *a != std::floor(*a) || *b != std::floor(*b) || *a < low || *b > high || *a > *b)
            throw refuse();
        for (int v = static_cast<int>(*a); v <= static_cast<int>(*b); ++v)
            out.push_back(v);
        return out;
    }
    // Order and duplicates are kept: "60,60" gives two entries, and as a grid axis two items.
    for (const std::string& item : splitList(text)) {
        const auto v = number(item);
        if (!v || *v != std::floor(*v) || *v < low || *v > high)
            throw refuse();
        out.push_back(static_cast<int>(*v));
    }
    return out;
}

// Nine significant digits are enough to read any float back to the same value.
std::string formatFloat(double value)
{
    char text[32];
    std::snprintf(text, sizeof text, "%.9g", value);
    return text;
}

// How one parameter is drawn.
struct Draw {
    // Uniform draws from the parameter's own description; the other three are set by --param and
    // carry their own range or values.
    enum class Kind { Uniform, Linear, Log, List } kind = Kind::Uniform;
    // Points into the parameter table, which must outlive the Draw.
    const ParamEntry* entry = nullptr;
    std::string key;  // the JSON key: "cutoff", or the index for a plug-in without ids
    // The ends of a Linear or Log range, in the parameter's unit; the other kinds ignore them.
    double low = 0.0, high = 1.0;
    std::vector<std::string> values;  // Kind::List, as JSON texts
    std::optional<double> around;     // normalized position of the --around patch
};

// One item's value of a parameter, as the JSON text of the job line.
std::string drawValue(const Draw& d, double u, double change, double spread)
{
    // u picks the value. change is looked at only for a choice or switch drawn around a patch, and
    // spread only when d.around is set.
    const ParamEntry& p = *d.entry;
    switch (d.kind) {
    case Draw::Kind::Linear:
        return formatFloat(d.low + u * (d.high - d.low));
    case Draw::Kind::Log:
        // Equal ratios are equally likely: from 20 to 20000, u = 0.5 gives 20 * 1000^0.5, about
        // 632. low must be above 0, which runSample checks when it reads the range.
        return formatFloat(d.low * std::pow(d.high / d.low, u));
    case Draw::Kind::List:
        // With four values, u = 0.6 gives 2.4 and so index 2. The min keeps the index inside the
        // list even if u reached 1.
        return d.values[std::min(d.values.size() - 1, static_cast<size_t>(u * static_cast<double>(d.values.size())))];
    case Draw::Kind::Uniform:
        break;
    }
    // Without a description there is no unit to convert to, so the normalized position itself is
    // written, as a text such as "@0.25".
    if (!p.described) {
        double n = u;
        // 2u - 1 runs from -1 to 1, so a patch value of 0.5 with spread 0.1 and u = 0.75 moves to
        // 0.55. Moves beyond 0 or 1 stop at the border.
        if (d.around)
            n = std::clamp(*d.around + spread * (2.0 * u - 1.0), 0.0, 1.0);
        return "\"@" + formatFloat(n) + "\"";
    }
    if (p.kind == "choice" || p.kind == "bool") {
        // A choice without listed positions counts as having one, which keeps count - 1 from
        // wrapping below zero.
        const size_t count = p.kind == "bool" ? 2 : std::max<size_t>(p.choices.size(), 1);
        size_t k = std::min(count - 1, static_cast<size_t>(u * static_cast<double>(count)));
        // Keeps the patch's position unless change falls below spread: with spread 0.1, a change
        // of 0.3 keeps it and 0.05 takes the drawn one. The drawn position may happen to be the
        // old one.
        if (d.around && change >= spread)
            k = static_cast<size_t>(std::lround(plainFromNormalized(p, *d.around)));
        if (p.kind == "bool")
            return k ? "\"On\"" : "\"Off\"";
        return std::to_string(k);
    }
    if (p.kind == "int") {
        // The description may give its limits in falling order, so they are sorted first.
        const double low = std::min(p.min, p.max), high = std::max(p.min, p.max);
        if (d.around) {
            const double n = std::clamp(*d.around + spread * (2.0 * u - 1.0), 0.0, 1.0);
            return formatFloat(plainFromNormalized(p, n));
        }
        // The + 1 gives the highest value as large a share as the others: for 0 to 3, u = 0.8
        // gives floor(3.2) = 3. The min covers rounding at the top.
        return formatFloat(std::min(high, low + std::floor(u * (high - low + 1.0))));
    }
    const double n = d.around ? std::clamp(*d.around + spread * (2.0 * u - 1.0), 0.0, 1.0) : u;
    // Narrowed to float before printing, so the nine digits stand for exactly that float.
    return formatFloat(static_cast<float>(plainFromNormalized(p, n)));
}

// The output pattern's fields, filled per item.
std::string expand(const std::string& pattern, const std::map<std::string, uint64_t>& fields)
{
    // Works through the pattern once from left to right; text put in for a field is not searched
    // for further fields.
    std::string out;
    for (size_t i = 0; i < pattern.size(); ++i) {
        // Only an opening brace is special. A '}' without one before it is copied like any other
        // character.
        if (pattern[i] != '{') {
            out.push_back(pattern[i]);
            continue;
        }
        const size_t close = pattern.find('}', i);
        if (close == std::string::npos)
            throw ToolError(kExitUsage, "sample: --output: '{' without '}' in '" + pattern + "'");
        std::string name = pattern.substr(i + 1, close - i - 1);
        int width = 0;
        // Splits "index:06" into the name and the width. Without a colon the width stays 0 and
        // nothing is padded.
        if (const size_t colon = name.find(':'); colon != std::string::npos) {
            const std::string digits = name.substr(colon + 1);
            name = name.substr(0, colon);
            // At most three digits, so atoi below can't overflow.
            if (digits.empty() || digits.size() > 3 ||
                !std::all_of(digits.begin(), digits.end(), [](unsigned char c) { return std::isdigit(c); }))
                throw ToolError(kExitUsage,
                                "sample: --output: {" + name + ":" + digits + "} wants a width such as :06");
            width = std::atoi(digits.c_str());
        }
        // A misspelt field is refused, not copied into the file name.
        const auto field = fields.find(name);
        if (field == fields.end())
            throw ToolError(kExitUsage, "sample: --output: no field {" + name +
                                            "}; there are {index}, {patch}, {pitch}, {velocity} and {seed}");
        char text[48];
        // The width comes from the argument and the padding is zeros: 42 with width 6 becomes
        // 000042.
        std::snprintf(text, sizeof text, "%0*" PRIu64, width, field->second);
        out += text;
        // The loop's own ++i then steps past the closing brace.
        i = close;
    }
    return out;
}

// dump() adds the quotes and escapes what JSON requires; it throws if the text is not valid UTF-8.
std::string jsonText(const std::string& text) { return nlohmann::json(text).dump(); }

// Appends item to a comma-separated list.
void appendItem(std::string& list, const std::string& item)
{
    // The item must already be JSON text, since nothing is quoted here.
    if (!list.empty())
        list += ',';
    list += item;
}

}  // namespace

// Works in three stages: check the options, load the first plug-in and work out how each parameter
// is drawn, then print one line per item. Option values, the output pattern and parameter names
// are checked before the first line goes out, so a usage error found there leaves standard output
// empty. The plug-in is needed for the middle stage only; the lines are computed from the draws,
// the seed and the patch number.
int runSample(const CommandArgs& argv)
{
    // The last flag marks the options that may be repeated; these are the ones read with
    // args.values() below.
    std::vector<OptionDef> defs = {
        {"--plugin", "-p", true, true}, {"--count", "", true, false},   {"--seed", "", true, false},
        {"--param", "", true, true},    {"--fix", "", true, true},      {"--only", "", true, false},
        {"--exclude", "", true, false}, {"--around", "", true, false},  {"--spread", "", true, false},
        {"--note", "", true, true},     {"--pitches", "", true, false}, {"--velocities", "", true, false},
        {"--hold", "", true, false},    {"--length", "", true, false},  {"--output", "-o", true, false},
        {"--rate", "", true, false},    {"--format", "", true, false},  {"--max-items", "", true, false},
        {"--timeout", "", true, false}};
    const Arguments args(argv, defs, "sample");
    if (args.help()) {
        std::fputs(kHelp, stdout);
        return kExitOk;
    }
    if (!args.positionals().empty())
        throw ToolError(kExitUsage, "sample: takes no file (the jobs go to standard output; see qlume sample --help)");
    // Reads 64-bit whole numbers, since a seed may use the full range. low is the smallest value
    // accepted; the fallback is returned without being checked against it.
    auto whole = [&](const std::string& option, uint64_t fallback, uint64_t low) -> uint64_t {
        const auto text = args.value(option);
        if (!text)
            return fallback;
        char* end = nullptr;
        // strtoull sets errno on overflow but does not clear it on success, so an older error has
        // to be removed first.
        errno = 0;
        const unsigned long long v = std::strtoull(text->c_str(), &end, 10);
        // strtoull would accept "-1" and wrap it to the largest value, so the minus sign is looked
        // for separately.
        if (text->empty() || *end != '\0' || errno == ERANGE || (*text)[0] == '-' || v < low)
            throw ToolError(kExitUsage, "sample: " + option + " wants a whole number from " + std::to_string(low) +
                                            ", got '" + *text + "'");
        return v;
    };
    if (!args.value("--count"))
        throw ToolError(kExitUsage, "sample: give --count N, the number of patches (see qlume sample --help)");
    const uint64_t count = whole("--count", 0, 1);
    const uint64_t seed = whole("--seed", 0, 0);
    const uint64_t maxItems = whole("--max-items", kDefaultMaxItems, 1);
    const double length = args.doubleValue("--length", 0.001, 3600.0).value_or(2.0);
    const double hold = args.doubleValue("--hold", 0.001, 3600.0).value_or(1.0);
    const double spread = args.doubleValue("--spread", 0.0, 1.0).value_or(0.1);
    // Refused, because without a patch to move away from the spread would have no effect.
    if (args.value("--spread") && !args.value("--around"))
        throw ToolError(kExitUsage, "sample: --spread goes with --around");
    const std::vector<int> pitches =
        args.value("--pitches") ? intList(*args.value("--pitches"), "--pitches", 0, 127) : std::vector<int>{};
    const std::vector<int> velocities =
        args.value("--velocities") ? intList(*args.value("--velocities"), "--velocities", 1, 127) : std::vector<int>{};
    std::vector<std::string> notes = args.values("--note");
    // One of the two lists is enough to make a grid; the other axis then gets its single default,
    // pitch 60 or velocity 100.
    const bool grid = !pitches.empty() || !velocities.empty();
    if (grid && !notes.empty())
        throw ToolError(kExitUsage, "sample: give --note or a grid (--pitches, --velocities), not both");
    if (!grid && notes.empty())
        notes.push_back("60:100:1");
    for (const std::string& note : notes) {
        int p = -1, v = -1, used = 0;
        double s = 0.0;
        // %n stores how many characters were read without adding to the returned count. Comparing
        // it with the size refuses trailing text, as in "60:100:1x". The negated test on s also
        // refuses NaN.
        if (std::sscanf(note.c_str(), "%d:%d:%lf%n", &p, &v, &s, &used) != 3 || used != static_cast<int>(note.size()) ||
            p < 0 || p > 127 || v < 1 || v > 127 || !(s > 0.0) || s > 3600.0)
            throw ToolError(kExitUsage,
                            "sample: --note wants PITCH:VELOCITY:SECONDS (pitch 0..127, velocity 1..127), "
                            "got '" +
                                note + "'");
    }
    const std::vector<int> gridPitches = pitches.empty() ? std::vector<int>{60} : pitches;
    const std::vector<int> gridVelocities = velocities.empty() ? std::vector<int>{100} : velocities;
    // Three pitches and two velocities make 6 items per patch. Notes from --note sound together as
    // a chord in a single item.
    const uint64_t perPatch = grid ? gridPitches.size() * gridVelocities.size() : 1;
    // Divides instead of multiplying, because the product could overflow: with a limit of 10 and 3
    // items per patch, 10 / 3 = 3, so 4 patches are refused.
    if (count > maxItems / perPatch)
        throw ToolError(
            kExitUsage,
            "sample: " + std::to_string(count) + " patches x " + std::to_string(perPatch) + " notes would make " +
                (count > UINT64_MAX / perPatch ? std::string("more than 2^64") : std::to_string(count * perPatch)) +
                " items, above --max-items " + std::to_string(maxItems));
    const std::string pattern = args.value("--output").value_or("out/{index:06}.wav");
    // A trial run with the result thrown away. Its field names must match those in the loop at the
    // end, or a pattern could pass here and fail halfway through the output.
    expand(pattern, {{"index", 0}, {"patch", 0}, {"pitch", 0}, {"velocity", 0}, {"seed", 0}});  // checks it

    // The plug-in's own description, from a loaded instance.
    const std::vector<std::string> plugins = args.values("--plugin");
    // These paths are for loading here; the job lines repeat the --plugin texts as they were
    // typed.
    const std::vector<std::string> paths = chainPaths(args);
    const auto host = PluginHost::load(paths[0]);
    const ParameterTable table = ParameterTable::read(*host);
    // Returns a reference into the table, or throws with up to five similar names as a hint.
    auto findParam = [&](const std::string& key, const std::string& option) -> const ParamEntry& {
        const ParamEntry* p = table.find(key);
        if (!p) {
            const std::vector<std::string> near = table.nearest(key, 5);
            std::string list;
            for (const std::string& n : near)
                list += (list.empty() ? std::string() : std::string(", ")) + n;
            throw ToolError(kExitUsage, "sample: " + option + ": unknown parameter '" + key + "'" +
                                            (list.empty() ? "" : "; nearest: " + list));
        }
        return *p;
    };
    std::optional<std::vector<float>> around;
    if (const auto patch = args.value("--around")) {
        // A state file, or else a patch of the factory bank by name.
        std::error_code missing;
        // An existing file wins over a factory patch of the same name. The error_code form of
        // exists() reports trouble as false instead of throwing.
        loadState(*host, std::filesystem::exists(*patch, missing) ? *patch : factoryPresetFile(*patch));
        // The patch's values must be copied now: --fix and --param below try their values on this
        // same instance.
        around.emplace();
        for (int32_t i = 0; i < host->numParams(); ++i)
            around->push_back(host->getParameter(i));
    }
    // Kept by parameter index, so they can be compared whatever key was typed.
    std::set<int32_t> only, excluded;
    if (const auto list = args.value("--only"))
        for (const std::string& key : splitList(*list))
            only.insert(findParam(key, "--only").index);
    if (const auto list = args.value("--exclude"))
        for (const std::string& key : splitList(*list))
            excluded.insert(findParam(key, "--exclude").index);
    // Fixed values are checked on the instance now, not when the batch runs.
    std::vector<std::pair<const ParamEntry*, std::string>> fixed;
    for (const std::string& assignment : args.values("--fix")) {
        const ParamEntry& p = applySetting(*host, table, assignment);
        // Everything after the first '=' is the value, which may contain further ones.
        fixed.push_back({&p, assignment.substr(assignment.find('=') + 1)});
        // A fixed parameter is not drawn as well, so its key comes up once in the item's "set".
        excluded.insert(p.index);
    }
    // Keyed by index, so a second --param for the same parameter replaces the first.
    std::map<int32_t, Draw> overrides;
    for (const std::string& assignment : args.values("--param")) {
        const size_t equals = assignment.find('=');
        if (equals == std::string::npos || equals == 0)
            throw ToolError(kExitUsage,
                            "sample: --param wants ID=lin:A..B, ID=log:A..B or ID=A,B,C, got '" + assignment + "'");
        const ParamEntry& p = findParam(assignment.substr(0, equals), "--param");
        const std::string range = assignment.substr(equals + 1);
        Draw d;
        d.entry = &p;
        if (range.starts_with("lin:") || range.starts_with("log:")) {
            double a = 0.0, b = 0.0;
            const bool log = range.starts_with("log:");
            const double low = std::min(p.min, p.max), high = std::max(p.min, p.max);
            // A may equal B, which gives a constant. A log range needs A above 0 because drawValue
            // divides by it.
            if (!parseRange(range.substr(4), a, b) || a > b || (log && a <= 0.0))
                throw ToolError(kExitUsage, "sample: --param " + assignment + ": wants " + range.substr(0, 4) +
                                                "A..B with A <= B" + (log ? ", A above 0" : ""));
            // Without a description there are no limits to compare with, so the range is taken as
            // given.
            if (p.described && (a < low || b > high))
                throw ToolError(kExitUsage, "sample: --param " + assignment + ": outside the range " +
                                                formatFloat(low) + " .. " + formatFloat(high) + " of " + p.id);
            if (p.kind == "choice" || p.kind == "bool")
                throw ToolError(kExitUsage, "sample: --param " + assignment + ": " + p.id +
                                                " has positions, not a range: give a list A,B,C");
            d.kind = log ? Draw::Kind::Log : Draw::Kind::Linear;
            d.low = a;
            d.high = b;
        } else {
            d.kind = Draw::Kind::List;
            for (const std::string& value : splitList(range)) {
                if (value.empty())
                    throw ToolError(kExitUsage, "sample: --param " + assignment + ": an empty value in the list");
                // Tries each listed value on the instance, so a bad one is reported here and not
                // by the batch.
                applySetting(*host, table, p.id.empty() ? std::to_string(p.index) + "=" + value : p.id + "=" + value);
                // A number goes into the job line as it was typed; a name such as Saw becomes a
                // quoted JSON text.
                d.values.push_back(number(value) ? value : jsonText(value));
            }
        }
        overrides[p.index] = d;
    }
    // A plug-in that answers no for every parameter does not implement the
    // question: then every parameter counts as automatable.
    std::vector<bool> automatable;
    // Built in table order, so automatable[i] belongs to entries()[i].
    for (const ParamEntry& p : table.entries())
        automatable.push_back(host->dispatch(vst2::effCanBeAutomated, p.index) != 0);
    const bool answers = std::find(automatable.begin(), automatable.end(), true) != automatable.end();
    std::vector<Draw> draws;
    for (size_t i = 0; i < table.entries().size(); ++i) {
        const ParamEntry& p = table.entries()[i];
        // Exclusion comes first: a parameter named by --exclude or --fix is left out even if
        // --only or --param names it too.
        if (excluded.count(p.index) || (!only.empty() && !only.count(p.index)))
            continue;
        const bool drawn = automatable[i] || !answers;
        // A parameter that isn't automatable is still drawn when --only or --param asks for it by
        // name.
        if (only.empty() && !drawn && !overrides.count(p.index))
            continue;
        Draw d = overrides.count(p.index) ? overrides[p.index] : Draw{};
        d.entry = &p;
        d.key = p.id.empty() ? std::to_string(p.index) : p.id;
        // Only parameters without a --param range are moved around the patch; a range or list
        // given by hand is drawn as it stands.
        if (around && d.kind == Draw::Kind::Uniform)
            d.around = (*around)[static_cast<size_t>(p.index)];
        draws.push_back(std::move(d));
    }
    // The part that is the same in all lines, built once. Options that were not given are left out
    // of it.
    std::string prefix = "{";
    if (!plugins.empty()) {
        std::string list;
        for (const std::string& plugin : plugins)
            appendItem(list, jsonText(plugin));
        prefix += "\"plugin\":[" + list + "],";
    }
    if (const auto rate = args.value("--rate"))
        prefix += "\"rate\":" + std::to_string(args.intValue("--rate", 48000, 8000, 384000)) + ",";
    if (const auto format = args.value("--format"))
        prefix += "\"format\":" + jsonText(*format) + ",";
    if (const auto timeout = args.value("--timeout"))
        prefix += "\"timeout\":" + jsonText(*timeout) + ",";
    // Fixed values are the same for all items too, and are written as quoted texts whatever they
    // hold.
    std::string fixedText;
    for (const auto& [p, value] : fixed)
        appendItem(fixedText, jsonText(p->id.empty() ? std::to_string(p->index) : p->id) + ":" + jsonText(value));
    char lengthText[32];
    std::snprintf(lengthText, sizeof lengthText, "%.9g", length);
    const std::string holdText = formatFloat(hold);

    std::string line;
    // Nothing is carried from one patch to the next except the buffer for the line, so memory use
    // does not grow with the count.
    for (uint64_t patch = 0; patch < count; ++patch) {
        std::string values;
        for (const Draw& d : draws) {
            // The slot is the parameter's own index, not its place in draws. Leaving other
            // parameters out with --only or --exclude therefore does not change the values this
            // one gets.
            const auto slot = static_cast<uint32_t>(d.entry->index);
            const double u = philoxUniform(seed, patch, slot, kValueStream);
            // Without --around no second draw is made; drawValue does not look at the 1.0.
            const double change = around ? philoxUniform(seed, patch, slot, kChangeStream) : 1.0;
            appendItem(values, jsonText(d.key) + ":" + drawValue(d, u, change, spread));
        }
        if (!fixedText.empty())
            appendItem(values, fixedText);
        for (uint64_t n = 0; n < perPatch; ++n) {
            // Items are numbered through the whole file: with 6 per patch, patch 2 and n = 1 give
            // index 13.
            const uint64_t index = patch * perPatch + n;
            // Velocity runs fastest: with two velocities, n = 3 is the second pitch at the second
            // velocity. Without a grid both are 0, and that is what {pitch} and {velocity} then
            // print.
            const int pitch = grid ? gridPitches[n / gridVelocities.size()] : 0;
            const int velocity = grid ? gridVelocities[n % gridVelocities.size()] : 0;
            std::string noteText;
            if (grid) {
                noteText = jsonText(std::to_string(pitch) + ":" + std::to_string(velocity) + ":" + holdText);
            } else {
                for (const std::string& note : notes)
                    appendItem(noteText, jsonText(note));
            }
            const std::string output = expand(pattern, {{"index", index},
                                                        {"patch", patch},
                                                        {"pitch", static_cast<uint64_t>(grid ? pitch : 0)},
                                                        {"velocity", static_cast<uint64_t>(grid ? velocity : 0)},
                                                        {"seed", seed}});
            line = prefix + "\"output\":" + jsonText(output) + ",\"index\":" + std::to_string(index) +
                   ",\"seed\":" + std::to_string(seed) + ",\"note\":[" + noteText + "],\"length\":" + lengthText +
                   ",\"set\":{" + values + "}}\n";
            // Stops at the first failed write, so a closed pipe or full disk does not leave the
            // loop running through the remaining items.
            if (std::fputs(line.c_str(), stdout) < 0)
                return kExitFile;  // main reports the write error
        }
    }
    return kExitOk;
}

}  // namespace qlume
