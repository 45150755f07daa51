/*
 * Keeps the name of the plug-in call in progress in a process-wide atomic, so that a fatal signal
 * can be reported with it. PluginCallScope sets and restores that name around a call and, when a
 * record is registered, mirrors the outermost call into it. The signal handler prints the message,
 * removes temporary files, marks the record finished and exits.
 */
#include "tools/qlume/CrashGuard.h"

#include <unistd.h>
#include <atomic>
#include <csignal>
#include <cstdlib>
#include <cstring>

#include "tools/qlume/TemporaryFile.h"
#include "tools/qlume/ToolError.h"

namespace qlume {

namespace {

std::atomic<const char*> currentCall{nullptr};
std::atomic<CallRecord*> sharedRecord{nullptr};

// Room for the handler even when the crash was a stack overflow.
constexpr size_t kAltStackBytes = 64 * 1024;
alignas(16) char altStack[kAltStackBytes];

// Uses write() because stdio must not be called from a signal handler. Partial writes are
// continued; a failed one ends the attempt.
void writeText(const char* text)
{
    size_t length = std::strlen(text);
    while (length > 0) {
        ssize_t written = ::write(STDERR_FILENO, text, length);
        if (written <= 0)
            return;
        text += written;
        length -= static_cast<size_t>(written);
    }
}

void onFatalSignal(int signal)
{
    const char* name = signal == SIGSEGV  ? "SIGSEGV (invalid memory access)"
                       : signal == SIGBUS ? "SIGBUS (bus error)"
                       : signal == SIGFPE ? "SIGFPE (arithmetic fault)"
                       : signal == SIGILL ? "SIGILL (illegal instruction)"
                                          : "SIGABRT (abort)";
    writeText("\nqlume: crashed with ");
    writeText(name);
    if (const char* call = currentCall.load(std::memory_order_relaxed)) {
        writeText(" inside the plug-in's ");
        writeText(call);
    } else {
        writeText(" outside any plug-in call (a plug-in thread or the tool itself)");
    }
    writeText("; the command stopped there and left no output file\n");
    removeTemporaryFiles();
    // Stored after the clean-up, and offset by 1 because 0 means still running.
    if (CallRecord* record = sharedRecord.load(std::memory_order_relaxed))
        record->finished.store(1 + kExitPluginCrashed);
    ::_exit(kExitPluginCrashed);
}

}  // namespace

void installCrashGuard()
{
    stack_t stack{};
    stack.ss_sp = altStack;
    stack.ss_size = kAltStackBytes;
    sigaltstack(&stack, nullptr);
    struct sigaction action {};
    action.sa_handler = onFatalSignal;
    // SA_RESETHAND restores the default action on entry, so a further fault of the same kind ends
    // the process instead of re-entering the handler.
    action.sa_flags = SA_ONSTACK | SA_RESETHAND;
    sigemptyset(&action.sa_mask);
    for (int signal : {SIGSEGV, SIGBUS, SIGFPE, SIGILL, SIGABRT})
        sigaction(signal, &action, nullptr);
}

void recordCallsInto(CallRecord* record) { sharedRecord.store(record); }

// Only the pointer is kept for the crash message, so what must outlive the scope. If call B nests
// inside A, previous_ holds A and B's destructor puts it back.
PluginCallScope::PluginCallScope(const char* what) : previous_(currentCall.exchange(what))
{
    if (CallRecord* record = sharedRecord.load(std::memory_order_relaxed)) {
        if (record->depth.load(std::memory_order_relaxed) == 0) {
            // Written before the counter moves, so the parent reads a whole name
            // whenever it finds the same call running for a while.
            size_t i = 0;
            // Leaves room for the terminator, so longer names are cut to 95 characters.
            for (; what[i] != '\0' && i + 1 < sizeof record->call; ++i)
                record->call[i] = what[i];
            record->call[i] = '\0';
            record->changes.fetch_add(1, std::memory_order_release);
        }
        record->depth.fetch_add(1, std::memory_order_release);
    }
}

PluginCallScope::~PluginCallScope()
{
    currentCall.store(previous_);
    // fetch_sub returns the old depth, so 1 means the outermost call has just ended. A nested pair
    // moves changes by two in total, not four.
    if (CallRecord* record = sharedRecord.load(std::memory_order_relaxed))
        if (record->depth.fetch_sub(1, std::memory_order_release) == 1)
            record->changes.fetch_add(1, std::memory_order_release);
}

}  // namespace qlume
