// The 145 parameters against a transcription of their tables kept apart from
// the instrument's own rows, so a slip in either one shows up here.
#include <gtest/gtest.h>

#include <cstdlib>
#include <sstream>
#include <string>
#include <vector>

#include "instrument/LfoDivisions.h"
#include "instrument/ParamIds.h"
#include "instrument/QLume.h"
#include "instrument/WavetableNames.h"

namespace {

using mpc::ParamKind;

// id | name | kind | unit | min | max | default | skew | log | decimals | choices
const char* const kCoreRows[] = {
    "osc1wave|Osc1 Wave|choice||0|3|2|1|0|2|waves",
    "osc1oct|Osc1 Octave|int||-2|2|0|1|0|0|",
    "osc1lvl|Osc1 Level|float|%|0|100|100|1|0|0|",
    "osc2wave|Osc2 Wave|choice||0|3|2|1|0|2|waves",
    "osc2oct|Osc2 Octave|int||-2|2|0|1|0|0|",
    "osc2semi|Osc2 Semi|int|st|-12|12|0|1|0|0|",
    "osc2det|Osc2 Detune|float|ct|-50|50|8|1|0|0|",
    "osc2lvl|Osc2 Level|float|%|0|100|60|1|0|0|",
    "pw|Pulse Width|float|%|5|95|50|1|0|0|",
    "glide|Glide|float|ms|0|1000|0|0.5|0|0|",
    "bend|Bend Range|int|st|0|24|2|1|0|0|",
    "cutoff|Cutoff|float|Hz|20|18000|4000|1|1|0|",
    "reso|Resonance|float|%|0|100|20|1|0|0|",
    "fmode|Filter Mode|choice||0|3|0|1|0|2|modes",
    "envamt|Env Amount|float|%|-100|100|40|1|0|0|",
    "drive|Drive|float|%|0|100|0|1|0|0|",
    "keytrk|Key Track|float|%|0|100|50|1|0|0|",
    "fatk|Filt Attack|float|ms|1|5000|5|1|1|0|",
    "fdec|Filt Decay|float|ms|1|5000|300|1|1|0|",
    "fsus|Filt Sustain|float|%|0|100|20|1|0|0|",
    "frel|Filt Release|float|ms|1|5000|300|1|1|0|",
    "atk|Amp Attack|float|ms|1|5000|5|1|1|0|",
    "dec|Amp Decay|float|ms|1|5000|200|1|1|0|",
    "sus|Amp Sustain|float|%|0|100|80|1|0|0|",
    "rel|Amp Release|float|ms|1|5000|200|1|1|0|",
    "vol|Volume|float|dB|-40|6|-8|1|0|1|",
    "velsens|Velocity|float|%|0|100|60|1|0|0|",
    "lfoshape|LFO Shape|choice||0|4|0|1|0|2|lfoshapes",
    "lforate|LFO Rate|float|Hz|0.05|30|5|1|1|2|",
    "lfosync|LFO Sync|bool||0|1|0|1|0|2|",
    "lfodiv|LFO Div|choice||0|16|10|1|0|2|divisions",
    "lfopitch|LFO>Pitch|float|st|0|12|0|0.5|0|2|",
    "lfofilt|LFO>Filter|float|%|-100|100|0|1|0|0|",
    "wheelvib|Wheel Vib|float|st|0|12|0.5|0.5|0|2|",
    "wavec|Osc3 Wave|choice||0|3|0|1|0|2|waves",
    "octc|Osc3 Octave|int||-2|2|-1|1|0|0|",
    "levelc|Osc3 Level|float|%|0|100|48|1|0|0|",
    "morph|X-Morph|float|%|0|100|38|1|0|0|",
    "motion|LFO>Morph|float|%|0|100|14|1|0|0|",
    "width|Chorus|float|%|0|100|28|1|0|0|",
    "echo|Ping Pong|float|%|0|100|13|1|0|0|",
    "feed|Feedback|float|%|0|75|29|1|0|0|",
    "time|Echo Time|choice||0|3|2|1|0|2|echotimes",
    "engine|Spectrum|choice||0|2|0|1|0|2|engines",
    "colour|Colour|float|%|0|100|47|1|0|0|",
    "blend009|Spectral Mix|float|%|0|100|56|1|0|0|",
    "pattern|Pattern|int||1|8|2|1|0|0|",
    "rate009|Gate Rate|choice||0|5|3|1|0|2|gaterates",
    "depth009|Gate Depth|float|%|0|100|0|1|0|0|",
    "open009|Gate Width|float|%|5|100|65|1|0|0|",
    "swing009|Swing|float|%|50|75|56|1|0|0|",
    "ab009|Morph A-B|float|%|0|100|0|1|0|0|",
    "smooth009|Smooth|float|ms|0.2|80|6|1|0|1|",
    "rotate009|Rotate|int||0|15|0|1|0|0|",
    "repeat009|Repeats|int||1|4|1|1|0|0|",
    "hall|Reverb|float|%|0|100|36|1|0|0|",
    "rt|Tail|float|s|0.4|10|3.8|1|0|1|",
    "damp|Damping|float|%|0|100|46|1|0|0|",
    "pre|Pre Delay|float|ms|1|95|24|1|0|0|",
    "uni|Unison|float|%|0|100|0|1|0|0|",
    "spread|Detune|float|ct|0|45|12|1|0|1|",
    "stereo|Stereo|float|%|0|100|75|1|0|0|",
    "foldreal|Wavefold|float|%|0|100|0|1|0|0|",
    "foldmotion|LFO>Fold|float|%|0|100|0|1|0|0|",
};

// id | name | kind | min | max | default | decimals | automatable | choices; a
// "#" stands for the member number of a numbered group, "%" for number + 1,
// and a group row ends in "*count" (defaults of "48+12" grow per member).
const char* const kSurfaceRows[] = {
    "perf_octave|Octave Shift|int|-5|5|0|0|0|",
    "perf_pitch|Pitch Wheel|float|-1|1|0|3|0|",
    "perf_mod|Mod Wheel|int|0|127|0|0|0|",
    "perf_touch_#|Touch Key #|bool|0|1|0|2|0|*25",
    "perf_lamp_#|Held Key #|bool|0|1|0|2|0|*25",
    "perf_c_#|Keyboard C #|int|0|127|48+12|0|0|*3",
    "perf_outside|Outside View|int|0|128|0|0|0|",
    "perf_oct_down|Octave Down|bool|0|1|0|2|0|",
    "perf_oct_up|Octave Up|bool|0|1|0|2|0|",
    "perf_oct_zero|Octave Zero|bool|0|1|0|2|0|",
    "perf_center|Pitch Center|bool|0|1|0|2|0|",
    "shape1_named|Osc1 Shape|choice|0|260|0|2|1|shapes",
    "shape2_named|Osc2 Shape|choice|0|260|0|2|1|shapes",
    "shape3_named|Osc3 Shape|choice|0|260|0|2|1|shapes",
    "edit_folder|Edit Folder|choice|0|4|0|2|0|folders",
    "edit_knob_#|EDIT %|float|0|1|0|3|0|*16",
};

// The order carries meaning: each family covers eight consecutive wavetables, so table t belongs
// to family t / 8. The 32 names here give 256 tables, and moving one renames sixteen expected
// entries or more.
const char* const kFamilies[] = {
    "Velvet Reed",  "Copper Edge",    "Hollow Glass",  "Silver Wire", "Brass Ember", "Nordic Pipe",  "Crystal Comb",
    "Iron Choir",   "Vowel Amber",    "Vowel Ocean",   "Vowel Ether", "Vowel Umber", "Neon Prism",   "Digital Harp",
    "Obsidian",     "Aurora Fold",    "Twin Peaks",    "Solar Pulse", "Deep Wood",   "Arctic Air",   "Chrome Bell",
    "Phosphor",     "Mirror Grid",    "Silk Spectrum", "Liquid Reed", "Carbon Keys", "Magnetic Arc", "Frozen Brass",
    "Quartz Pluck", "Electric Organ", "Spectral Wing", "Noir Ribbon",
};

struct Division {
    const char* name;
    // Length in quarter notes: "1/4" is 1, a dotted value is half as long again ("1/8D" is 0.75)
    // and a triplet is two thirds ("1/4T" is 0.66667).
    float beats;
};
// The position is the plain value of the lfodiv parameter, so the 17 rows have to match its range
// 0 to 16, and its default of 10 lands on "1/4". The five-decimal figures are compared exactly
// further down; writing 1.0f / 3 for 0.33333f would fail.
const Division kDivisions[] = {
    {"1/64", 0.0625f},  {"1/32T", 0.08333f}, {"1/32", 0.125f}, {"1/16T", 0.16667f}, {"1/16", 0.25f},
    {"1/8T", 0.33333f}, {"1/16D", 0.375f},   {"1/8", 0.5f},    {"1/4T", 0.66667f},  {"1/8D", 0.75f},
    {"1/4", 1.0f},      {"1/2T", 1.33333f},  {"1/4D", 1.5f},   {"1/2", 2.0f},       {"1/2D", 3.0f},
    {"1/1", 4.0f},      {"2/1", 8.0f},
};

// Cuts a table row at its bars. Empty columns are kept as empty strings, because the callers
// address the columns by fixed position.
std::vector<std::string> split(const std::string& row)
{
    std::vector<std::string> fields;
    std::stringstream in(row);
    std::string field;
    while (std::getline(in, field, '|'))
        fields.push_back(field);
    // getline delivers nothing after a final bar, so a row with an empty last column would come
    // out one field short. Adding it here keeps a core row at 11 fields and a surface row at 9.
    if (!row.empty() && row.back() == '|')
        fields.emplace_back();
    return fields;
}

ParamKind kindOf(const std::string& word)
{
    if (word == "int")
        return ParamKind::Int;
    if (word == "bool")
        return ParamKind::Bool;
    if (word == "choice")
        return ParamKind::Choice;
    // A mistyped kind fails the running test here; Float is then returned only so that the
    // function has a result.
    EXPECT_EQ(word, "float");
    return ParamKind::Float;
}

// Works on its own copy of the text, so the table's strings stay as they are and calls can be
// nested to fill in two different markers.
std::string replaceAll(std::string text, char marker, const std::string& with)
{
    // The search resumes behind the inserted text, so a replacement that contained the marker
    // itself could not loop forever.
    for (size_t at = text.find(marker); at != std::string::npos; at = text.find(marker, at + with.size()))
        text.replace(at, 1, with);
    return text;
}

std::string twoDigits(int v) { return (v < 10 ? "0" : "") + std::to_string(v); }

// Turns the name in a row's last column into the full list of choices. The order matters, since a
// choice parameter's plain value is the index into its list.
std::vector<std::string> expectedChoices(const std::string& list)
{
    if (list == "waves")
        return {"Sine", "Triangle", "Saw", "Square"};
    if (list == "modes")
        return {"LP", "BP", "HP", "Notch"};
    if (list == "lfoshapes")
        return {"Sine", "Triangle", "Saw", "Square", "S&H"};
    if (list == "echotimes")
        return {"1/16", "1/8", "1/8 D", "1/4"};
    if (list == "engines")
        return {"Table", "Fold", "Orbit"};
    if (list == "gaterates")
        return {"1/4", "1/8", "1/8T", "1/16", "1/16T", "1/32"};
    if (list == "folders")
        return {"Folders", "Oscillators", "Envelopes", "LFO / Expression", "Gate"};
    // Taken from the same table that the lookup test uses, so the parameter's choices and the
    // division table are held to one transcription.
    if (list == "divisions") {
        std::vector<std::string> names;
        for (const Division& d : kDivisions)
            names.emplace_back(d.name);
        return names;
    }
    if (list == "shapes") {
        // Entry 0 and the four basic waves come first, so the wavetables start at choice 5. Choice
        // 13 is 5 + 8, the first variant of the second family, "Copper Edge 01"; the last one is 5
        // + 255 = 260, the maximum in the shape rows.
        std::vector<std::string> names{"Original (preset)", "Sine", "Triangle", "Saw", "Pulse"};
        for (const char* family : kFamilies)
            for (int v = 1; v <= 8; ++v)
                names.push_back(std::string(family) + " " + twoDigits(v));
        return names;
    }
    // An empty column means a parameter without choices. Any other word reaching this point is a
    // list name that no branch above knows, and fails the test.
    EXPECT_EQ(list, "");
    return {};
}

// Filled by position in the braces of expectedParameters, so reordering these fields means
// reordering both initialisers too. Neighbouring floats such as min and max would swap without a
// compile error.
struct Expected {
    std::string id, name, unit;
    ParamKind kind;
    float min, max, defaultValue, skew;
    bool log;
    int decimals;
    bool automatable;
    std::vector<std::string> choices;
};

// Builds the expected list in index order: the 64 core rows first, then the surface rows, whose
// groups unfold to 81 entries. The test compares by position, so a row in the wrong place shows up
// as a run of mismatches.
std::vector<Expected> expectedParameters()
{
    std::vector<Expected> all;
    for (const char* row : kCoreRows) {
        const auto f = split(row);
        // An EXPECT because gtest's ASSERT macros can only be used in functions returning void.
        // The row is printed to show which one has a wrong number of bars.
        EXPECT_EQ(f.size(), 11u) << row;
        // The unit sits after the kind in the row but before it in Expected, hence f[3] ahead of
        // f[2]. Core rows have no automatable column; all of them are expected to be automatable.
        all.push_back({f[0], f[1], f[3], kindOf(f[2]), std::strtof(f[4].c_str(), nullptr),
                       std::strtof(f[5].c_str(), nullptr), std::strtof(f[6].c_str(), nullptr),
                       std::strtof(f[7].c_str(), nullptr), f[8] == "1", std::atoi(f[9].c_str()), true,
                       expectedChoices(f[10])});
    }
    for (const char* row : kSurfaceRows) {
        const auto f = split(row);
        EXPECT_EQ(f.size(), 9u) << row;
        // The last column does double duty: with a leading star it is a member count, otherwise it
        // names a choice list.
        const bool group = !f[8].empty() && f[8][0] == '*';
        const int count = group ? std::atoi(f[8].c_str() + 1) : 1;
        const size_t plus = f[5].find('+');
        // strtof stops at the plus sign, so "48+12" gives a base of 48 and, from the text behind
        // the plus, a step of 12. The three members then default to 48, 60 and 72. A plain number
        // has step 0, and every member shares it.
        const float base = std::strtof(f[5].c_str(), nullptr);
        const float step = plus == std::string::npos ? 0.0f : std::strtof(f[5].c_str() + plus + 1, nullptr);
        for (int n = 0; n < count; ++n) {
            const std::string number = std::to_string(n);
            // For n = 0 the row "edit_knob_#|EDIT %" becomes "edit_knob_0" and "EDIT 1": ids count
            // from zero, while a "%" in the name counts from one. Surface rows have no columns for
            // unit, skew or log, so these are expected to be empty, 1 and false.
            all.push_back({replaceAll(f[0], '#', number),
                           replaceAll(replaceAll(f[1], '#', number), '%', std::to_string(n + 1)), "", kindOf(f[2]),
                           std::strtof(f[3].c_str(), nullptr), std::strtof(f[4].c_str(), nullptr),
                           base + step * static_cast<float>(n), 1.0f, false, std::atoi(f[6].c_str()), f[7] == "1",
                           expectedChoices(group ? "" : f[8])});
        }
    }
    return all;
}

TEST(ParameterTable, EveryParameterIsAsTabled)
{
    // Capturing has to begin before the instrument is constructed, since the construction is what
    // must print nothing.
    testing::internal::CaptureStderr();
    QLume q;
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "") << "the count check must stay silent";

    const std::vector<Expected> expected = expectedParameters();
    // These are ASSERTs because the loop below indexes both lists by the same i; with unequal
    // lengths it would read past the end of one.
    ASSERT_EQ(expected.size(), 145u);
    ASSERT_EQ(q.parameterCount(), 145);
    ASSERT_EQ(q.normalizedValues.size(), 145u);
    for (size_t i = 0; i < expected.size(); ++i) {
        const Expected& e = expected[i];
        const mpc::ParamInfo& p = q.params[i];
        // Adds the index and id to every failure in this pass, as the comparisons themselves only
        // print the two values.
        SCOPED_TRACE("index " + std::to_string(i) + " " + e.id);
        EXPECT_EQ(p.id, e.id);
        EXPECT_EQ(p.name, e.name);
        EXPECT_EQ(p.unit, e.unit);
        EXPECT_EQ(p.kind, e.kind);
        // Compared without tolerance: the column text is parsed directly to float, so 0.05 in the
        // table and in the instrument must yield the same value.
        EXPECT_EQ(p.min, e.min);
        EXPECT_EQ(p.max, e.max);
        EXPECT_EQ(p.defaultValue, e.defaultValue);
        EXPECT_EQ(p.skew, e.skew);
        EXPECT_EQ(p.log, e.log);
        EXPECT_EQ(p.decimals, e.decimals);
        EXPECT_EQ(p.automatable, e.automatable);
        EXPECT_EQ(p.choices, e.choices);
    }
}

// The table test goes purely by position and would not notice an index constant pointing at the
// wrong entry. This one ties constants to ids, including offsets into the numbered groups and the
// very last index.
TEST(ParameterTable, IndexNamesMatchIds)
{
    QLume q;
    const std::pair<int, const char*> cases[] = {
        {qlume::kOsc1Wave, "osc1wave"},
        {qlume::kCutoff, "cutoff"},
        {qlume::kLfoDiv, "lfodiv"},
        {qlume::kFoldMotion, "foldmotion"},
        {qlume::kPerfOctave, "perf_octave"},
        {qlume::kPerfTouch0 + 3, "perf_touch_3"},
        {qlume::kPerfLamp0 + 24, "perf_lamp_24"},
        {qlume::kPerfC0 + 2, "perf_c_2"},
        {qlume::kPerfCenter, "perf_center"},
        {qlume::kShape3Named, "shape3_named"},
        {qlume::kEditKnob0, "edit_knob_0"},
        {qlume::kParamCount - 1, "edit_knob_15"},
    };
    for (const auto& [index, id] : cases)
        EXPECT_EQ(q.params[static_cast<size_t>(index)].id, id);
    EXPECT_EQ(q.params[qlume::kEditKnob0].name, "EDIT 1");
    EXPECT_EQ(q.params[qlume::kPerfTouch0].name, "Touch Key 0");
}

// Looks at the current values of a fresh instrument, not at the defaults recorded in its parameter
// descriptions.
TEST(ParameterTable, ValuesStartAtTheirDefaults)
{
    QLume q;
    // Written out as literals, so these do not depend on the defaultValue fields that the loop
    // below relies on.
    const std::pair<int, float> named[] = {
        {qlume::kCutoff, 4000.0f}, {qlume::kOctC, -1.0f},   {qlume::kVol, -8.0f},
        {qlume::kLfoDiv, 10.0f},   {qlume::kTime, 2.0f},    {qlume::kPerfC0 + 2, 72.0f},
        {qlume::kOsc1Wave, 2.0f},  {qlume::kLfoRate, 5.0f}, {qlume::kWheelVib, 0.5f},
    };
    for (const auto& [index, value] : named)
        EXPECT_FLOAT_EQ(q.plainValue(index), value) << index;

    // Every parameter, including the host-locked ones, holds its default.
    for (int32_t i = 0; i < q.parameterCount(); ++i) {
        const mpc::ParamInfo& p = q.params[static_cast<size_t>(i)];
        // The normalized value must be exactly what toNormalized gives for the default; only the
        // plain value below is allowed a rounding error.
        EXPECT_EQ(q.normalizedValue(i), mpc::toNormalized(p, p.defaultValue)) << p.id;
        // Relative for large defaults and absolute for small ones: 4000 may be off by 0.04, while
        // a default of 0 still gets 0.00001 instead of no room at all.
        const float tolerance = 1e-5f * std::max(1.0f, std::fabs(p.defaultValue));
        EXPECT_NEAR(q.plainValue(i), p.defaultValue, tolerance) << p.id;
    }
}

TEST(ParameterTable, Identity)
{
    QLume q;
    EXPECT_STREQ(q.name, "Q-LUME");
    EXPECT_STREQ(q.vendor, "Veltrik");
    EXPECT_EQ(static_cast<uint32_t>(q.uniqueId), 0x514C3130u);  // 'Q' 'L' '1' '0'
    EXPECT_EQ(q.version, 1600);
    EXPECT_TRUE(q.isInstrument);
    EXPECT_EQ(q.numInputs, 0);
    EXPECT_EQ(q.numOutputs, 2);
    // The sample rate and block size are those held before any prepare call, which this test
    // deliberately leaves out.
    EXPECT_EQ(q.sampleRate, 44100.0);
    EXPECT_EQ(q.maxBlockSize, 128);
    EXPECT_TRUE(q.programs.empty());
    EXPECT_TRUE(q.lockMasks.empty());
    // A link of -1 stands for no parameter: this instrument links none of the MPE parameters.
    for (int32_t link : q.mpeLinks)
        EXPECT_EQ(link, -1);
}

TEST(LookupTables, LfoDivisionsAndWavetableNames)
{
    // Sizes are asserted before the loops, which index the instrument's tables by the
    // transcription's length.
    ASSERT_EQ(qlume::lfoDivisions.size(), std::size(kDivisions));
    for (size_t k = 0; k < std::size(kDivisions); ++k) {
        // Both names are C strings, so STREQ compares their characters; EXPECT_EQ would compare
        // the pointers.
        EXPECT_STREQ(qlume::lfoDivisions[k].name, kDivisions[k].name);
        EXPECT_EQ(qlume::lfoDivisions[k].beats, kDivisions[k].beats);
    }

    ASSERT_EQ(qlume::wavetableNames.size(), 256u);
    const std::vector<std::string> list = qlume::wavetableNameList();
    ASSERT_EQ(list.size(), 256u);
    for (size_t t = 0; t < 256; ++t) {
        // Variants count from 1 within a family: t = 8 gives family 1 and "01", t = 255 gives
        // family 31 and "08".
        const std::string name = std::string(kFamilies[t / 8]) + " " + twoDigits(static_cast<int>(t % 8) + 1);
        EXPECT_EQ(qlume::wavetableNames[t].view(), name);
        EXPECT_EQ(list[t], name);
    }
    // Two names spelled out in full, at a family boundary and at the very end, check the result
    // without the index arithmetic used in the loop.
    EXPECT_STREQ(qlume::wavetableNames[8].c_str(), "Copper Edge 01");
    EXPECT_STREQ(qlume::wavetableNames[255].c_str(), "Noir Ribbon 08");
}

}  // namespace
