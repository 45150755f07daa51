// The master chain's block set-up and its per-sample chain: output gain,
// gate, echo, reverb, chorus, stereo decode and soft clipping.
#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdint>

#include "engine/lanes/Target.h"
#include "framework/ProcessContext.h"
#include "output/MasterChain.h"
#include "output/SoftLimit.h"
#include "output/kernels/ReverbQuadAArch64.h"

namespace qlume {

namespace {
constexpr float kReverbSendOfEcho = 0.45f;   // share of the echo taps fed into the reverb
constexpr float kReverbOutputScale = 0.66f;  // reverb outputs against the dry signal at full level
constexpr int32_t kRunFrames = std::min(kGateRunFrames, kChorusRunFrames);

// `frames` steps of a level smoother nobody reads in between. A smoother at
// its target stays there exactly, so the steps end once it has arrived.
float settle(float value, float target, float coef, int32_t frames)
{
    for (int32_t i = 0; i < frames && value != target; ++i) {
        value += coef * (target - value);
        if (std::fabs(target - value) < 1e-6f)
            value = target;
    }
    return value;
}

// `frames` steps of a level smoother, each step's value into `values`. A
// smoother at its target stays there exactly (the step adds 0, and the snap
// gives the target itself), so its steps are then a fill.
float smoothRun(float value, float target, float coef, float* values, int32_t frames)
{
    if (value == target) {
        std::fill(values, values + frames, target);
        return target;
    }
    for (int32_t i = 0; i < frames; ++i) {
        value += coef * (target - value);
        if (std::fabs(target - value) < 1e-6f)
            value = target;
        values[i] = value;
    }
    return value;
}

// Whether all `frames` values are the first one: their differences' bits
// or-ed together, a loop the compiler runs in SIMD lanes.
bool constantRun(const int32_t* x, int32_t frames)
{
    uint32_t differ = 0;
    for (int32_t i = 0; i < frames; ++i)
        differ |= static_cast<uint32_t>(x[i] ^ x[0]);
    return differ == 0;
}

// chorusTapBehind for `frames` frames whose write positions follow on from
// `written`. The whole delay moves by a sample only about every hundred
// frames (the sweep is slow), so over most runs it stays the same, and the
// other runs fall into a few stretches where it does: within each the taps'
// samples lie in a row, read as such, in SIMD lanes.
void chorusTapRun(const float* written, const int32_t* whole, const float* fraction, float* taps, int32_t frames)
{
    int32_t start = 0;
    while (start < frames) {
        int32_t end = frames;
        if (!constantRun(whole + start, frames - start)) {
            end = start + 1;
            while (end < frames && whole[end] == whole[start])
                ++end;
        }
        const float* const newer =
            written - whole[start];  // frame i's newer sample is newer[i], its older newer[i - 1]
        for (int32_t i = start; i < end; ++i)
            taps[i] = newer[i] + fraction[i] * (newer[i - 1] - newer[i]);
        start = end;
    }
}

// A block of exact silence into a chain at rest (all lines and states 0):
// the output is silence and the lines keep their zeros, so only the write
// positions, the gate clock, the chorus phase and the smoothers move on, with
// the same steps as the full chain.
void restBlock(MasterChain& m, const MasterBlock& b, float* left, float* right, int32_t frames)
{
    m.outputGain = settle(m.outputGain, m.outputGainTarget, m.outputGainCoef, frames);
    gateSkip(m.gate, b.gate, frames);
    chorusSkip(m.chorus, b.chorus, frames);
    m.reverb.reverbMix = settle(m.reverb.reverbMix, m.reverb.reverbMixTarget, m.reverb.reverbMixCoef, frames);
    m.writeIndex = static_cast<int32_t>((static_cast<int64_t>(m.writeIndex) + frames) % m.delayLength);
    for (ReverbLine& line : m.reverb.reverbLines) {
        const auto length = static_cast<int64_t>(line.buffer.size());
        line.index = static_cast<int32_t>((static_cast<int64_t>(line.index) + frames) % length);
    }
    m.quietFrames += frames;
    std::fill(left, left + frames, 0.0f);
    if (right)
        std::fill(right, right + frames, 0.0f);
}

// Whether every sample is 0 (or -0). The magnitudes' bits are or-ed together,
// a loop the compiler runs in SIMD lanes (a chain of float comparisons it
// runs one sample at a time); NaN has bits set, as it is not 0.
bool silent(const float* x, int32_t frames)
{
    if (x == nullptr)
        return true;
    uint32_t bits = 0;
    for (int32_t i = 0; i < frames; ++i)
        bits |= std::bit_cast<uint32_t>(x[i]) & 0x7FFFFFFFu;
    return bits == 0;
}

}  // namespace

MasterBlock masterSetup(MasterChain& m, const MasterSettings& s, const mpc::ProcessContext& context)
{
    MasterBlock b;
    const double fs = m.preparedRate;
    m.outputGainTarget = decibelsToGain(s.vol);
    gateSync(m.gate, context.transportPlaying, context.ppqPosValid, context.ppqPos);
    b.gate = gateSetup(s.gate, fs, context.tempo);
    b.echo = echoSetup(s.time, s.feed, s.echo, context.tempo, fs, m.delayLength);
    b.chorus = chorusSetup(s.width, fs);
    b.reverb = reverbSetup(m.reverb, s.hall, s.rt, s.damp, s.pre, fs);
    b.reverb.preDelay = std::min(b.reverb.preDelay, m.delayLength);
    return b;
}

// Also built for AVX2 processors (chosen when the library loads): the eight
// reverb lines' damping and feedback then fit one register.
QLUME_CLONES_AVX2
void renderMaster(MasterChain& m, const MasterBlock& b, float* left, float* right, int32_t frames)
{
    if (m.quietFrames >= m.delayLength && silent(left, frames) && silent(right, frames)) {
        restBlock(m, b, left, right, frames);
        return;
    }
    const int32_t n = m.delayLength;
    // The ring's slot 0; the mirror of its last dryGuard slots lies before it.
    float* const dry = m.dryLine.data() + m.dryGuard;
    const int32_t mirrored = n - m.dryGuard;
    const float echoLevel = b.echo.level;
    const float echoSend = echoLevel * kReverbSendOfEcho;
    const float chorusAmount = b.chorus.amount;
    int32_t w = m.writeIndex;
    float gain = m.outputGain;
    const float gainTarget = m.outputGainTarget;
    const float gainCoef = m.outputGainCoef;

    // The states and the echo's and reverb's constants as locals: stores
    // into the buffers cannot alias them, so they are not read again on
    // every sample.
    const GateBlock& gateBlock = b.gate;
    const ChorusBlock& chorusBlock = b.chorus;
    const EchoBlock echoBlock = b.echo;
    const ReverbBlock reverbBlock = b.reverb;
    GateState gateState = m.gate;
    ChorusState chorus = m.chorus;
    EchoRun echo = echoBegin(m.echo);
    ReverbRun reverb = reverbBegin(m.reverb);
    int64_t quiet = m.quietFrames;

    // A run of frames at a time, in stages: the smoothed levels, the gate's
    // gains and the chorus taps' delays (see smoothRun, gateRun and
    // chorusRun); the gated mid and side signals; the echo; the dry line and
    // the reverb; the chorus taps; the sums. Each stage does every frame's
    // operations of the per-frame chain in the same order, and reads only
    // what an earlier stage or an earlier frame wrote, so the samples are
    // those of the chain run frame by frame; but every stage keeps its few
    // values in registers, the lines are walked between their wrap points
    // without a test per frame, and the level stages run in SIMD lanes.
    float gains[kRunFrames];
    float mixes[kRunFrames];
    float gates[kRunFrames];
    ChorusTaps chorusTaps;
    float mids[kRunFrames];
    float sides[kRunFrames];
    float echoLeft[kRunFrames];
    float echoRight[kRunFrames];
    float reverbLeft[kRunFrames];
    float reverbRight[kRunFrames];
    float chorusLeft[kRunFrames];
    float chorusRight[kRunFrames];
    for (int32_t runStart = 0; runStart < frames; runStart += kRunFrames) {
        const int32_t count = std::min(frames - runStart, kRunFrames);
        float* const runLeft = left + runStart;
        float* const runRight = right ? right + runStart : nullptr;
        gain = smoothRun(gain, gainTarget, gainCoef, gains, count);
        reverb.mix = smoothRun(reverb.mix, reverb.mixTarget, reverb.mixCoef, mixes, count);
        gateRun(gateState, gateBlock, gates, count);
        chorusRun(chorus, chorusBlock, chorusTaps, count);

        for (int32_t k = 0; k < count; ++k)
            mids[k] = gates[k] * (gains[k] * runLeft[k]);
        if (runRight) {
            for (int32_t k = 0; k < count; ++k)
                sides[k] = gates[k] * (gains[k] * runRight[k]);
        } else {
            std::fill(sides, sides + count, 0.0f);
        }

        echoRun(echo, echoBlock, w, n, mids, echoLeft, echoRight, count);

        // The dry line and the reverb, between the wrap points of the write
        // position and of the pre-delay tap.
        for (int32_t done = 0, pos = w; done < count;) {
            const int32_t tap = tapIndex(pos, n, reverbBlock.preDelay);
            const int32_t length = std::min(count - done, std::min(n - pos, n - tap));
            float* const written = dry + pos;
            const float* const delayed = dry + tap;
            const int32_t mirrorFrom = mirrored - pos;  // the frames from here on are mirrored
            int32_t i = dryAndReverbFours(reverb, reverbBlock, mids, echoLeft, echoRight, echoSend, written, delayed, n,
                                          mirrorFrom, done, length, reverbLeft, reverbRight, quiet);
            for (; i < length; ++i) {
                const int32_t k = done + i;
                const float mid = mids[k];
                const float eL = echoLeft[k];
                const float eR = echoRight[k];
                written[i] = mid;
                if (i >= mirrorFrom)
                    written[i - n] = mid;
                const float r = delayed[i] + echoSend * (eL + eR);
                const ReverbOut rev = reverbStep(reverb, reverbBlock, r);
                reverbLeft[k] = rev.left;
                reverbRight[k] = rev.right;
                // Everything written into the lines this frame was 0 when the dry
                // signal, the echo taps and the whole network were.
                quiet = (rev.still && mid == 0.0f && eL == 0.0f && eR == 0.0f) ? quiet + 1 : 0;
            }
            done += length;
            pos += length;
            if (pos == n)
                pos = 0;
        }

        // The chorus taps, between the write position's wrap points (the
        // taps read the mirror before the ring's start, so they need none).
        for (int32_t done = 0, pos = w; done < count;) {
            const int32_t length = std::min(count - done, n - pos);
            const float* const written = dry + pos;
            chorusTapRun(written, chorusTaps.leftWhole + done, chorusTaps.leftFraction + done, chorusLeft + done,
                         length);
            chorusTapRun(written, chorusTaps.rightWhole + done, chorusTaps.rightFraction + done, chorusRight + done,
                         length);
            done += length;
            pos = 0;
        }
        w = static_cast<int32_t>((static_cast<int64_t>(w) + count) % n);

        // The sums before the output stage, which runs on the whole block below.
        for (int32_t k = 0; k < count; ++k) {
            const float reverbLevel = mixes[k] * kReverbOutputScale;
            runLeft[k] = echoLevel * echoLeft[k] + chorusAmount * chorusLeft[k] + sides[k] + mids[k] +
                         reverbLevel * reverbLeft[k];
        }
        if (runRight) {
            for (int32_t k = 0; k < count; ++k) {
                const float reverbLevel = mixes[k] * kReverbOutputScale;
                runRight[k] = echoLevel * echoRight[k] + chorusAmount * chorusRight[k] + mids[k] +
                              reverbLevel * reverbRight[k] - sides[k];
            }
        }
    }
    // The output stage, tanh with tiny results flushed: in SIMD lanes over the
    // block, as nothing in the chain reads its result back.
    softLimitBlock(left, frames);
    if (right)
        softLimitBlock(right, frames);
    reverbEnd(m.reverb, reverb);
    echoEnd(m.echo, echo);
    m.gate = gateState;
    m.chorus = chorus;
    m.quietFrames = quiet;
    m.writeIndex = w;
    m.outputGain = gain;
}

}  // namespace qlume
