// Q-LUME through every check of `qlume validate` at strictness 10, one test
// per check, on whatever target this program was built for.
#include <gtest/gtest.h>

#include "tools/qlume/validate/AllocationHook.h"
#include "tools/qlume/validate/HostText.h"
#include "tools/qlume/validate/Session.h"
#include "tools/qlume/validate/Validate.h"

namespace {

using qlume::validate::Check;
using qlume::validate::CheckContext;
using qlume::validate::Verdict;

class QLumeCheck : public ::testing::TestWithParam<const Check*> {};

TEST_P(QLumeCheck, PassesAtStrictness10)
{
    CheckContext context;
    context.pluginPath = QLUME_PLUGIN_PATH;
    context.strictness = 10;
    context.seed = 1;
    const auto result = qlume::validate::runCheck(*GetParam(), context);
    std::printf("%s\n", qlume::validate::reportLine(result).c_str());
    if (result.verdict == Verdict::skipped) {
        // Only the checks that count allocations may be skipped, and only in
        // builds whose sanitizer runtime owns the allocator.
        EXPECT_TRUE(GetParam()->needsHeapHook && !qlume::validate::heapHookActive()) << result.detail;
        return;
    }
    EXPECT_EQ(result.verdict, Verdict::passed) << result.detail;
}

std::vector<const Check*> everyCheck() { return qlume::validate::checksFor(10); }

std::string checkName(const ::testing::TestParamInfo<const Check*>& info)
{
    std::string name = info.param->name;
    for (char& c : name)
        if (!std::isalnum(static_cast<unsigned char>(c)))
            c = '_';
    return name;
}

INSTANTIATE_TEST_SUITE_P(Validate, QLumeCheck, ::testing::ValuesIn(everyCheck()), checkName);

int32_t parameterNamed(qlume::validate::Session& session, const std::string& name)
{
    for (int32_t i = 0; i < session.numParams(); ++i)
        if (qlume::validate::readHostText(session.host(), vst2::effGetParamName, i).text == name)
            return i;
    ADD_FAILURE() << "no parameter named " << name;
    return 0;
}

// The audio checks wait for exact zeros with the default patch; the bound
// they use is Q-LUME's longest reverb tail, which this patch plays: the
// longest decay time without damping, at full level, with no echo.
TEST(QLumeTail, TheLongestReverbTailEndsInExactZerosWithinTheBound)
{
    qlume::validate::Session session(QLUME_PLUGIN_PATH);
    session.setUp(48000.0, 512);
    for (const auto& [name, value] :
         {std::pair<const char*, float>{"Tail", 1.0f}, {"Damping", 0.0f}, {"Reverb", 1.0f}, {"Ping Pong", 0.0f}})
        session.host().setParameter(parameterNamed(session, name), value);
    for (uint8_t key : {48, 55, 60, 64, 67})
        session.queue(0, 0x90, key, 127);
    for (int block = 0; block < 200; ++block)
        session.render(512, "the chord");
    for (uint8_t key : {48, 55, 60, 64, 67})
        session.queue(0, 0x80, key, 0);
    const double seconds = session.expectSilence(qlume::validate::kDefaultTailBoundSeconds,
                                                 qlume::validate::kSilenceHoldSeconds, 0.0f, "the longest tail");
    std::printf("exact zeros %.1f s after the release\n", seconds);
    EXPECT_GT(seconds, 30.0);  // the patch really rings: 60 dB per 10 s
}

}  // namespace
