/*
 * Turns --automate texts into lanes of timed points and evaluates those lanes at any sample.
 * parseAutomation finds the parameter, reads its points from a CSV file or an inline list, and
 * turns each time into a sample position and each value into plain units by way of the plug-in
 * itself. A lane interpolates in plain units and converts to the host's normalized 0 to 1 only at
 * the end, so toPlain and toNormalized must stay inverse to each other. Parsing changes the
 * plug-in's parameter as it goes and leaves it at the lane's value for sample 0.
 */
#include "tools/qlume/Automation.h"
#include "Text.h"

#include <algorithm>
#include <cmath>
#include <fstream>
#include <sstream>

#include "tools/qlume/ChainSetup.h"
#include "tools/qlume/Parameters.h"
#include "tools/qlume/ToolError.h"

namespace qlume {

namespace {

// A CSV file longer than this is not an automation list.
constexpr std::streamsize kMaxCsvBytes = 16 * 1024 * 1024;
// A CSV line's fields may carry the line end with them.
constexpr const char* kCsvBlanks = " \t\r\n";

// Both halves stay text at first: the time needs the tempo map and the value needs the plug-in
// before either means a number.
struct RawPoint {
    std::string time;
    std::string value;
};

std::vector<RawPoint> readCsv(const std::string& path)
{
    std::ifstream in(path);
    if (!in)
        throw ToolError(kExitFile, "cannot read automation file " + path);
    std::vector<RawPoint> points;
    std::string line;
    std::streamsize total = 0;
    int number = 0;
    while (std::getline(in, line)) {
        ++number;
        // The extra 1 stands for the newline that getline removes, so the total follows the file's
        // size.
        total += static_cast<std::streamsize>(line.size()) + 1;
        if (total > kMaxCsvBytes)
            throw ToolError(kExitFile, "automation file " + path + " is larger than 16 MiB");
        line = trimmed(line, kCsvBlanks);
        if (line.empty() || line[0] == '#')
            continue;
        // Only the first comma splits: "1,2,3" gives time "1" and value "2,3".
        const size_t comma = line.find(',');
        if (comma == std::string::npos)
            throw ToolError(kExitUsage,
                            path + " line " + std::to_string(number) + ": want TIME,VALUE, got '" + line + "'");
        RawPoint point{trimmed(line.substr(0, comma), kCsvBlanks), trimmed(line.substr(comma + 1), kCsvBlanks)};
        // A first line of column names ("time,value") is skipped.
        if (points.empty() && number == 1 && !point.time.empty() &&
            std::isalpha(static_cast<unsigned char>(point.time[0])))
            continue;
        points.push_back(point);
    }
    // May be empty, for a file of comments say; parseAutomation refuses that.
    return points;
}

// "0:0.2, 4b:0.8" gives ("0", "0.2") and ("4b", "0.8"). A comma at the very end adds no item,
// while two in a row make an empty one, which is refused for lack of a colon.
std::vector<RawPoint> readList(const std::string& list)
{
    std::vector<RawPoint> points;
    std::stringstream stream(list);
    std::string item;
    while (std::getline(stream, item, ',')) {
        const size_t colon = item.find(':');
        if (colon == std::string::npos)
            throw ToolError(kExitUsage, "--automate wants TIME:VALUE points separated by commas, got '" + item + "'");
        points.push_back({trimmed(item.substr(0, colon), kCsvBlanks), trimmed(item.substr(colon + 1), kCsvBlanks)});
    }
    return points;
}

// "1.5" seconds or "6b" beats to a sample position.
int64_t parseTime(const std::string& text, const TempoMap& tempo, int32_t ticksPerQuarter, int32_t sampleRate)
{
    const bool beats = !text.empty() && (text.back() == 'b' || text.back() == 'B');
    const std::string number = beats ? text.substr(0, text.size() - 1) : text;
    char* end = nullptr;
    const double v = std::strtod(number.c_str(), &end);
    // A lone "b" leaves number empty, and *end catches trailing characters. The upper limit keeps
    // the sample position far inside int64_t even at the highest int32_t rate.
    if (number.empty() || *end != '\0' || !std::isfinite(v) || v < 0.0 || v > 1e7)
        throw ToolError(kExitUsage, "--automate: '" + text + "' is not a time (seconds, or beats with a b suffix: 4b)");
    if (!beats)
        return std::llround(v * sampleRate);
    // A beat is a quarter note here. The map knows whole ticks only, so a position between two is
    // interpolated: 0.1b at 96 ticks is tick 9.6, and with ticks 9 and 10 at samples 2250 and 2500
    // the result is 2400.
    const double ticks = v * ticksPerQuarter;
    const auto whole = static_cast<uint64_t>(std::floor(ticks));
    const double fraction = ticks - static_cast<double>(whole);
    const int64_t a = tempo.sampleAt(whole);
    const int64_t b = tempo.sampleAt(whole + 1);
    return a + std::llround(fraction * static_cast<double>(b - a));
}

}  // namespace

// Maps the host's normalized value to the parameter's own units. A parameter without a description
// has no known range, so its normalized value serves as the plain one.
double AutomationLane::toPlain(double n) const
{
    n = std::clamp(n, 0.0, 1.0);
    if (!described_)
        return n;
    // Plain is the index of the choice: with 4 choices, 0.5 gives round(1.5) = 2.
    if (kind_ == "choice")
        return choiceCount_ < 2 ? 0.0 : std::round(n * (choiceCount_ - 1));
    if (kind_ == "bool")
        return n >= 0.5 ? 1.0 : 0.0;
    if (kind_ == "int")
        return std::round(min_ + n * (max_ - min_));
    // Equal steps of n multiply by equal factors: from 20 to 20000, 0.5 gives about 632. Both ends
    // must be positive for the ratio to work.
    if (log_ && min_ > 0.0 && max_ > 0.0)
        return min_ * std::pow(max_ / min_, n);
    if (skew_ == 1.0)
        return min_ + n * (max_ - min_);
    // With a range of 0 to 100 and a skew of 0.5, n = 0.5 becomes 0.5 squared, so 25.
    return min_ + (max_ - min_) * std::pow(n, 1.0 / skew_);
}

double AutomationLane::toNormalized(double x) const
{
    if (!described_)
        return std::clamp(x, 0.0, 1.0);
    if (kind_ == "choice")
        return choiceCount_ > 1 ? std::clamp(x / (choiceCount_ - 1), 0.0, 1.0) : 0.0;
    if (kind_ == "bool")
        return x >= 0.5 ? 1.0 : 0.0;
    // An empty range gives 0 instead of a division by zero.
    const double base = max_ > min_ ? (x - min_) / (max_ - min_) : 0.0;
    // No rounding to whole numbers happens here; valueAt has already done it for stepped lanes.
    if (kind_ == "int")
        return std::clamp(base, 0.0, 1.0);
    if (log_ && min_ > 0.0 && max_ > 0.0)
        return std::clamp(std::log(x / min_) / std::log(max_ / min_), 0.0, 1.0);
    if (skew_ == 1.0)
        return std::clamp(base, 0.0, 1.0);
    // The inner clamp comes before pow, since a negative base with a fractional exponent would
    // give NaN. Plain 25 in the range 0 to 100 with skew 0.5 returns to 0.5.
    return std::clamp(std::pow(std::clamp(base, 0.0, 1.0), skew_), 0.0, 1.0);
}

float AutomationLane::valueAt(int64_t sample) const
{
    if (points_.empty())
        return 0.0f;
    // The lane holds its first value before the first point and its last value after the last one.
    if (sample <= points_.front().sample)
        return static_cast<float>(toNormalized(points_.front().plain));
    if (sample >= points_.back().sample)
        return static_cast<float>(toNormalized(points_.back().plain));
    // Finds the first point strictly later than sample. The two checks above place sample strictly
    // between the ends, so this point and the one before it both exist. Of two inner points at the
    // same time, the second applies from that sample on, which makes a jump.
    auto after = std::upper_bound(points_.begin(), points_.end(), sample,
                                  [](int64_t s, const Point& p) { return s < p.sample; });
    const Point& b = *after;
    const Point& a = *(after - 1);
    const double t =
        b.sample > a.sample ? static_cast<double>(sample - a.sample) / static_cast<double>(b.sample - a.sample) : 1.0;
    // Interpolated in plain units, so halfway from 20 to 20000 is 10010 even on a logarithmic
    // parameter. A stepped lane then rounds: halfway from 0 to 3 is 1.5, hence 2.
    double plain = a.plain + t * (b.plain - a.plain);
    if (shape_ == Shape::Stepped)
        plain = std::round(plain);
    return static_cast<float>(toNormalized(plain));
}

// The points are in time order, so the first one strictly later is also the nearest. Returns -1
// when none is left.
int64_t AutomationLane::nextPointAfter(int64_t sample) const
{
    for (const Point& p : points_)
        if (p.sample > sample)
            return p.sample;
    return -1;
}

std::vector<AutomationLane> parseAutomation(const std::vector<std::string>& texts, Chain& chain, const TempoMap& tempo,
                                            int32_t ticksPerQuarter, int32_t sampleRate)
{
    std::vector<AutomationLane> lanes;
    for (const std::string& text : texts) {
        const Addressed a = splitPosition(text, chain.size(), "--automate", true);
        // Refuses a missing equals sign, an empty ID and an empty point list alike.
        const size_t equals = a.text.find('=');
        if (equals == std::string::npos || equals == 0 || equals + 1 == a.text.size())
            throw ToolError(kExitUsage, "--automate wants [K:]ID=T:V,T:V,... or [K:]ID=FILE.csv, got '" + text + "'");
        const std::string key = a.text.substr(0, equals);
        const std::string points = a.text.substr(equals + 1);
        PluginHost& host = chain.plugin(a.position);
        const ParameterTable table = ParameterTable::read(host);
        const ParamEntry* entry = table.find(key);
        if (!entry) {
            // The same message as --set gives for an unknown parameter.
            applySetting(host, table, key + "=0");
            throw ToolError(kExitUsage, "unknown parameter '" + key + "'");
        }
        const std::vector<RawPoint> raw = lowerCase(points).ends_with(".csv") ? readCsv(points) : readList(points);
        if (raw.empty())
            throw ToolError(kExitUsage, "--automate " + key + ": no points given");

        AutomationLane lane;
        lane.position = a.position;
        lane.index = entry->index;
        lane.label = entry->id.empty() ? entry->name : entry->id;
        lane.described_ = entry->described;
        lane.kind_ = entry->kind;
        lane.min_ = entry->min;
        lane.max_ = entry->max;
        lane.choiceCount_ = static_cast<int32_t>(entry->choices.size());
        if (entry->described && table.descriptor()) {
            // Skew and log are taken from the descriptor's entry with the same index; where it
            // lacks them, 1.0 and false make the curve linear.
            for (const auto& p : (*table.descriptor())["params"])
                if (p.value("index", -1) == entry->index) {
                    lane.skew_ = p.value("skew", 1.0);
                    lane.log_ = p.value("log", false);
                }
        }
        // Described parameters other than floats move in whole steps; floats and undescribed ones
        // glide.
        lane.shape_ =
            entry->described && entry->kind != "float" ? AutomationLane::Shape::Stepped : AutomationLane::Shape::Linear;
        for (const RawPoint& point : raw) {
            const int64_t sample = parseTime(point.time, tempo, ticksPerQuarter, sampleRate);
            // Equal times pass, which is how a jump is written. Earlier ones are refused because
            // valueAt searches the points as a sorted list.
            if (!lane.points_.empty() && sample < lane.points_.back().sample)
                throw ToolError(kExitUsage, "--automate " + key + ": the times must not go backwards ('" + point.time +
                                                "' comes after a later one)");
            SettingOptions where;
            where.source = "--automate " + a.text.substr(0, equals) + " at " + point.time + ":";
            where.clampOffered = false;
            // The value goes through the plug-in and is read back on the next line, so the lane
            // stores what the plug-in reports after the setting. The read must directly follow its
            // own setting, as each point overwrites the one before.
            applySetting(host, table, key + "=" + point.value, where);
            lane.points_.push_back({sample, lane.toPlain(host.getParameter(entry->index))});
        }
        // Replaces the last point's value, left behind by the loop, with the starting one. It must
        // come before the lane is moved away.
        host.setParameter(entry->index, lane.valueAt(0));
        lanes.push_back(std::move(lane));
    }
    return lanes;
}

}  // namespace qlume
