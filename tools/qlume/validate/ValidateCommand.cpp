// qlume validate: the command line of the validator.
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>
#include <vector>

#include "tools/qlume/PluginFinder.h"
#include "tools/qlume/ToolError.h"
#include "tools/qlume/validate/Validate.h"
#include "tools/qlume/validate/ValidateCommand.h"

namespace qlume {

namespace {

// Written by hand, apart from the table of checks that --list prints, so a check that moves to
// another strictness, or a new option, has to be changed here as well. The raw string keeps its
// line breaks and indentation exactly as typed.
constexpr const char* kHelp =
    R"(usage: qlume validate [--plugin P] [--strictness 1..10] [--seed N] [--check NAME] [--list]

Checks a VST 2 or LV2 plug-in the way strict validators and rough hosts treat
it (an LV2 plug-in through the same calls; the checks that drive a VST 2
library's entry point themselves are skipped for it, and say so).
Every check runs in a process of its own, so a crash or a hang fails that
check and the run goes on. One line per check ("pass", "FAIL" or "skip"),
then "N passed, M failed"; the exit status is 0 when nothing failed, 5 when a
check failed.

options:
  -p, --plugin P       plug-in path or name, VST 2 or LV2 (default: Q-LUME)
  -S, --strictness N   1 (quick) to 10 (everything; the default)
  --seed N             seed of every random choice (default 1): same seed, same run
  --check NAME         only the checks whose names contain NAME
  --list               list the checks of this strictness and exit

strictness (each level adds to the ones below):
  1  open-close-warm (10 instances), identity, audio at 44100 Hz (64- and
     512-frame blocks, random sizes, empty blocks, release to silence)
  2  parameter-info: texts within limits, values in 0..1, properties against
     the display, the JSON descriptor against the VST 2 answers
  3  open-close-cold, state-restore (values bit for bit, the same sound
     after a reset), audio at 48000 Hz
  4  creation-time (instance and descriptor under 100 ms), parameter-text
     (display texts typed back in, hostile texts)
  5  open-no-callback, parameter-fuzz (10 sets), audio also at 8000, 96000
     and 192000 Hz in blocks of 1 to 4096 frames
  6  open-no-leak, state-refusal (64 KiB random chunks, cut and corrupted
     ones), switch-churn, midi-robustness (8192 events, odd offsets and types)
  7  open-version-zero, longer-blocks, in-place-buffers, no-allocation inside
     processReplacing; parameter-fuzz with NaN, infinities, -1 and 2
  8  setup-changes-while-on, threads (100 rounds), audio also at 22050,
     88200, 384000 and 45678.901 Hz in every block size up to 16384; 25
     fuzz sets, 1 MiB random chunks
  9  null-outputs, out-of-range-indices, threads with 250 rounds; silence is
     exact zeros and a restored sound identical bit for bit (below 9, both
     within -200 dBFS, which healthy reverbs' last residues stay under)
  10 100 open/close cycles of each kind, 50 fuzz sets, 500 thread rounds,
     every set-up of the allocation check

Instance counts scale with the strictness (10 per level). A check that needs
the allocation counter is skipped in sanitizer builds of the tool.

examples:
  qlume validate
  qlume validate --plugin amsynth_vst --strictness 5
  qlume validate --check audio-96000 --seed 7
)";

// Accepts decimal text only if all of it is used up and the value lies in low..high, both ends
// included. The caller's high must fit an int, because the result is narrowed on return.
int parseInt(const std::string& option, const std::string& text, long long low, long long high)
{
    char* end = nullptr;
    const long long value = std::strtoll(text.c_str(), &end, 10);
    // The empty test comes first because strtoll reads "" as 0 with end on the terminator, which
    // would look like a complete number. "12x" leaves end on the x and is refused. Digits too long
    // for a long long come back as its limit, which a narrower range then rejects.
    if (text.empty() || *end != '\0' || value < low || value > high)
        throw ToolError(kExitUsage, "validate: " + option + " wants a whole number from " + std::to_string(low) +
                                        " to " + std::to_string(high) + ", not '" + text + "'");
    return static_cast<int>(value);
}

}  // namespace

// Parses all the arguments first, then judges them together, so --check and --list see the final
// strictness wherever it stands on the line. Bad usage leaves as a ToolError; a repeated option
// overwrites the earlier one.
int runValidate(const std::vector<std::string>& args)
{
    // Stays unset when --plugin is absent, so resolvePlugin can tell that from a name that was
    // given.
    std::optional<std::string> plugin;
    validate::CheckContext context;
    std::string filter;
    bool list = false;
    for (size_t i = 0; i < args.size(); ++i) {
        std::string option = args[i];
        std::optional<std::string> inlineValue;
        // Only long options split, and at the first equals sign: "--plugin=a=b" gives option
        // "--plugin" and value "a=b", while "-p=a" stays whole and matches nothing below.
        if (const size_t eq = option.find('='); option.starts_with("--") && eq != std::string::npos) {
            inlineValue = option.substr(eq + 1);
            option = option.substr(0, eq);
        }
        // Call this at most once per option: without an inline value it moves i past the argument
        // it returns, so a second call would swallow the next one.
        auto value = [&]() -> std::string {
            if (inlineValue)
                return *inlineValue;
            if (i + 1 >= args.size())
                throw ToolError(kExitUsage, "validate: " + option + " needs a value (see qlume validate --help)");
            // Taken as it stands, even with a leading dash, so "--strictness -1" ends in the range
            // message of parseInt.
            return args[++i];
        };
        if (option == "--help" || option == "-h") {
            std::fputs(kHelp, stdout);
            return kExitOk;
        }
        if (option == "--plugin" || option == "-p") {
            plugin = value();
        } else if (option == "--strictness" || option == "-S") {
            context.strictness = parseInt(option, value(), 1, 10);
        } else if (option == "--seed") {
            // Kept in a named string because end points into its buffer and is read after the
            // conversion.
            const std::string text = value();
            char* end = nullptr;
            context.seed = std::strtoull(text.c_str(), &end, 10);
            // strtoull accepts a minus sign and wraps around: "-1" would become
            // 18446744073709551615 without the last test.
            if (text.empty() || *end != '\0' || text[0] == '-')
                throw ToolError(kExitUsage, "validate: --seed wants a whole number, not '" + text + "'");
        } else if (option == "--check") {
            filter = value();
        } else if (option == "--list") {
            list = true;
        } else {
            // Quotes args[i] rather than option, which has lost any "=value" part by now.
            throw ToolError(kExitUsage, "validate: unknown argument '" + args[i] + "' (see qlume validate --help)");
        }
    }
    // Comes before the plug-in is resolved, so listing works without one.
    if (list) {
        for (const validate::Check* check : validate::checksFor(context.strictness))
            std::printf("%-24s from strictness %d\n", check->name.c_str(), check->minStrictness);
        return kExitOk;
    }
    if (!filter.empty()) {
        // A name that selects nothing is a mistake, not a pass: say what exists.
        int from = 0;
        // Separates a filter that matches nothing from one that matches only stricter checks,
        // since each gets its own message.
        bool atThisLevel = false;
        // Searches the full table, not checksFor, or a check above this strictness would look like
        // a misspelt name.
        for (const validate::Check& check : validate::allChecks())
            if (check.name.find(filter) != std::string::npos) {
                // Zero means no match yet; after that the lowest level wins. Matches from 6 and 8
                // leave 6, which a run at 5 is told to use.
                from = from == 0 ? check.minStrictness : std::min(from, check.minStrictness);
                atThisLevel = atThisLevel || check.minStrictness <= context.strictness;
            }
        if (from == 0)
            throw ToolError(kExitUsage, "validate: no check is named '" + filter +
                                            "' or has it in its name (qlume validate --list --strictness 10 lists "
                                            "every check)");
        // One match within reach is enough to go on; the stricter ones are then left out of the
        // run.
        if (!atThisLevel)
            throw ToolError(kExitUsage, "validate: the checks named '" + filter + "' run from strictness " +
                                            std::to_string(from) + ", above " + std::to_string(context.strictness) +
                                            " (give --strictness " + std::to_string(from) + ")");
    }
    context.pluginPath = resolvePlugin(plugin);
    std::printf("validating %s at strictness %d, seed %llu\n", context.pluginPath.c_str(), context.strictness,
                static_cast<unsigned long long>(context.seed));
    const int failed = validate::runValidation(context, stdout, filter);
    // The number of failures is reduced to one exit status, so scripts need the closing line for
    // the count.
    return failed == 0 ? kExitOk : kExitPluginRefused;
}

}  // namespace qlume
