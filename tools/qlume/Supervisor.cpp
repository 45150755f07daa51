#include "tools/qlume/Supervisor.h"

#include <poll.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>

#include "tools/qlume/CrashGuard.h"
#include "tools/qlume/TemporaryFile.h"
#include "tools/qlume/ToolError.h"

namespace qlume {

namespace {

// How often the parent looks at the child's call record while no exit wakes it.
constexpr int kPollMilliseconds = 100;
// After a timeout the child is asked to stop (SIGTERM, so an output in progress
// is cleaned up) and killed if it has not ended after this long.
constexpr double kStopGraceSeconds = 2.0;
// Sanity cap of --timeout: one day.
constexpr double kMaxTimeoutSeconds = 86400.0;

volatile sig_atomic_t forwardedSignal = 0;
volatile pid_t supervisedChild = 0;

void forwardSignal(int signal)
{
    forwardedSignal = signal;
    if (supervisedChild > 0)
        ::kill(supervisedChild, signal);
}

double now() { return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count(); }

// A descriptor that becomes readable when the child ends, where the kernel has
// them (Linux 5.3); else the parent just polls.
int openProcessFd(pid_t pid)
{
#ifdef SYS_pidfd_open
    return static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
#else
    (void)pid;
    return -1;
#endif
}

void waitForExitOrTick(int processFd)
{
    if (processFd >= 0) {
        pollfd fd{processFd, POLLIN, 0};
        ::poll(&fd, 1, kPollMilliseconds);
    } else {
        ::usleep(kPollMilliseconds * 1000);
    }
}

std::string describeStatus(int status)
{
    char text[96];
    if (WIFSIGNALED(status))
        std::snprintf(text, sizeof text, "was killed by signal %d (%s)", WTERMSIG(status), strsignal(WTERMSIG(status)));
    else
        std::snprintf(text, sizeof text, "exited with status %d", WIFEXITED(status) ? WEXITSTATUS(status) : -1);
    return text;
}

}  // namespace

double callTimeoutOption(const std::vector<std::string>& args, const std::string& command)
{
    std::optional<std::string> text;
    for (size_t i = 0; i < args.size(); ++i) {
        if (args[i] == "--")
            break;
        if (args[i] == "--timeout" && i + 1 < args.size())
            text = args[++i];
        else if (args[i].starts_with("--timeout="))
            text = args[i].substr(10);
    }
    if (!text)
        return kDefaultCallTimeoutSeconds;
    char* end = nullptr;
    const double seconds = std::strtod(text->c_str(), &end);
    if (text->empty() || *end != '\0' || !std::isfinite(seconds) || seconds < 0.0 || seconds > kMaxTimeoutSeconds)
        throw ToolError(kExitUsage,
                        command + ": --timeout wants seconds from 0 (no limit) to 86400, got '" + *text + "'");
    return seconds;
}

int runSupervised(const std::function<int()>& body, double timeoutSeconds)
{
    void* shared = ::mmap(nullptr, sizeof(CallRecord), PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0);
    if (shared == MAP_FAILED)
        return body();  // no supervision possible: still do the work
    auto* record = new (shared) CallRecord();
    std::fflush(stdout);
    std::fflush(stderr);
    const pid_t child = ::fork();
    if (child < 0) {
        ::munmap(shared, sizeof(CallRecord));
        return body();
    }
    if (child == 0) {
        recordCallsInto(record);
        const int code = body();
        const bool flushed = std::fflush(stdout) == 0;
        std::fflush(stderr);
        record->finished.store(1 + code);
        recordCallsInto(nullptr);
        // exit, not _exit: a sanitizer build checks for leaks at exit.
        std::exit(flushed || code != kExitOk ? code : kExitFile);
    }

    supervisedChild = child;
    struct sigaction forward {};
    forward.sa_handler = forwardSignal;
    sigemptyset(&forward.sa_mask);
    struct sigaction oldInt {
    }, oldTerm{}, oldHup{};
    sigaction(SIGINT, &forward, &oldInt);
    sigaction(SIGTERM, &forward, &oldTerm);
    sigaction(SIGHUP, &forward, &oldHup);

    const int processFd = openProcessFd(child);
    uint64_t lastChanges = record->changes.load(std::memory_order_acquire);
    double lastChange = now();
    double stopAt = 0.0;  // when the child was asked to stop after a timeout
    std::string hungCall;
    int status = 0;
    for (;;) {
        const pid_t done = ::waitpid(child, &status, WNOHANG);
        if (done == child)
            break;
        if (done < 0 && errno != EINTR) {
            status = 0;
            break;
        }
        waitForExitOrTick(processFd);
        const uint64_t changes = record->changes.load(std::memory_order_acquire);
        const double t = now();
        if (changes != lastChanges || record->depth.load(std::memory_order_acquire) == 0) {
            lastChanges = changes;
            lastChange = t;
        } else if (hungCall.empty() && timeoutSeconds > 0.0 && t - lastChange >= timeoutSeconds) {
            hungCall = record->call;
            ::kill(child, SIGTERM);
            stopAt = t;
        }
        if (!hungCall.empty() && t - stopAt >= kStopGraceSeconds)
            ::kill(child, SIGKILL);
    }
    if (processFd >= 0)
        ::close(processFd);
    supervisedChild = 0;
    sigaction(SIGINT, &oldInt, nullptr);
    sigaction(SIGTERM, &oldTerm, nullptr);
    sigaction(SIGHUP, &oldHup, nullptr);

    const int finished = record->finished.load(std::memory_order_acquire);
    const std::string call = record->call;
    const bool inCall = record->depth.load(std::memory_order_acquire) > 0;
    ::munmap(shared, sizeof(CallRecord));

    if (finished == 0)
        removeTemporaryFiles();  // what an unfinished render was writing
    if (!hungCall.empty()) {
        std::fprintf(stderr, "qlume: the plug-in's %s did not return within %g s; stopped (--timeout sets the limit)\n",
                     hungCall.c_str(), timeoutSeconds);
        return kExitPluginCrashed;
    }
    if (WIFSIGNALED(status) && WTERMSIG(status) == SIGPIPE) {
        // The reader of the output went away (qlume info | head -1): end as
        // any Unix tool does, quietly and by the same signal, so a shell with
        // pipefail sees 141. A full disk is an error the command reports itself.
        ::signal(SIGPIPE, SIG_DFL);
        ::raise(SIGPIPE);
        return 128 + SIGPIPE;
    }
    if (finished > 0) {
        // The command finished; what the process did after that (a leak
        // report, a plug-in's exit handler) still shows in its status.
        if (WIFEXITED(status))
            return WEXITSTATUS(status);
        return finished - 1 == kExitOk ? kExitPluginCrashed : finished - 1;
    }
    if (forwardedSignal != 0)
        return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + forwardedSignal;
    if (inCall)
        std::fprintf(stderr, "qlume: the process %s inside the plug-in's %s, before the command finished\n",
                     describeStatus(status).c_str(), call.c_str());
    else
        std::fprintf(stderr,
                     "qlume: the process %s outside any plug-in call (a plug-in thread?), before the command "
                     "finished\n",
                     describeStatus(status).c_str());
    return kExitPluginCrashed;
}

}  // namespace qlume
