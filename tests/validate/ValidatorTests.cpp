// The validator finds what it is for: a small synth that plays by the rules
// passes every check at strictness 10, and each of its flawed builds fails
// the check made for that flaw, with a line that says what went wrong. Also
// the strictness levels and the report lines.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <string>

#include "tools/qlume/validate/AllocationHook.h"
#include "tools/qlume/validate/Validate.h"

namespace {

using qlume::validate::Check;
using qlume::validate::CheckContext;
using qlume::validate::CheckResult;
using qlume::validate::Verdict;

// The tests run checks by name against fixture plug-ins whose file names end in a flaw number:
// fixture(3) is flawed-synth-3.so, and 0 is the build that must pass everything. Most go through
// run, which looks the check up and runs it at strictness 10. Where a check needs the heap hook
// and the hook is not active, the expected verdict is skipped instead. The remaining tests cover
// how checks are selected by strictness, the printed report and a plug-in file that does not
// exist.
std::string fixture(int flaw)
{
    return std::string(QLUME_FIXTURE_DIR) + "/flawed-synth-" + std::to_string(flaw) + ".so";
}

// An unknown name throws, so a misspelt or renamed check fails its test instead of quietly testing
// nothing.
const Check& checkNamed(const std::string& name)
{
    for (const Check& check : qlume::validate::allChecks())
        if (check.name == name)
            return check;
    throw std::runtime_error("no check named " + name);
}

CheckResult run(const std::string& check, const std::string& plugin)
{
    CheckContext context;
    context.pluginPath = plugin;
    context.strictness = 10;
    return qlume::validate::runCheck(checkNamed(check), context);
}

TEST(Validator, ASynthThatPlaysByTheRulesPassesEveryCheck)
{
    for (const Check* check : qlume::validate::checksFor(10)) {
        const CheckResult result = run(check->name, fixture(0));
        if (check->needsHeapHook && !qlume::validate::heapHookActive()) {
            EXPECT_EQ(result.verdict, Verdict::skipped) << check->name;
            continue;
        }
        EXPECT_EQ(result.verdict, Verdict::passed) << qlume::validate::reportLine(result);
    }
}

// Ties a fixture build to the one check that must catch it; other checks are not run on that build
// here.
struct Flaw {
    int number;
    const char* check;
    const char* message;  // part of the failure line
    bool needsHeapHook;
};

class FlawedSynth : public ::testing::TestWithParam<Flaw> {};

TEST_P(FlawedSynth, FailsTheCheckMadeForItsFlaw)
{
    const Flaw flaw = GetParam();
    const CheckResult result = run(flaw.check, fixture(flaw.number));
    // The skipped verdict is asserted too, so a check that ran without its hook would be noticed.
    if (flaw.needsHeapHook && !qlume::validate::heapHookActive()) {
        EXPECT_EQ(result.verdict, Verdict::skipped);
        return;
    }
    EXPECT_EQ(result.verdict, Verdict::failed) << qlume::validate::reportLine(result);
    // The verdict alone would also be met by a failure for another reason, such as a fixture that
    // does not load; the text ties it to this flaw.
    EXPECT_NE(result.detail.find(flaw.message), std::string::npos) << result.detail;
}

INSTANTIATE_TEST_SUITE_P(Validator, FlawedSynth,
                         ::testing::Values(Flaw{1, "no-allocation", "heap calls inside processReplacing", true},
                                           Flaw{2, "open-no-leak", "stay behind per instance", true},
                                           Flaw{3, "parameter-fuzz", "not a value in 0..1", false},
                                           Flaw{4, "null-outputs", "inside the plug-in's processReplacing", false},
                                           Flaw{5, "state-refusal", "changed a value", false},
                                           Flaw{6, "audio-44100", "not exactly zero", false},
                                           Flaw{7, "creation-time", "more than 100 ms", false}),
                         [](const ::testing::TestParamInfo<Flaw>& info) {
                             // The number becomes the test's name, as in Flaw3, so each number may
                             // appear only once in the list.
                             return "Flaw" + std::to_string(info.param.number);
                         });

TEST(Validator, EachStrictnessRunsTheLevelsBelowItAndMore)
{
    size_t previous = 0;
    for (int strictness = 1; strictness <= 10; ++strictness) {
        const size_t count = qlume::validate::checksFor(strictness).size();
        // Neighbouring levels may have equal counts; a higher level may only not have fewer.
        EXPECT_GE(count, previous) << "strictness " << strictness;
        previous = count;
    }
    EXPECT_EQ(qlume::validate::checksFor(10).size(), qlume::validate::allChecks().size());
    // Without this, a selection that ignored strictness would pass the loop above.
    EXPECT_LT(qlume::validate::checksFor(1).size(), qlume::validate::checksFor(5).size());
}

TEST(Validator, ReportsOneLinePerCheckAndTheTotals)
{
    CheckContext context;
    // Flaw 6 is the one audio-44100 catches. With the filter "audio" at strictness 1, that is the
    // only check expected to run, hence the totals of 0 passed and 1 failed.
    context.pluginPath = fixture(6);
    context.strictness = 1;
    std::FILE* out = std::tmpfile();
    ASSERT_NE(out, nullptr);
    const int failed = qlume::validate::runValidation(context, out, "audio");
    // The stream was just written, so it must be repositioned before it can be read.
    std::rewind(out);
    char text[4096] = {};
    const size_t length = std::fread(text, 1, sizeof text - 1, out);
    std::fclose(out);
    const std::string report(text, length);
    EXPECT_EQ(failed, 1);
    // Searching backwards from position 0 can match only at the start, so the report must begin
    // with this line.
    EXPECT_EQ(report.rfind("FAIL  audio-44100", 0), 0u) << report;
    EXPECT_NE(report.find("\n0 passed, 1 failed\n"), std::string::npos) << report;
}

// A failed load must come back as a failed verdict with its reason in the detail; an exception
// leaving runCheck would fail this test.
TEST(Validator, APluginThatCannotBeLoadedFailsWithTheLoadersMessage)
{
    const CheckResult result = run("identity", std::string(QLUME_FIXTURE_DIR) + "/no-such-plugin.so");
    EXPECT_EQ(result.verdict, Verdict::failed);
    EXPECT_NE(result.detail.find("cannot load"), std::string::npos) << result.detail;
}

}  // namespace
