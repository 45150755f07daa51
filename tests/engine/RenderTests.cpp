// The voices rendered alone (mid and side buffers) and measured: pitch of
// each oscillator and ratio, unison spread, sample-accurate starts, mono
// output, independence from block splitting, glide, release and silence.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <functional>
#include <vector>

#include "tests/engine/Analysis.h"
#include "tests/engine/EngineRig.h"

using namespace qlume;
using namespace enginetest;

namespace {

// A patch whose output is the plain oscillator mix: filter wide open and
// unmodulated, no spectral blend, no LFO movement, flat amplitude.
void cleanPatch(EngineRig& rig)
{
    // Every field that could bend pitch, colour or level is pinned here, so a changed default in
    // the rig cannot shift the measured frequencies. A test applies its own settings after this
    // call, since the call would overwrite them.
    rig.params.cutoffHz = 18000.0f;
    rig.params.resonance = 0.0f;
    rig.params.envAmount = 0.0f;
    rig.params.keyTrack = 0.0f;
    rig.params.spectralBlend = 0.0f;
    rig.params.morphMotion = 0.0f;
    rig.settings.ampEnv.attackMs = 1.0f;
    // With sustain at the full level the decay has nowhere to fall, so the amplitude is constant
    // once the 1 ms attack is over.
    rig.settings.ampEnv.sustain = 1.0f;
    rig.params.osc1Wave = 0;
    rig.params.osc2Wave = 0;
    rig.params.osc3Wave = 0;
}

// Turns a frequency ratio into a signed distance in semitones: 2 gives 12, 0.5 gives -12. The
// ratio must be above zero.
double semitones(double ratio) { return 12.0 * std::log2(ratio); }

}  // namespace

// Each case isolates one oscillator through the morph position and the levels, plays note 69 (440
// Hz at ratio 1) and compares the measured frequency with the expected one. The bound of 1e-4 of
// the frequency is about 0.17 cents.
TEST(Render, EachOscillatorPlaysAtItsRatio)
{
    using Patch = std::function<void(EngineParams&)>;
    struct Case {
        const char* name;
        Patch patch;
        double expected;
    };
    // Builds a patch that isolates oscillator 1 and then runs the case's own change, which comes
    // last and so can override the isolation. The inner lambda captures by value because it
    // outlives the parameter.
    auto osc1 = [](Patch more) -> Patch {
        return [more](EngineParams& p) {
            p.morph = 0.0f;
            p.osc2Level = 0.0f;
            p.osc3Level = 0.0f;
            more(p);
        };
    };
    // Leaves the detune ratio alone, so a case that does not set it expects the default 8 cents:
    // 440 * 2^(8/1200) is about 442.04 Hz.
    auto osc2 = [](Patch more) -> Patch {
        return [more](EngineParams& p) {
            p.morph = 0.5f;
            p.osc1Level = 0.0f;
            p.osc3Level = 0.0f;
            more(p);
        };
    };
    // Unlike the other two, this one also raises its own oscillator's level, so the case does not
    // rest on the default level.
    auto osc3 = [](Patch more) -> Patch {
        return [more](EngineParams& p) {
            p.morph = 1.0f;
            p.osc1Level = 0.0f;
            p.osc2Level = 0.0f;
            p.osc3Level = 1.0f;
            more(p);
        };
    };
    const Patch none = [](EngineParams&) {};
    const Case cases[] = {
        {"osc1", osc1(none), 440.0},
        {"osc1 ratio 2", osc1([](EngineParams& p) { p.osc1Ratio = 2.0f; }), 880.0},
        {"osc1 ratio 1/4", osc1([](EngineParams& p) { p.osc1Ratio = 0.25f; }), 110.0},
        {"osc2 default detune", osc2(none), 440.0 * std::exp2(8.0 / 1200.0)},
        {"osc2 ratio and detune", osc2([](EngineParams& p) {
             // Ratio and detune multiply, so their exponents add: -5 semitones and +50 cents make
             // -4.5 semitones, about 339.3 Hz.
             p.osc2Ratio = std::exp2(-5.0f / 12.0f);
             p.osc2DetuneRatio = std::exp2(50.0f / 1200.0f);
         }),
         440.0 * std::exp2(-5.0 / 12.0 + 50.0 / 1200.0)},
        {"osc2 detune down", osc2([](EngineParams& p) { p.osc2DetuneRatio = std::exp2(-50.0f / 1200.0f); }),
         440.0 * std::exp2(-50.0 / 1200.0)},
        {"osc3 default ratio", osc3(none), 220.0},
        {"osc3 ratio 4", osc3([](EngineParams& p) { p.osc3Ratio = 4.0f; }), 1760.0},
        {"spectral oscillator at osc2's pitch", osc2([](EngineParams& p) {
             // At full blend the spectral oscillator is what is measured. It must follow both
             // oscillator 2's ratio and its default 8 cents, giving about 331.2 Hz.
             p.spectralBlend = 1.0f;
             p.colour = 0.0f;
             p.osc2Ratio = std::exp2(-5.0f / 12.0f);
         }),
         440.0 * std::exp2(-5.0 / 12.0 + 8.0 / 1200.0)},
    };
    for (const Case& c : cases) {
        // A new rig for each case keeps settings and voice phases from leaking into the next.
        EngineRig rig;
        cleanPatch(rig);
        c.patch(rig.params);
        rig.block(256, {noteOn(69)});
        rig.run(24000);
        EXPECT_NEAR(zeroCrossingFrequency(rig.mid, 48000.0, 2400), c.expected, c.expected * 1e-4) << c.name;
    }
}

TEST(Render, PitchStaysRightAfterARateChange)
{
    // One rate above and one below the 48 kHz used elsewhere, so an error in either direction
    // shows.
    for (double rate : {96000.0, 22050.0}) {
        EngineRig rig;
        cleanPatch(rig);
        rig.params.morph = 0.5f;  // oscillator 2 and the spectral oscillator
        rig.params.osc1Level = 0.0f;
        rig.params.osc3Level = 0.0f;
        rig.params.spectralBlend = 0.5f;
        rig.params.colour = 0.0f;
        // With the detune removed, oscillator 2 and the spectral oscillator share 440 Hz, and
        // their half-and-half mix has a single pitch to measure.
        rig.params.osc2DetuneRatio = 1.0f;
        // Running a block before the change gives the engine state from the old rate. An increment
        // kept from 48 kHz would sound at 880 Hz when played at 96 kHz.
        rig.block(64);
        prepareEngine(rig.engine, rate);
        rig.sampleRate = rate;
        // Drops the frames made at the old rate, so that the measurement covers a single rate.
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
    // The two data bytes form a 14-bit value, msb * 128 + lsb, centred on 8192. 0x7F, 0x7F is
    // 16383, or 8191/8192 of the range upwards; 0, 0 is the full range down. In the last case a
    // range of 0 cancels the full bend and note 81 alone gives the 12 semitones.
    for (const Case& c : {Case{57, 2, 0, 0x40, -12.0}, Case{69, 2, 0x7F, 0x7F, 2.0 * 8191.0 / 8192.0},
                          Case{69, 12, 0, 0, -12.0}, Case{81, 0, 0, 0, 12.0}}) {
        EngineRig rig;
        cleanPatch(rig);
        rig.params.morph = 0.0f;
        rig.params.osc2Level = 0.0f;
        rig.params.osc3Level = 0.0f;
        rig.settings.bendRange = static_cast<float>(c.range);
        // The bend comes before the note in the same block, so the note begins already bent.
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
    rig.params.morph = 0.0f;
    rig.params.osc2Level = 0.0f;
    rig.params.osc3Level = 0.0f;
    rig.params.unison = 1.0f;
    rig.params.stereo = 100.0f;
    rig.params.unisonRatio = std::exp2(45.0f / 1200.0f);
    rig.block(256, {noteOn(69)});
    rig.run(24000);
    // 45 cents is a ratio of about 1.0263, which puts the pair near 428.7 and 451.6 Hz.
    const double r = std::exp2(45.0 / 1200.0);
    const size_t from = 2400;
    // 21600 frames are 0.45 s, which resolves about 2.2 Hz, well below the 11 Hz between the
    // centre and either partner.
    const size_t n = 21600;
    const double low = componentAmplitude(rig.side, 48000.0, 440.0 / r, from, n);
    const double high = componentAmplitude(rig.side, 48000.0, 440.0 * r, from, n);
    const double centre = componentAmplitude(rig.side, 48000.0, 440.0, from, n);
    EXPECT_GT(low, 0.05);
    EXPECT_NEAR(high / low, 1.0, 0.05);
    EXPECT_LT(centre, 0.01 * low);  // the side carries only the difference of the pair
    // The mid holds both oscillator 1 and the pair, so the centre frequency missing from the side
    // must be present here.
    EXPECT_GT(componentAmplitude(rig.mid, 48000.0, 440.0, from, n), 0.05);
    EXPECT_GT(componentAmplitude(rig.mid, 48000.0, 440.0 * r, from, n), 0.05);
}

TEST(Render, NoteStartsOnItsFrame)
{
    EngineRig rig;
    rig.block(64, {noteOn(60, 100, 0, 10)});
    for (int i = 0; i < 10; ++i) {
        // Exact zero, not a small value: nothing may be written ahead of the event's frame.
        EXPECT_EQ(rig.mid[i], 0.0f) << i;
    }
    EXPECT_NE(rig.mid[10], 0.0f);
    // 64 - 10 = 54 samples have been rendered for this voice.
    EXPECT_EQ(groupOf(rig.engine, 0).controlCounter[laneOf(0)], 54u);  // its grid starts at frame 10
}

TEST(Render, SingleOutputGivesTheSameMid)
{
    EngineRig stereo;
    EngineRig mono;
    for (EngineRig* rig : {&stereo, &mono}) {
        rig->params.unison = 0.6f;
        rig->params.fold = 30.0f;
    }
    const std::vector<mpc::MidiEventRecord> events = {noteOn(60), noteOn(64, 90, 0, 7)};
    stereo.block(700, events, 2);
    mono.block(700, events, 1);
    // Compared bit for bit: dropping the second output must not change the arithmetic of the
    // first.
    EXPECT_EQ(stereo.mid, mono.mid);
    double sideEnergy = 0.0;
    for (size_t i = 0; i < mono.side.size(); ++i) {
        ASSERT_EQ(mono.side[i], 0.0f);
        sideEnergy += stereo.side[i] * stereo.side[i];
    }
    // Shows that the stereo rig really had a side signal, without which the mono rig's zeros would
    // prove nothing.
    EXPECT_GT(sideEnergy, 1e-3);
}

TEST(Render, OutputDoesNotDependOnBlockSplitting)
{
    // Default patch: LFO moving the morph and colour, spectral blend on.
    EngineRig whole;
    EngineRig split;
    whole.params.unison = 0.4f;
    split.params.unison = 0.4f;
    whole.block(1000, {noteOn(60, 100, 0, 3), noteOn(67, 80, 0, 500), noteOff(60, 0, 801)});
    // The sizes add up to 1000 and include a single frame, lengths on both sides of 64, and odd
    // cuts that miss the 16-sample control grid.
    const int32_t sizes[] = {37, 100, 1, 64, 65, 200, 133, 400};
    int32_t at = 0;
    for (int32_t n : sizes) {
        std::vector<mpc::MidiEventRecord> events;
        for (auto e : {noteOn(60, 100, 0, 3), noteOn(67, 80, 0, 500), noteOff(60, 0, 801)}) {
            // The half-open range gives an event on a boundary to the later block alone. Frame 500
            // falls in the block starting at 467 and becomes offset 33; frame 801 falls in the one
            // starting at 600 and becomes 201.
            if (e.frameOffset >= at && e.frameOffset < at + n) {
                e.frameOffset -= at;
                events.push_back(e);
            }
        }
        split.block(n, events);
        at += n;
    }
    ASSERT_EQ(at, 1000);
    // Exact equality, since both rigs must carry out the same operations wherever the cuts fall.
    EXPECT_EQ(whole.mid, split.mid);
    EXPECT_EQ(whole.side, split.side);
}

TEST(Render, GlideFollowsAOnePoleCurveIn16SampleSteps)
{
    EngineRig rig;
    rig.params.glideMs = 100.0f;
    // The released voice 0 is still fading when the next note arrives, so that note goes to voice
    // 1.
    rig.block(16, {noteOn(60), noteOff(60, 0, 8)});
    rig.block(1, {noteOn(72)});  // a second voice, idle, glides from 60
    // A reference, so the loop below reads the live state after each frame.
    const VoiceState& voice = groupOf(rig.engine, 1);
    const int32_t voiceLane = laneOf(1);
    float buffer[2] = {};
    float* outputs[2] = {&buffer[0], &buffer[1]};
    mpc::ProcessContext ctx;
    ctx.outputs = outputs;
    ctx.numOutputs = 2;
    std::vector<double> pitch;
    for (int i = 0; i < 9600; ++i) {
        // Calls the renderer directly for one frame at a time, so that each pitch step can be seen
        // at its exact sample.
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
    // Two time constants leave 12 / e^2, about 1.62 semitones, so the pitch is near 70.38.
    EXPECT_NEAR(pitch[9600 - 1], 72.0 - 12.0 / std::exp(2.0), 0.03);
}

TEST(Render, LongGlideArrivesExactlyAtTheNote)
{
    // A 1 s glide per sample moves less than half a unit in the last place
    // of the pitch near its end; it must still arrive.
    EngineRig rig;
    rig.params.glideMs = 1000.0f;
    rig.block(64, {noteOn(60), noteOff(60, 0, 8), noteOn(72, 100, 0, 32)});
    // Six time constants of a pure one-pole curve would still leave 12 / e^6, about 0.03
    // semitones, so the exact match below needs the glide to close the last distance itself.
    rig.run(48000 * 6, 4096);
    const VoiceState& voice = groupOf(rig.engine, 1);
    const int32_t voiceLane = laneOf(1);
    EXPECT_EQ(voice.pitch[voiceLane], 72.0f);
    EXPECT_NEAR(voice.osc[kOsc1].frequency[voiceLane], 523.2511f, 1e-3f);
}

TEST(Render, ReleasedVoiceFallsToExactSilenceAndFreesItsSlot)
{
    EngineRig rig;
    rig.settings.ampEnv.releaseMs = 50.0f;
    rig.block(1000, {noteOn(60)});
    rig.block(64, {noteOff(60)});
    int32_t blocks = 0;
    // The limit of 100 blocks ends the loop if the slot never becomes free.
    while (rig.engine.allocator.slots[0].active && blocks < 100) {
        rig.block(64);
        ++blocks;
    }
    EXPECT_EQ(groupOf(rig.engine, 0).ampEnv.stage[laneOf(0)], 0);
    // The extra one is the block that held the note-off: at most 37 blocks, 2368 frames, fit into
    // 2400.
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
    rig.settings.ampEnv.sustain = 0.0f;
    rig.settings.ampEnv.decayMs = 10.0f;
    // 100 ms is far beyond the 10 ms decay, so the envelope has settled at its zero sustain.
    rig.block(4800, {noteOn(60)});
    // Silence alone must not free the voice: the key is still down, so the slot stays taken.
    EXPECT_EQ(groupOf(rig.engine, 0).ampEnv.stage[laneOf(0)], 3);
    EXPECT_TRUE(rig.engine.allocator.slots[0].active);
    EXPECT_EQ(rig.mid.back(), 0.0f);
    rig.block(64, {noteOff(60)});
    // A release from level 0 has nothing to fade, so the slot is free within this one block.
    EXPECT_FALSE(rig.engine.allocator.slots[0].active);
}
