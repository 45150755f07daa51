/*
 * Runs the checks and reports on them, each in a forked child process, so that a plug-in that
 * crashes, hangs or exits ends only its own check. The child sends one verdict letter and a
 * message through a pipe, while its standard error goes to a temporary file. The parent reads the
 * pipe to its end, reaps the child and then judges in a fixed order: a sanitizer report first,
 * then the child's answer, then the way the process ended. The run prints a line per check and
 * returns the number of failures.
 */
#include "tools/qlume/validate/Validate.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <string>

#include "tools/qlume/CrashGuard.h"
#include "tools/qlume/ToolError.h"
#include "tools/qlume/lv2/Lv2Path.h"
#include "tools/qlume/validate/AllocationHook.h"
#include "tools/qlume/validate/Session.h"

namespace qlume::validate {

namespace {

// A check that has not answered after this long is reported as hung. The
// slowest check at strictness 10 takes a few seconds natively and a few
// minutes under an emulator.
constexpr unsigned kCheckTimeoutSeconds = 1500;
// Lines of the child's standard error shown under a failed check.
constexpr int kErrorLinesShown = 3;

// Loops because write may take only part of the text. An error ends it silently, and the reader
// then gets a shorter message.
void writeAll(int fd, const std::string& text)
{
    const char* p = text.data();
    size_t left = text.size();
    while (left > 0) {
        const ssize_t n = ::write(fd, p, left);
        if (n <= 0)
            return;
        p += n;
        left -= static_cast<size_t>(n);
    }
}

// Reads until end of file or an error. On a pipe the end comes only when every copy of the write
// end is closed.
std::string readAll(int fd)
{
    std::string text;
    char buffer[4096];
    for (;;) {
        const ssize_t n = ::read(fd, buffer, sizeof buffer);
        if (n <= 0)
            break;
        text.append(buffer, static_cast<size_t>(n));
    }
    return text;
}

// Lines of a sanitizer report shown: its headline and the top of the stack.
constexpr int kSanitizerLinesShown = 8;
constexpr const char* kSanitizerHeadlines[] = {"ERROR: AddressSanitizer", "ERROR: LeakSanitizer",
                                               "WARNING: ThreadSanitizer", "runtime error:"};

bool sanitizerReport(const std::string& text)
{
    for (const char* headline : kSanitizerHeadlines)
        if (text.find(headline) != std::string::npos)
            return true;
    return false;
}

// The last few non-empty lines of what the child wrote to standard error, or
// the start of a sanitizer's report when there is one.
std::string lastLines(const std::string& text, int count)
{
    // The headlines are tried in array order, not by position in the text: an AddressSanitizer
    // error is shown even when a "runtime error:" line stands before it.
    for (const char* headline : kSanitizerHeadlines) {
        const size_t at = text.find(headline);
        if (at == std::string::npos)
            continue;
        // Goes back to the start of the headline's line to keep what precedes it, such as a
        // process number or source position. Without a newline before it, the text's first line is
        // the one.
        const size_t lineStart = text.rfind('\n', at);
        std::string out;
        size_t start = lineStart == std::string::npos ? 0 : lineStart + 1;
        // Empty lines are not shown but do use up the limit here, unlike in the tail below.
        for (int lines = 0; lines < kSanitizerLinesShown && start < text.size(); ++lines) {
            size_t end = text.find('\n', start);
            if (end == std::string::npos)
                end = text.size();
            if (end > start)
                out += "\n        " + text.substr(start, end - start);
            start = end + 1;
        }
        return out;
    }
    std::vector<std::string> lines;
    size_t start = 0;
    while (start < text.size()) {
        size_t end = text.find('\n', start);
        if (end == std::string::npos)
            end = text.size();
        if (end > start)
            lines.push_back(text.substr(start, end - start));
        start = end + 1;
    }
    std::string out;
    // With 5 lines and a count of 3 this starts at index 2; with 3 or fewer it starts at 0.
    const size_t first = lines.size() > static_cast<size_t>(count) ? lines.size() - static_cast<size_t>(count) : 0;
    for (size_t i = first; i < lines.size(); ++i)
        out += "\n        " + lines[i];
    return out;
}

// The child's whole life: it runs the check, reports and exits without returning, so the child
// never goes on into the parent's half of runCheck.
[[noreturn]] void childMain(const Check& check, const CheckContext& context, int resultFd)
{
    installCrashGuard();
    // SIGALRM's default action kills the process, even one stuck in a plug-in's loop; the parent
    // reports that signal as a hang.
    alarm(kCheckTimeoutSeconds);
    std::string message;
    // Starts as failed, so only a normal return or a CheckSkipped changes it. Both check
    // exceptions derive from std::exception and must be caught before it.
    char verdict = 'F';
    try {
        message = check.run(context);
        verdict = 'P';
    } catch (const CheckFailure& failure) {
        message = failure.what();
    } catch (const CheckSkipped& skipped) {
        message = skipped.what();
        verdict = 'S';
    } catch (const ToolError& error) {
        message = error.what();
    } catch (const std::exception& error) {
        message = std::string("exception from the plug-in or the check: ") + error.what();
    } catch (...) {
        message = "an unknown exception (thrown by the plug-in?)";
    }
    // The letter goes first, so even an empty message sends one byte and the parent can tell an
    // answer from a child that died silently.
    writeAll(resultFd, std::string(1, verdict) + message);
    ::close(resultFd);
    // No exit handlers: the plug-in's static destructors and the leak checker
    // of sanitizer builds are not this check's business.
    std::fflush(stdout);
    ::_exit(0);
}

}  // namespace

// Built once, on first use, and not changed afterwards, so the pointers checksFor hands out stay
// valid. The order here is the order of the report.
const std::vector<Check>& allChecks()
{
    static const std::vector<Check> checks = [] {
        std::vector<Check> list;
        addLifecycleChecks(list);
        addInfoChecks(list);
        addParameterChecks(list);
        addAudioChecks(list);
        addBufferChecks(list);
        addStateChecks(list);
        addThreadChecks(list);
        addAllocationChecks(list);
        return list;
    }();
    return checks;
}

std::vector<const Check*> checksFor(int strictness)
{
    std::vector<const Check*> selected;
    for (const Check& check : allChecks())
        if (check.minStrictness <= strictness)
            selected.push_back(&check);
    return selected;
}

CheckResult runCheck(const Check& check, const CheckContext& context)
{
    CheckResult result;
    result.name = check.name;
    // Both skips are decided before the fork, so they cost no process.
    if (check.needsHeapHook && !heapHookActive()) {
        result.verdict = Verdict::skipped;
        result.detail = "allocations cannot be counted in this build (sanitizer runtime)";
        return result;
    }
    if (check.vst2Only && lv2::isLv2Path(context.pluginPath)) {
        result.verdict = Verdict::skipped;
        result.detail = "a VST 2 check (it calls the library's entry point itself); not for an LV2 plug-in";
        return result;
    }
    const auto start = std::chrono::steady_clock::now();
    int pipeFds[2];
    if (::pipe(pipeFds) != 0) {
        result.detail = "cannot create a pipe for the check's process";
        return result;
    }
    std::FILE* errors = std::tmpfile();
    // Text still buffered at the fork would exist in both processes, and the child's own flush of
    // stdout would print it a second time.
    std::fflush(stdout);
    std::fflush(stderr);
    const pid_t child = ::fork();
    if (child < 0) {
        result.detail = "cannot start the check's process";
        return result;
    }
    if (child == 0) {
        ::close(pipeFds[0]);
        // Without a temporary file the child keeps the parent's standard error, and the report
        // goes without its lines.
        if (errors)
            ::dup2(::fileno(errors), STDERR_FILENO);
        childMain(check, context, pipeFds[1]);
    }
    ::close(pipeFds[1]);
    // Read before waiting: a child whose message overfills the pipe blocks until someone reads,
    // and waitpid would then never return. The parent's write end is closed by now, or this read
    // would not end.
    const std::string answer = readAll(pipeFds[0]);
    ::close(pipeFds[0]);
    int status = 0;
    while (::waitpid(child, &status, 0) < 0 && errno == EINTR) {
    }
    result.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    std::string errorText;
    if (errors) {
        // The child wrote through a descriptor that shares this file's offset, so the offset
        // stands at the end of its output and must go back to the start.
        std::rewind(errors);
        errorText = readAll(::fileno(errors));
        std::fclose(errors);
    }
    // A sanitizer build reports what it finds on standard error and may go on.
    if (sanitizerReport(errorText)) {
        // Overrides the child's answer, even a pass.
        result.verdict = Verdict::failed;
        result.detail = "a sanitizer reported an error" + lastLines(errorText, kErrorLinesShown);
        return result;
    }
    // The answer counts only with a clean exit. "Sno chunk" becomes skipped with the detail "no
    // chunk"; a letter other than P or S counts as failed.
    if (!answer.empty() && WIFEXITED(status) && WEXITSTATUS(status) == 0) {
        result.verdict = answer[0] == 'P' ? Verdict::passed : answer[0] == 'S' ? Verdict::skipped : Verdict::failed;
        result.detail = answer.substr(1);
        if (result.verdict == Verdict::failed)
            result.detail += lastLines(errorText, kErrorLinesShown);
        return result;
    }
    result.verdict = Verdict::failed;
    // Tested before the general signal case, which would match SIGALRM too.
    if (WIFSIGNALED(status) && WTERMSIG(status) == SIGALRM) {
        result.detail = format("hung: no answer after %u s", kCheckTimeoutSeconds);
    } else if (WIFSIGNALED(status)) {
        result.detail = format("the process died on signal %d (%s)", WTERMSIG(status), strsignal(WTERMSIG(status)));
    } else if (WIFEXITED(status) && WEXITSTATUS(status) == kExitPluginCrashed) {
        result.detail = "crashed";
    } else {
        // Also reached with status 0, when the process exited by itself without sending an answer.
        result.detail = format("the process ended with status %d before reporting (the plug-in exited?)",
                               WIFEXITED(status) ? WEXITSTATUS(status) : -1);
    }
    result.detail += lastLines(errorText, kErrorLinesShown);
    return result;
}

std::string reportLine(const CheckResult& result)
{
    const char* word = result.verdict == Verdict::passed ? "pass" : result.verdict == Verdict::failed ? "FAIL" : "skip";
    return format("%s  %-22s %s", word, result.name.c_str(), result.detail.c_str());
}

// The filter is a plain substring of the name: "state" picks both state-restore and state-refusal.
// Skipped checks get their line but enter neither total, so a result of 0 means that nothing
// failed, not that something passed.
int runValidation(const CheckContext& context, std::FILE* out, const std::string& filter)
{
    int passed = 0;
    int failed = 0;
    for (const Check* check : checksFor(context.strictness)) {
        if (!filter.empty() && check->name.find(filter) == std::string::npos)
            continue;
        const CheckResult result = runCheck(*check, context);
        std::fprintf(out, "%s\n", reportLine(result).c_str());
        std::fflush(out);
        if (result.verdict == Verdict::passed)
            ++passed;
        if (result.verdict == Verdict::failed)
            ++failed;
    }
    std::fprintf(out, "%d passed, %d failed\n", passed, failed);
    return failed;
}

}  // namespace qlume::validate
