// The control step of all lanes that step on the same frame (the voices of a
// chord start together, so they step together): controlTick's operations
// lane by lane. Each value is computed with the same operations in the same
// order as the one-voice step, so the results are the same bit for bit; the
// library's exponentials and tangents are still called per lane. Without
// MPE only: with it, each voice steps on its own (laneControlTick).
#include <algorithm>
#include <cmath>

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
QLUME_LANE_INLINE VF fmaxLanes(VF a, float c)
{
    return select(a >= VF::all(c), a, VF::all(c));
}

QLUME_LANE_INLINE VF fminLanes(VF a, float c)
{
    return select(a <= VF::all(c), a, VF::all(c));
}

// A library function of one float, lane by lane, in the lanes of `bits`.
template <typename Function>
QLUME_LANE_INLINE VF perLane(VF x, uint32_t bits, Function function)
{
    float v[kLanes];
    x.store(v);
    for (int32_t l = 0; l < kLanes; ++l) {
        if ((bits >> l) & 1u) {
            v[l] = function(v[l]);
        }
    }
    return VF::load(v);
}

// selectMipLevel: the level whose harmonics fit, and its weight.
QLUME_LANE_INLINE void mipLanes(float sampleRate, VF frequency, VI& level, VF& fraction)
{
    const VF f = select(frequency > VF::all(1.0f), frequency, VF::all(1.0f));
    const VF harmonics = (kHarmonicHeadroom * sampleRate) / f;
    level = VI::all(WavetableBank::kLevelCount - 1);
    VF top = VF::all(1.0f);
    // From the smallest level up, so the first threshold reached wins.
    for (int32_t l = WavetableBank::kLevelCount - 2; l >= 0; --l) {
        const float m = static_cast<float>(WavetableBank::kTopHarmonic >> l);
        const VI reached = harmonics >= VF::all(m);
        level = select(reached, VI::all(l), level);
        top = select(reached, VF::all(m), top);
    }
    const VF x = harmonics / top - 1.0f;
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
    float note[kLanes], factorNote[kLanes], factor[kLanes];
    n.store(note);
    g.pitchFactorNote.store(factorNote);
    g.pitchFactor.store(factor);
    for (int32_t l = 0; l < kLanes; ++l) {
        if (((ticking >> l) & 1u) != 0 && note[l] != factorNote[l]) {
            factorNote[l] = note[l];
            factor[l] = std::exp2((note[l] - 69.0f) / 12.0f);
        }
    }
    g.pitchFactorNote = VF::load(factorNote);
    g.pitchFactor = VF::load(factor);

    const float noteBend = 0.0f;
    const float offset = offsetFactor(engine, noteBend + vibratoDepth * lfo);
    const VF f = 440.0f * g.pitchFactor * engine.pitchBend.bendRatio * offset;
    const VF f1 = f * p.osc1Ratio;
    setOscLanes(g.osc[3], f1 / VF::all(p.unisonRatio), mask);
    setOscLanes(g.osc[4], f1 * p.unisonRatio, mask);
    setOscLanes(g.osc[2], f * p.osc3Ratio, mask);
    setOscLanes(g.osc[0], f1, mask);
    setOscLanes(g.osc[1], f * p.osc2Ratio * p.osc2DetuneRatio, mask);

    // engineIncrement = min(f2 / sampleRate, 0.49) in double.
    float f2[kLanes];
    g.osc[1].frequency.store(f2);
    for (int32_t l = 0; l < kLanes; ++l) {
        if ((ticking >> l) & 1u) {
            g.engineIncrement.set(l, std::min(static_cast<double>(f2[l]) / engine.sampleRate, kMaxEngineIncrement));
        }
    }

    // filterTarget, without MPE's expression octaves.
    const float expression = 0.0f;
    const VF pitch = fminLanes(fmaxLanes(n, 0.0f), kHighestNote);
    VF octaves = expression + kLfoOctaves * lfo * p.lfoFilter + kEnvOctaves * filterEnv * p.envAmount +
                 (pitch - kKeyTrackCentre) * p.keyTrack / VF::all(12.0f);
    octaves = fminLanes(fmaxLanes(octaves, -kMaxOctaves), kMaxOctaves);
    const VF fc = p.cutoffHz * perLane(octaves, ticking, [](float x) { return std::exp2(x); });
    const VF cutoff = fmaxLanes(fminLanes(fc, g.maxCutoff), kMinCutoff);
    const float resonance = std::fmax(std::fmin(p.resonance, 1.0f), 0.0f);

    // filterSetup where the cutoff or the resonance changed.
    const VI changed = mask & ((cutoff != g.mainCutoff) | (VF::all(resonance) != g.mainResonance));
    if (anyLane(changed)) {
        uint32_t bits = 0;
        for (int32_t l = 0; l < kLanes; ++l) {
            bits |= changed[l] != 0 ? 1u << l : 0u;
        }
        const float sampleRate = g.filterSampleRate;
        const VF gain = perLane(kPi * cutoff, bits, [sampleRate](float x) { return std::tan(x / sampleRate); });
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

    for (int32_t l = 0; l < kLanes; ++l) {
        if ((ticking >> l) & 1u) {
            afterControlStep(g, engine, l, frame);
        }
    }
    harmonicRange(g);
}

}  // namespace qlume
