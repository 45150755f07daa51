// Q-LUME through every check of `qlume validate` at strictness 10, one test
// per check, on whatever target this program was built for.
#include <gtest/gtest.h>

#include "tools/qlume/validate/AllocationHook.h"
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
        if (!std::isalnum(static_cast<unsigned char>(c))) c = '_';
    return name;
}

INSTANTIATE_TEST_SUITE_P(Validate, QLumeCheck, ::testing::ValuesIn(everyCheck()), checkName);

}  // namespace
