// The master chain's block set-up and its per-sample chain: output gain,
// gate, echo, reverb, chorus, stereo decode and soft clipping.
#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdint>

#include "engine/lanes/Lanes.h"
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
// samples lie in a row, read as such a lane set at a time (the 32-bit ARM
// compiler makes no vector loop of float arithmetic itself), the last few
// one by one.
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
        int32_t i = start;
        for (const int32_t setsEnd = end - (end - start) % kLanes; i < setsEnd; i += kLanes) {
            const VF now = VF::load(newer + i);
            (now + VF::load(fraction + i) * (VF::load(newer + i - 1) - now)).store(taps + i);
        }
        for (; i < end; ++i)
            taps[i] = newer[i] + fraction[i] * (newer[i - 1] - newer[i]);
        start = end;
    }
}

// renderMaster's stages, built into it: each then runs in the build of
// renderMaster the processor chose (out of line they ran their baseline build
// under its AVX2 one, and the lines' state went through memory).
#define QLUME_STAGE [[gnu::always_inline]] inline

// The dry line's ring: slot 0, its length, and the first slot whose sample
// is also written into the mirror before slot 0.
struct DryLine {
    float* ring;
    int32_t length;
    int32_t mirrored;
};

DryLine dryLineOf(MasterChain& m) { return {m.dryLine.data() + m.dryGuard, m.delayLength, m.delayLength - m.dryGuard}; }

// The levels of the echo taps and of the chorus taps in the output.
struct OutputLevels {
    float echo;
    float chorus;
};

// One run's signals, from the stage that makes them to the ones that read
// them: arrays of renderMaster's own, which it keeps apart (addressed as
// members of one record, the AArch64 build stepped a pointer per array
// through the echo's frames).
struct RunSignals {
    float* gains;
    float* mixes;
    float* gates;
    ChorusTaps* chorusTaps;
    float* mids;
    float* sides;
    float* echoLeft;
    float* echoRight;
    float* reverbLeft;
    float* reverbRight;
    float* chorusLeft;
    float* chorusRight;
};

// A run's frames k for a stage's operation `f(k, at)`: a lane set of frames
// at a time (at = LaneSetAt, whose loads give lane values), the last few
// frames one by one (at = FrameAt). The same operations on the same numbers
// either way; the 32-bit ARM compiler makes no vector loop of the frames'
// float arithmetic itself.
struct LaneSetAt {
    static VF load(const float* p) { return VF::load(p); }
    static void store(float* p, VF x) { x.store(p); }
};
struct FrameAt {
    static float load(const float* p) { return *p; }
    static void store(float* p, float x) { *p = x; }
};
template <typename F>
QLUME_STAGE void forFrames(int32_t count, F f)
{
    int32_t k = 0;
    for (const int32_t setsEnd = count - count % kLanes; k < setsEnd; k += kLanes)
        f(k, LaneSetAt{});
    for (; k < count; ++k)
        f(k, FrameAt{});
}

// The gated mid and side signals (a mono output has no side).
QLUME_STAGE void gatedRun(const RunSignals& s, const float* left, const float* right, int32_t count)
{
    forFrames(count, [&](int32_t k, auto at) {
        at.store(s.mids + k, at.load(s.gates + k) * (at.load(s.gains + k) * at.load(left + k)));
    });
    if (right) {
        forFrames(count, [&](int32_t k, auto at) {
            at.store(s.sides + k, at.load(s.gates + k) * (at.load(s.gains + k) * at.load(right + k)));
        });
    } else {
        std::fill(s.sides, s.sides + count, 0.0f);
    }
}

// The dry line's writes and the reverb, from the write position `w` on,
// between the wrap points of the write position and of the pre-delay tap;
// gives the quiet count `quiet` becomes.
QLUME_STAGE int64_t dryAndReverbRun(ReverbRun& reverb, const ReverbBlock& block, const DryLine& dry, int32_t w,
                                    float echoSend, const RunSignals& s, int64_t quiet, int32_t count)
{
    const int32_t n = dry.length;
    for (int32_t done = 0, pos = w; done < count;) {
        const int32_t tap = tapIndex(pos, n, block.preDelay);
        const int32_t length = std::min(count - done, std::min(n - pos, n - tap));
        float* const written = dry.ring + pos;
        const float* const delayed = dry.ring + tap;
        const int32_t mirrorFrom = dry.mirrored - pos;  // the frames from here on are mirrored
        int32_t i = dryAndReverbFours(reverb, block, s.mids, s.echoLeft, s.echoRight, echoSend, written, delayed, n,
                                      mirrorFrom, done, length, s.reverbLeft, s.reverbRight, quiet);
        for (; i < length; ++i) {
            const int32_t k = done + i;
            const float mid = s.mids[k];
            const float eL = s.echoLeft[k];
            const float eR = s.echoRight[k];
            written[i] = mid;
            if (i >= mirrorFrom)
                written[i - n] = mid;
            const float r = delayed[i] + echoSend * (eL + eR);
            const ReverbOut rev = reverbStep(reverb, block, r);
            s.reverbLeft[k] = rev.left;
            s.reverbRight[k] = rev.right;
            // Everything written into the lines this frame was 0 when the dry
            // signal, the echo taps and the whole network were.
            quiet = (rev.still && mid == 0.0f && eL == 0.0f && eR == 0.0f) ? quiet + 1 : 0;
        }
        done += length;
        pos += length;
        if (pos == n)
            pos = 0;
    }
    return quiet;
}

// The chorus taps of the dry line written from `w` on, between the write
// position's wrap points (the taps read the mirror before the ring's start,
// so they need none).
QLUME_STAGE void chorusTapsRun(const DryLine& dry, int32_t w, const RunSignals& s, int32_t count)
{
    const ChorusTaps& taps = *s.chorusTaps;
    for (int32_t done = 0, pos = w; done < count;) {
        const int32_t length = std::min(count - done, dry.length - pos);
        const float* const written = dry.ring + pos;
        chorusTapRun(written, taps.leftWhole + done, taps.leftFraction + done, s.chorusLeft + done, length);
        chorusTapRun(written, taps.rightWhole + done, taps.rightFraction + done, s.chorusRight + done, length);
        done += length;
        pos = 0;
    }
}

// The sums before the output stage, which runs on the whole block.
QLUME_STAGE void sumsRun(const OutputLevels& levels, const RunSignals& s, float* left, float* right, int32_t count)
{
    forFrames(count, [&](int32_t k, auto at) {
        const auto reverbLevel = at.load(s.mixes + k) * kReverbOutputScale;
        at.store(left + k, levels.echo * at.load(s.echoLeft + k) + levels.chorus * at.load(s.chorusLeft + k) +
                               at.load(s.sides + k) + at.load(s.mids + k) + reverbLevel * at.load(s.reverbLeft + k));
    });
    if (right) {
        forFrames(count, [&](int32_t k, auto at) {
            const auto reverbLevel = at.load(s.mixes + k) * kReverbOutputScale;
            at.store(right + k, levels.echo * at.load(s.echoRight + k) + levels.chorus * at.load(s.chorusRight + k) +
                                    at.load(s.mids + k) + reverbLevel * at.load(s.reverbRight + k) -
                                    at.load(s.sides + k));
        });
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

// Also built for AVX2 processors (chosen when the library loads), where the
// eight reverb lines' values fit one register, and for SSE4.2 ones, which
// put a line's sample into its lane with one instruction (about 29 fewer a
// frame than the baseline build).
QLUME_CLONES_AVX2_SSE42
void renderMaster(MasterChain& m, const MasterBlock& b, float* left, float* right, int32_t frames)
{
    if (m.quietFrames >= m.delayLength && silent(left, frames) && silent(right, frames)) {
        restBlock(m, b, left, right, frames);
        return;
    }
    m.linesClear = false;
    // The states and the echo's and reverb's constants as locals: stores
    // into the buffers cannot alias them, so they are not read again on
    // every sample.
    const DryLine dry = dryLineOf(m);
    const OutputLevels levels{b.echo.level, b.chorus.amount};
    const float echoSend = b.echo.level * kReverbSendOfEcho;
    const float gainTarget = m.outputGainTarget;
    const float gainCoef = m.outputGainCoef;
    const GateBlock& gateBlock = b.gate;
    const ChorusBlock& chorusBlock = b.chorus;
    const EchoBlock echoBlock = b.echo;
    const ReverbBlock reverbBlock = b.reverb;
    GateState gate = m.gate;
    ChorusState chorus = m.chorus;
    EchoRun echo = echoBegin(m.echo);
    ReverbRun reverb = reverbBegin(m.reverb);
    int64_t quiet = m.quietFrames;
    int32_t w = m.writeIndex;
    float gain = m.outputGain;

    // A run of frames at a time, in stages. Each stage does every frame's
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
    const RunSignals s{gains,    mixes,     gates,      &chorusTaps, mids,       sides,
                       echoLeft, echoRight, reverbLeft, reverbRight, chorusLeft, chorusRight};
    for (int32_t runStart = 0; runStart < frames; runStart += kRunFrames) {
        const int32_t count = std::min(frames - runStart, kRunFrames);
        float* const runLeft = left + runStart;
        float* const runRight = right ? right + runStart : nullptr;
        gain = smoothRun(gain, gainTarget, gainCoef, s.gains, count);
        reverb.mix = smoothRun(reverb.mix, reverb.mixTarget, reverb.mixCoef, s.mixes, count);
        gateRun(gate, gateBlock, s.gates, count);
        chorusRun(chorus, chorusBlock, *s.chorusTaps, count);
        gatedRun(s, runLeft, runRight, count);
        echoRun(echo, echoBlock, w, dry.length, s.mids, s.echoLeft, s.echoRight, count);
        quiet = dryAndReverbRun(reverb, reverbBlock, dry, w, echoSend, s, quiet, count);
        chorusTapsRun(dry, w, s, count);
        w = static_cast<int32_t>((static_cast<int64_t>(w) + count) % dry.length);
        sumsRun(levels, s, runLeft, runRight, count);
    }
    // The output stage, tanh with tiny results flushed: in SIMD lanes over the
    // block, as nothing in the chain reads its result back.
    softLimitBlock(left, frames);
    if (right)
        softLimitBlock(right, frames);
    reverbEnd(m.reverb, reverb);
    echoEnd(m.echo, echo);
    m.gate = gate;
    m.chorus = chorus;
    m.quietFrames = quiet;
    m.writeIndex = w;
    m.outputGain = gain;
}

}  // namespace qlume
