// The tool's private modules. The pieces of qlume that need a large library
// are shared modules of the tool, opened with dlopen the first time a
// command uses them, so every other command starts without those libraries
// and their dependencies (a few dozen of them: X11 and fonts come with cairo):
//   qlume-play.so      qlume play (JACK)
//   qlume-picture.so   --picture (cairo and FFTW)
//   qlume-loudness.so  batch's loudness (libebur128)
//   qlume-lv2.so       hosting LV2 plug-ins (lilv, serd, sord, sratom)
//   qlume-audiofile.so reading and writing WAV and FLAC files (libsndfile)
//   qlume-resampler.so input at another sample rate (libsoxr)
// They live beside the program in the build tree and in
// PREFIX/lib/<multiarch>/qlume when installed (the Debian package qlume puts
// them in /usr/lib/<multiarch>/qlume). A module is built with the tool and
// answers only a program of the same version. The program exports its own
// symbols (the modules call the tool's host, files and errors) and a module
// exports one function, kModuleEntry.
#pragma once

#include <cstddef>
#include <memory>
#include <string>
#include <vector>

namespace qlume {

class PictureBuilder;

// extern "C" const void* qlume_module(const char* toolVersion): the module's
// table of entry points, or nullptr for a program of another version.
inline constexpr const char* kModuleEntry = "qlume_module";
using ModuleEntry = const void* (*)(const char* toolVersion);

struct ModuleInfo {
    const char* name;      // "picture": the file is qlume-picture.so
    const char* purpose;   // what needs it, for messages ("pictures (--picture)")
    const char* packages;  // the Debian packages of the libraries it links
};

// The folders searched for a module, in order: beside the running program,
// PREFIX/lib/<multiarch>/qlume for an installed one, and, for a program
// inside this build tree (the test programs), the tool's build folder.
std::vector<std::string> moduleSearchDirs();

// Opens the module (once per process; later calls answer the same table).
// Throws ToolError(kExitInternal) naming the module, the folders searched and
// the Debian package to install when it is missing, the loader's message and
// the packages its libraries come from when it does not load, or the
// version when it is of another build.
const void* openModule(const ModuleInfo& module);

// The tables the modules answer (the module's source is in tools/qlume/modules).
struct PlayModule {
    int (*run)(const std::vector<std::string>& args);
};
inline constexpr ModuleInfo kPlayModule{"play", "qlume play", "libjack-jackd2-0"};

struct PictureModule {
    std::unique_ptr<PictureBuilder> (*create)(int sampleRate, int channels);
};
inline constexpr ModuleInfo kPictureModule{"picture", "pictures (--picture)", "libcairo2 and libfftw3-single3"};

struct LoudnessModule {
    // An integrated-loudness meter (EBU R128) for interleaved frames, or nullptr.
    void* (*open)(unsigned channels, unsigned long sampleRate);
    void (*add)(void* meter, const float* interleaved, size_t frames);
    double (*integrated)(void* meter);  // LUFS; -inf for silence
    void (*close)(void* meter);
};
inline constexpr ModuleInfo kLoudnessModule{"loudness", "the loudness measurement", "libebur128-1"};

// libsndfile's and libsoxr's tables are in AudioLibraries.h.
inline constexpr ModuleInfo kSndfileModule{"audiofile", "reading and writing audio files", "libsndfile1"};
inline constexpr ModuleInfo kSoxrModule{"resampler", "converting the input's sample rate", "libsoxr0"};

// The LV2 host's table is lv2::Lv2Module (lv2/Lv2Host.h).
inline constexpr ModuleInfo kLv2Module{"lv2", "hosting LV2 plug-ins", "liblilv-0-0 and libserd-0-0"};

template <class Table>
const Table& moduleTable(const ModuleInfo& module)
{
    return *static_cast<const Table*>(openModule(module));
}

}  // namespace qlume
