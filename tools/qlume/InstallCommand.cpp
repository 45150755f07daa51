/*
 * Copies a Q-LUME library, another plug-in or the LV2 bundle into a plug-in folder, and for a
 * plain install the factory bank into the user's data folder. runInstall first settles the source
 * and checks it, then the destination folder, and only then writes, so a wrong option or a library
 * for another machine is refused before anything is created. With --lv2 the library is still
 * located first, because the bundle is found by its place relative to it.
 */
#include <array>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string_view>
#include <system_error>
#include <vector>

#include "tools/qlume/Commands.h"
#include "tools/qlume/FactoryBank.h"
#include "tools/qlume/PluginFinder.h"
#include "tools/qlume/TemporaryFile.h"
#include "tools/qlume/ToolError.h"

namespace fs = std::filesystem;

namespace qlume {

namespace {

constexpr const char* kHelp = R"(usage: qlume install [options]

Copies the Q-LUME plug-in (or --plugin) into ~/.vst, where Linux VST hosts look
for a user's plug-ins, and Q-LUME's factory bank (see qlume presets) into
~/.local/share/qlume/presets, where the tool finds it after the build tree is
gone. For a system-wide install use the Debian packages or the
build's install target (the plug-in goes to PREFIX/lib/vst, the tool to PREFIX/bin).

With --arch it copies the Q-LUME build for another target into DIR, for example
a folder that goes onto an ARM device: the library from the build tree
build/ARCH beside this tool's, from PREFIX/lib/vst, or found by its name
qlume-ARCH.so in the plug-in folders. It must be an ELF library of that target.

With --lv2 it copies Q-LUME's LV2 bundle, the folder qlume.lv2 (from the same
build tree or PREFIX/lib/lv2), into ~/.lv2, where LV2 hosts look for a user's
plug-ins, or into DIR; --arch picks the target's bundle as above.

options:
  -p, --plugin P   the library to install (default: the Q-LUME built beside this tool)
  --arch ARCH      the Q-LUME build for x86_64, aarch64 or armv7 (needs --dir
                   when it is not this machine's)
  --lv2            install the LV2 bundle qlume.lv2 instead of the VST 2 library
  --dir DIR        install into DIR instead of ~/.vst (~/.lv2 with --lv2)

example:
  qlume install
  qlume install --arch aarch64 --dir /media/device/vst
  qlume install --lv2
  cmake --install build/x86_64 --prefix ~/.local && ~/.local/bin/qlume install
)";

// ELF machine numbers of the targets Q-LUME is built for.
struct Target {
    std::string_view arch;
    uint16_t machine;
};
// None of the machine numbers is 0, the value elfMachine returns for a file that is not ELF, so
// such a file can never match a target.
constexpr std::array<Target, 3> kTargets{{{"x86_64", 62}, {"aarch64", 183}, {"armv7", 40}}};

// The ELF machine field of a library, or 0 when the file is not an ELF file.
uint16_t elfMachine(const std::string& path)
{
    std::ifstream file(path, std::ios::binary);
    // Twenty bytes reach just past the two-byte machine field at offsets 18 and 19. For a
    // little-endian file holding 0xB7 0x00 there, the result is 183, the aarch64 entry above.
    std::array<unsigned char, 20> header{};
    // A file that is missing, unreadable or shorter than the header ends here as "not ELF";
    // callers get 0 and no exception.
    if (!file.read(reinterpret_cast<char*>(header.data()), header.size()))
        return 0;
    if (header[0] != 0x7f || header[1] != 'E' || header[2] != 'L' || header[3] != 'F')
        return 0;
    // e_machine at offset 18, in the byte order byte 5 gives (1 little, 2 big endian).
    return header[5] == 2 ? static_cast<uint16_t>(header[18] << 8 | header[19])
                          : static_cast<uint16_t>(header[19] << 8 | header[18]);
}

// Copies the factory bank this tool finds (index and program files) into
// ~/.local/share/qlume/presets, unless that is where it was found.
void installBank(const std::string& home)
{
    const fs::path target = fs::path(home) / ".local/share/qlume/presets";
    const FactoryBank bank = FactoryBank::open();
    std::error_code error;
    // When the target does not exist yet, equivalent reports an error and returns false, so the
    // copy goes ahead. The error is deliberately not examined; create_directories sets the
    // variable anew.
    if (fs::equivalent(bank.dir(), target, error))
        return;
    fs::create_directories(target, error);
    if (error)
        throw ToolError(kExitFile, "cannot create " + target.string() + ": " + error.message());
    std::vector<std::string> files{(fs::path(bank.dir()) / "index.json").string()};
    for (const BankPatch& patch : bank.patches())
        files.push_back(patch.path);
    // The files are put side by side in the target under their own names, replacing those of an
    // earlier install. The first failure stops the copying with an error.
    for (const std::string& file : files) {
        fs::copy_file(file, target / fs::path(file).filename(), fs::copy_options::overwrite_existing, error);
        if (error)
            throw ToolError(kExitFile, "cannot copy " + file + " to " + target.string() + ": " + error.message());
    }
    std::printf("installed %zu factory patches in %s\n", bank.patches().size(), target.string().c_str());
}

}  // namespace

int runInstall(const CommandArgs& argv)
{
    const Arguments args(argv,
                         {{"--plugin", "-p", true, false},
                          {"--arch", "", true, false},
                          {"--dir", "", true, false},
                          {"--lv2", "", false, false}},
                         "install");
    if (args.help()) {
        std::fputs(kHelp, stdout);
        return kExitOk;
    }
    if (!args.positionals().empty())
        throw ToolError(kExitUsage, "install: unexpected argument '" + args.positionals()[0] + "'");
    const bool lv2 = args.flag("--lv2");
    if (lv2 && args.value("--plugin"))
        throw ToolError(kExitUsage, "install: --lv2 installs Q-LUME's bundle; --plugin does not go with it");
    std::string source;
    // Stays null without --arch; the bundle check below uses that to decide whether a particular
    // machine is required.
    const Target* target = nullptr;
    if (const auto arch = args.value("--arch")) {
        if (args.value("--plugin"))
            throw ToolError(kExitUsage, "install: give --plugin or --arch, not both");
        for (const Target& known : kTargets)
            if (known.arch == *arch)
                target = &known;
        if (!target)
            throw ToolError(kExitUsage, "install: unknown --arch '" + *arch + "' (x86_64, aarch64 or armv7)");
        // A foreign build needs an explicit folder, since the default one is where this machine's
        // hosts look for plug-ins.
        if (*arch != QLUME_TOOL_ARCH && !args.value("--dir"))
            throw ToolError(kExitUsage,
                            "install: an " + *arch + " build is for another machine; give --dir for its files");
        source = resolveOwnPlugin(*arch);
        // Compares the file's contents with the request, so a library that merely carries the
        // right name is refused.
        if (elfMachine(source) != target->machine)
            throw ToolError(kExitFile, source + " is not an " + *arch + " library");
    } else {
        source = resolvePlugin(args.value("--plugin"), PluginFormat::vst2);
    }
    if (lv2) {
        // The bundle lies beside the library's folder: build/ARCH/lv2 beside
        // build/ARCH/host, PREFIX/lib/lv2 beside PREFIX/lib/vst.
        std::error_code error;
        // For a library at build/x86_64/host/qlume.so this gives build/x86_64/lv2/qlume.lv2. The
        // path need not exist for weakly_canonical to tidy it, so a missing bundle is caught by
        // the manifest test below, with a readable path in the message.
        const fs::path bundle = fs::weakly_canonical(fs::path(source).parent_path() / "../lv2/qlume.lv2", error);
        if (error || !fs::is_regular_file(bundle / "manifest.ttl", error))
            throw ToolError(kExitFile, "no LV2 bundle beside " + source + " (looked for " + bundle.string() + ")");
        const uint16_t machine = elfMachine((bundle / "qlume.so").string());
        // Without --arch an ELF library for whatever machine passes; with it the machine must
        // match the target, as for the VST 2 library.
        if (machine == 0 || (target && machine != target->machine))
            throw ToolError(kExitFile, (bundle / "qlume.so").string() + " is not " +
                                           (target ? "an " + std::string(target->arch) + " library" : "a library"));
        // From here on source is the bundle folder, so its last path component, qlume.lv2, becomes
        // the name under the destination folder.
        source = bundle.string();
    }
    std::string dir;
    if (const auto given = args.value("--dir")) {
        dir = *given;
    } else {
        // HOME is only needed when --dir is absent. installBank at the end also runs only without
        // --dir, so this check covers its HOME as well.
        const char* home = std::getenv("HOME");
        if (!home || !*home)
            throw ToolError(kExitUsage, "install: HOME is not set; give --dir");
        dir = std::string(home) + (lv2 ? "/.lv2" : "/.vst");
    }
    // Called before the first TemporaryFile is made, so that the cleanup is in place for all of
    // them.
    installTemporaryFileCleanup();
    std::error_code error;
    fs::create_directories(dir, error);
    if (error)
        throw ToolError(kExitFile, "cannot create " + dir + ": " + error.message());
    const fs::path destination = fs::path(dir) / fs::path(source).filename();
    // Copied beside the target and renamed over it: a host scanning the
    // folder meanwhile, or a full disk, never meets half a library (nor half
    // a file of the LV2 bundle).
    const auto installFile = [](const fs::path& from, const fs::path& to) {
        std::error_code copyError;
        TemporaryFile temporary(to.string());
        fs::copy_file(from, temporary.path(), fs::copy_options::overwrite_existing, copyError);
        if (copyError)
            throw ToolError(kExitFile,
                            "cannot copy " + from.string() + " to " + to.string() + ": " + copyError.message());
        // Reached only after a copy without error; until then the file already installed under
        // this name is left as it was.
        temporary.commit();
    };
    if (lv2) {
        fs::create_directories(destination, error);
        if (error)
            throw ToolError(kExitFile, "cannot create " + destination.string() + ": " + error.message());
        // Takes the regular files at the top level of the bundle, not its subfolders. Each file is
        // replaced on its own, and files in the destination that the source lacks stay there.
        for (const auto& entry : fs::directory_iterator(source))
            if (entry.is_regular_file())
                installFile(entry.path(), destination / entry.path().filename());
    } else {
        installFile(source, destination);
    }
    std::printf("installed %s\n", destination.string().c_str());
    // The bank goes with Q-LUME itself into the user's data folder (not with
    // another plug-in, nor into a device folder given by --dir; the LV2
    // bundle carries the bank's LV2 presets itself).
    if (!lv2 && !args.value("--plugin") && !args.value("--dir"))
        installBank(std::getenv("HOME"));
    return kExitOk;
}

}  // namespace qlume
