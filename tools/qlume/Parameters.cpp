/*
 * Reads a plug-in's parameters into a table, applies ID=VALUE settings to the plug-in and
 * describes the values it then has. ParameterTable::read() joins the standard VST2 names with a
 * JSON descriptor where the plug-in offers one, and find() resolves the ID. applySetting() then
 * takes one of three routes: a normalized @N, a checked text for a described parameter, or a
 * search through the displayed texts for the others. The searches work on the live plug-in by
 * setting a value and reading its display, so they change the parameter for a while and put it
 * back afterwards.
 */
#include "tools/qlume/Parameters.h"
#include "Text.h"

#include <algorithm>
#include <climits>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "tools/qlume/ToolError.h"

namespace qlume {

namespace {

constexpr int32_t kDescriptorIndex = vst2::fourCc('M', 'P', 'c', 's');
// Passed as the value of the vendor call: 1 asks for the descriptor's JSON text, 3 below for the
// plain values of the parameters as floats.
constexpr intptr_t kDescriptorText = 1;
constexpr intptr_t kReadPlainValues = 3;
// A descriptor longer than this is not one: the plug-in misread the call.
constexpr intptr_t kMaxDescriptorBytes = 64 * 1024 * 1024;
// Positions tried when a plug-in cannot parse a text itself.
constexpr int kProbeSteps = 200;
// The bracket is at most two probe steps, 0.01 wide; halved 24 times it is finer than a float can
// tell apart near 1.
constexpr int kRefineSteps = 24;

// Reads the number a text starts with and ignores the rest, so a display of "440 Hz" gives 440;
// "Hz 440" gives nothing. strictNumber() is the one that refuses trailing text.
std::optional<double> parseNumber(const std::string& text)
{
    const std::string t = trimmed(text);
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

// Ranks a candidate 0 when it contains the key or the key contains it, and otherwise by edit
// distance plus 1, so containment comes first. For "cut", "Cutoff" scores 0 and "cot" scores 2.
// The stable sort keeps the pool's order among equals.
std::vector<std::string> closest(const std::string& key, const std::vector<std::string>& pool, size_t count)
{
    std::vector<std::pair<size_t, std::string>> scored;
    const std::string k = lowerCase(key);
    for (const std::string& candidate : pool) {
        if (candidate.empty())
            continue;
        const std::string c = lowerCase(candidate);
        const bool contains = !k.empty() && (c.find(k) != std::string::npos || k.find(c) != std::string::npos);
        scored.push_back({contains ? 0 : editDistance(k, c) + 1, candidate});
    }
    std::stable_sort(scored.begin(), scored.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
    std::vector<std::string> out;
    for (const auto& item : scored) {
        if (out.size() == count)
            break;
        // The pool may hold a text twice, for instance where an id equals a name, and a repeat
        // would waste a place.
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
// the text, or whose displayed number is closest to the one asked for; span
// becomes the width of the numbers the positions show (0 when none does).
std::optional<float> searchDisplay(PluginHost& host, int32_t index, const std::string& text, double& span)
{
    // Read before the first probe, since every probe below overwrites it.
    const float saved = host.getParameter(index);
    auto displayAt = [&](float v) {
        host.setParameter(index, v);
        return trimmed(host.dispatchText(vst2::effGetParamDisplay, index));
    };
    const std::string wanted = lowerCase(trimmed(text));
    const std::optional<double> number = parseNumber(text);
    std::optional<float> best;
    double bestError = INFINITY;
    int bestStep = -1;
    // NAN marks the positions whose display starts with no number, and they are left out of the
    // span.
    std::vector<double> shown(kProbeSteps + 1, NAN);
    for (int step = 0; step <= kProbeSteps; ++step) {
        const float v = static_cast<float>(step) / kProbeSteps;
        const std::string display = displayAt(v);
        // A text match beats any number and ends the scan; the zero error also keeps the bisection
        // from running. The span may then be incomplete, which does no harm as positionShowing()
        // accepts equal words without it.
        if (lowerCase(display) == wanted) {
            best = v;
            bestError = 0.0;
            break;
        }
        if (auto d = parseNumber(display))
            shown[static_cast<size_t>(step)] = *d;
        if (number && std::isfinite(shown[static_cast<size_t>(step)])) {
            const double error = std::fabs(shown[static_cast<size_t>(step)] - *number);
            // The strict comparison keeps the lowest of several positions that show the same
            // number.
            if (error < bestError) {
                bestError = error;
                best = v;
                bestStep = step;
            }
        }
    }
    double lowest = INFINITY, highest = -INFINITY;
    for (double d : shown)
        if (std::isfinite(d))
            lowest = std::min(lowest, d), highest = std::max(highest, d);
    span = highest >= lowest ? highest - lowest : 0.0;
    // Between the neighbouring positions the display is assumed monotonic: bisect.
    if (number && bestStep >= 0 && bestError > 0.0) {
        // One probe step to either side of the best one, kept inside 0 to 200: best step 0 gives
        // the bracket 0 to 0.005.
        float lo = static_cast<float>(std::max(bestStep - 1, 0)) / kProbeSteps;
        float hi = static_cast<float>(std::min(bestStep + 1, kProbeSteps)) / kProbeSteps;
        const auto a = parseNumber(displayAt(lo)), b = parseNumber(displayAt(hi));
        // With equal or missing numbers at the ends there is no direction to follow, and the best
        // probe position stands.
        if (a && b && *a != *b) {
            const bool rising = *b > *a;
            for (int i = 0; i < kRefineSteps; ++i) {
                const float m = 0.5f * (lo + hi);
                const auto d = parseNumber(displayAt(m));
                if (!d)
                    break;
                // The closest midpoint is remembered, as the last one tried need not be the best.
                if (std::fabs(*d - *number) < bestError) {
                    bestError = std::fabs(*d - *number);
                    best = m;
                }
                // Works for displays that fall as the position rises too: there a number that is
                // too low moves the upper end down.
                if ((*d < *number) == rising)
                    lo = m;
                else
                    hi = m;
            }
        }
    }
    // Runs whether or not anything was found; the caller gets a position and has to set it itself.
    host.setParameter(index, saved);
    return best;
}

}  // namespace

// Levenshtein distance, ignoring case, kept in one row instead of a full table. An empty a gives
// b's length, and "kitten" to "sitting" gives 3.
size_t editDistance(const std::string& a, const std::string& b)
{
    std::vector<size_t> row(b.size() + 1);
    for (size_t j = 0; j <= b.size(); ++j)
        row[j] = j;
    for (size_t i = 1; i <= a.size(); ++i) {
        // Holds the previous row's value one column to the left, which the row itself has already
        // overwritten by the time it is needed.
        size_t diagonal = row[0];
        row[0] = i;
        for (size_t j = 1; j <= b.size(); ++j) {
            const size_t above = row[j];
            const bool same = std::tolower(static_cast<unsigned char>(a[i - 1])) ==
                              std::tolower(static_cast<unsigned char>(b[j - 1]));
            // The smallest of deleting a letter of a, inserting one of b, and replacing, which
            // costs nothing where the letters agree.
            row[j] = std::min({row[j] + 1, row[j - 1] + 1, diagonal + (same ? 0 : 1)});
            diagonal = above;
        }
    }
    return row[b.size()];
}

// An empty result means the plug-in is handled as one without a descriptor: read() then leaves its
// entries undescribed.
std::optional<nlohmann::json> readDescriptor(PluginHost& host)
{
    const char* text = nullptr;
    const intptr_t length = host.dispatch(vst2::effVendorSpecific, kDescriptorIndex, kDescriptorText, &text);
    if (length <= 0 || length > kMaxDescriptorBytes || !text || text[0] != '{')
        return std::nullopt;
    // Read no further than the text's own end, whatever length the plug-in claims.
    const size_t bytes = strnlen(text, static_cast<size_t>(length));
    // The last two arguments switch off the parser callback and exceptions, so malformed text
    // comes back as a discarded value.
    nlohmann::json json = nlohmann::json::parse(text, text + bytes, nullptr, false);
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
    // Any other count means the array cannot be relied on to hold a value for each parameter;
    // callers see an empty vector and do without. They pass numParams() as count, which is also
    // the room the plug-in is given.
    if (got != count)
        return {};
    return values;
}

namespace {

// The category label of a parameter, when the plug-in declares one; read
// into a record with room to spare, since a plug-in may write past it.
std::string parameterCategory(PluginHost& host, int32_t index)
{
    union Room {
        vst2::VstParameterProperties properties;
        char spare[4096];
    };
    Room room{};
    if (host.dispatch(vst2::effGetParameterProperties, index, 0, &room.properties) == 0)
        return {};
    const vst2::VstParameterProperties& p = room.properties;
    // Both the flag and a positive category number are needed before the label is read.
    if (!(p.flags & vst2::kVstParameterSupportsDisplayCategory) || p.category <= 0)
        return {};
    // The label may fill its array without a terminating zero, so the length is bounded by the
    // array.
    return trimmed(std::string(p.categoryLabel, strnlen(p.categoryLabel, sizeof p.categoryLabel)));
}

}  // namespace

// Runs in two passes: the standard calls fill an entry for each index, then the descriptor
// overlays the ones it mentions. An entry's place in the vector equals its parameter index, which
// the overlay and find() both depend on.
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
        entry.category = parameterCategory(host, i);
        table.entries_.push_back(std::move(entry));
    }
    if (table.descriptor_) {
        for (const auto& p : (*table.descriptor_)["params"]) {
            // An item with no index gets -1 and is skipped like one beyond the plug-in's count,
            // which keeps the lookup below inside the vector.
            const int index = p.value("index", -1);
            if (index < 0 || index >= count)
                continue;
            ParamEntry& entry = table.entries_[static_cast<size_t>(index)];
            entry.described = true;
            entry.id = p.value("id", "");
            // Name and unit fall back to what the VST2 calls gave; the other fields get fixed
            // defaults, such as a range of 0 to 1.
            entry.name = p.value("name", entry.name);
            entry.unit = p.value("unit", entry.unit);
            entry.kind = p.value("kind", "");
            entry.min = p.value("min", 0.0f);
            entry.max = p.value("max", 1.0f);
            entry.defaultValue = p.value("default", 0.0f);
            entry.skew = p.value("skew", 1.0f);
            entry.log = p.value("log", false);
            entry.automatable = host.dispatch(vst2::effCanBeAutomated, index) != 0;
            if (p.contains("choices") && p["choices"].is_array())
                for (const auto& c : p["choices"])
                    if (c.is_string())
                        entry.choices.push_back(c.get<std::string>());
        }
    }
    return table;
}

// Tries the exact id, the exact name, the name ignoring case, and last the index, each over the
// whole table, so an exact match further down beats a looser one higher up. A parameter named "12"
// therefore wins over index 12. The pointer leads into entries_ and lasts as long as they do.
const ParamEntry* ParameterTable::find(const std::string& key) const
{
    for (const ParamEntry& p : entries_)
        if (!p.id.empty() && p.id == key)
            return &p;
    for (const ParamEntry& p : entries_)
        if (p.name == key)
            return &p;
    for (const ParamEntry& p : entries_)
        if (lowerCase(p.name) == lowerCase(key))
            return &p;
    // Just digits count as an index, so "-1" and "3a" do not.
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
        // Ids and names both go in, since find() accepts either as a key.
        if (!p.id.empty())
            pool.push_back(p.id);
        pool.push_back(p.name);
    }
    return closest(key, pool, count);
}

namespace {

// Choice names listed in a message before it says how many there are.
constexpr size_t kChoicesListed = 12;
// A whole-number parameter is searched for a display text over at most this many steps.
constexpr double kMaxStepsSearched = 4096.0;
// The normalized value read back counts as the one set within this much.
constexpr float kNormalizedTolerance = 1e-6f;

// The whole text as a decimal number: sign, digits, point, exponent; nothing
// else (no hexadecimal, no inf or nan, no thousands separators, no suffix).
std::optional<double> strictNumber(const std::string& text)
{
    size_t i = 0;
    const size_t n = text.size();
    if (i < n && (text[i] == '+' || text[i] == '-'))
        ++i;
    // Counts digits on both sides of the point, so "5." and ".5" pass while "." alone does not.
    size_t digits = 0;
    while (i < n && std::isdigit(static_cast<unsigned char>(text[i])))
        ++i, ++digits;
    if (i < n && text[i] == '.') {
        ++i;
        while (i < n && std::isdigit(static_cast<unsigned char>(text[i])))
            ++i, ++digits;
    }
    if (digits == 0)
        return std::nullopt;
    if (i < n && (text[i] == 'e' || text[i] == 'E')) {
        size_t j = i + 1;
        if (j < n && (text[j] == '+' || text[j] == '-'))
            ++j;
        const size_t exponentStart = j;
        while (j < n && std::isdigit(static_cast<unsigned char>(text[j])))
            ++j;
        // An exponent mark needs a digit after it: "1e" and "1e+" are refused.
        if (j == exponentStart)
            return std::nullopt;
        i = j;
    }
    // Anything left over refuses the text, even a space at the end, so callers trim where spaces
    // are to be allowed.
    if (i != n)
        return std::nullopt;
    const double value = std::strtod(text.c_str(), nullptr);
    // The syntax may be fine and the value still too large: "1e999" overflows to infinity.
    if (!std::isfinite(value))
        return std::nullopt;
    return value;
}

// A number, optionally followed by the parameter's unit ("1200", "1200Hz",
// "1200 hz"); nothing for any other text.
std::optional<double> numberInUnit(const std::string& value, const std::string& unit)
{
    const std::string t = trimmed(value);
    // The bare number comes first, then the unit is cut off and the remainder must again be a
    // whole number text. With the unit "Hz", "1200 hz" gives 1200, while "1.2 kHz" leaves "1.2 k"
    // and is refused instead of being read as 1.2.
    if (auto number = strictNumber(t))
        return number;
    const std::string u = trimmed(unit);
    if (u.empty() || t.size() <= u.size() || lowerCase(t.substr(t.size() - u.size())) != lowerCase(u))
        return std::nullopt;
    return strictNumber(trimmed(t.substr(0, t.size() - u.size())));
}

std::string formatNumber(double value)
{
    char text[40];
    // Nine significant digits are enough to bring any float back unchanged, which the restoring of
    // probed values relies on.
    std::snprintf(text, sizeof text, "%.9g", value);
    return text;
}

std::string rangeText(const ParamEntry& p)
{
    // A descriptor may give the bounds in falling order, so they are sorted here as in the checks.
    return formatNumber(std::min(p.min, p.max)) + " to " + formatNumber(std::max(p.min, p.max)) +
           (p.unit.empty() ? "" : " " + p.unit);
}

std::string choiceList(const std::vector<std::string>& choices)
{
    std::vector<std::string> shown(choices.begin(), choices.begin() + std::min(choices.size(), kChoicesListed));
    std::string text = joinList(shown);
    if (choices.size() > kChoicesListed)
        text += ", ... (" + std::to_string(choices.size()) + " in all; qlume info lists them)";
    return text;
}

// What --set accepts for a described parameter, for the messages.
std::string acceptedForms(const ParamEntry& p)
{
    // The max keeps an empty list from wrapping 0 - 1 around to a huge index.
    if (p.kind == "choice")
        return "one of its choices by name (case ignored when unique) or by index 0 to " +
               std::to_string(std::max<size_t>(p.choices.size(), 1) - 1) + ": " + choiceList(p.choices);
    if (p.kind == "bool")
        return "On or Off (or 1 or 0)";
    const std::string what = p.kind == "int" ? "a whole number" : "a number";
    return what + " from " + rangeText(p) + (p.unit.empty() ? "" : " (the unit may follow the number)") +
           (p.kind == "int" ? ", the text its display shows for one" : "") + ", or @0..1 for the normalized position";
}

// The whole number whose display text is text (case ignored), for a whole-
// number parameter whose display says more than the number ("C4" for a note,
// "OCT +2"); the parameter is left as it was.
std::optional<double> wholeNumberShowing(PluginHost& host, const ParamEntry& p, const std::string& text)
{
    const double low = std::min(p.min, p.max), high = std::max(p.min, p.max);
    // The search makes up to two plug-in calls for each whole number, so wide ranges are not
    // searched at all.
    if (high - low > kMaxStepsSearched)
        return std::nullopt;
    const std::vector<float> before = readPlainValues(host, host.numParams());
    // Without the old value the parameter could not be put back, so the search is given up before
    // it changes anything.
    if (before.size() <= static_cast<size_t>(p.index))
        return std::nullopt;
    const std::string wanted = lowerCase(trimmed(text));
    std::optional<double> found;
    for (double v = low; v <= high && !found; v += 1.0) {
        std::string number = formatNumber(v);
        // The display is read after the plug-in took the number, as otherwise it would still show
        // the one before. The first match from the low end wins.
        if (host.dispatch(vst2::effString2Parameter, p.index, 0, number.data()) != 0 &&
            lowerCase(trimmed(host.dispatchText(vst2::effGetParamDisplay, p.index))) == wanted)
            found = v;
    }
    std::string restore = formatNumber(before[static_cast<size_t>(p.index)]);
    host.dispatch(vst2::effString2Parameter, p.index, 0, restore.data());
    return found;
}

std::string plainText(const ParamEntry& p, double plain);

// Puts a described parameter back to the plain value it had (read before a probe).
void restorePlain(PluginHost& host, const ParamEntry& p, const std::vector<float>& before)
{
    // With no plain values read there is nothing to put back, and the call does nothing.
    if (before.size() <= static_cast<size_t>(p.index))
        return;
    std::string restore = plainText(p, before[static_cast<size_t>(p.index)]);
    host.dispatch(vst2::effString2Parameter, p.index, 0, restore.data());
}

// Leaves the parameter at the new value, so callers restore it when their search is over. A
// refused text gives an empty string. The text is taken by value because the plug-in receives a
// pointer into it.
std::string displayFor(PluginHost& host, const ParamEntry& p, std::string text)
{
    if (host.dispatch(vst2::effString2Parameter, p.index, 0, text.data()) == 0)
        return {};
    return lowerCase(trimmed(host.dispatchText(vst2::effGetParamDisplay, p.index)));
}

// The choice whose display text is text (case ignored), where the display says
// something else than the choice's name ("Original Saw" for the choice
// "Original (preset)" while the oscillator plays a saw); the parameter is left
// as it was.
std::optional<std::string> choiceShowing(PluginHost& host, const ParamEntry& p, const std::string& text)
{
    const std::vector<float> before = readPlainValues(host, host.numParams());
    const std::string wanted = lowerCase(trimmed(text));
    std::optional<std::string> found;
    for (const std::string& choice : p.choices)
        if (displayFor(host, p, choice) == wanted) {
            // The name is returned, not the display text, because the name is what
            // effString2Parameter is given for a choice.
            found = choice;
            break;
        }
    restorePlain(host, p, before);
    return found;
}

// Bisection steps over a float parameter's range: past float precision.
constexpr int kDisplayBisections = 60;

// The plain value of a float parameter whose display text is text (case
// ignored), where the display is not the plain number ("+50 %" for 0.5): a
// bisection over the range on the number the display starts with, which rises
// or falls with the value; the parameter is left as it was.
std::optional<double> floatShowing(PluginHost& host, const ParamEntry& p, const std::string& text)
{
    const std::optional<double> number = parseNumber(text);
    if (!number)
        return std::nullopt;
    const std::vector<float> before = readPlainValues(host, host.numParams());
    const std::string wanted = lowerCase(trimmed(text));
    double lo = std::min(p.min, p.max), hi = std::max(p.min, p.max);
    // Both ends are tried first: either may be the answer, and their numbers tell whether the
    // display rises or falls over the range.
    const std::string lowShown = displayFor(host, p, formatNumber(lo));
    const std::string highShown = displayFor(host, p, formatNumber(hi));
    const std::optional<double> atLo = parseNumber(lowShown), atHi = parseNumber(highShown);
    std::optional<double> found;
    if (lowShown == wanted)
        found = lo;
    else if (highShown == wanted)
        found = hi;
    // Say 0 to 1 shows as "0 %" to "+100 %" and "+75 %" is wanted. The middle, 0.5, shows 50,
    // which is too low, so lo becomes 0.5; the next middle, 0.75, shows the text and ends the
    // search. A match needs the whole text, so a value the display skips is not found.
    if (!found && atLo && atHi && *atLo != *atHi) {
        const bool rising = *atHi > *atLo;
        for (int i = 0; i < kDisplayBisections && !found; ++i) {
            const double mid = 0.5 * (lo + hi);
            const std::string shown = displayFor(host, p, formatNumber(mid));
            const std::optional<double> d = parseNumber(shown);
            if (shown == wanted)
                found = mid;
            else if (!d)
                break;
            else if ((*d < *number) == rising)
                lo = mid;
            else
                hi = mid;
        }
    }
    restorePlain(host, p, before);
    return found;
}

// The text to hand to the plug-in for a described parameter: a plain number
// or the exact choice name. Throws with the accepted forms.
std::string checkedText(PluginHost& host, const ParamEntry& p, const std::string& key, const std::string& value,
                        const SettingOptions& options)
{
    // Builds the error without throwing it, so that the throw stands visibly at each place of use.
    auto refuse = [&](const std::string& why) {
        return ToolError(kExitUsage, options.source + " " + key + "=" + value + ": " + why + "; " + label(p) +
                                         " takes " + acceptedForms(p));
    };
    if (p.kind == "choice") {
        // Exact names go before indices, so a choice called "8" can be picked by its name.
        for (const std::string& choice : p.choices)
            if (choice == value)
                return choice;
        const std::string t = trimmed(value);
        if (!t.empty() && std::all_of(t.begin(), t.end(), [](unsigned char c) { return std::isdigit(c); })) {
            // Up to nine digits fit an unsigned long of 32 bits; a longer text is taken as the
            // largest value, which is then out of range like any other.
            const unsigned long index = t.size() > 9 ? ULONG_MAX : std::strtoul(t.c_str(), nullptr, 10);
            if (index < p.choices.size())
                return p.choices[index];
            throw refuse("there is no choice " + t + " (indices 0 to " +
                         std::to_string(std::max<size_t>(p.choices.size(), 1) - 1) + ")");
        }
        std::vector<std::string> matches;
        for (const std::string& choice : p.choices)
            if (lowerCase(choice) == lowerCase(t))
                matches.push_back(choice);
        // More than one match is possible where names differ in case alone, and then nothing is
        // guessed.
        if (matches.size() == 1)
            return matches[0];
        if (matches.size() > 1)
            throw refuse("'" + value + "' names more than one choice (" + joinList(matches) + "): give the exact name");
        // Comes last because it steps the plug-in through its choices, which the plain text
        // comparisons above avoid.
        if (auto shown = choiceShowing(host, p, value))
            return *shown;
        const std::vector<std::string> near = closest(value, p.choices, 3);
        throw refuse("no choice is called '" + value + "'" +
                     (near.empty() ? "" : " (nearest: " + joinList(near) + ")"));
    }
    if (p.kind == "bool") {
        const std::string t = lowerCase(trimmed(value));
        if (t == "on" || t == "1")
            return "On";
        if (t == "off" || t == "0")
            return "Off";
        throw refuse("'" + value + "' is not a switch position");
    }
    // A text that reads as a number in the unit is taken as the plain value; the display searches
    // below run for other texts.
    std::optional<double> number = numberInUnit(value, p.unit);
    if (!number && p.kind == "int")
        number = wholeNumberShowing(host, p, value);
    if (!number && p.kind == "float")
        number = floatShowing(host, p, value);
    if (!number)
        throw refuse("'" + value + "' is not a number" + (p.unit.empty() ? "" : " in " + p.unit) +
                     (p.kind == "int" ? " nor a text its display shows" : ""));
    // "2.0" passes as a whole number, "2.5" does not.
    if (p.kind == "int" && *number != std::floor(*number))
        throw refuse("'" + value + "' is not a whole number");
    const double low = std::min(p.min, p.max), high = std::max(p.min, p.max);
    // The bounds themselves are allowed. Out of range is an error unless clamping was asked for,
    // and then a line on stderr says what was used.
    if (*number < low || *number > high) {
        if (!options.clamp)
            throw refuse(formatNumber(*number) + " is outside the range" +
                         (options.clampOffered ? " (--clamp clamps it)" : ""));
        const double clamped = std::clamp(*number, low, high);
        std::fprintf(stderr, "qlume: %s %s=%s is outside %s; clamped to %s\n", options.source.c_str(), key.c_str(),
                     value.c_str(), rangeText(p).c_str(), formatNumber(clamped).c_str());
        number = clamped;
    }
    // The plug-in gets the bare number, so "1200 Hz" goes out as "1200".
    return formatNumber(*number);
}

// The text that stands for a plain value: what effString2Parameter takes.
std::string plainText(const ParamEntry& p, double plain)
{
    // The value is rounded to an index and held inside the list: of three choices, 1.6 and 7 both
    // give the last. A choice parameter with no choices falls through to the plain number.
    if (p.kind == "choice" && !p.choices.empty()) {
        const auto k =
            static_cast<size_t>(std::clamp<long>(std::lround(plain), 0, static_cast<long>(p.choices.size()) - 1));
        return p.choices[k];
    }
    if (p.kind == "bool")
        return plain >= 0.5 ? "On" : "Off";
    if (p.kind == "int")
        return std::to_string(std::lround(plain));
    return formatNumber(plain);
}

// Whether a display text shows the value asked for: the same words (case
// ignored), or a number equal to it within the display's own precision.
bool displayShows(const std::string& display, const std::string& value, const std::string& unit)
{
    const std::string shown = trimmed(display);
    if (lowerCase(shown) == lowerCase(trimmed(value)))
        return true;
    const std::optional<double> wanted = numberInUnit(value, unit);
    if (!wanted)
        return false;
    // The display's leading number and the digits it shows after the point.
    char* end = nullptr;
    const double number = std::strtod(shown.c_str(), &end);
    if (end == shown.c_str() || !std::isfinite(number))
        return false;
    const std::string numberText(shown.c_str(), static_cast<size_t>(end - shown.c_str()));
    // strtod also reads hexadecimal such as "0x10", which is no decimal display.
    if (numberText.find_first_of("xXpP") != std::string::npos)
        return false;
    const std::string rest = trimmed(std::string(end));
    // A digit right after the number, as in "1 200 Hz", means the leading 1 is just part of what
    // is shown.
    if (!rest.empty() && std::isdigit(static_cast<unsigned char>(rest[0])))
        return false;
    const size_t point = numberText.find('.');
    const size_t exponent = numberText.find_first_of("eE");
    int decimals = 0;
    if (point != std::string::npos)
        decimals = static_cast<int>((exponent == std::string::npos ? numberText.size() : exponent) - point - 1);
    // One unit of the last digit shown: 0.01 for "0.33", 1 for "440". With an exponent the
    // decimals say little, so a millionth of the number is used.
    const double step = exponent == std::string::npos ? std::pow(10.0, -decimals) : std::fabs(number) * 1e-6;
    // Half a step either way is what rounding can hide: "0.33" shows 0.333 but not 0.34. The small
    // extra term absorbs double rounding at the border.
    return std::fabs(number - *wanted) <= 0.5 * step + 1e-9 * std::fabs(*wanted);
}

// A plug-in's display of the number it was given may differ from it by the
// float rounding of its own conversions (40 shows as 39.999996, 0.3 as
// 0.299999): a displayed number this close, relative to the larger of the
// number and the span the parameter's displays cover, is the value asked for.
constexpr double kDisplayTolerance = 1e-4;

bool displayNear(const std::string& display, const std::string& value, const std::string& unit, double span)
{
    const std::optional<double> wanted = numberInUnit(value, unit);
    const std::optional<double> number = parseNumber(display);
    if (!wanted || !number)
        return false;
    // The span keeps a wanted 0 from needing an exact match: over a span of 100, up to 0.01 off is
    // accepted. For 40 shown as 39.999996 the error of 0.000004 is well below the 0.004 allowed.
    return std::fabs(*number - *wanted) <= kDisplayTolerance * std::max(std::fabs(*wanted), span);
}

// With -v, which value a number was taken as where the display does not show it as given.
void reportNearest(const SettingOptions& options, const ParamEntry& p, const std::string& value, float normalized,
                   const std::string& shown)
{
    if (!options.verbose || lowerCase(shown) == lowerCase(trimmed(value)))
        return;
    std::fprintf(stderr, "qlume: %s: took '%s' for %s (normalized %.9g), the nearest its display shows\n",
                 label(p).c_str(), shown.c_str(), value.c_str(), static_cast<double>(normalized));
}

// Sets a normalized value; where setParameter leaves the parameter alone
// (Q-LUME's indices 64 to 124 by design), the equivalent text goes through
// effString2Parameter instead.
void setNormalizedValue(PluginHost& host, const ParamEntry& p, float normalized)
{
    host.setParameter(p.index, normalized);
    // The value is read back to learn whether it was taken. An undescribed parameter stops here in
    // any case, since the text fallback needs the descriptor's kind and range.
    if (std::fabs(host.getParameter(p.index) - normalized) <= kNormalizedTolerance || !p.described)
        return;
    std::string text = plainText(p, plainFromNormalized(p, normalized));
    if (host.dispatch(vst2::effString2Parameter, p.index, 0, text.data()) == 0)
        throw ToolError(kExitPluginRefused,
                        "the plug-in took neither setParameter nor the text '" + text + "' for " + label(p));
}

}  // namespace

std::string normalizedText(const ParamEntry& entry, double normalized)
{
    // Uses the same two steps as the fallback in setNormalizedValue(), so both name a position
    // alike.
    return plainText(entry, plainFromNormalized(entry, normalized));
}

double plainFromNormalized(const ParamEntry& p, double normalized)
{
    const double n = std::clamp(normalized, 0.0, 1.0);
    const double min = p.min, max = p.max;
    if (p.kind == "choice") {
        const double c = static_cast<double>(p.choices.size());
        // Positions are spread evenly over the list: with 5 choices, 0.3 * 4 = 1.2 rounds to index
        // 1. With fewer than two there is just index 0.
        return c < 2 ? 0.0 : std::clamp(std::round(n * (c - 1)), 0.0, c - 1);
    }
    if (p.kind == "bool")
        return n >= 0.5 ? 1.0 : 0.0;
    if (p.kind == "int")
        return std::round(min + n * (max - min));
    // Equal steps of n multiply by equal ratios: 20 to 20000 at 0.5 gives about 632. The ratio
    // makes sense for positive bounds, so other ranges go on to the formulas below.
    if (p.log && min > 0.0 && max > 0.0)
        return min * std::pow(max / min, n);
    if (p.skew == 1.0f)
        return min + n * (max - min);
    // A skew below 1 gives more of the travel to the low end: with 0.5, halfway through 0 to 100
    // is 100 * 0.5^2 = 25.
    return min + (max - min) * std::pow(n, 1.0 / p.skew);
}

// Returns the table's own entry, so the reference is valid as long as the table is. Failures are
// thrown as ToolError: wrong input as kExitUsage, a refusal by the plug-in as kExitPluginRefused.
const ParamEntry& applySetting(PluginHost& host, const ParameterTable& table, const std::string& assignment,
                               const SettingOptions& options)
{
    // Splits at the first '=', so the value may contain more of them. Neither side may be empty,
    // which is what makes value[0] below valid.
    const auto equals = assignment.find('=');
    if (equals == std::string::npos || equals == 0 || equals + 1 == assignment.size())
        throw ToolError(kExitUsage, options.source + " wants ID=VALUE, got '" + assignment + "'");
    const std::string key = assignment.substr(0, equals);
    const std::string value = assignment.substr(equals + 1);
    const ParamEntry* p = table.find(key);
    if (!p) {
        // A key of digits was meant as an index, so the message gives the index range instead of
        // similar names.
        if (std::all_of(key.begin(), key.end(), [](unsigned char c) { return std::isdigit(c); })) {
            const size_t count = table.entries().size();
            throw ToolError(kExitUsage,
                            options.source + " " + assignment + ": there is no parameter index " + key +
                                (count == 0 ? "; the plug-in has no parameters"
                                            : "; the plug-in's indices are 0 to " + std::to_string(count - 1)));
        }
        const std::vector<std::string> near = table.nearest(key, 5);
        throw ToolError(kExitUsage,
                        "unknown parameter '" + key + "'" + (near.empty() ? "" : "; nearest: " + joinList(near)));
    }
    // Checked ahead of the described case, so @N works for parameters with and without a
    // descriptor.
    if (value[0] == '@') {
        std::optional<double> normalized = strictNumber(value.substr(1));
        if (!normalized)
            throw ToolError(kExitUsage,
                            options.source + " " + assignment + ": @N wants a normalized number from 0 to 1");
        if (*normalized < 0.0 || *normalized > 1.0) {
            if (!options.clamp)
                throw ToolError(kExitUsage, options.source + " " + assignment +
                                                ": the normalized value is outside 0 to 1" +
                                                (options.clampOffered ? " (--clamp clamps it)" : ""));
            normalized = std::clamp(*normalized, 0.0, 1.0);
            std::fprintf(stderr, "qlume: %s %s is outside 0 to 1; clamped to %g\n", options.source.c_str(),
                         assignment.c_str(), *normalized);
        }
        setNormalizedValue(host, *p, static_cast<float>(*normalized));
        return *p;
    }
    if (p->described) {
        std::string text = checkedText(host, *p, key, value, options);
        if (host.dispatch(vst2::effString2Parameter, p->index, 0, text.data()) == 0)
            throw ToolError(kExitPluginRefused, "the plug-in does not accept '" + text + "' for " + label(*p));
        return *p;
    }
    // Without a descriptor: hand the text over, else look for the position
    // that shows it (or the number nearest it); either way the display read
    // back decides.
    const float before = host.getParameter(p->index);
    // The plug-in gets a writable, zero-terminated copy instead of the caller's string.
    std::vector<char> text(value.begin(), value.end());
    text.push_back('\0');
    const bool parsed = host.dispatch(vst2::effString2Parameter, p->index, 0, text.data()) != 0;
    std::string shown = trimmed(host.dispatchText(vst2::effGetParamDisplay, p->index));
    // The span is 0 here, as no positions have been scanned yet, so the tolerance rests on the
    // wanted number alone.
    if (parsed && (displayShows(shown, value, p->unit) || displayNear(shown, value, p->unit, 0.0))) {
        reportNearest(options, *p, value, host.getParameter(p->index), shown);
        return *p;
    }
    // Reached when the plug-in refused the text or took it as something else; the search restores
    // the position it started from, so the value found is set here.
    if (auto found = positionShowing(host, *p, value)) {
        host.setParameter(p->index, *found);
        shown = trimmed(host.dispatchText(vst2::effGetParamDisplay, p->index));
        reportNearest(options, *p, value, *found, shown);
        return *p;
    }
    // Undoes what the failed handover above may have changed.
    host.setParameter(p->index, before);
    std::string message = "the plug-in does not accept '" + value + "' for " + label(*p) +
                          ": no position shows it (give a text or number its display shows";
    // Still the display read after the handover, so the example is a text this plug-in really
    // produced.
    if (!shown.empty())
        message += ", e.g. '" + shown + "'";
    throw ToolError(kExitPluginRefused, message + ")");
}

std::optional<float> positionShowing(PluginHost& host, const ParamEntry& p, const std::string& value)
{
    double span = 0.0;
    const float before = host.getParameter(p.index);
    std::optional<float> found = searchDisplay(host, p.index, value, span);
    if (found) {
        host.setParameter(p.index, *found);
        const std::string shown = trimmed(host.dispatchText(vst2::effGetParamDisplay, p.index));
        // The search returns the nearest number however far off it is. Asked for 50 where the
        // displays end at 10, it offers the position of 10, and this check turns it down.
        if (!displayShows(shown, value, p.unit) && !displayNear(shown, value, p.unit, span))
            found.reset();
    }
    // The parameter is left as it was in either case, so a caller can ask without changing the
    // sound.
    host.setParameter(p.index, before);
    return found;
}

std::string describeValue(PluginHost& host, const ParamEntry& p)
{
    const std::string display = trimmed(host.dispatchText(vst2::effGetParamDisplay, p.index));
    const float normalized = host.getParameter(p.index);
    std::string value;
    if (p.described) {
        const std::vector<float> plain = readPlainValues(host, host.numParams());
        // The plug-in's own plain value is preferred; where it gives none, the value is worked out
        // from the normalized position and the descriptor's range.
        const double x = plain.size() > static_cast<size_t>(p.index) ? plain[static_cast<size_t>(p.index)]
                                                                     : plainFromNormalized(p, normalized);
        // Six digits: the value as set, not the float rounding of its conversions.
        char number[40];
        std::snprintf(number, sizeof number, "%.6g", x);
        // A choice or switch is printed by name with its number behind it, like "On (1)", other
        // kinds as the number with its unit.
        value = p.kind == "choice" || p.kind == "bool" ? plainText(p, x) + " (" + number + ")"
                                                       : number + (p.unit.empty() ? "" : " " + p.unit);
    } else {
        char number[40];
        std::snprintf(number, sizeof number, "%.6g", static_cast<double>(normalized));
        value = std::string("normalized ") + number;
    }
    return label(p) + " = " + value + ", shows '" + display + "'";
}

}  // namespace qlume
