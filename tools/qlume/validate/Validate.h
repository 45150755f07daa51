// `qlume validate`: checks any VST 2 plug-in the way a strict validator and
// the roughest hosts would. Each check runs in a child process of its own, so
// a plug-in that crashes, hangs or corrupts memory fails that check and the
// run goes on; one line per check, then "N passed, M failed".
#pragma once

#include <cstdint>
#include <cstdio>
#include <functional>
#include <string>
#include <vector>

namespace qlume::validate {

// What a check knows about the run.
struct CheckContext {
    std::string pluginPath;
    int strictness = 10;  // 1..10
    uint64_t seed = 1;    // each check derives its own stream from it
};

// From this strictness on, silence means exact zeros and a restored state
// the same sound bit for bit. Below it, what is left under kInaudible counts
// as silence and as no difference: healthy reverbs leave residues of 1e-25
// to 1e-38 long after the release, and float rounding in a restore may
// differ by as little.
constexpr int kExactFromStrictness = 9;
// -200 dBFS: far below what any audio format resolves (24 bits end near
// -144 dBFS), far above those residues.
constexpr float kInaudible = 1e-10f;

// The level below which a sample counts as silent (0: exact zeros only), and
// by which a restored sound may differ.
inline float silenceFloor(const CheckContext& context)
{
    return context.strictness >= kExactFromStrictness ? 0.0f : kInaudible;
}

// A check returns a short summary of what it saw, or throws CheckFailure.
using CheckFunction = std::function<std::string(const CheckContext&)>;

struct Check {
    std::string name;
    int minStrictness = 1;  // runs at this strictness and above
    CheckFunction run;
    bool needsHeapHook = false;  // skipped where allocations cannot be counted
    bool vst2Only = false;       // drives a VST 2 library's own entry point: skipped for LV2 plug-ins
};

enum class Verdict { passed, failed, skipped };

struct CheckResult {
    std::string name;
    Verdict verdict = Verdict::failed;
    std::string detail;
    double seconds = 0.0;
};

// Every check, in the order they run.
const std::vector<Check>& allChecks();
// The checks a strictness selects.
std::vector<const Check*> checksFor(int strictness);

// Runs one check in a child process and reports how it ended.
CheckResult runCheck(const Check& check, const CheckContext& context);

// Runs every selected check, printing one line each and the closing line to
// out; returns the number of failed checks. filter (if not empty) keeps only
// the checks whose names contain it.
int runValidation(const CheckContext& context, std::FILE* out, const std::string& filter = "");

// The report line of one result ("pass  name  detail").
std::string reportLine(const CheckResult& result);

// Groups of checks (one file each).
void addLifecycleChecks(std::vector<Check>& checks);
void addInfoChecks(std::vector<Check>& checks);
void addAudioChecks(std::vector<Check>& checks);
void addBufferChecks(std::vector<Check>& checks);
void addParameterChecks(std::vector<Check>& checks);
void addStateChecks(std::vector<Check>& checks);
void addThreadChecks(std::vector<Check>& checks);
void addAllocationChecks(std::vector<Check>& checks);

}  // namespace qlume::validate
