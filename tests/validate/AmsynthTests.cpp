// The validator against a plug-in nobody here wrote: Debian's amsynth. It
// meets strictness 2; above that, the checks below find real faults in it.
// The library is the build machine's, so these tests exist in native builds
// only, and not under the sanitizers: amsynth is built without them, and the
// sanitized runs are there for our own code.
#if defined(__x86_64__) && !defined(__SANITIZE_ADDRESS__) && !defined(__SANITIZE_THREAD__)
#include <gtest/gtest.h>

#include <unistd.h>

#include <string>

#include "tools/qlume/validate/Validate.h"

namespace {

using qlume::validate::CheckContext;
using qlume::validate::Verdict;

constexpr const char* kAmsynth = "/usr/lib/vst/amsynth_vst.so";

bool amsynthInstalled() { return ::access(kAmsynth, R_OK) == 0; }

CheckContext amsynthAt(int strictness)
{
    CheckContext context;
    context.pluginPath = kAmsynth;
    context.strictness = strictness;
    return context;
}

TEST(Amsynth, MeetsStrictness2)
{
    if (!amsynthInstalled())
        FAIL() << kAmsynth << " is not installed (Debian package amsynth)";
    std::FILE* out = std::tmpfile();
    EXPECT_EQ(qlume::validate::runValidation(amsynthAt(2), out), 0);
    std::fclose(out);
}

struct KnownFault {
    const char* check;
    const char* message;
};

class AmsynthAtStrictness10 : public ::testing::TestWithParam<KnownFault> {};

TEST_P(AmsynthAtStrictness10, FailsWhereItHasAFault)
{
    if (!amsynthInstalled())
        FAIL() << kAmsynth << " is not installed (Debian package amsynth)";
    const KnownFault fault = GetParam();
    for (const auto& check : qlume::validate::allChecks()) {
        if (check.name != fault.check)
            continue;
        const auto result = qlume::validate::runCheck(check, amsynthAt(10));
        std::printf("%s\n", qlume::validate::reportLine(result).c_str());
        EXPECT_EQ(result.verdict, Verdict::failed);
        EXPECT_NE(result.detail.find(fault.message), std::string::npos) << result.detail;
        return;
    }
    FAIL() << "no check named " << fault.check;
}

// What amsynth 1.13 does: its own chunk is not restored from an exactly-sized
// copy, an empty chunk throws out of effSetChunk, stepped parameters abort on
// values between their steps, indices outside the list and null outputs are
// read and written, 384000 Hz aborts, every instance leaves memory behind and
// blocks allocate.
INSTANTIATE_TEST_SUITE_P(Validate, AmsynthAtStrictness10,
                         ::testing::Values(KnownFault{"state-restore", "after the restore"},
                                           KnownFault{"state-refusal", "exception"},
                                           KnownFault{"parameter-fuzz", "inside the plug-in's setParameter"},
                                           KnownFault{"out-of-range-indices", "SIGSEGV"},
                                           KnownFault{"null-outputs", "inside the plug-in's processReplacing"},
                                           KnownFault{"audio-384000", "inside the plug-in's effSetSampleRate"},
                                           KnownFault{"open-no-leak", "stay behind per instance"},
                                           KnownFault{"no-allocation", "heap calls inside processReplacing"}),
                         [](const ::testing::TestParamInfo<KnownFault>& info) {
                             std::string name = info.param.check;
                             for (char& c : name)
                                 if (c == '-')
                                     c = '_';
                             return name;
                         });

}  // namespace

#endif
