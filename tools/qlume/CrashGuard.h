// Turns a fatal signal (a plug-in that crashes) into a clear last line on
// standard error and the exit status kExitPluginCrashed, naming the plug-in
// call that was running. Under supervision (Supervisor.h) every plug-in call
// is also recorded where the supervising parent process can see it.
#pragma once

#include <atomic>
#include <cstdint>

namespace qlume {

// Installs the handlers for SIGSEGV, SIGBUS, SIGFPE, SIGILL and SIGABRT on an
// alternate stack (a crash may be a stack overflow). Safe to call twice.
void installCrashGuard();

// What a supervised process shares with its parent: which plug-in call is
// running and whether the command finished. Lives in memory shared across fork.
struct CallRecord {
    std::atomic<uint64_t> changes{0};  // counts every entry into and exit from an outermost call
    std::atomic<int32_t> depth{0};     // plug-in calls in progress (they nest through host callbacks)
    std::atomic<int32_t> finished{0};  // 0 while running, else 1 + the command's exit code
    char call[96] = {};                // name of the outermost call in progress
};

// Starts recording calls into record (nullptr stops). The crash handler then
// also marks the command finished with kExitPluginCrashed, as it reported itself.
void recordCallsInto(CallRecord* record);

// Marks the plug-in call in progress for the crash message; nests.
class PluginCallScope {
public:
    explicit PluginCallScope(const char* what);
    ~PluginCallScope();
    PluginCallScope(const PluginCallScope&) = delete;
    PluginCallScope& operator=(const PluginCallScope&) = delete;

private:
    const char* previous_;
};

}  // namespace qlume
