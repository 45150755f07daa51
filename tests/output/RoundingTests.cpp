// The master chain's per-sample arithmetic is plain single precision (double
// for the gate clock): every product is rounded before it is added. A compiler
// that fuses a * b + c into one multiply-add skips that rounding and makes the
// ARM builds sound different from the x86_64 one; this catches it, bit for bit.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <numbers>
#include <vector>

#include "ChainFixture.h"

namespace qlume::test {
namespace {

// Products rounded on their own: going through a volatile keeps them from
// being fused with the addition that follows.
float mul(float a, float b)
{
    volatile float p = a * b;
    return p;
}

double mul(double a, double b)
{
    volatile double p = a * b;
    return p;
}

float flush(float x) { return std::fabs(x) < 1e-22f ? 0.0f : x; }

// The output stage gives tanh correctly rounded to float (which the library's
// float tanh is not, by up to 2 ulp), so the reference rounds the double one.
float limit(float x) { return flush(static_cast<float>(std::tanh(static_cast<double>(x)))); }

float gateGainStep(GateState& st, const GateBlock& b)
{
    const double x = mul(b.stepsPerBeat, st.gatePhase);
    const double q = std::floor(x / 2.0);
    const int32_t e = static_cast<int32_t>(std::fmod(2.0 * q, 16.0));
    const double u = x - 2.0 * q;
    const int32_t n = (e + b.rotation + (u >= b.pairSplit ? 1 : 0)) % 16;
    const double psi = u < b.pairSplit ? u / b.pairSplit : (u - b.pairSplit) / (2.0 - b.pairSplit);
    const double rho = std::fmod(mul(psi, b.repeats), 1.0);
    float level = 0.0f;
    if (rho < b.openFraction) {
        const auto& row = GatePatternTable[static_cast<size_t>(b.patternRow)];
        const float accent = n == 15 ? 0.65f : 1.0f;
        level = mul(accent, mul(1.0f - b.morph, row[static_cast<size_t>(n % 8)]) +
                                mul(b.morph, row[static_cast<size_t>((n + 3) % 8)]));
    }
    const float t = 1.0f - mul(b.depth, 1.0f - level);
    const float factor = t > st.gateGain ? b.openFactor : b.closeFactor;
    const float g = st.gateGain + mul(t - st.gateGain, factor);
    st.gateGain = g < 1e-22f ? 0.0f : g;
    st.gatePhase += b.beatsPerSample;
    return st.gateGain;
}

float chorusTapAt(const MasterChain& m, float delay)
{
    const int32_t n = m.delayLength;
    const int32_t i = static_cast<int32_t>(std::trunc(delay));
    const float phi = delay - static_cast<float>(i);
    const int32_t j = (m.writeIndex + n - i) % n;
    const int32_t older = (j + n - 1) % n;
    return m.dryLine[j] + mul(phi, m.dryLine[older] - m.dryLine[j]);
}

// One frame of the chain on `m`, written out operation by operation.
void chainFrame(MasterChain& m, const MasterBlock& b, float& left, float* right)
{
    const int32_t n = m.delayLength;
    const int32_t w = m.writeIndex;
    m.outputGain += mul(m.outputGainCoef, m.outputGainTarget - m.outputGain);
    if (std::fabs(m.outputGainTarget - m.outputGain) < 1e-6f)
        m.outputGain = m.outputGainTarget;
    const float gate = gateGainStep(m.gate, b.gate);
    const float mid = mul(gate, mul(m.outputGain, left));
    const float side = right ? mul(gate, mul(m.outputGain, *right)) : 0.0f;
    m.dryLine[w] = mid;

    float phase = m.chorus.chorusPhase + b.chorus.phaseIncrement;
    if (phase >= 1.0f)
        phase -= 1.0f;
    m.chorus.chorusPhase = phase;
    // The chain's own short sine for the tap swing (within 2e-7 of the
    // library's, checked in ChainStepTests), so the rest compares bit for bit.
    const float s = chorusSine(mul(2.0f * std::numbers::pi_v<float>, phase));

    EchoState& echo = m.echo;
    const int32_t j = (w + n - b.echo.delay) % n;
    echo.echoTapLeft = flush(echo.echoTapLeft + mul(echo.echoLineLeft[j] - echo.echoTapLeft, 0.32f));
    echo.echoTapRight = flush(echo.echoTapRight + mul(echo.echoLineRight[j] - echo.echoTapRight, 0.32f));
    const float eL = echo.echoTapLeft, eR = echo.echoTapRight;
    echo.echoLineLeft[w] = mid + mul(b.echo.feedback, eR);
    echo.echoLineRight[w] = mul(b.echo.feedback, eL);

    ReverbState& rv = m.reverb;
    const float r = m.dryLine[(w + n - b.reverb.preDelay) % n] + mul(mul(b.echo.level, 0.45f), eL + eR);
    rv.reverbHighpass = flush(rv.reverbHighpass + mul(b.reverb.highpassCoef, r - rv.reverbHighpass));
    const float x = mul(r - rv.reverbHighpass, 0.35355338f);
    float sk[8];
    for (int k = 0; k < 8; ++k) {
        ReverbLine& line = rv.reverbLines[k];
        line.damped = flush(line.damped + mul(b.reverb.dampCoef, line.buffer[line.index] - line.damped));
        sk[k] = line.damped;
    }
    rv.reverbMix += mul(rv.reverbMixCoef, rv.reverbMixTarget - rv.reverbMix);
    if (std::fabs(rv.reverbMixTarget - rv.reverbMix) < 1e-6f)
        rv.reverbMix = rv.reverbMixTarget;
    // The combination in butterfly order (sums and differences only).
    const float a0 = sk[0] + sk[1], a1 = sk[0] - sk[1], a2 = sk[2] + sk[3], a3 = sk[2] - sk[3];
    const float a4 = sk[4] + sk[5], a5 = sk[4] - sk[5], a6 = sk[6] + sk[7], a7 = sk[6] - sk[7];
    const float b0 = a0 + a2, b1 = a1 + a3, b2 = a0 - a2, b3 = a1 - a3;
    const float b4 = a4 + a6, b5 = a5 + a7, b6 = a4 - a6, b7 = a5 - a7;
    const float y[8] = {b0 + b4, b1 + b5, b2 + b6, b3 + b7, b0 - b4, b1 - b5, b2 - b6, b3 - b7};
    for (int k = 0; k < 8; ++k) {
        ReverbLine& line = rv.reverbLines[k];
        line.buffer[line.index] = mul(mul(line.feedback, 0.35355338f), y[k]) + x;
        if (++line.index == static_cast<int32_t>(line.buffer.size()))
            line.index = 0;
    }

    const float fs = b.chorus.sampleRate;
    const float cL = chorusTapAt(m, mul(0.012f + mul(0.0023f, s), fs));
    const float cR = chorusTapAt(m, mul(0.016f - mul(0.0023f, s), fs));
    const float reverbLevel = mul(rv.reverbMix, 0.66f);
    const float el = b.echo.level, ca = b.chorus.amount;
    left = limit(mul(el, eL) + mul(ca, cL) + side + mid + mul(reverbLevel, y[1]));
    if (right)
        *right = limit(mul(el, eR) + mul(ca, cR) + mid + mul(reverbLevel, y[2]) - side);
    m.writeIndex = w + 1 == n ? 0 : w + 1;
}

// At 48 kHz, and at 4 kHz, where the 120 blocks run the lines past their
// ends (the dry line's mirror of its last samples included).
void expectChainMatchesPlainSinglePrecision(double rate)
{
    Chain chain(rate, -3.0f);
    MasterSettings& s = chain.settings;
    s = MasterSettings{};
    s.gate = {3.0f, 4.0f, 70.0f, 55.0f, 61.0f, 40.0f, 3.0f, 5.0f, 3.0f};
    s.echo = 80.0f;
    s.feed = 60.0f;
    s.time = 0.0f;  // a sixteenth at 150 BPM, 4800 samples at 48 kHz: three passes through the lines
    s.hall = 70.0f;
    s.damp = 30.0f;
    s.width = 90.0f;
    chain.context.tempo = 150.0;
    MasterChain reference = chain.master;

    uint32_t seed = 7;
    auto noise = [&seed] {
        seed = seed * 1664525u + 1013904223u;
        return static_cast<float>(seed >> 8) * (1.0f / 8388608.0f) - 1.0f;
    };
    int64_t differing = 0;
    for (int block = 0; block < 120; ++block) {
        // Level changes halfway: both smoothers ramp again from a block start.
        if (block == 60) {
            s.hall = 20.0f;
            s.vol = -1.0f;
        }
        std::vector<float> left(128), right(128);
        for (size_t i = 0; i < left.size(); ++i) {
            left[i] = 0.7f * noise();
            right[i] = 0.3f * noise();
        }
        std::vector<float> refLeft = left, refRight = right;
        const MasterBlock b = masterSetup(chain.master, s, chain.context);
        renderMaster(chain.master, b, left.data(), right.data(), 128);
        const MasterBlock rb = masterSetup(reference, s, chain.context);
        for (size_t i = 0; i < left.size(); ++i) {
            chainFrame(reference, rb, refLeft[i], &refRight[i]);
            differing += (left[i] != refLeft[i]) + (right[i] != refRight[i]);
        }
    }
    EXPECT_EQ(differing, 0) << rate;
    EXPECT_EQ(chain.master.gate.gateGain, reference.gate.gateGain);
    EXPECT_EQ(chain.master.echo.echoTapLeft, reference.echo.echoTapLeft);
    EXPECT_EQ(chain.master.reverb.reverbLines[7].damped, reference.reverb.reverbLines[7].damped);
}

TEST(Rounding, EveryEffectOnTheChainMatchesPlainSinglePrecisionBitForBit)
{
    expectChainMatchesPlainSinglePrecision(48000.0);
    expectChainMatchesPlainSinglePrecision(4000.0);
}

}  // namespace
}  // namespace qlume::test
