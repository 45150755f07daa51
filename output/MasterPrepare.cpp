// The output section's share of prepare and reset: line sizes (grown only when
// the rate rises), smoothing coefficients, levels and clocks.
#include <algorithm>
#include <array>
#include <cmath>
#include <exception>
#include <limits>

#include "engine/Smoothing.h"
#include "output/MasterChain.h"

namespace qlume {

namespace {

// The three delay lines hold 2.1 s (a quarter note at 30 BPM is 2 s) plus a few samples.
constexpr double kDelaySeconds = 2.1;
constexpr int32_t kDelayExtraSamples = 8;
// The dry line's mirror before its start covers the chorus's longest tap
// (18.3 ms) and its older neighbour, with room. (Covering the pre-delay's
// 95 ms too would take the instance past its memory budget.)
constexpr double kDryGuardSeconds = 0.019;
constexpr int32_t kDryGuardExtraSamples = 2;
constexpr float kReverbMixSeconds = 0.02f;   // level changes of the reverb fade over 20 ms
constexpr float kOutputGainSeconds = 0.01f;  // output gain changes ramp over 10 ms
constexpr int kLineCount = 3 + kReverbLineCount;

// One-pole coefficient for a time constant in seconds.
float smoothingCoef(float seconds, double sampleRate) { return onePoleCoef(seconds * static_cast<float>(sampleRate)); }

std::array<std::vector<float>*, kLineCount> allLines(MasterChain& m)
{
    std::array<std::vector<float>*, kLineCount> lines{&m.dryLine, &m.echo.echoLineLeft, &m.echo.echoLineRight};
    for (int k = 0; k < kReverbLineCount; ++k)
        lines[3 + k] = &m.reverb.reverbLines[k].buffer;
    return lines;
}

// Gives every line at least its new size in capacity. All new storage is had
// before any line changes, so on failure every line keeps its old storage.
bool reserveLines(MasterChain& m, const std::array<std::size_t, kLineCount>& sizes)
{
    const auto lines = allLines(m);
    std::size_t total = 0;
    for (int i = 0; i < kLineCount; ++i) {
        const std::size_t held = std::max(sizes[i], lines[i]->capacity());
        if (held > m.storageLimit - total)
            return false;
        total += held;
    }
    std::array<std::vector<float>, kLineCount> fresh;
    try {
        for (int i = 0; i < kLineCount; ++i)
            if (sizes[i] > lines[i]->capacity())
                fresh[i].reserve(sizes[i]);
    } catch (const std::exception&) {
        return false;
    }
    for (int i = 0; i < kLineCount; ++i)
        if (sizes[i] > lines[i]->capacity())
            lines[i]->swap(fresh[i]);
    return true;
}

}  // namespace

bool prepareMaster(MasterChain& m, double fs, float hall, float vol)
{
    m.linesReady = false;
    if (!(std::isfinite(fs) && fs > 0.0))
        return false;
    const double length = std::trunc(fs * kDelaySeconds) + kDelayExtraSamples;
    if (length > static_cast<double>(std::numeric_limits<int32_t>::max()))
        return false;
    const double guard = std::trunc(fs * kDryGuardSeconds) + kDryGuardExtraSamples;
    std::array<std::size_t, kLineCount> sizes;
    sizes[0] = static_cast<std::size_t>(guard + length);
    sizes[1] = sizes[2] = static_cast<std::size_t>(length);
    for (int k = 0; k < kReverbLineCount; ++k)
        sizes[3 + k] = static_cast<std::size_t>(reverbLineLength(k, fs));
    if (!reserveLines(m, sizes))
        return false;

    // Within capacity: these reuse the storage and only set the lengths and zeros.
    const auto lines = allLines(m);
    for (int i = 0; i < kLineCount; ++i)
        lines[i]->assign(sizes[i], 0.0f);
    m.linesClear = true;
    m.preparedRate = fs;
    m.delayLength = static_cast<int32_t>(length);
    m.dryGuard = static_cast<int32_t>(guard);
    m.writeIndex = 0;
    for (ReverbLine& line : m.reverb.reverbLines) {
        line.index = 0;
        line.damped = 0.0f;
    }
    m.reverb.setupRate = std::numeric_limits<double>::quiet_NaN();  // new lines: their gains are worked out anew
    m.reverb.reverbMixCoef = smoothingCoef(kReverbMixSeconds, fs);
    m.reverb.reverbMix = m.reverb.reverbMixTarget = hall * 0.01f;
    m.outputGainCoef = smoothingCoef(kOutputGainSeconds, fs);
    m.outputGain = m.outputGainTarget = decibelsToGain(vol);
    // The lines are 0 now; the chain is at rest if the echo taps and the
    // high-pass (which prepare leaves alone) are too.
    const bool still = m.echo.echoTapLeft == 0.0f && m.echo.echoTapRight == 0.0f && m.reverb.reverbHighpass == 0.0f;
    m.quietFrames = still ? m.delayLength : 0;
    m.linesReady = true;
    return true;
}

void resetMaster(MasterChain& m, float vol)
{
    if (!m.linesClear)
        for (std::vector<float>* line : allLines(m))
            std::fill(line->begin(), line->end(), 0.0f);
    m.linesClear = true;
    for (ReverbLine& line : m.reverb.reverbLines) {
        line.index = 0;
        line.damped = 0.0f;
    }
    m.gate.gateGain = 1.0f;
    m.gate.gatePhase = 0.0;
    m.reverb.reverbHighpass = 0.0f;
    m.echo.echoTapLeft = m.echo.echoTapRight = 0.0f;
    m.chorus.chorusPhase = 0.0f;
    m.outputGain = m.outputGainTarget = decibelsToGain(vol);
    m.quietFrames = m.delayLength;
}

}  // namespace qlume
