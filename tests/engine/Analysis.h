// Measurements on rendered signals: frequency from zero crossings and the
// amplitude of one frequency component.
#pragma once

#include <cmath>
#include <cstddef>
#include <vector>

namespace enginetest {

// Frequency from the rising zero crossings (linearly interpolated) between
// `begin` and `end`; 0 when fewer than two crossings were found.
inline double zeroCrossingFrequency(const std::vector<float>& x, double sampleRate, size_t begin = 0, size_t end = 0)
{
    if (end == 0 || end > x.size()) {
        end = x.size();
    }
    double first = -1.0;
    double last = -1.0;
    int count = 0;
    for (size_t i = begin + 1; i < end; ++i) {
        if (x[i - 1] < 0.0f && x[i] >= 0.0f) {
            const double t = static_cast<double>(i - 1) + x[i - 1] / (x[i - 1] - x[i]);
            if (first < 0.0) {
                first = t;
            } else {
                ++count;
            }
            last = t;
        }
    }
    return count > 0 ? sampleRate * count / (last - first) : 0.0;
}

// Amplitude of the component at `frequency` (a sine of amplitude A reads A)
// over samples begin..begin+length, Hann-windowed unless `window` is false.
inline double componentAmplitude(const std::vector<float>& x, double sampleRate, double frequency, size_t begin,
                                 size_t length, bool window = true)
{
    const double pi = 3.14159265358979323846;
    double re = 0.0;
    double im = 0.0;
    double weight = 0.0;
    for (size_t i = 0; i < length; ++i) {
        const double w = window ? 0.5 - 0.5 * std::cos(2.0 * pi * (static_cast<double>(i) + 0.5) / length) : 1.0;
        const double phase = 2.0 * pi * frequency * static_cast<double>(i) / sampleRate;
        re += w * x[begin + i] * std::cos(phase);
        im -= w * x[begin + i] * std::sin(phase);
        weight += w;
    }
    return 2.0 * std::sqrt(re * re + im * im) / weight;
}

inline double decibels(double ratio) { return 20.0 * std::log10(ratio); }

}  // namespace enginetest
