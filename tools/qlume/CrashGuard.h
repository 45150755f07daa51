// Turns a fatal signal (a plug-in that crashes) into a clear last line on
// standard error and the exit status kExitPluginCrashed, naming the plug-in
// call that was running.
#pragma once

namespace qlume {

// Installs the handlers for SIGSEGV, SIGBUS, SIGFPE, SIGILL and SIGABRT on an
// alternate stack (a crash may be a stack overflow). Safe to call twice.
void installCrashGuard();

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
