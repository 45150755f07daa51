/*
 * Describes the instrument's parameters as two constant tables and registers them with the plugin.
 * The tables are checked while compiling: the rows must follow the index enum without gaps, and a
 * choice row must fit the list it names. At run time addCoreParameters registers the synthesis
 * rows one to one, then addSurfaceParameters continues with the control surface, where one row can
 * expand into a numbered group. Both build their choices through choiceList, whose entry order
 * defines what a stored value means. No state is kept between calls.
 */
#include "instrument/ParameterTables.h"

#include <string_view>

#include "engine/Modes.h"
#include "framework/Plugin.h"
#include "instrument/LfoDivisions.h"
#include "instrument/WavetableNames.h"

namespace qlume {

namespace {

// Short names for the parameter kinds keep the table columns below narrow enough to read as a
// grid.
constexpr auto Float = mpc::ParamKind::Float;
constexpr auto Int = mpc::ParamKind::Int;
constexpr auto Bool = mpc::ParamKind::Bool;
constexpr auto Choice = mpc::ParamKind::Choice;
// The same two values under two pairs of names: on and off fill the log column of the synthesis
// table, yes and no the automation column of the surface table.
constexpr bool on = true;
constexpr bool off = false;
constexpr bool yes = true;
constexpr bool no = false;

// In this and the following lists an entry's position is the parameter's value, so inserting or
// moving an entry changes what existing values select.
constexpr std::array<const char*, 4> filterModes{"LP", "BP", "HP", "Notch"};
constexpr std::array<const char*, 5> lfoShapes{"Sine", "Triangle", "Saw", "Square", "S&H"};
// The dotted echo time has a blank before the D, unlike the LFO divisions.
constexpr std::array<const char*, 4> echoTimes{"1/16", "1/8", "1/8 D", "1/4"};
constexpr std::array<const char*, 3> spectrumEngines{"Table", "Fold", "Orbit"};
// Only the length of this list is tied to its row, through the maximum of 5. Its order is not
// compared with anything here, so a change of order has to be matched wherever the gate rate is
// used.
constexpr std::array<const char*, 6> gateRates{"1/4", "1/8", "1/8T", "1/16", "1/16T", "1/32"};
constexpr std::array<const char*, 5> editFolders{"Folders", "Oscillators", "Envelopes", "LFO / Expression", "Gate"};
constexpr const char* kOriginalShape = "Original (preset)";

// The choice lists name the engine's modes in the engine's order: a mode added
// to one side only, or in another place, stops the build.
static_assert(basicWaves.size() == kBasicWaveCount);
// Equal sizes would not notice two swapped entries, so the names are compared one by one. The
// string_view is needed because comparing const char pointers would compare addresses, not text.
static_assert(std::string_view(basicWaves[kWaveSine]) == "Sine" &&
              std::string_view(basicWaves[kWaveTriangle]) == "Triangle" &&
              std::string_view(basicWaves[kWaveSaw]) == "Saw" && std::string_view(basicWaves[kWavePulse]) == "Square");
static_assert(filterModes.size() == kFilterModeCount);
static_assert(std::string_view(filterModes[kFilterLowPass]) == "LP" &&
              std::string_view(filterModes[kFilterBandPass]) == "BP" &&
              std::string_view(filterModes[kFilterHighPass]) == "HP" &&
              std::string_view(filterModes[kFilterNotch]) == "Notch");
static_assert(lfoShapes.size() == kLfoShapeCount);
static_assert(std::string_view(lfoShapes[kLfoSine]) == "Sine" &&
              std::string_view(lfoShapes[kLfoTriangle]) == "Triangle" &&
              std::string_view(lfoShapes[kLfoSaw]) == "Saw" && std::string_view(lfoShapes[kLfoSquare]) == "Square" &&
              std::string_view(lfoShapes[kLfoSampleHold]) == "S&H");
static_assert(spectrumEngines.size() == kRecipeCount);
static_assert(std::string_view(spectrumEngines[kRecipeTable]) == "Table" &&
              std::string_view(spectrumEngines[kRecipeFold]) == "Fold" &&
              std::string_view(spectrumEngines[kRecipeOrbit]) == "Orbit");
// Position 0 of the shape list is the "Original (preset)" entry, which is the 1 added here; the
// basic waves come next and the wavetables after them.
static_assert(kFirstWavetableShape == 1 + static_cast<int>(shapeWaveNames.size()));
// The wavetables are the last group of the list, so the first wavetable position plus their number
// is the total. The shape rows' maximum of 260 means 261 entries.
static_assert(kNamedShapeCount == kFirstWavetableShape + kWavetableNameCount);

// Gives the length of each list as a constant expression, which the table checks need while
// compiling; choiceList builds its strings at run time and cannot serve there. A new set needs a
// case in both functions, and the two must agree on the length.
constexpr int choiceSize(ChoiceSet set)
{
    switch (set) {
    case ChoiceSet::None:
        return 0;
    case ChoiceSet::BasicWaves:
        return static_cast<int>(basicWaves.size());
    case ChoiceSet::FilterModes:
        return static_cast<int>(filterModes.size());
    case ChoiceSet::LfoShapes:
        return static_cast<int>(lfoShapes.size());
    case ChoiceSet::LfoDivisions:
        return kLfoDivisionCount;
    case ChoiceSet::EchoTimes:
        return static_cast<int>(echoTimes.size());
    case ChoiceSet::SpectrumEngines:
        return static_cast<int>(spectrumEngines.size());
    case ChoiceSet::GateRates:
        return static_cast<int>(gateRates.size());
    case ChoiceSet::NamedShapes:
        return kNamedShapeCount;
    case ChoiceSet::EditFolders:
        return static_cast<int>(editFolders.size());
    }
    // Reached only by a value outside the cases above. Leaving out a default label lets compilers
    // warn when a new set has no case.
    return 0;
}

// Copies a constant list into owned strings in the same order. The array length is deduced, so
// lists of different sizes share this one function.
template <std::size_t N>
std::vector<std::string> names(const std::array<const char*, N>& list)
{
    return std::vector<std::string>(list.begin(), list.end());
}

}  // namespace

// clang-format off
constexpr std::array<CoreParamRow, kCoreParamCount> coreParamTable{{
//   index         id            name             kind    unit  min    max    default skew  log  dec  choices
    {kOsc1Wave,   "osc1wave",   "Osc1 Wave",     Choice, "",   0,     3,     2,      1,    off, 2,   ChoiceSet::BasicWaves},
    {kOsc1Oct,    "osc1oct",    "Osc1 Octave",   Int,    "",   -2,    2,     0,      1,    off, 0,   ChoiceSet::None},
    {kOsc1Lvl,    "osc1lvl",    "Osc1 Level",    Float,  "%",  0,     100,   100,    1,    off, 0,   ChoiceSet::None},
    {kOsc2Wave,   "osc2wave",   "Osc2 Wave",     Choice, "",   0,     3,     2,      1,    off, 2,   ChoiceSet::BasicWaves},
    {kOsc2Oct,    "osc2oct",    "Osc2 Octave",   Int,    "",   -2,    2,     0,      1,    off, 0,   ChoiceSet::None},
    {kOsc2Semi,   "osc2semi",   "Osc2 Semi",     Int,    "st", -12,   12,    0,      1,    off, 0,   ChoiceSet::None},
    {kOsc2Det,    "osc2det",    "Osc2 Detune",   Float,  "ct", -50,   50,    8,      1,    off, 0,   ChoiceSet::None},
    {kOsc2Lvl,    "osc2lvl",    "Osc2 Level",    Float,  "%",  0,     100,   60,     1,    off, 0,   ChoiceSet::None},
    {kPw,         "pw",         "Pulse Width",   Float,  "%",  5,     95,    50,     1,    off, 0,   ChoiceSet::None},
    {kGlide,      "glide",      "Glide",         Float,  "ms", 0,     1000,  0,      0.5f, off, 0,   ChoiceSet::None},
    {kBend,       "bend",       "Bend Range",    Int,    "st", 0,     24,    2,      1,    off, 0,   ChoiceSet::None},
    {kCutoff,     "cutoff",     "Cutoff",        Float,  "Hz", 20,    18000, 4000,   1,    on,  0,   ChoiceSet::None},
    {kReso,       "reso",       "Resonance",     Float,  "%",  0,     100,   20,     1,    off, 0,   ChoiceSet::None},
    {kFmode,      "fmode",      "Filter Mode",   Choice, "",   0,     3,     0,      1,    off, 2,   ChoiceSet::FilterModes},
    {kEnvAmt,     "envamt",     "Env Amount",    Float,  "%",  -100,  100,   40,     1,    off, 0,   ChoiceSet::None},
    {kDrive,      "drive",      "Drive",         Float,  "%",  0,     100,   0,      1,    off, 0,   ChoiceSet::None},
    {kKeyTrk,     "keytrk",     "Key Track",     Float,  "%",  0,     100,   50,     1,    off, 0,   ChoiceSet::None},
    {kFatk,       "fatk",       "Filt Attack",   Float,  "ms", 1,     5000,  5,      1,    on,  0,   ChoiceSet::None},
    {kFdec,       "fdec",       "Filt Decay",    Float,  "ms", 1,     5000,  300,    1,    on,  0,   ChoiceSet::None},
    {kFsus,       "fsus",       "Filt Sustain",  Float,  "%",  0,     100,   20,     1,    off, 0,   ChoiceSet::None},
    {kFrel,       "frel",       "Filt Release",  Float,  "ms", 1,     5000,  300,    1,    on,  0,   ChoiceSet::None},
    {kAtk,        "atk",        "Amp Attack",    Float,  "ms", 1,     5000,  5,      1,    on,  0,   ChoiceSet::None},
    {kDec,        "dec",        "Amp Decay",     Float,  "ms", 1,     5000,  200,    1,    on,  0,   ChoiceSet::None},
    {kSus,        "sus",        "Amp Sustain",   Float,  "%",  0,     100,   80,     1,    off, 0,   ChoiceSet::None},
    {kRel,        "rel",        "Amp Release",   Float,  "ms", 1,     5000,  200,    1,    on,  0,   ChoiceSet::None},
    {kVol,        "vol",        "Volume",        Float,  "dB", -40,   6,     -8,     1,    off, 1,   ChoiceSet::None},
    {kVelSens,    "velsens",    "Velocity",      Float,  "%",  0,     100,   60,     1,    off, 0,   ChoiceSet::None},
    {kLfoShape,   "lfoshape",   "LFO Shape",     Choice, "",   0,     4,     0,      1,    off, 2,   ChoiceSet::LfoShapes},
    {kLfoRate,    "lforate",    "LFO Rate",      Float,  "Hz", 0.05f, 30,    5,      1,    on,  2,   ChoiceSet::None},
    {kLfoSync,    "lfosync",    "LFO Sync",      Bool,   "",   0,     1,     0,      1,    off, 2,   ChoiceSet::None},
    {kLfoDiv,     "lfodiv",     "LFO Div",       Choice, "",   0,     16,    10,     1,    off, 2,   ChoiceSet::LfoDivisions},
    {kLfoPitch,   "lfopitch",   "LFO>Pitch",     Float,  "st", 0,     12,    0,      0.5f, off, 2,   ChoiceSet::None},
    {kLfoFilt,    "lfofilt",    "LFO>Filter",    Float,  "%",  -100,  100,   0,      1,    off, 0,   ChoiceSet::None},
    {kWheelVib,   "wheelvib",   "Wheel Vib",     Float,  "st", 0,     12,    0.5f,   0.5f, off, 2,   ChoiceSet::None},
    {kWaveC,      "wavec",      "Osc3 Wave",     Choice, "",   0,     3,     0,      1,    off, 2,   ChoiceSet::BasicWaves},
    {kOctC,       "octc",       "Osc3 Octave",   Int,    "",   -2,    2,     -1,     1,    off, 0,   ChoiceSet::None},
    {kLevelC,     "levelc",     "Osc3 Level",    Float,  "%",  0,     100,   48,     1,    off, 0,   ChoiceSet::None},
    {kMorph,      "morph",      "X-Morph",       Float,  "%",  0,     100,   38,     1,    off, 0,   ChoiceSet::None},
    {kMotion,     "motion",     "LFO>Morph",     Float,  "%",  0,     100,   14,     1,    off, 0,   ChoiceSet::None},
    {kWidth,      "width",      "Chorus",        Float,  "%",  0,     100,   28,     1,    off, 0,   ChoiceSet::None},
    {kEcho,       "echo",       "Ping Pong",     Float,  "%",  0,     100,   13,     1,    off, 0,   ChoiceSet::None},
    {kFeed,       "feed",       "Feedback",      Float,  "%",  0,     75,    29,     1,    off, 0,   ChoiceSet::None},
    {kTime,       "time",       "Echo Time",     Choice, "",   0,     3,     2,      1,    off, 2,   ChoiceSet::EchoTimes},
    {kEngine,     "engine",     "Spectrum",      Choice, "",   0,     2,     0,      1,    off, 2,   ChoiceSet::SpectrumEngines},
    {kColour,     "colour",     "Colour",        Float,  "%",  0,     100,   47,     1,    off, 0,   ChoiceSet::None},
    {kBlend009,   "blend009",   "Spectral Mix",  Float,  "%",  0,     100,   56,     1,    off, 0,   ChoiceSet::None},
    {kPattern,    "pattern",    "Pattern",       Int,    "",   1,     8,     2,      1,    off, 0,   ChoiceSet::None},
    {kRate009,    "rate009",    "Gate Rate",     Choice, "",   0,     5,     3,      1,    off, 2,   ChoiceSet::GateRates},
    {kDepth009,   "depth009",   "Gate Depth",    Float,  "%",  0,     100,   0,      1,    off, 0,   ChoiceSet::None},
    {kOpen009,    "open009",    "Gate Width",    Float,  "%",  5,     100,   65,     1,    off, 0,   ChoiceSet::None},
    {kSwing009,   "swing009",   "Swing",         Float,  "%",  50,    75,    56,     1,    off, 0,   ChoiceSet::None},
    {kAb009,      "ab009",      "Morph A-B",     Float,  "%",  0,     100,   0,      1,    off, 0,   ChoiceSet::None},
    {kSmooth009,  "smooth009",  "Smooth",        Float,  "ms", 0.2f,  80,    6,      1,    off, 1,   ChoiceSet::None},
    {kRotate009,  "rotate009",  "Rotate",        Int,    "",   0,     15,    0,      1,    off, 0,   ChoiceSet::None},
    {kRepeat009,  "repeat009",  "Repeats",       Int,    "",   1,     4,     1,      1,    off, 0,   ChoiceSet::None},
    {kHall,       "hall",       "Reverb",        Float,  "%",  0,     100,   36,     1,    off, 0,   ChoiceSet::None},
    {kRt,         "rt",         "Tail",          Float,  "s",  0.4f,  10,    3.8f,   1,    off, 1,   ChoiceSet::None},
    {kDamp,       "damp",       "Damping",       Float,  "%",  0,     100,   46,     1,    off, 0,   ChoiceSet::None},
    {kPre,        "pre",        "Pre Delay",     Float,  "ms", 1,     95,    24,     1,    off, 0,   ChoiceSet::None},
    {kUni,        "uni",        "Unison",        Float,  "%",  0,     100,   0,      1,    off, 0,   ChoiceSet::None},
    {kSpread,     "spread",     "Detune",        Float,  "ct", 0,     45,    12,     1,    off, 1,   ChoiceSet::None},
    {kStereo,     "stereo",     "Stereo",        Float,  "%",  0,     100,   75,     1,    off, 0,   ChoiceSet::None},
    {kFoldReal,   "foldreal",   "Wavefold",      Float,  "%",  0,     100,   0,      1,    off, 0,   ChoiceSet::None},
    {kFoldMotion, "foldmotion", "LFO>Fold",      Float,  "%",  0,     100,   0,      1,    off, 0,   ChoiceSet::None},
}};

// A row stands for count consecutive indices starting at first. Rows that leave the count out
// stand for one parameter, which the coverage check below confirms: 64 is followed by 65. The
// grouped rows advance further, for example 67 + 25 = 92 and 129 + 16 = 145. There are no columns
// for unit, skew or log.
constexpr std::array<SurfaceParamRow, kSurfaceRowCount> surfaceParamTable{{
//   first          id               name             kind    min  max  default dec auto  count from step  choices
    {kPerfOctave,  "perf_octave",   "Octave Shift",  Int,    -5,  5,   0,      0,  no},
    {kPerfPitch,   "perf_pitch",    "Pitch Wheel",   Float,  -1,  1,   0,      3,  no},
    {kPerfMod,     "perf_mod",      "Mod Wheel",     Int,    0,   127, 0,      0,  no},
    {kPerfTouch0,  "perf_touch_",   "Touch Key ",    Bool,   0,   1,   0,      2,  no,   25},
    {kPerfLamp0,   "perf_lamp_",    "Held Key ",     Bool,   0,   1,   0,      2,  no,   25},
    {kPerfC0,      "perf_c_",       "Keyboard C ",   Int,    0,   127, 48,     0,  no,   3,    0,   12},
    {kPerfOutside, "perf_outside",  "Outside View",  Int,    0,   128, 0,      0,  no},
    {kPerfOctDown, "perf_oct_down", "Octave Down",   Bool,   0,   1,   0,      2,  no},
    {kPerfOctUp,   "perf_oct_up",   "Octave Up",     Bool,   0,   1,   0,      2,  no},
    {kPerfOctZero, "perf_oct_zero", "Octave Zero",   Bool,   0,   1,   0,      2,  no},
    {kPerfCenter,  "perf_center",   "Pitch Center",  Bool,   0,   1,   0,      2,  no},
    {kShape1Named, "shape1_named",  "Osc1 Shape",    Choice, 0,   260, 0,      2,  yes,  1,    0,   0,    ChoiceSet::NamedShapes},
    {kShape2Named, "shape2_named",  "Osc2 Shape",    Choice, 0,   260, 0,      2,  yes,  1,    0,   0,    ChoiceSet::NamedShapes},
    {kShape3Named, "shape3_named",  "Osc3 Shape",    Choice, 0,   260, 0,      2,  yes,  1,    0,   0,    ChoiceSet::NamedShapes},
    {kEditFolder,  "edit_folder",   "Edit Folder",   Choice, 0,   4,   0,      2,  no,   1,    0,   0,    ChoiceSet::EditFolders},
    {kEditKnob0,   "edit_knob_",    "EDIT ",         Float,  0,   1,   0,      3,  no,   16,   1},
}};
// clang-format on

namespace {

// A choice row's range and fixed fields follow from its list, so the rows
// above can never disagree with what the choice builder produces.
constexpr bool choiceRowConsistent(mpc::ParamKind kind, ChoiceSet set, float min, float max, float def)
{
    // Any other kind must not name a list, since registration would ignore it. The range of such a
    // row is not looked at here.
    if (kind != Choice)
        return set == ChoiceSet::None;
    const int count = choiceSize(set);
    // Values count from 0, so four filter modes need a maximum of 3. A count of 0 rejects a choice
    // row without a list. The cast back and forth rejects a fractional default such as 2.5, which
    // becomes 2 and no longer compares equal.
    return count > 0 && min == 0.0f && max == static_cast<float>(count - 1) && def >= 0.0f && def <= max &&
           def == static_cast<float>(static_cast<int>(def));
}

// Checks the synthesis rows while compiling, so a failing row stops the build instead of
// registering a wrong parameter.
constexpr bool coreTableConsistent()
{
    for (std::size_t i = 0; i < coreParamTable.size(); ++i) {
        const CoreParamRow& row = coreParamTable[i];
        // Registration follows table order, so each row must sit at its own index; two swapped
        // rows would otherwise answer to each other's number.
        if (row.index != static_cast<int>(i))
            return false;
        if (!choiceRowConsistent(row.kind, row.choices, row.min, row.max, row.defaultValue))
            return false;
        // Registration hands makeChoice only the id, name, list and default. Any other unit, skew,
        // log or decimals written in a choice row would have no effect, so the row must show these
        // fixed values.
        if (row.kind == Choice && (row.unit[0] != '\0' || row.skew != 1.0f || row.log || row.decimals != 2))
            return false;
        // A switch runs from 0 to 1 and, by the rule kept here, starts switched off.
        if (row.kind == Bool && (row.min != 0.0f || row.max != 1.0f || row.defaultValue != 0.0f))
            return false;
    }
    return true;
}

// Walks the rows with a running index, since a row's position in this table is not its parameter
// index once groups are involved.
constexpr bool surfaceTableConsistent()
{
    // The surface parameters start right after the synthesis ones, at 64.
    int next = kCoreParamCount;
    for (const SurfaceParamRow& row : surfaceParamTable) {
        // A first index above the expected one would leave a gap and one below it an overlap. A
        // count under 1 would register nothing for the row.
        if (row.first != next || row.count < 1)
            return false;
        if (!choiceRowConsistent(row.kind, row.choices, row.min, row.max, row.defaultValue))
            return false;
        // Moves past the whole group: the three keyboard notes starting at 117 make 120 the next
        // expected index.
        next += row.count;
    }
    // Catches rows missing at the end, which the loop alone would accept: after the 16 knobs from
    // 129 on, the index must be 145.
    return next == kParamCount;
}

static_assert(coreTableConsistent(), "synthesis rows out of order or inconsistent with their kind");
// Adding a surface parameter means changing the enum and this table together, and the range quoted
// in the message with them.
static_assert(surfaceTableConsistent(), "control-surface rows must cover indices 64..144 in order");

}  // namespace

// Makes the list lengths available outside this file without building the strings.
int choiceCount(ChoiceSet set) { return choiceSize(set); }

// Builds a new list on each call, in value order: entry n is the text of value n. The length has
// to match choiceSize, because the rows' maxima are checked against that function and not against
// this one.
std::vector<std::string> choiceList(ChoiceSet set)
{
    switch (set) {
    case ChoiceSet::None:
        return {};
    case ChoiceSet::BasicWaves:
        return names(basicWaves);
    case ChoiceSet::FilterModes:
        return names(filterModes);
    case ChoiceSet::LfoShapes:
        return names(lfoShapes);
    case ChoiceSet::LfoDivisions:
        return lfoDivisionNames();
    case ChoiceSet::EchoTimes:
        return names(echoTimes);
    case ChoiceSet::SpectrumEngines:
        return names(spectrumEngines);
    case ChoiceSet::GateRates:
        return names(gateRates);
    case ChoiceSet::EditFolders:
        return names(editFolders);
    // Joins three groups into one list in the order that the shape constants assume: the
    // "Original" entry at 0, the basic waves from 1, the wavetables from kFirstWavetableShape on.
    // Changing the order here would shift the values without failing a check above.
    case ChoiceSet::NamedShapes: {
        std::vector<std::string> shapes;
        // Reserving the full count avoids moving the strings while the list grows to its 261
        // entries.
        shapes.reserve(kNamedShapeCount);
        shapes.emplace_back(kOriginalShape);
        for (const char* wave : shapeWaveNames)
            shapes.emplace_back(wave);
        for (const WavetableName& table : wavetableNames)
            shapes.emplace_back(table.view());
        return shapes;
    }
    }
    return {};
}

// Expects a plugin without parameters and has to run before addSurfaceParameters: indices follow
// registration order, and the surface indices begin at 64.
void addCoreParameters(mpc::Plugin& plugin)
{
    mpc::ParamInfo info;
    for (const CoreParamRow& row : coreParamTable) {
        if (row.kind == Choice) {
            // The row's minimum and maximum are not passed on, as the list determines the range;
            // the compile-time check has already made them agree. The default is a whole number
            // there, so the cast loses nothing.
            info = mpc::makeChoice(row.id, row.name, choiceList(row.choices), static_cast<int>(row.defaultValue));
        } else {
            // Starting from a fresh record keeps settings of the previous row, such as a choice
            // list, from leaking into this one, because info is reused across the loop.
            info = mpc::ParamInfo{};
            info.kind = row.kind;
            info.id = row.id;
            info.name = row.name;
            info.unit = row.unit;
            info.min = row.min;
            info.max = row.max;
            info.defaultValue = row.defaultValue;
            info.skew = row.skew;
            info.log = row.log;
            info.decimals = row.decimals;
        }
        plugin.addParameter(info);
    }
}

// Expands each row into its members and registers them in index order, continuing where
// addCoreParameters stopped. Called first or twice, it would put the parameters at other numbers
// than the enum gives.
void addSurfaceParameters(mpc::Plugin& plugin)
{
    mpc::ParamInfo info;
    for (const SurfaceParamRow& row : surfaceParamTable) {
        for (int32_t member = 0; member < row.count; ++member) {
            // Only groups get numbers, so a single parameter keeps the id and name exactly as
            // written in its row.
            const bool numbered = row.count > 1;
            std::string id = row.id;
            std::string name = row.name;
            if (numbered) {
                // Ids count from 0, while names count from the row's nameFrom: the first knob is
                // "edit_knob_0" but shows as "EDIT 1", and the last is "edit_knob_15" with "EDIT
                // 16".
                id += std::to_string(member);
                name += std::to_string(row.nameFrom + member);
            }
            // Members of a group can start at different values: the keyboard notes use 48 with a
            // step of 12, giving 48, 60 and 72.
            const float defaultValue = row.defaultValue + row.defaultStep * static_cast<float>(member);
            if (row.kind == Choice) {
                // Moving the strings is fine because id and name are built anew for each member
                // and not used again after this.
                info = mpc::makeChoice(std::move(id), std::move(name), choiceList(row.choices),
                                       static_cast<int>(defaultValue));
            } else {
                // Unit, skew and log have no column in this table and keep the record's own
                // defaults.
                info = mpc::ParamInfo{};
                info.kind = row.kind;
                info.id = std::move(id);
                info.name = std::move(name);
                info.min = row.min;
                info.max = row.max;
                info.defaultValue = defaultValue;
                info.decimals = row.decimals;
            }
            // Set after the branches because both replace the whole record; an earlier assignment
            // would be lost.
            info.automatable = row.automatable;
            // One call per member keeps the indices consecutive, so member m of a row ends up at
            // first + m.
            plugin.addParameter(info);
        }
    }
}

}  // namespace qlume
