// The voices rendered alone (mid and side buffers) and measured: pitch of
// each oscillator and ratio, unison spread, sample-accurate starts, mono
// output, independence from block splitting, glide, release and silence,
// and a fuzz run of random MIDI bytes over random extreme patches.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <vector>

#include "tests/engine/Analysis.h"
#include "tests/engine/EngineFixture.h"

using namespace qlume;
using namespace enginetest;

namespace {

// A patch whose output is the plain oscillator mix: filter wide open and
// unmodulated, no spectral blend, no LFO movement, flat amplitude.
void cleanPatch(EngineRig& rig)
{
    rig.set(kCutoff, 18000);
    rig.set(kReso, 0);
    rig.set(kEnvAmt, 0);
    rig.set(kKeyTrk, 0);
    rig.set(kBlend009, 0);
    rig.set(kMotion, 0);
    rig.set(kAtk, 1);
    rig.set(kSus, 100);
    rig.set(kOsc1Wave, 0);
    rig.set(kOsc2Wave, 0);
    rig.set(kWaveC, 0);
}

double semitones(double ratio) { return 12.0 * std::log2(ratio); }

}  // namespace

TEST(Render, EachOscillatorPlaysAtItsRatio)
{
    struct Case {
        const char* name;
        std::vector<std::pair<int32_t, float>> params;
        double expected;
    };
    const std::vector<std::pair<int32_t, float>> osc1Only = {{kMorph, 0}, {kOsc2Lvl, 0}, {kLevelC, 0}};
    const std::vector<std::pair<int32_t, float>> osc2Only = {{kMorph, 50}, {kOsc1Lvl, 0}, {kLevelC, 0}};
    const std::vector<std::pair<int32_t, float>> osc3Only = {
        {kMorph, 100}, {kOsc1Lvl, 0}, {kOsc2Lvl, 0}, {kLevelC, 100}};
    auto with = [](std::vector<std::pair<int32_t, float>> base, std::vector<std::pair<int32_t, float>> more) {
        base.insert(base.end(), more.begin(), more.end());
        return base;
    };
    const Case cases[] = {
        {"osc1", osc1Only, 440.0},
        {"osc1 octave +1", with(osc1Only, {{kOsc1Oct, 1}}), 880.0},
        {"osc1 octave -2", with(osc1Only, {{kOsc1Oct, -2}}), 110.0},
        {"osc2 default detune", osc2Only, 440.0 * std::exp2(8.0 / 1200.0)},
        {"osc2 -1 oct +7 st +50 ct", with(osc2Only, {{kOsc2Oct, -1}, {kOsc2Semi, 7}, {kOsc2Det, 50}}),
         440.0 * std::exp2(-1.0 + 7.0 / 12.0 + 50.0 / 1200.0)},
        {"osc2 -50 ct", with(osc2Only, {{kOsc2Det, -50}}), 440.0 * std::exp2(-50.0 / 1200.0)},
        {"osc3 default octave", osc3Only, 220.0},
        {"osc3 octave +2", with(osc3Only, {{kOctC, 2}}), 1760.0},
        {"osc3 octave 0.4 rounds to 0", with(osc3Only, {{kOctC, 0.4f}}), 440.0},
        {"spectral oscillator at osc2's pitch", with(osc2Only, {{kBlend009, 100}, {kColour, 0}, {kOsc2Semi, -5}}),
         440.0 * std::exp2(-5.0 / 12.0 + 8.0 / 1200.0)},
    };
    for (const Case& c : cases) {
        EngineRig rig;
        cleanPatch(rig);
        for (const auto& [index, value] : c.params) {
            rig.set(index, value);
        }
        rig.block(256, {noteOn(69)});
        rig.run(24000);
        EXPECT_NEAR(zeroCrossingFrequency(rig.mid, 48000.0, 2400), c.expected, c.expected * 1e-4) << c.name;
    }
}

TEST(Render, PitchStaysRightAfterARateChange)
{
    for (double rate : {96000.0, 22050.0}) {
        EngineRig rig;
        cleanPatch(rig);
        rig.set(kMorph, 50);  // oscillator 2 and the spectral oscillator
        rig.set(kOsc1Lvl, 0);
        rig.set(kLevelC, 0);
        rig.set(kBlend009, 50);
        rig.set(kColour, 0);
        rig.set(kOsc2Det, 0);
        rig.block(64);
        prepareEngine(rig.engine, rate);
        rig.sampleRate = rate;
        rig.mid.clear();
        rig.block(256, {noteOn(69)});
        rig.run(static_cast<int32_t>(rate / 2));
        EXPECT_NEAR(zeroCrossingFrequency(rig.mid, rate, static_cast<size_t>(rate / 20)), 440.0, 0.05) << rate;
    }
}

TEST(Render, PitchBendAndNoteNumberSetThePitch)
{
    struct Case {
        int note;
        int range;
        uint8_t lsb, msb;
        double semis;  // expected offset from A 440
    };
    for (const Case& c : {Case{57, 2, 0, 0x40, -12.0}, Case{69, 2, 0x7F, 0x7F, 2.0 * 8191.0 / 8192.0},
                          Case{69, 12, 0, 0, -12.0}, Case{81, 0, 0, 0, 12.0}}) {
        EngineRig rig;
        cleanPatch(rig);
        rig.set(kMorph, 0);
        rig.set(kOsc2Lvl, 0);
        rig.set(kLevelC, 0);
        rig.set(kBend, static_cast<float>(c.range));
        rig.block(256, {midi(0xE0, c.lsb, c.msb), noteOn(c.note)});
        rig.run(24000);
        const double f = zeroCrossingFrequency(rig.mid, 48000.0, 2400);
        EXPECT_NEAR(semitones(f / 440.0), c.semis, 2e-3) << c.note << " range " << c.range;
    }
}

TEST(Render, UnisonPairIsDetunedBySpreadAroundOscillatorOne)
{
    EngineRig rig;
    cleanPatch(rig);
    rig.set(kMorph, 0);
    rig.set(kOsc2Lvl, 0);
    rig.set(kLevelC, 0);
    rig.set(kUni, 100);
    rig.set(kStereo, 100);
    rig.set(kSpread, 45);
    rig.block(256, {noteOn(69)});
    rig.run(24000);
    const double r = std::exp2(45.0 / 1200.0);
    const size_t from = 2400;
    const size_t n = 21600;
    const double low = componentAmplitude(rig.side, 48000.0, 440.0 / r, from, n);
    const double high = componentAmplitude(rig.side, 48000.0, 440.0 * r, from, n);
    const double centre = componentAmplitude(rig.side, 48000.0, 440.0, from, n);
    EXPECT_GT(low, 0.05);
    EXPECT_NEAR(high / low, 1.0, 0.05);
    EXPECT_LT(centre, 0.01 * low);  // the side carries only the difference of the pair
    EXPECT_GT(componentAmplitude(rig.mid, 48000.0, 440.0, from, n), 0.05);
    EXPECT_GT(componentAmplitude(rig.mid, 48000.0, 440.0 * r, from, n), 0.05);
}

TEST(Render, NoteStartsOnItsFrame)
{
    EngineRig rig;
    rig.block(64, {noteOn(60, 100, 0, 10)});
    for (int i = 0; i < 10; ++i) {
        EXPECT_EQ(rig.mid[i], 0.0f) << i;
    }
    EXPECT_NE(rig.mid[10], 0.0f);
    EXPECT_EQ(groupOf(rig.engine, 0).controlCounter[laneOf(0)], 54u);  // its grid starts at frame 10
}

TEST(Render, SingleOutputGivesTheSameMid)
{
    EngineRig stereo;
    EngineRig mono;
    for (EngineRig* rig : {&stereo, &mono}) {
        rig->set(kUni, 60);
        rig->set(kFoldReal, 30);
    }
    const std::vector<mpc::MidiEventRecord> events = {noteOn(60), noteOn(64, 90, 0, 7)};
    stereo.block(700, events, 2);
    mono.block(700, events, 1);
    EXPECT_EQ(stereo.mid, mono.mid);
    double sideEnergy = 0.0;
    for (size_t i = 0; i < mono.side.size(); ++i) {
        ASSERT_EQ(mono.side[i], 0.0f);
        sideEnergy += stereo.side[i] * stereo.side[i];
    }
    EXPECT_GT(sideEnergy, 1e-3);
}

TEST(Render, OutputDoesNotDependOnBlockSplitting)
{
    // Default patch: LFO moving the morph and colour, spectral blend on.
    EngineRig whole;
    EngineRig split;
    whole.set(kUni, 40);
    split.set(kUni, 40);
    whole.block(1000, {noteOn(60, 100, 0, 3), noteOn(67, 80, 0, 500), noteOff(60, 0, 801)});
    const int32_t sizes[] = {37, 100, 1, 64, 65, 200, 133, 400};
    int32_t at = 0;
    for (int32_t n : sizes) {
        std::vector<mpc::MidiEventRecord> events;
        for (auto e : {noteOn(60, 100, 0, 3), noteOn(67, 80, 0, 500), noteOff(60, 0, 801)}) {
            if (e.frameOffset >= at && e.frameOffset < at + n) {
                e.frameOffset -= at;
                events.push_back(e);
            }
        }
        split.block(n, events);
        at += n;
    }
    ASSERT_EQ(at, 1000);
    EXPECT_EQ(whole.mid, split.mid);
    EXPECT_EQ(whole.side, split.side);
}

TEST(Render, GlideFollowsAOnePoleCurveIn16SampleSteps)
{
    EngineRig rig;
    rig.set(kGlide, 100);
    rig.block(16, {noteOn(60), noteOff(60, 0, 8)});
    rig.block(1, {noteOn(72)});  // a second voice, idle, glides from 60
    const VoiceState& voice = groupOf(rig.engine, 1);
    const int32_t voiceLane = laneOf(1);
    float buffer[2] = {};
    float* outputs[2] = {&buffer[0], &buffer[1]};
    mpc::ProcessContext ctx;
    ctx.outputs = outputs;
    ctx.numOutputs = 2;
    std::vector<double> pitch;
    for (int i = 0; i < 9600; ++i) {
        renderVoices(rig.engine, ctx, 0, 1);
        pitch.push_back(69.0 + semitones(voice.osc[kOsc1].frequency[voiceLane] / 440.0));
    }
    // Frame k of this loop is the voice's sample k + 1: steps land where
    // k + 1 is a multiple of 16.
    for (size_t k = 1; k < pitch.size(); ++k) {
        if ((k + 1) % 16 != 0) {
            ASSERT_EQ(pitch[k], pitch[k - 1]) << k;
        } else {
            ASSERT_GT(pitch[k], pitch[k - 1]) << k;
        }
    }
    // One time constant (100 ms) after the start: 1/e of the distance left.
    EXPECT_NEAR(pitch[4800 - 1], 72.0 - 12.0 / std::exp(1.0), 0.03);
    EXPECT_NEAR(pitch[9600 - 1], 72.0 - 12.0 / std::exp(2.0), 0.03);
}

TEST(Render, LongGlideArrivesExactlyAtTheNote)
{
    // A 1 s glide per sample moves less than half a unit in the last place
    // of the pitch near its end; it must still arrive.
    EngineRig rig;
    rig.set(kGlide, 1000);
    rig.block(64, {noteOn(60), noteOff(60, 0, 8), noteOn(72, 100, 0, 32)});
    rig.run(48000 * 6, 4096);
    const VoiceState& voice = groupOf(rig.engine, 1);
    const int32_t voiceLane = laneOf(1);
    EXPECT_EQ(voice.pitch[voiceLane], 72.0f);
    EXPECT_NEAR(voice.osc[kOsc1].frequency[voiceLane], 523.2511f, 1e-3f);
}

TEST(Render, ReleasedVoiceFallsToExactSilenceAndFreesItsSlot)
{
    EngineRig rig;
    rig.set(kRel, 50);
    rig.block(1000, {noteOn(60)});
    rig.block(64, {noteOff(60)});
    int32_t blocks = 0;
    while (rig.engine.allocator.slots[0].active && blocks < 100) {
        rig.block(64);
        ++blocks;
    }
    EXPECT_EQ(groupOf(rig.engine, 0).ampEnv.stage[laneOf(0)], 0);
    EXPECT_LE((blocks + 1) * 64, 2400);  // within the 50 ms release
    const size_t silentFrom = rig.mid.size();
    // The last block ended inside the sub-block: its tail is exact zeros.
    EXPECT_EQ(rig.mid.back(), 0.0f);
    rig.block(500);
    for (size_t i = silentFrom; i < rig.mid.size(); ++i) {
        ASSERT_EQ(rig.mid[i], 0.0f);
    }
}

TEST(Render, ZeroSustainKeepsASilentVoiceUntilNoteOff)
{
    EngineRig rig;
    rig.set(kSus, 0);
    rig.set(kDec, 10);
    rig.block(4800, {noteOn(60)});
    EXPECT_EQ(groupOf(rig.engine, 0).ampEnv.stage[laneOf(0)], 3);
    EXPECT_TRUE(rig.engine.allocator.slots[0].active);
    EXPECT_EQ(rig.mid.back(), 0.0f);
    rig.block(64, {noteOff(60)});
    EXPECT_FALSE(rig.engine.allocator.slots[0].active);
}

TEST(Render, RandomMidiOverExtremePatchesStaysFiniteAndFallsSilent)
{
    uint32_t seed = 12345u;
    auto next = [&seed]() {
        seed = seed * 1664525u + 1013904223u;
        return seed >> 8;
    };
    const double rates[] = {48000.0, 22050.0, 96000.0};
    for (int trial = 0; trial < 6; ++trial) {
        EngineRig rig(rates[trial % 3]);
        for (int32_t i = 0; i < kCoreParamCount; ++i) {
            const ParamRow& row = kCoreParams[i];
            const uint32_t pick = next() % 3;
            rig.set(i, pick == 0   ? row.min
                       : pick == 1 ? row.max
                                   : row.min + (row.max - row.min) * (next() % 1000) / 999.0f);
        }
        for (int32_t i = kShape1Named; i <= kShape3Named; ++i) {
            rig.set(i, static_cast<float>(next() % 261));
        }
        // Keep the release short enough to wait for.
        const float releaseMs = static_cast<float>(1 + next() % 300);
        rig.set(kRel, releaseMs);
        rig.set(kFrel, releaseMs);
        for (int b = 0; b < 40; ++b) {
            std::vector<mpc::MidiEventRecord> events;
            const int count = static_cast<int>(next() % 12);
            for (int e = 0; e < count; ++e) {
                const uint32_t bits = next();
                const uint8_t kinds[] = {0x90, 0x80, 0xB0, 0xE0, 0xD0, 0xC0, 0xA0, 0xF0};
                uint8_t status = static_cast<uint8_t>(kinds[bits % 8] | ((bits >> 3) & 0x0F));
                if ((bits >> 7) % 5 == 0) {
                    status = static_cast<uint8_t>(next());  // any byte at all
                }
                mpc::MidiEventRecord record =
                    midi(status, static_cast<uint8_t>(next()), static_cast<uint8_t>(next()),
                         static_cast<int32_t>(next() % 200), static_cast<uint8_t>(next() % 4));
                if ((bits >> 10) % 4 != 0) {  // mostly well-formed
                    record.data1 &= 0x7F;
                    record.data2 &= 0x7F;
                    record.length = 3;
                }
                events.push_back(record);
            }
            std::sort(events.begin(), events.end(),
                      [](const auto& a, const auto& b) { return a.frameOffset < b.frameOffset; });
            rig.block(128, events);
        }
        rig.block(16, {controller(123, 0, static_cast<int>(next() % 16))});
        const int32_t releaseFrames = static_cast<int32_t>(releaseMs * 0.001 * rig.sampleRate) + 64;
        rig.run(releaseFrames);
        for (float x : rig.mid) {
            ASSERT_TRUE(std::isfinite(x)) << "trial " << trial;
        }
        for (float x : rig.side) {
            ASSERT_TRUE(std::isfinite(x)) << "trial " << trial;
        }
        for (const VoiceSlot& slot : rig.engine.allocator.slots) {
            EXPECT_FALSE(slot.active) << "trial " << trial;
        }
        rig.mid.clear();
        rig.side.clear();
        rig.run(256);
        for (size_t i = 0; i < rig.mid.size(); ++i) {
            ASSERT_EQ(rig.mid[i], 0.0f) << "trial " << trial;
            ASSERT_EQ(rig.side[i], 0.0f) << "trial " << trial;
        }
    }
}
