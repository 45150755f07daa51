// Parameter automation for a render: "--automate [K:]ID=T:V,T:V,..." or
// "--automate [K:]ID=FILE.csv" (one "T,V" line per point). Times are in
// seconds, or in beats of the song's tempo map with a "b" suffix ("4b");
// values are written as for --set. Between two points the parameter moves
// along a straight line in its plain value (ints, switches and choices step
// to the nearest value); before the first point it holds the first value,
// after the last the last.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "tools/qlume/Chain.h"
#include "tools/qlume/TempoMap.h"

namespace qlume {

// Parameter values reach the plug-ins at least every kAutomationFrames frames
// while a parameter moves (the render splits its blocks there).
constexpr int32_t kAutomationFrames = 32;

class AutomationLane {
public:
    size_t position = 0;  // in the chain
    int32_t index = 0;    // the parameter
    std::string label;    // "cutoff" for messages

    // The normalized value at a sample position.
    float valueAt(int64_t sample) const;
    // The sample of the last point: nothing moves after it.
    int64_t lastSample() const { return points_.empty() ? 0 : points_.back().sample; }
    // The first point after sample, or -1.
    int64_t nextPointAfter(int64_t sample) const;

    struct Point {
        int64_t sample;
        double plain;
    };
    enum class Shape { Linear, Stepped };
    // Filled by parseAutomation.
    std::vector<Point> points_;
    Shape shape_ = Shape::Linear;
    // Plain value to normalized: plain is the normalized value itself without a descriptor.
    bool described_ = false;
    std::string kind_;
    double min_ = 0.0, max_ = 1.0, skew_ = 1.0;
    bool log_ = false;
    int32_t choiceCount_ = 0;

    double toPlain(double normalized) const;
    double toNormalized(double plain) const;
};

// Reads every --automate text. Each point's value is applied through the
// same path as --set and read back from the plug-in, so a value the plug-in
// refuses is the same error as for --set. The plug-ins must be configured.
// Throws ToolError (kExitUsage for malformed times and lists, kExitFile for
// an unreadable CSV file).
std::vector<AutomationLane> parseAutomation(const std::vector<std::string>& texts, Chain& chain, const TempoMap& tempo,
                                            int32_t ticksPerQuarter, int32_t sampleRate);

}  // namespace qlume
