#include "output/Echo.h"

#include <algorithm>
#include <cmath>

#include "framework/ParamInfo.h"

namespace qlume {

const std::array<double, kEchoTimeCount> EchoBeats = {0.25, 0.5, 0.75, 1.0};

namespace {
// Tempo range of the echo: a quarter at 30 BPM (2 s) still fits the lines,
// whose length is 2.1 s plus a few samples.
constexpr float kMinEchoTempo = 30.0f;
constexpr float kMaxEchoTempo = 300.0f;
}  // namespace

EchoBlock echoSetup(float time, float feed, float echo, double tempo, double sampleRate, int32_t lineLength)
{
    EchoBlock b;
    const int32_t choice = std::clamp(mpc::roundHalfAway(time), 0, kEchoTimeCount - 1);
    const float echoTempo = std::clamp(static_cast<float>(tempo), kMinEchoTempo, kMaxEchoTempo);
    const double delay =
        std::trunc(sampleRate * 60.0 * EchoBeats[static_cast<size_t>(choice)] / static_cast<double>(echoTempo));
    b.delay = static_cast<int32_t>(std::clamp(delay, 0.0, static_cast<double>(lineLength)));
    b.feedback = feed * 0.01f;
    b.level = echo * 0.006f;
    return b;
}

}  // namespace qlume
