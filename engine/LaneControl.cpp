// The control step of all lanes that step on the same frame (the voices of a
// chord start together, so they step together): controlTick's operations
// lane by lane. Each value is computed with the same operations in the same
// order as the one-voice step, so the results are the same bit for bit. The
// exponentials, tangents and phasor turns are the branch-free ones of
// engine/ControlMath.h, made for all lanes at once instead of one library
// call per lane (the turns in afterControlLanes). Without MPE only: with it, each voice steps on its own
// (laneControlTick).
#include <algorithm>
#include <cmath>

#include "engine/ControlMath.h"
#include "engine/VoiceEngine.h"
#include "engine/VoiceLanes.h"

namespace qlume {

namespace {

// The same numbers as the one-voice oscillator step (the filter's are in
// engine/Filter.h).
constexpr float kMaxIncrement = 0.49f;
constexpr double kMaxEngineIncrement = 0.49;
constexpr float kHarmonicHeadroom = 0.45f;
constexpr int32_t kLevelStride = WavetableBank::kTableStride;

QLUME_LANE_INLINE VI laneMask(uint32_t bits)
{
    int32_t m[kLanes];
    for (int32_t l = 0; l < kLanes; ++l) {
        m[l] = ((bits >> l) & 1u) != 0 ? -1 : 0;
    }
    return VI::load(m);
}

// std::clamp(v, lo, hi): lo if v < lo, else hi if hi < v, else v.
QLUME_LANE_INLINE VF clampLanes(VF v, float lo, float hi)
{
    return select(v < VF::all(lo), VF::all(lo), select(VF::all(hi) < v, VF::all(hi), v));
}

// std::fmax / std::fmin with a constant second argument (that is not NaN).
QLUME_LANE_INLINE VF fmaxLanes(VF a, float c) { return select(a >= VF::all(c), a, VF::all(c)); }

QLUME_LANE_INLINE VF fminLanes(VF a, float c) { return select(a <= VF::all(c), a, VF::all(c)); }

// The exponent field of a float (of a positive one: the sign bit is clear).
QLUME_LANE_INLINE VI exponentField(VI bits)
{
#if QLUME_LANES_NEON32
    return {vshrq_n_s32(bits.v, 23)};
#else
    return {bits.v >> 23};
#endif
}

// The exponent field's bits, and 128.0f (kTopHarmonic) whose field is 134.
constexpr int32_t kExponentMask = 0x7F800000;
constexpr int32_t kTopHarmonicBits = 0x43000000;
// Subtracting a power of two's bits from these gives its reciprocal's.
constexpr int32_t kReciprocalBits = 0x7F000000;
static_assert(WavetableBank::kTopHarmonic == 128 && WavetableBank::kLevelCount == 8,
              "the levels' thresholds are the powers of two 128 down to 2");

// selectMipLevel: the level whose harmonics fit, and its weight. Level l
// holds kTopHarmonic >> l harmonics and is taken once the harmonics that fit
// reach that number, so the level is fixed by the largest power of two not
// above them, 1 .. 128: their clamped value's exponent. That takes three
// selects and a few integer operations instead of a comparison and two
// selects per level; dividing by that power of two is exact, and so is
// multiplying by its reciprocal. A NaN clamps to 1, the top level, as the
// comparisons leave it.
QLUME_LANE_INLINE void mipLanes(float sampleRate, VF frequency, VI& level, VF& fraction)
{
    const VF f = select(frequency > VF::all(1.0f), frequency, VF::all(1.0f));
    const VF harmonics = (kHarmonicHeadroom * sampleRate) / f;
    const VF within = fminLanes(fmaxLanes(harmonics, 1.0f), 255.0f);
    const VI topBits = bitsOf(within) & VI::all(kExponentMask);
    level = exponentField(VI::all(kTopHarmonicBits) - topBits);
    const VF x = harmonics * floatsOf(VI::all(kReciprocalBits) - topBits) - 1.0f;
    fraction = select(x > VF::all(0.0f), select(x < VF::all(1.0f), x, VF::all(1.0f)), VF::all(0.0f));
}

// setOscFrequency in the lanes of `mask`.
QLUME_LANE_INLINE void setOscLanes(OscLanes& o, VF f, VI mask)
{
    o.frequency = select(mask, f, o.frequency);
    o.increment = select(mask, clampLanes(f / VF::all(o.sampleRate), 0.0f, kMaxIncrement), o.increment);
    o.mipFrequency = select(mask, select(f < VF::all(0.0f), VF::all(0.0f), f), o.mipFrequency);
    const VI mip = o.tableOffset >= 0 ? mask : mask & (o.fadeProgress < VF::all(1.0f));
    if (!anyLane(mip)) {
        return;
    }
    VI level;
    VF fraction;
    mipLanes(o.mipSampleRate, o.mipFrequency, level, fraction);
    o.mipLevel = select(mip, level, o.mipLevel);
    o.mipFraction = select(mip, fraction, o.mipFraction);
    const VI last = level == VI::all(WavetableBank::kLevelCount - 1);
    // level * 513 as a shift and an add: 513 = 512 + 1.
    o.levelOffset = select(mip, shiftLeft<9>(level) + level, o.levelOffset);
    o.nextLevelStep = select(mip, select(last, VI::all(0), VI::all(kLevelStride)), o.nextLevelStep);
}

}  // namespace

// Built like the frame loop for AVX2 processors as well (see LaneRender.cpp).
#if defined(__x86_64__)
__attribute__((target_clones("arch=x86-64-v3", "default")))
#endif
void controlLanes(VoiceLanes& g, VoiceEngine& engine, uint32_t ticking, int32_t frame, float lfo,
                  float vibratoDepth, const VF& filterEnv)
{
    const EngineParams& p = engine.params;
    const VI mask = laneMask(ticking);
    const VF n = clampLanes(g.pitch, 0.0f, kHighestNote);
    g.pressureTarget = keep(~mask, g.pressureTarget);
    g.slideTarget = keep(~mask, g.slideTarget);

    // The pitch factor 2^((n - 69) / 12), made again where n moved.
    const VI moved = mask & (n != g.pitchFactorNote);
    g.pitchFactor = select(moved, exp2Of((n - 69.0f) / VF::all(12.0f)), g.pitchFactor);
    g.pitchFactorNote = select(moved, n, g.pitchFactorNote);

    const float noteBend = 0.0f;
    const float offset = offsetFactor(engine, noteBend + vibratoDepth * lfo);
    const VF f = 440.0f * g.pitchFactor * engine.pitchBend.bendRatio * offset;
    const VF f1 = f * p.osc1Ratio;
    setOscLanes(g.osc[3], f1 / VF::all(p.unisonRatio), mask);
    setOscLanes(g.osc[4], f1 * p.unisonRatio, mask);
    setOscLanes(g.osc[2], f * p.osc3Ratio, mask);
    setOscLanes(g.osc[0], f1, mask);
    setOscLanes(g.osc[1], f * p.osc2Ratio * p.osc2DetuneRatio, mask);

    // engineIncrement = min(f2 / sampleRate, 0.49) in double (std::min(a, b)
    // is b only where b < a).
    const VD ratio = controlmath::widen(g.osc[1].frequency) / VD::all(engine.sampleRate);
    const VD limit = VD::all(kMaxEngineIncrement);
    double next[kLanes], increment[kLanes];
    select(limit < ratio, limit, ratio).store(next);
    g.engineIncrement.store(increment);
    for (int32_t l = 0; l < kLanes; ++l) {
        increment[l] = ((ticking >> l) & 1u) != 0 ? next[l] : increment[l];
    }
    g.engineIncrement = VD::load(increment);

    // filterTarget, without MPE's expression octaves.
    const float expression = 0.0f;
    const VF pitch = fminLanes(fmaxLanes(n, 0.0f), kHighestNote);
    VF octaves = expression + kLfoOctaves * lfo * p.lfoFilter + kEnvOctaves * filterEnv * p.envAmount +
                 (pitch - kKeyTrackCentre) * p.keyTrack / VF::all(12.0f);
    octaves = fminLanes(fmaxLanes(octaves, -kMaxOctaves), kMaxOctaves);
    const VF fc = p.cutoffHz * exp2Of(octaves);
    const VF cutoff = fmaxLanes(fminLanes(fc, g.maxCutoff), kMinCutoff);
    const float resonance = std::fmax(std::fmin(p.resonance, 1.0f), 0.0f);

    // filterSetup where the cutoff or the resonance changed.
    const VI changed = mask & ((cutoff != g.mainCutoff) | (VF::all(resonance) != g.mainResonance));
    if (anyLane(changed)) {
        const VF gain = tanOf(kPi * cutoff / VF::all(g.filterSampleRate));
        const float k = kMaxDamping - kDampingRange * resonance;
        const VF a1 = 1.0f / (1.0f + gain * (gain + k));
        const VF a2 = gain * a1;
        const VF a3 = gain * a2;
        g.mainCutoff = select(changed, cutoff, g.mainCutoff);
        g.mainResonance = select(changed, VF::all(resonance), g.mainResonance);
        g.mainG = select(changed, gain, g.mainG);
        g.mainFilter.k = select(changed, VF::all(k), g.mainFilter.k);
        g.mainFilter.a1 = select(changed, a1, g.mainFilter.a1);
        g.mainFilter.a2 = select(changed, a2, g.mainFilter.a2);
        g.mainFilter.a3 = select(changed, a3, g.mainFilter.a3);
    }

    afterControlLanes(g, engine, ticking, frame);
    harmonicRange(g);
}

}  // namespace qlume
