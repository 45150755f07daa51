// The validator against healthy reverbs nobody here wrote (Debian's MVerb and
// Dragonfly Room): their last residues (1e-25 to 1e-38) and a reset that keeps
// MVerb's delay lines pass the lower levels, judged within -200 dBFS; from
// strictness 9 silence is exact zeros and a reset must clear the sound.
// Native builds only, and not under the sanitizers (the libraries are built
// without them).
#if defined(__x86_64__) && !defined(__SANITIZE_ADDRESS__) && !defined(__SANITIZE_THREAD__)
#include <gtest/gtest.h>

#include <unistd.h>

#include <string>

#include "tools/qlume/validate/Validate.h"

namespace {

using qlume::validate::Verdict;

constexpr const char* kMVerb = "/usr/lib/vst/MVerb-vst.so";
constexpr const char* kDragonflyRoom = "/usr/lib/lxvst/DragonflyRoomReverb-vst.so";

TEST(PeerReverbs, PassTheLowLevelsWithinTheFloorAndMeetExactnessAtNine)
{
    const struct {
        const char* plugin;
        const char* check;
        int strictness;
        Verdict verdict;
        const char* detail;
    } cases[] = {
        {kMVerb, "audio-44100", 1, Verdict::passed, "below -200 dBFS"},
        {kDragonflyRoom, "audio-44100", 1, Verdict::passed, "below -200 dBFS"},
        {kMVerb, "state-restore", 3, Verdict::passed, "its reset keeps earlier sound"},
        {kMVerb, "state-restore", 9, Verdict::failed, "a reset does not clear the sound"},
        {QLUME_PLUGIN_PATH, "state-restore", 9, Verdict::passed, "bit-identical"},
    };
    for (const auto& c : cases) {
        if (::access(c.plugin, R_OK) != 0)
            FAIL() << c.plugin << " is not installed (Debian packages dpf-plugins-vst and dragonfly-reverb-vst)";
        qlume::validate::CheckContext context;
        context.pluginPath = c.plugin;
        context.strictness = c.strictness;
        bool found = false;
        for (const auto& check : qlume::validate::allChecks()) {
            if (check.name != c.check)
                continue;
            found = true;
            const auto result = qlume::validate::runCheck(check, context);
            EXPECT_EQ(result.verdict, c.verdict) << c.plugin << " " << c.check << ": " << result.detail;
            EXPECT_NE(result.detail.find(c.detail), std::string::npos)
                << c.plugin << " " << c.check << ": " << result.detail;
        }
        EXPECT_TRUE(found) << c.check;
    }
}

}  // namespace

#endif
