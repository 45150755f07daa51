#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <system_error>

#include "tools/qlume/Commands.h"
#include "tools/qlume/PluginFinder.h"
#include "tools/qlume/ToolError.h"

namespace fs = std::filesystem;

namespace qlume {

namespace {

constexpr const char* kHelp = R"(usage: qlume install [options]

Copies the Q-LUME plug-in (or --plugin) into ~/.vst, where Linux VST hosts look
for a user's plug-ins. For a system-wide install use the build's install
target instead (the plug-in goes to PREFIX/lib/vst, the tool to PREFIX/bin).

options:
  -p, --plugin P   the library to install (default: the Q-LUME built beside this tool)
  --dir DIR        install into DIR instead of ~/.vst

example:
  qlume install
  cmake --install build/x86_64 --prefix ~/.local && ~/.local/bin/qlume install
)";

}  // namespace

int runInstall(const CommandArgs& argv)
{
    const Arguments args(argv, {{"--plugin", "-p", true, false}, {"--dir", "", true, false}}, "install");
    if (args.help()) {
        std::fputs(kHelp, stdout);
        return kExitOk;
    }
    if (!args.positionals().empty())
        throw ToolError(kExitUsage, "install: unexpected argument '" + args.positionals()[0] + "'");
    const std::string source = resolvePlugin(args.value("--plugin"));
    std::string dir;
    if (const auto given = args.value("--dir")) {
        dir = *given;
    } else {
        const char* home = std::getenv("HOME");
        if (!home || !*home)
            throw ToolError(kExitUsage, "install: HOME is not set; give --dir");
        dir = std::string(home) + "/.vst";
    }
    std::error_code error;
    fs::create_directories(dir, error);
    if (error)
        throw ToolError(kExitFile, "cannot create " + dir + ": " + error.message());
    const fs::path target = fs::path(dir) / fs::path(source).filename();
    fs::copy_file(source, target, fs::copy_options::overwrite_existing, error);
    if (error)
        throw ToolError(kExitFile, "cannot copy " + source + " to " + target.string() + ": " + error.message());
    std::printf("installed %s\n", target.string().c_str());
    return kExitOk;
}

}  // namespace qlume
