#include "output/Reverb.h"

#include <cmath>

namespace qlume {

const std::array<float, kReverbLineCount> ReverbLineSeconds = {0.0293f, 0.0317f, 0.0371f, 0.0419f,
                                                               0.0479f, 0.0533f, 0.0617f, 0.0719f};

namespace {
constexpr double kLn60dB = -6.907755;               // ln(0.001): the level after the decay time
constexpr float kDampCornerRad = 91106.1875f;       // 2 pi x 14500 Hz: the corner with no damping
constexpr float kDampSlope = -0.027f;               // per percent of damp: 14500 Hz down to about 974 Hz
constexpr double kHighpassRad = 973.8937377929688;  // 2 pi x 155 Hz
constexpr double kMsToSeconds = 0.001;
}  // namespace

int64_t reverbLineLength(int k, double sampleRate)
{
    const double product = sampleRate * static_cast<double>(ReverbLineSeconds[static_cast<size_t>(k)]);
    return static_cast<int64_t>(std::trunc(product)) | 1;
}

ReverbBlock reverbSetup(ReverbState& st, float hall, float rt, float damp, float pre, double sampleRate)
{
    ReverbBlock b;
    b.preDelay = static_cast<int32_t>(std::trunc(sampleRate * static_cast<double>(pre) * kMsToSeconds));
    const bool sameRate = sampleRate == st.setupRate;
    if (!sameRate || damp != st.setupDamp) {
        const float corner = kDampCornerRad * std::exp(kDampSlope * damp);
        st.dampCoef = static_cast<float>(1.0 - std::exp(-static_cast<double>(corner) / sampleRate));
        st.setupDamp = damp;
    }
    if (!sameRate || rt != st.setupRt) {
        // The lines' lengths follow from the rate alone.
        const double decaySamples = sampleRate * static_cast<double>(rt);
        for (ReverbLine& line : st.reverbLines)
            line.feedback =
                static_cast<float>(std::exp(static_cast<double>(line.buffer.size()) * kLn60dB / decaySamples));
        st.setupRt = rt;
    }
    if (!sameRate)
        st.highpassCoef = static_cast<float>(1.0 - std::exp(-kHighpassRad / sampleRate));
    st.setupRate = sampleRate;
    b.dampCoef = st.dampCoef;
    b.highpassCoef = st.highpassCoef;
    st.reverbMixTarget = hall * 0.01f;
    return b;
}

}  // namespace qlume
