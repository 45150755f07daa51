// qlume: renders MIDI files through any Linux VST 2 plug-in, shows what a
// plug-in offers, keeps its state, benchmarks it and installs Q-LUME.
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <exception>
#include <string>
#include <vector>

#include "tools/qlume/Commands.h"
#include "tools/qlume/CrashGuard.h"
#include "tools/qlume/Module.h"
#include "tools/qlume/Supervisor.h"
#include "tools/qlume/ToolError.h"
#include "tools/qlume/lv2/Lv2Host.h"
#include "tools/qlume/validate/ValidateCommand.h"

namespace {

// Printed with fputs, not as a format string, so a percent sign in it needs no doubling. The raw
// literal keeps its line breaks and indentation as typed. The command list here and the tests in
// runCommand are separate and must be changed together.
constexpr const char* kHelp = R"(usage: qlume COMMAND [options]   (qlume COMMAND --help for each)

commands:
  render    play MIDI or audio through a plug-in or a chain into WAV or FLAC (and a picture)
  info      identity, capabilities, programs and every parameter (--json for one document)
  state     state save FILE: write the plug-in's state (.fxp program, .fxb bank or .bin chunk;
            .ttl, an LV2 preset, for LV2 plug-ins)
  play      play live through JACK: MIDI in, audio out, the transport followed;
            --ui serves a control page in the browser
  bench     time a demanding scenario offline; --vs OTHER compares two plug-ins
  batch     run the renders of a JSON-lines job file in parallel worker processes
  sample    write a job file of seeded random patches and notes for batch (datasets)
  manifest  manifest merge: join the manifests of a sharded batch in job order
  install   copy the Q-LUME plug-in into ~/.vst (or --dir) where hosts look
  validate  check a plug-in the way strict validators and rough hosts treat it
  presets   list Q-LUME's factory bank (load a patch with --preset NAME)

The plug-in is Q-LUME (also named "qlume") unless --plugin names another: a
VST 2 library's path, or a name looked up in VST_PATH and LXVST_PATH, then
~/.vst, /usr/local/lib/vst, /usr/lib/vst, ~/.lxvst, /usr/local/lib/lxvst and
/usr/lib/lxvst (a name also matches a file's stem without a -vst or _vst
ending, ignoring case); or an LV2 plug-in by URI, bundle folder or name (its
name, the end of its URI or its bundle's name, ignoring case), found in
LV2_PATH or lilv's default path (~/.lv2, /usr/local/lib/lv2, /usr/lib/lv2).
A name both formats know needs vst2: or lv2: in front (or --plugin-format).
render and play take several --plugin for a chain, of either format.
render, info, state and bench run the plug-ins in a watched child process: a
plug-in call that takes longer than --timeout SECONDS (default 30; 0: no limit),
or a plug-in that ends the process inside a call, ends the command with code 6.

exit codes:
  0 success            1 internal error        2 usage error
  3 file error         4 plug-in load error    5 plug-in refused
  6 crashed, hung or exited (the message names the plug-in call)

example:
  qlume render examples/demo.mid -o demo.wav --picture demo.png
  qlume render song.mid -p "MDA JX10" --preset "Synth Strings" -p http://gareus.org/oss/lv2/fil4#stereo -o out.wav
)";

// Every message carries the "qlume: " prefix once, also when the thrower
// already wrote it.
void printError(const char* message)
{
    // The copy into a string is there for starts_with. The message is then passed as an argument,
    // so percent signs in a plug-in's name or a path print as they are.
    const std::string text = message;
    std::fprintf(stderr, "%s%s\n", text.starts_with("qlume: ") ? "" : "qlume: ", text.c_str());
}

// Maps the command's name to its function and hands back that function's exit code. Failures may
// also leave as exceptions, which runCaught turns into codes.
int runCommand(const std::string& command, const qlume::CommandArgs& rest)
{
    if (command == "render")
        return qlume::runRender(rest);
    if (command == "info")
        return qlume::runInfo(rest);
    if (command == "state")
        return qlume::runState(rest);
    // This command's function comes from a module's table, so the module is asked for when play is
    // run and not for the other commands.
    if (command == "play")
        return qlume::moduleTable<qlume::PlayModule>(qlume::kPlayModule).run(rest);
    if (command == "bench")
        return qlume::runBench(rest);
    if (command == "batch")
        return qlume::runBatch(rest);
    if (command == "sample")
        return qlume::runSample(rest);
    if (command == "manifest")
        return qlume::runManifest(rest);
    if (command == "install")
        return qlume::runInstall(rest);
    if (command == "presets")
        return qlume::runPresets(rest);
    if (command == "validate")
        return qlume::runValidate(rest);
    std::fprintf(stderr, "qlume: unknown command '%s' (try qlume --help)\n", command.c_str());
    return qlume::kExitUsage;
}

// What a command printed must have reached standard output: a full disk or a
// there is a file error, not success.
int checkStandardOutput(int code)
{
    // fflush pushes out what is still buffered, and ferror also catches an earlier write that
    // failed although this last flush had nothing left to do.
    if (std::fflush(stdout) == 0 && !std::ferror(stdout))
        return code;
    // Saved at once, because the calls that follow may overwrite errno. A closed pipe then gives
    // 128 + 13 = 141 on Linux, the status a shell shows for a process ended by SIGPIPE.
    const int error = errno;
    // A reader that went away (SIGPIPE ignored by whoever started us): quiet,
    // as when the signal ends the process.
    if (error == EPIPE)
        return 128 + SIGPIPE;
    std::fprintf(stderr, "qlume: cannot write to standard output: %s\n", error ? std::strerror(error) : "write error");
    // A command that had already failed keeps its own code; success alone is replaced by the file
    // error.
    return code == qlume::kExitOk ? qlume::kExitFile : code;
}

// The command with every failure turned into its message and exit code.
int runCaught(const std::string& command, const qlume::CommandArgs& rest)
{
    // ToolError comes first because it carries its own exit code, while the handlers after it end
    // with kExitInternal. The last one catches thrown values that are no std::exception.
    try {
        return checkStandardOutput(runCommand(command, rest));
    } catch (const qlume::ToolError& error) {
        printError(error.what());
        // Output printed before the throw is still flushed and checked. The error's code survives
        // that check unless the reader has closed the pipe.
        return checkStandardOutput(error.code());
    } catch (const std::exception& error) {
        std::fprintf(stderr, "qlume: internal error: %s\n", error.what());
        return qlume::kExitInternal;
    } catch (...) {
        std::fprintf(stderr, "qlume: internal error: an unknown exception (thrown by the plug-in?)\n");
        return qlume::kExitInternal;
    }
}

}  // namespace

// The crash guard and the LV2 host are installed before the arguments are looked at, so they are
// in place for whichever command runs, in this process or in the supervised child.
int main(int argc, char** argv)
{
    qlume::installCrashGuard();
    qlume::lv2::installLv2Host();
    std::vector<std::string> args(argv + 1, argv + argc);
    // Help that was asked for goes to standard output with success. A bare "qlume" is a usage
    // error, so the same text goes to standard error and a script reading the output gets nothing.
    if (args.empty() || args[0] == "--help" || args[0] == "-h" || args[0] == "help") {
        if (args.size() >= 2 && args[0] == "help") {
            // "qlume help render" becomes "render --help" and carries on below as if typed that
            // way, so the command answers for itself.
            args = {args[1], "--help"};
        } else {
            std::fputs(kHelp, args.empty() ? stderr : stdout);
            return checkStandardOutput(args.empty() ? qlume::kExitUsage : qlume::kExitOk);
        }
    }
    if (args[0] == "--version") {
        std::printf("qlume %s\n", QLUME_TOOL_VERSION);
        return checkStandardOutput(qlume::kExitOk);
    }
    const std::string command = args[0];
    const qlume::CommandArgs rest(args.begin() + 1, args.end());
    // The commands that host plug-ins run them in a watched child process, so a
    // plug-in that hangs or ends the process inside a call is reported as such.
    if (command == "render" || command == "info" || command == "state" || command == "bench" || command == "sample") {
        double timeout = 0.0;
        // The timeout is read before the child starts, since runSupervised needs it. That puts it
        // outside runCaught, so a bad value needs its own handler here.
        try {
            timeout = qlume::callTimeoutOption(rest, command);
        } catch (const qlume::ToolError& error) {
            printError(error.what());
            return error.code();
        }
        // runCaught sits inside the supervised call, so exceptions become messages and codes
        // there, and the output check covers what the command itself printed. The lambda holds
        // references to command and rest, which live until main returns.
        return qlume::runSupervised([&] { return runCaught(command, rest); }, timeout);
    }
    // The remaining commands run directly in this process, without a call timeout from here.
    return runCaught(command, rest);
}
