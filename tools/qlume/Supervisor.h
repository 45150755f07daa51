// Runs a command that hosts plug-ins in a child process and watches it from
// the parent: a plug-in call that does not return within the timeout ends the
// command, and so does a process that ends (a plug-in calling exit inside a
// call, a signal) without having finished the command. Both are reported as
// kExitPluginCrashed, naming the plug-in call. The child's standard output and
// error are the parent's own.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace qlume {

// How long one plug-in call may take before the command is stopped.
constexpr double kDefaultCallTimeoutSeconds = 30.0;

// The value of --timeout SECONDS (or --timeout=SECONDS) among a command's
// arguments; 0 means no limit. Throws ToolError(kExitUsage) for a bad value.
double callTimeoutOption(const std::vector<std::string>& args, const std::string& command);

// Runs body in a supervised child and returns its exit code, or
// kExitPluginCrashed as described above. timeoutSeconds 0: no limit.
int runSupervised(const std::function<int()>& body, double timeoutSeconds);

}  // namespace qlume
