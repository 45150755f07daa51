// The master chain's block set-up and its per-sample chain: output gain,
// gate, echo, reverb, chorus, stereo decode and soft clipping.
#include <algorithm>
#include <cmath>

#include "framework/ProcessContext.h"
#include "output/MasterChain.h"

namespace qlume {

namespace {
constexpr float kReverbSendOfEcho = 0.45f;  // share of the echo taps fed into the reverb
constexpr float kReverbOutputScale = 0.66f;  // reverb outputs against the dry signal at full level
}  // namespace

MasterBlock masterSetup(MasterChain& m, const MasterSettings& s, const mpc::ProcessContext& context)
{
    MasterBlock b;
    const double fs = m.preparedRate;
    gateSync(m.gate, context.transportPlaying, context.ppqPosValid, context.ppqPos);
    b.gate = gateSetup(s.gate, fs, context.tempo);
    b.echo = echoSetup(s.time, s.feed, s.echo, context.tempo, fs, m.delayLength);
    b.chorus = chorusSetup(s.width, fs);
    b.reverb = reverbSetup(m.reverb, s.hall, s.rt, s.damp, s.pre, fs);
    b.reverb.preDelay = std::min(b.reverb.preDelay, m.delayLength);
    return b;
}

void renderMaster(MasterChain& m, const MasterBlock& b, float* left, float* right, int32_t frames)
{
    const int32_t n = m.delayLength;
    float* const dry = m.dryLine.data();
    const float echoLevel = b.echo.level;
    const float echoSend = echoLevel * kReverbSendOfEcho;
    const float chorusAmount = b.chorus.amount;
    int32_t w = m.writeIndex;
    float gain = m.outputGain;
    const float gainTarget = m.outputGainTarget;
    const float gainCoef = m.outputGainCoef;

    for (int32_t i = 0; i < frames; ++i) {
        gain += gainCoef * (gainTarget - gain);
        if (std::fabs(gainTarget - gain) < 1e-6f)
            gain = gainTarget;
        const float gate = gateStep(m.gate, b.gate);
        const float mid = gate * (gain * left[i]);
        const float side = right ? gate * (gain * right[i]) : 0.0f;
        dry[w] = mid;

        const float s = chorusAdvance(m.chorus, b.chorus);

        echoStep(m.echo, b.echo, w, n, mid);
        const float eL = m.echo.echoTapLeft;
        const float eR = m.echo.echoTapRight;

        const float r = dry[tapIndex(w, n, b.reverb.preDelay)] + echoSend * (eL + eR);
        const ReverbOut rev = reverbStep(m.reverb, b.reverb, r);
        const float reverbLevel = m.reverb.reverbMix * kReverbOutputScale;

        const float cL = chorusTap(m.dryLine, w, n, chorusLeftDelay(b.chorus, s));
        const float cR = chorusTap(m.dryLine, w, n, chorusRightDelay(b.chorus, s));

        left[i] = flushTiny(std::tanh(echoLevel * eL + chorusAmount * cL + side + mid + reverbLevel * rev.left));
        if (right)
            right[i] = flushTiny(std::tanh(echoLevel * eR + chorusAmount * cR + mid + reverbLevel * rev.right - side));

        if (++w == n)
            w = 0;
    }
    m.writeIndex = w;
    m.outputGain = gain;
}

}  // namespace qlume
