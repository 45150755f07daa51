// Exit codes of the qlume tool and the error that carries one up to main().
#pragma once

#include <stdexcept>
#include <string>

namespace qlume {

// Every command ends with one of these; scripts can tell the failures apart.
enum ExitCode : int {
    kExitOk = 0,
    kExitInternal = 1,       // a fault of the tool itself
    kExitUsage = 2,          // bad command line: unknown option, missing argument, unknown parameter
    kExitFile = 3,           // an input file is missing, unreadable or malformed; an output cannot be written
    kExitPluginLoad = 4,     // the plug-in was not found, did not load or made no instance
    kExitPluginRefused = 5,  // the plug-in refused a value, a state or the audio set-up
    kExitPluginCrashed = 6,  // the process died on a signal (the message names the plug-in call)
};

class ToolError : public std::runtime_error {
public:
    ToolError(ExitCode code, const std::string& message) : std::runtime_error(message), code_(code) {}
    ExitCode code() const { return code_; }

private:
    ExitCode code_;
};

}  // namespace qlume
