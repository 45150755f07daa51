// Reverb: an eight-line feedback delay network with an orthogonal (Hadamard)
// feedback matrix, a one-pole damping low-pass in every line and per-line gains
// that make every line lose 60 dB in the decay time. Its input is the pre-delayed
// gated mid signal plus a share of the echo taps, high-passed at 155 Hz.
#pragma once

#include <algorithm>
#include <array>
#include <bit>
#include <climits>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <vector>

#include "engine/lanes/Lanes.h"
#include "output/DelayLine.h"

namespace qlume {

constexpr int kReverbLineCount = 8;
// Nominal line lengths in seconds: mutually unrelated so the echoes of the lines
// do not pile up on common multiples.
extern const std::array<float, kReverbLineCount> ReverbLineSeconds;

// 1/sqrt(8): scales the 8x8 Hadamard matrix to an orthogonal one.
constexpr float kHadamardScale = 0.35355338f;

struct ReverbLine {
    std::vector<float> buffer;  // length L = the line's delay in samples
    int32_t index = 0;          // read-and-write position
    float feedback = 0.0f;      // g, set every block from the decay time
    float damped = 0.0f;        // state of the line's damping low-pass
};

struct ReverbState {
    std::array<ReverbLine, kReverbLineCount> reverbLines;
    float reverbHighpass = 0.0f;  // state of the 155 Hz low-pass whose residue is the input
    float reverbMix = 0.0f;
    float reverbMixTarget = 0.0f;
    float reverbMixCoef = 1.0f;
    // What reverbSetup last worked the damping and the lines' feedback gains
    // out from (NaN: nothing yet), so that a block with the same decay time,
    // damping and rate skips their exponentials.
    double setupRate = std::numeric_limits<double>::quiet_NaN();
    float setupRt = std::numeric_limits<float>::quiet_NaN();
    float setupDamp = std::numeric_limits<float>::quiet_NaN();
    float dampCoef = 1.0f;
    float highpassCoef = 0.0f;
};

struct ReverbBlock {
    int32_t preDelay = 0;       // P in samples
    float dampCoef = 1.0f;      // cD
    float highpassCoef = 0.0f;  // cH
};

// Length in samples of line k at a sample rate: the truncated product made odd.
int64_t reverbLineLength(int k, double sampleRate);

// Block set-up from the plain values of `hall` (%), `rt` (s), `damp` (%) and
// `pre` (ms); sets the level target and every line's feedback gain.
ReverbBlock reverbSetup(ReverbState& state, float hall, float rt, float damp, float pre, double sampleRate);

struct ReverbOut {
    float left;
    float right;
    bool still;  // the input, the high-pass and every line's damping state are all exactly 0
};

// Built at the build's lane width: a name of each width.
inline namespace QLUME_LANE_NAMESPACE {

// The eight lines' values of a frame as lane values: one where the lanes are
// eight wide, two of four on the four-lane targets.
constexpr int kReverbParts = kReverbLineCount / kLanes;
static_assert(kReverbParts * kLanes == 8, "the lines' values are eight floats in lanes");
using ReverbParts = EightLanes;

// The network's working set for one block. All lines advance by one sample
// per frame, so between two wraps of any line every line's position is its
// run start plus a common frame count: the per-sample step indexes eight
// fixed bases with one counter and checks one wrap point, instead of
// incrementing and wrapping eight positions.
struct ReverbRun {
    std::array<float*, kReverbLineCount> data;
    std::array<int32_t, kReverbLineCount> length;
    std::array<int32_t, kReverbLineCount> index;  // positions at the start of the current run
    std::array<float*, kReverbLineCount> base;    // data + index
    int32_t offset;                               // frames since the run started
    int32_t runEnd;                               // frames until the first line reaches its end
    EightFloats damped;                           // the lines' damping states
    EightFloats gain;                             // feedback * kHadamardScale
    float highpass;
    float mix;
    float mixTarget;
    float mixCoef;
};

// Folds the frames of the current run into the positions, wraps the lines at
// their ends and finds the next wrap point.
inline void reverbRewind(ReverbRun& r)
{
    int32_t runEnd = INT32_MAX;
    for (int k = 0; k < kReverbLineCount; ++k) {
        int32_t i = r.index[k] + r.offset;
        if (i == r.length[k])
            i = 0;
        r.index[k] = i;
        r.base[k] = r.data[k] + i;
        runEnd = std::min(runEnd, r.length[k] - i);
    }
    r.offset = 0;
    r.runEnd = runEnd;
}

// The lines' values in lanes and back.
inline EightLanes lanesFrom(const std::array<float, kReverbLineCount>& values)
{
    EightLanes lanes;
    for (int p = 0; p < kReverbParts; ++p)
        lanes[p] = VF::load(values.data() + p * kLanes);
    return lanes;
}

inline std::array<float, kReverbLineCount> valuesFrom(const EightLanes& lanes)
{
    std::array<float, kReverbLineCount> values;
    for (int p = 0; p < kReverbParts; ++p)
        lanes[p].store(values.data() + p * kLanes);
    return values;
}

inline ReverbRun reverbBegin(ReverbState& st)
{
    ReverbRun r;
    std::array<float, kReverbLineCount> damped;
    std::array<float, kReverbLineCount> gain;
    for (int k = 0; k < kReverbLineCount; ++k) {
        ReverbLine& line = st.reverbLines[k];
        r.data[k] = line.buffer.data();
        r.length[k] = static_cast<int32_t>(line.buffer.size());
        r.index[k] = line.index;
        damped[k] = line.damped;
        gain[k] = line.feedback * kHadamardScale;
    }
    keepLanes(r.damped, lanesFrom(damped));
    keepLanes(r.gain, lanesFrom(gain));
    r.offset = 0;
    reverbRewind(r);
    r.highpass = st.reverbHighpass;
    r.mix = st.reverbMix;
    r.mixTarget = st.reverbMixTarget;
    r.mixCoef = st.reverbMixCoef;
    return r;
}

inline void reverbEnd(ReverbState& st, ReverbRun& r)
{
    reverbRewind(r);
    const std::array<float, kReverbLineCount> damped = valuesFrom(lanesOf(r.damped));
    for (int k = 0; k < kReverbLineCount; ++k) {
        st.reverbLines[k].index = r.index[k];
        st.reverbLines[k].damped = damped[k];
    }
    st.reverbHighpass = r.highpass;
    st.reverbMix = r.mix;
}

// The network's input stage: the 155 Hz high-pass, whose residue scaled by
// the Hadamard factor every line receives.
inline float reverbHighpass(ReverbRun& st, const ReverbBlock& b, float r)
{
    const float h = flushTiny(st.highpass + b.highpassCoef * (r - st.highpass));
    st.highpass = h;
    return h;
}

// One butterfly stage of distance D of the Hadamard transform: line k gets
// s[k] + s[k + D] where bit D of k is clear, s[k - D] - s[k] where it is set;
// within a lane value the lane operation, across two their sum and
// difference.
template <int D>
inline ReverbParts butterfly(const ReverbParts& s)
{
    ReverbParts r;
    for (int p = 0; p < kReverbParts; ++p) {
        if constexpr (D < kLanes) {
            r[p] = butterflyLanes<D>(s[p]);
        } else {
            constexpr int across = D / kLanes;
            r[p] = (p & across) != 0 ? s[p - across] - s[p] : s[p] + s[p + across];
        }
    }
    return r;
}

// The lines' part of one sample of the network (the damping, the Hadamard
// transform and the writes at the run's position) from the input x each line
// receives and the input stage's high-pass state h. Every lane does exactly
// the scalar operation of its line, so the results are those of the
// line-by-line form, bit for bit.
inline ReverbOut reverbLines(ReverbRun& st, const ReverbBlock& b, float x, float h)
{
    const int32_t t = st.offset;
    const ReverbParts state = lanesOf(st.damped);
    ReverbParts s;
    for (int p = 0; p < kReverbParts; ++p) {
        const VF read = loadEach(st.base.data() + p * kLanes, t);
        s[p] = flushLanes(state[p] + b.dampCoef * (read - state[p]), kFlushThreshold);
    }
    keepLanes(st.damped, s);
    const ReverbParts gain = lanesOf(st.gain);
    const ReverbParts y = butterfly<4>(butterfly<2>(butterfly<1>(s)));
    for (int p = 0; p < kReverbParts; ++p)
        storeEach(st.base.data() + p * kLanes, t, gain[p] * y[p] + x);
    // Whether every line's damping state is 0 (or -0): the magnitudes' bits
    // or-ed together (NaN has bits set, as it is not 0).
    VI bits = bitsOf(s[0]);
    for (int p = 1; p < kReverbParts; ++p)
        bits = bits | bitsOf(s[p]);
    const bool still = x == 0.0f && h == 0.0f && !anyLane(bits & VI::all(INT32_MAX));
    // Rows 1 and 2 of the matrix give the two outputs' sign patterns.
    return {laneOf<1 % kLanes>(y[1 / kLanes]), laneOf<2 % kLanes>(y[2 / kLanes]), still};
}

// One sample of the network with input r. (The level and its smoothing are
// the master chain's, a run of samples at a time.)
inline ReverbOut reverbStep(ReverbRun& st, const ReverbBlock& b, float r)
{
    const float h = reverbHighpass(st, b, r);
    const float x = (r - h) * kHadamardScale;
    const ReverbOut out = reverbLines(st, b, x, h);
    if (++st.offset == st.runEnd)
        reverbRewind(st);
    return out;
}

}  // namespace QLUME_LANE_NAMESPACE
}  // namespace qlume
