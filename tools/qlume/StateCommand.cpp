/*
 * Runs the "state save" command: the arguments are parsed, a plug-in is opened with them, and its
 * resulting state is written to the named file. The order matters, because saveState records
 * whatever state openPlugin leaves in the host. Bad usage is reported by throwing ToolError, while
 * help and success return kExitOk.
 */
#include <cstdio>

#include "tools/qlume/Commands.h"
#include "tools/qlume/StateFile.h"
#include "tools/qlume/TemporaryFile.h"
#include "tools/qlume/ToolError.h"

namespace qlume {

namespace {

// Printed as it stands with fputs, so a percent sign needs no doubling. The raw string ends at the
// first closing parenthesis directly followed by a double quote, so the text must not contain that
// pair.
constexpr const char* kHelp = R"(usage: qlume state save [options] FILE.fxp|FILE.fxb|FILE.bin|FILE.ttl

Writes the plug-in's state after --program, --state and --set are applied: a
standard VST 2 program file (.fxp; the opaque-chunk form, or the parameter list
for plug-ins without chunks) or bank file with every program (.fxb; the bank
chunk, or one parameter list per program) that other hosts can load, or the
bare chunk (.bin). For an LV2 plug-in, FILE.ttl is an LV2 preset (its port
values and state properties; the folder, made if need be, gets the
manifest.ttl, and files the state names are linked or copied beside it), and
.fxp and .bin hold its state as Turtle text. Load a state anywhere with
--state FILE (render, info, bench, state save, play).

options:
  -p, --plugin P      plug-in path or name, VST 2 or LV2 (URI, bundle folder or
                      name; see qlume --help) (default: Q-LUME)
  --plugin-format F   vst2, lv2 or any: the format a name is looked up in
  --program N|NAME    select a program first, by number or name
  --state FILE        start from this state (.fxp, .fxb, .bin or .ttl)
  --preset NAME       start from a factory patch (see qlume presets), or an
                      LV2 plug-in's preset by label or URI
  -s, --set ID=VALUE  set a parameter (repeatable; see qlume render --help)
  --clamp             clamp a --set value outside its range instead of refusing it
  -v, --verbose       print each --set parameter's final value and display text
  --timeout SECONDS   limit of one plug-in call (default 30; 0: no limit)

example:
  qlume state save --set cutoff=900 --set fmode=BP --set echo=40 dark-echo.fxp
  qlume render song.mid --state dark-echo.fxp -o song.wav
  qlume state save --preset "glass keys" --set rel=900 my-keys.fxp
  qlume state save --plugin amsynth_vst all-presets.fxb
  qlume state save -p "MDA JX10" --preset "Synth Strings" --set vcf_freq=0.3 strings.lv2/dark.ttl
)";

}  // namespace

int runState(const CommandArgs& argv)
{
    const Arguments args(argv, pluginOptions(), "state");
    if (args.help()) {
        std::fputs(kHelp, stdout);
        return kExitOk;
    }
    const auto& positionals = args.positionals();
    // Help is answered before this test, so it needs no file name. The size is tested first, which
    // keeps both indexes in range.
    if (positionals.size() != 2 || positionals[0] != "save")
        throw ToolError(kExitUsage, "state: use 'qlume state save FILE' (see qlume state --help)");
    installTemporaryFileCleanup();
    // The options have to take effect in here: nothing between this call and saveState looks at
    // args again.
    std::unique_ptr<PluginHost> host = openPlugin(args, 48000, 128);
    saveState(*host, positionals[1]);
    // Reached only when saveState returns; a failed save throws past it.
    std::printf("wrote %s\n", positionals[1].c_str());
    return kExitOk;
}

}  // namespace qlume
