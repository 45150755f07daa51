// The parameters read at the block start into the engine's and the output
// section's settings: the records' member initialisers are what the
// parameters' defaults give, and each conversion (percent to fraction,
// octaves and cents to ratios, choices to lengths) by parameter id.
#include <gtest/gtest.h>

#include <cmath>
#include <memory>

#include "instrument/BlockSettings.h"
#include "instrument/ParamIds.h"
#include "instrument/QLume.h"

using namespace qlume;

namespace {

// Floats converted by an exponential may differ from the written-out
// default in the last place.
void expectClose(float read, float declared, const char* name)
{
    // The tolerance has two parts: a millionth of the declared value, plus 1e-7 so that a default
    // of 0 still has some room. For 4000 Hz it is about 0.004.
    EXPECT_NEAR(read, declared, std::fabs(declared) * 1e-6f + 1e-7f) << name;
}

}  // namespace

TEST(BlockSettings, TheRecordsDefaultsAreTheParametersDefaults)
{
    const auto q = std::make_unique<QLume>();
    const EngineSettings read = readEngineSettings(*q);
    // Default construction runs the record's member initialisers, with no instrument involved;
    // read holds the same fields derived from a fresh instrument's parameters. A default changed
    // on one side alone shows up here.
    const EngineSettings declared;
    const EngineParams& r = read.params;
    const EngineParams& d = declared.params;
// The macros take a field name and use it twice, for access in both records and as the text of the
// failure message. Integers must match exactly; floats go through expectClose. A new field in
// EngineParams is not checked until it is listed here.
#define SAME_INT(field) EXPECT_EQ(r.field, d.field) << #field
#define SAME_FLOAT(field) expectClose(r.field, d.field, #field)
    SAME_INT(osc1Wave);
    SAME_INT(osc2Wave);
    SAME_INT(osc3Wave);
    SAME_INT(osc1Octave);
    SAME_INT(osc2Octave);
    SAME_INT(osc2Semi);
    SAME_INT(filterMode);
    SAME_INT(engine);
    SAME_FLOAT(osc2DetuneCents);
    SAME_FLOAT(osc1Level);
    SAME_FLOAT(osc2Level);
    SAME_FLOAT(pulseWidth);
    SAME_FLOAT(glideMs);
    SAME_FLOAT(cutoffHz);
    SAME_FLOAT(resonance);
    SAME_FLOAT(envAmount);
    SAME_FLOAT(drive);
    SAME_FLOAT(keyTrack);
    SAME_FLOAT(velocitySens);
    SAME_FLOAT(lfoPitch);
    SAME_FLOAT(lfoFilter);
    SAME_FLOAT(wheelVib);
    SAME_FLOAT(osc1Ratio);
    SAME_FLOAT(osc2Ratio);
    SAME_FLOAT(osc2DetuneRatio);
    SAME_FLOAT(unisonRatio);
    SAME_FLOAT(unison);
    SAME_FLOAT(stereo);
    SAME_FLOAT(fold);
    SAME_FLOAT(foldMotion);
    SAME_FLOAT(spectralBlend);
    SAME_FLOAT(colour);
    SAME_FLOAT(osc3Ratio);
    SAME_FLOAT(osc3Level);
    SAME_FLOAT(morph);
    SAME_FLOAT(morphMotion);
#undef SAME_INT
#undef SAME_FLOAT
    // The pairs hold copies of the envelopes, amplitude first and then filter, so a failure
    // message names the stage but not the envelope.
    for (const auto& [a, b] :
         {std::pair{read.ampEnv, declared.ampEnv}, std::pair{read.filterEnv, declared.filterEnv}}) {
        expectClose(a.attackMs, b.attackMs, "attack");
        expectClose(a.decayMs, b.decayMs, "decay");
        expectClose(a.sustain, b.sustain, "sustain");
        expectClose(a.releaseMs, b.releaseMs, "release");
    }
    EXPECT_EQ(read.shape1, declared.shape1);
    EXPECT_EQ(read.shape2, declared.shape2);
    EXPECT_EQ(read.shape3, declared.shape3);
    EXPECT_EQ(read.lfo.shape, declared.lfo.shape);
    EXPECT_EQ(read.lfo.sync, declared.lfo.sync);
    EXPECT_EQ(read.lfo.beats, declared.lfo.beats);
    expectClose(read.lfo.rateHz, declared.lfo.rateHz, "lfo rate");
    EXPECT_EQ(read.bendRange, declared.bendRange);
    EXPECT_FALSE(read.mpe.enabled);  // QLume links no MPE parameters

    const MasterSettings master = readMasterSettings(*q);
    const MasterSettings masterDeclared;
    // The braced list compiles because its pairs share one type, so a setting of another type
    // would need a check of its own. The message is the same for each pair; the values printed
    // have to identify the setting.
    for (const auto& [a, b] :
         {std::pair{master.echo, masterDeclared.echo}, std::pair{master.feed, masterDeclared.feed},
          std::pair{master.time, masterDeclared.time}, std::pair{master.hall, masterDeclared.hall},
          std::pair{master.rt, masterDeclared.rt}, std::pair{master.damp, masterDeclared.damp},
          std::pair{master.pre, masterDeclared.pre}, std::pair{master.width, masterDeclared.width},
          std::pair{master.vol, masterDeclared.vol}, std::pair{master.gate.pattern, masterDeclared.gate.pattern},
          std::pair{master.gate.rate, masterDeclared.gate.rate},
          std::pair{master.gate.depth, masterDeclared.gate.depth},
          std::pair{master.gate.open, masterDeclared.gate.open},
          std::pair{master.gate.swing, masterDeclared.gate.swing}, std::pair{master.gate.ab, masterDeclared.gate.ab},
          std::pair{master.gate.smooth, masterDeclared.gate.smooth},
          std::pair{master.gate.rotate, masterDeclared.gate.rotate},
          std::pair{master.gate.repeat, masterDeclared.gate.repeat}})
        expectClose(a, b, "master setting");
}

TEST(BlockSettings, BlockValuesAtTheDefaults)
{
    const auto q = std::make_unique<QLume>();
    const EngineParams p = readEngineSettings(*q).params;
    EXPECT_FLOAT_EQ(p.osc2Ratio, 1.0f);
    // 8 cents is 8/1200 of an octave, a ratio of about 1.0046.
    EXPECT_FLOAT_EQ(p.osc2DetuneRatio, std::exp2(8.0f / 1200.0f));
    EXPECT_FLOAT_EQ(p.osc3Ratio, 0.5f);
    EXPECT_NEAR(p.cutoffHz, 4000.0f, 0.01f);
    EXPECT_NEAR(p.resonance, 0.2f, 1e-6f);
    EXPECT_NEAR(p.colour, 1.41f, 1e-5f);
    EXPECT_EQ(p.engine, 0);
    EXPECT_NEAR(p.morph, 0.38f, 1e-6f);
    EXPECT_NEAR(p.morphMotion, 0.07f, 1e-6f);
    // The volume setting stays in decibels and becomes a gain afterwards: -8 dB is 10^(-0.4),
    // about 0.398.
    EXPECT_NEAR(decibelsToGain(readMasterSettings(*q).vol), std::pow(10.0f, -8.0f / 20.0f), 1e-6f);
}

TEST(BlockSettings, Conversions)
{
    // One row: parameters to set in plain units, the setting to read, and its value. field is a
    // plain function pointer, so the lambdas in the table cannot capture.
    struct Case {
        const char* name;
        std::vector<std::pair<int32_t, float>> plain;
        float (*field)(const EngineSettings&);
        float expected;
    };
    // Octaves and semitones add before the power of two: 1 - 12/12 = 0 gives 1, and -1 + 7/12 =
    // -5/12 gives about 0.749. kOctC is rounded first, so 0.4 counts as 0 and gives 1 rather than
    // 2^0.4, about 1.32. Cents divide by 1200: -50 gives about 0.972. Beats are quarter notes, so
    // 1/1 is 4, 2/1 is 8 and 1/64 is 4/64 = 0.0625. Full motion gives 0.5 and full colour 3, not
    // 1.
    const Case cases[] = {
        {"octave up and twelve semitones down",
         {{kOsc2Oct, 1}, {kOsc2Semi, -12}},
         [](const EngineSettings& s) { return s.params.osc2Ratio; },
         1.0f},
        {"osc 2 one octave down and a fifth",
         {{kOsc2Oct, -1}, {kOsc2Semi, 7}},
         [](const EngineSettings& s) { return s.params.osc2Ratio; },
         std::exp2(-5.0f / 12.0f)},
        {"osc 1 two octaves down", {{kOsc1Oct, -2}}, [](const EngineSettings& s) { return s.params.osc1Ratio; }, 0.25f},
        {"octc rounded before the power",
         {{kOctC, 0.4f}},
         [](const EngineSettings& s) { return s.params.osc3Ratio; },
         1.0f},
        {"octc 2", {{kOctC, 2}}, [](const EngineSettings& s) { return s.params.osc3Ratio; }, 4.0f},
        {"detune in cents",
         {{kOsc2Det, -50}},
         [](const EngineSettings& s) { return s.params.osc2DetuneRatio; },
         std::exp2(-50.0f / 1200.0f)},
        {"spread in cents",
         {{kSpread, 45}},
         [](const EngineSettings& s) { return s.params.unisonRatio; },
         std::exp2(45.0f / 1200.0f)},
        {"motion per percent", {{kMotion, 100}}, [](const EngineSettings& s) { return s.params.morphMotion; }, 0.5f},
        {"colour per percent", {{kColour, 100}}, [](const EngineSettings& s) { return s.params.colour; }, 3.0f},
        {"sustain as a level", {{kSus, 25}}, [](const EngineSettings& s) { return s.ampEnv.sustain; }, 0.25f},
        {"filter sustain as a level",
         {{kFsus, 100}},
         [](const EngineSettings& s) { return s.filterEnv.sustain; },
         1.0f},
        {"filter release", {{kFrel, 1234}}, [](const EngineSettings& s) { return s.filterEnv.releaseMs; }, 1234.0f},
        {"bend range rounded", {{kBend, 12}}, [](const EngineSettings& s) { return s.bendRange; }, 12.0f},
        {"LFO division 1/1 is four beats",
         {{kLfoSync, 1}, {kLfoDiv, 15}},
         [](const EngineSettings& s) { return s.lfo.beats; },
         4.0f},
        {"LFO division 2/1 is eight beats",
         {{kLfoSync, 1}, {kLfoDiv, 16}},
         [](const EngineSettings& s) { return s.lfo.beats; },
         8.0f},
        {"LFO division 1/64",
         {{kLfoSync, 1}, {kLfoDiv, 0}},
         [](const EngineSettings& s) { return s.lfo.beats; },
         0.0625f},
        {"LFO free rate", {{kLfoRate, 30}}, [](const EngineSettings& s) { return s.lfo.rateHz; }, 30.0f},
        {"LFO sync", {{kLfoSync, 1}}, [](const EngineSettings& s) { return s.lfo.sync ? 1.0f : 0.0f; }, 1.0f},
        {"LFO shape", {{kLfoShape, 4}}, [](const EngineSettings& s) { return static_cast<float>(s.lfo.shape); }, 4.0f},
        {"shape 3 choice",
         {{kShape3Named, 22}},
         [](const EngineSettings& s) { return static_cast<float>(s.shape3); },
         22.0f},
    };
    for (const Case& c : cases) {
        // A fresh instrument for each row keeps the values set by one row out of the next.
        const auto q = std::make_unique<QLume>();
        for (const auto& [index, value] : c.plain)
            q->setPlain(index, value);
        // The tolerance is purely relative; it works because no expected value in the table is 0.
        EXPECT_NEAR(c.field(readEngineSettings(*q)), c.expected, std::fabs(c.expected) * 1e-6f) << c.name;
    }
}

TEST(BlockSettings, MasterSettingsByParameter)
{
    const auto q = std::make_unique<QLume>();
    q->setPlain(kVol, 3.0f);
    q->setPlain(kHall, 90.0f);
    q->setPlain(kTime, 3.0f);
    q->setPlain(kPattern, 7.0f);
    q->setPlain(kRepeat009, 4.0f);
    q->setPlain(kWidth, 45.0f);
    const MasterSettings s = readMasterSettings(*q);
    // The checks are exact because these settings take over the parameter's plain value without
    // conversion. The volume stays in decibels, and the choices for pattern and repeat are kept as
    // floats.
    EXPECT_EQ(s.vol, 3.0f);
    EXPECT_EQ(s.hall, 90.0f);
    EXPECT_EQ(s.time, 3.0f);
    EXPECT_EQ(s.gate.pattern, 7.0f);
    EXPECT_EQ(s.gate.repeat, 4.0f);
    EXPECT_EQ(s.width, 45.0f);
}

// The block's records are read again after any value write (a parameter, the
// defaults; programs and chunks set values the same way) and kept otherwise.
TEST(BlockSettings, TheBlockMemoFollowsEveryWrite)
{
    const auto q = std::make_unique<QLume>();
    BlockSettingsMemo memo;
    // The memo has not seen this instrument yet, so the first call has to read it.
    readBlockSettings(memo, *q);
    EXPECT_EQ(memo.master.hall, readMasterSettings(*q).hall);
    q->setPlain(kHall, 80.0f);
    // One write in plain units and one normalized, one for each half of the memo: hall belongs to
    // the master settings and cutoff to the engine's.
    q->setNormalized(kCutoff, 0.25f);
    readBlockSettings(memo, *q);
    EXPECT_EQ(memo.master.hall, 80.0f);
    EXPECT_EQ(memo.engine.params.cutoffHz, readEngineSettings(*q).params.cutoffHz);
    memo.master.hall = -1.0f;  // a kept record is not read again
    readBlockSettings(memo, *q);
    // The -1 was written into the memo, not the instrument, so a fresh read would have replaced
    // it.
    EXPECT_EQ(memo.master.hall, -1.0f);
    // Resetting counts as a write, so the next read replaces the planted -1 with the default.
    q->resetToDefaults();
    readBlockSettings(memo, *q);
    EXPECT_EQ(memo.master.hall, MasterSettings().hall);
}
