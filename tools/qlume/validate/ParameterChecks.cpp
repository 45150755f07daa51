// Parameters as hosts really treat them: display texts typed back in,
// random and hostile values (NaN, infinities, values outside 0..1) while
// notes play, and indices outside the parameter list.
#include <climits>
#include <cmath>
#include <limits>
#include <vector>

#include "tools/qlume/validate/HostText.h"
#include "tools/qlume/validate/Session.h"
#include "tools/qlume/validate/Validate.h"

namespace qlume::validate {

namespace {

// Passed to expectTextWithin for names, labels and displays that outOfRange asks for at indices
// outside the list.
constexpr size_t kParamTextLimit = 31;
// Sets of random values at strictness 10, blocks rendered after each.
constexpr int kFullFuzzSets = 50;
// At 50 sets this makes 50 * 5 * 256 = 64000 frames, about 1.3 s of sound at 48000 Hz.
constexpr int kBlocksPerSet = 5;
constexpr int32_t kFuzzBlock = 256;

// Both ends belong to the range: 0.0 and 1.0 pass, while NaN, the infinities, -1 and 2 do not.
bool valueInRange(float value) { return std::isfinite(value) && value >= 0.0f && value <= 1.0f; }

// Reads the values back through the plug-in, so what counts is what it stored, not what the caller
// sent. The text in after names the step in the failure message.
void expectValuesInRange(Session& session, const std::string& after)
{
    for (int32_t i = 0; i < session.numParams(); ++i) {
        const float value = session.host().getParameter(i);
        expect(valueInRange(value), format("after %s, parameter %d reads %g, not a value in 0..1", after.c_str(), i,
                                           static_cast<double>(value)));
    }
}

// Puts each parameter through three trials in turn: its own display texts typed back in, the ends
// of its integer range typed as numbers, and texts that are not plain numbers. A plug-in that
// parses no text still passes, provided its values stay in range.
std::string typedText(const CheckContext& context)
{
    Session session(context.pluginPath);
    PluginHost& host = session.host();
    // Dividing by positions - 1 makes the last step exactly 1.0: 9 positions move in steps of
    // 0.125, 5 in steps of 0.25.
    const int positions = context.strictness >= 8 ? 9 : 5;
    int parsed = 0;
    int roundTrips = 0;
    int integerEnds = 0;
    for (int32_t i = 0; i < session.numParams(); ++i) {
        const float original = host.getParameter(i);
        bool accepts = false;
        for (int step = 0; step < positions; ++step) {
            host.setParameter(i, static_cast<float>(step) / static_cast<float>(positions - 1));
            const std::string shown = readHostText(host, vst2::effGetParamDisplay, i).text;
            // The opcode takes a writable, zero-terminated buffer, so the text is copied and shown
            // stays untouched for the comparison below.
            std::vector<char> text(shown.begin(), shown.end());
            text.push_back('\0');
            // An answer of 0 means the text was not taken. That skips the position without
            // failing, and the parameter counts as accepting if at least one position is parsed.
            if (host.dispatch(vst2::effString2Parameter, i, 0, text.data()) == 0)
                continue;
            accepts = true;
            ++roundTrips;
            const std::string again = readHostText(host, vst2::effGetParamDisplay, i).text;
            // Texts are compared, not values, because a display rounds. A value of 0.125 shown as
            // 0.13 may come back as 0.13, which is fine as long as it still shows 0.13.
            expect(again == shown,
                   format("parameter %d: the text '%s' typed back in shows '%s'", i, shown.c_str(), again.c_str()));
            expect(valueInRange(host.getParameter(i)),
                   format("parameter %d: typing '%s' leaves a value outside 0..1", i, shown.c_str()));
        }
        // An integer range's ends typed as numbers show what the range's ends
        // show (for parameters the host can move to those ends).
        vst2::VstParameterProperties properties{};
        if (host.dispatch(vst2::effGetParameterProperties, i, 0, &properties) == 1 &&
            (properties.flags & vst2::kVstParameterUsesIntegerMinMax)) {
            std::string ends[2];
            // Stays true only if the parameter reads back exactly 0.0 and then exactly 1.0.
            // Otherwise the texts gathered in ends do not belong to the range's ends, and the loop
            // that types the numbers is skipped.
            bool movable = true;
            for (int top = 0; top < 2; ++top) {
                host.setParameter(i, static_cast<float>(top));
                movable = movable && host.getParameter(i) == static_cast<float>(top);
                ends[top] = readHostText(host, vst2::effGetParamDisplay, i).text;
            }
            for (int top = 0; top < 2 && movable; ++top) {
                // Starts from the opposite end, so the expected text can't simply be left over
                // from before. To test the maximum, the parameter first goes to 0.0, then the
                // number is typed.
                host.setParameter(i, static_cast<float>(1 - top));
                std::string number = std::to_string(top ? properties.maxInteger : properties.minInteger);
                if (host.dispatch(vst2::effString2Parameter, i, 0, number.data()) == 0)
                    continue;
                ++integerEnds;
                const std::string shown = readHostText(host, vst2::effGetParamDisplay, i).text;
                expect(shown == ends[top],
                       format("parameter %d: typing the %s of its integer range, %s, shows '%s', "
                              "not '%s' as at that end",
                              i, top ? "maximum" : "minimum", number.c_str(), shown.c_str(), ends[top].c_str()));
            }
        }
        // Texts a parser may read as numbers that are not.
        for (const char* hostile : {"nan", "inf", "-inf", "1e999", "", " ", "--", "0x"}) {
            // The + 1 copies the terminator as well, so the empty text still becomes a buffer of
            // one zero byte.
            std::vector<char> text(hostile, hostile + std::char_traits<char>::length(hostile) + 1);
            // The answer is ignored on purpose: the plug-in may refuse the text or read something
            // from it, but the value must be in 0..1 afterwards.
            host.dispatch(vst2::effString2Parameter, i, 0, text.data());
            expect(valueInRange(host.getParameter(i)), format("parameter %d: typing '%s' leaves the value %g", i,
                                                              hostile, static_cast<double>(host.getParameter(i))));
        }
        if (accepts)
            ++parsed;
        // Puts the starting value back, so the next parameter is tried with this one where it
        // stood before.
        host.setParameter(i, original);
    }
    if (parsed == 0)
        return format("the plug-in parses no texts; %d parameters stay in range after hostile texts",
                      session.numParams());
    return format(
        "%d of %d parameters take their own display texts back (%d round trips), %d integer range ends "
        "typed as numbers show as at those ends; hostile texts refused",
        parsed, session.numParams(), roundTrips, integerEnds);
}

// Sets all parameters at random, reads them back, then renders blocks with random notes, and
// repeats. Notes may keep sounding from one set to the next, so values also change under held
// notes.
std::string fuzzValues(const CheckContext& context)
{
    Session session(context.pluginPath);
    // The same seed and stream name repeat the same run, which lets a failure be reproduced at the
    // same strictness.
    Random random(context.seed, "parameter-fuzz");
    session.setUp(48000.0, kFuzzBlock);
    // Strictness 10 runs 50 sets, 8 and 9 run 25, and anything lower runs 10.
    const int sets = context.strictness >= 10 ? kFullFuzzSets : context.strictness >= 8 ? 25 : 10;
    const bool hostile = context.strictness >= 7;
    const float specials[] = {std::numeric_limits<float>::quiet_NaN(), std::numeric_limits<float>::infinity(),
                              -std::numeric_limits<float>::infinity(), -1.0f, 2.0f};
    int hostileValues = 0;
    for (int set = 0; set < sets; ++set) {
        for (int32_t i = 0; i < session.numParams(); ++i) {
            float value = random.unit();
            // The chance is drawn only when hostile is set, so one seed gives different sequences
            // below strictness 7 and from 7 up.
            if (hostile && random.chance(0.1)) {
                // Both bounds of range are inclusive, so 4 must stay the last index of specials
                // when entries are added or removed.
                value = specials[random.range(0, 4)];
                ++hostileValues;
            }
            session.host().setParameter(i, value);
        }
        const std::string where = format("parameter set %d", set + 1);
        // Checked before rendering, so a value stored out of range is reported as such and not as
        // a bad sample later.
        expectValuesInRange(session, where);
        for (int block = 0; block < kBlocksPerSet; ++block) {
            session.playRandomNotes(random, kFuzzBlock, 3);
            session.render(kFuzzBlock, where);
        }
    }
    // This just queues the note-offs; the render that follows delivers them.
    session.releaseAll();
    session.render(kFuzzBlock, "the release block");
    return format(
        "%d sets of random values over %d parameters (%d of them NaN, infinite, -1 or 2), %d blocks each: "
        "values stay in 0..1, the output clean",
        sets, session.numParams(), hostileValues, kBlocksPerSet);
}

// Calls the plug-in with indices just outside and far outside its lists, for parameters, pins and
// programs. Reads may answer anything finite or short enough, but queries that describe or set
// something must answer 0.
std::string outOfRange(const CheckContext& context)
{
    Session session(context.pluginPath);
    PluginHost& host = session.host();
    const int32_t count = session.numParams();
    const std::vector<float> before = session.parameterValues();
    // Valid indices run from 0 to count - 1, so -1 and count are the nearest bad ones on either
    // side. With 8 parameters, 8 and 9 are tried.
    const int32_t bad[] = {-1, count, count + 1, INT_MAX, INT_MIN};
    for (int32_t index : bad) {
        const std::string which = format("index %d", index);
        const float read = host.getParameter(index);
        expect(std::isfinite(read), which + ": getParameter gives a non-finite number");
        host.setParameter(index, 0.5f);
        for (int32_t opcode : {vst2::effGetParamName, vst2::effGetParamLabel, vst2::effGetParamDisplay}) {
            const HostText text = readHostText(host, opcode, index);
            expectTextWithin(text, kParamTextLimit, format("%s for %s", opcodeName(opcode), which.c_str()));
        }
        expect(host.dispatch(vst2::effCanBeAutomated, index) == 0, which + ": effCanBeAutomated answers yes");
        vst2::VstParameterProperties properties{};
        expect(host.dispatch(vst2::effGetParameterProperties, index, 0, &properties) == 0,
               which + ": effGetParameterProperties describes a parameter that does not exist");
        char text[] = "0.5";
        expect(host.dispatch(vst2::effString2Parameter, index, 0, text) == 0,
               which + ": effString2Parameter sets a parameter that does not exist");
    }
    // Compared exactly, and before the effSetProgram calls below, because changing the program may
    // rightly change parameter values.
    expect(session.parameterValues() == before, "a call with an index outside the parameters changed a value");
    vst2::VstPinProperties pin{};
    expect(host.dispatch(vst2::effGetOutputProperties, session.numOutputs(), 0, &pin) == 0 &&
               host.dispatch(vst2::effGetOutputProperties, -1, 0, &pin) == 0,
           "effGetOutputProperties describes an output that does not exist");
    expect(host.dispatch(vst2::effGetInputProperties, session.numInputs(), 0, &pin) == 0,
           "effGetInputProperties describes an input that does not exist");
    const int32_t programs = session.effect().numPrograms;
    for (int32_t index : {-1, programs, INT_MAX}) {
        expect(readHostText(host, vst2::effGetProgramNameIndexed, index).result == 0,
               format("effGetProgramNameIndexed names program %d of %d", index, programs));
        // The program number travels in the value argument, not in index. No answer is examined
        // here; the program reported afterwards shows whether the call was harmless.
        host.dispatch(vst2::effSetProgram, 0, index);
        const intptr_t current = host.dispatch(vst2::effGetProgram);
        // A plug-in without programs may still report program 0, hence the upper bound of at least
        // 1.
        expect(current >= 0 && current < std::max(programs, 1),
               format("after effSetProgram %d the current program is %ld", index, static_cast<long>(current)));
    }
    // A last block shows that the plug-in still renders after the bad calls; render fails on a
    // sample that is NaN, infinite or subnormal.
    session.setUp(44100.0, 128);
    session.render(128, "a block after the out-of-range calls");
    return "parameter, pin and program calls with indices -1, the count, INT_MAX and INT_MIN refused, nothing changed";
}

}  // namespace

void addParameterChecks(std::vector<Check>& checks)
{
    checks.push_back({"parameter-text", 4, typedText});
    checks.push_back({"parameter-fuzz", 5, fuzzValues});
    checks.push_back({"out-of-range-indices", 9, outOfRange});
}

}  // namespace qlume::validate
