// qlume batch: many renders from one job file, in parallel worker processes.
#include <sched.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "tools/qlume/Commands.h"
#include "tools/qlume/InputFile.h"
#include "tools/qlume/Parameters.h"
#include "tools/qlume/ToolError.h"

namespace qlume {

namespace {

constexpr const char* kHelp = R"(usage: qlume batch [options] JOBS.jsonl

Runs one render per line of a JSON-lines file. Each line is a JSON object whose
keys are the options of qlume render without their dashes, and "midi" for the
MIDI file: a string or number is the option's value, a list repeats the option,
true gives a flag (false leaves it out). Blank lines are skipped. Every line is
checked before the first job starts: a line that is not an object of render's
options stops the batch (exit 2).

  {"midi": "a.mid", "output": "a.wav", "plugin": ["qlume", "mverb"], "set": ["cutoff=900"]}

Every job runs as its own qlume render process, so a plug-in that crashes or
hangs fails its job only; the others go on. A progress line on a terminal,
each failed job with its line number and message, then a summary. The exit
status is 5 when any job failed.

options:
  -j, --jobs N        worker processes (default: the number of cores)
  --shard I/N         run only every N-th job, starting with job I (0-based),
                      so N machines can share one job file
  -q, --quiet         no progress line and no summary

example:
  qlume batch jobs.jsonl --jobs 8
  qlume batch jobs.jsonl --shard 0/4      # on the first of four machines
)";

// Lines of a failed job's output shown under its report.
constexpr int kMessageLines = 3;

struct Job {
    size_t line = 0;  // 1-based line in the job file
    std::vector<std::string> args;
    std::string output;  // the job's output file, for the report
};

std::string optionValue(const nlohmann::json& value, const std::string& key, size_t line)
{
    if (value.is_string())
        return value.get<std::string>();
    if (value.is_number_integer())
        return std::to_string(value.get<long long>());
    if (value.is_number()) {
        char text[40];
        std::snprintf(text, sizeof text, "%.17g", value.get<double>());
        return text;
    }
    throw ToolError(kExitUsage, "batch: line " + std::to_string(line) + ": \"" + key +
                                    "\" wants a string or a number (or a list of them)");
}

// One line of the job file as the arguments of qlume render; every key must
// be one of render's options, with a value of the kind it takes.
Job parseJob(const std::string& text, size_t line, const std::vector<OptionDef>& options)
{
    const std::string where = "batch: line " + std::to_string(line) + ": ";
    const nlohmann::json object = nlohmann::json::parse(text, nullptr, false);
    if (object.is_discarded() || !object.is_object())
        throw ToolError(kExitUsage, where + "not a JSON object");
    Job job;
    job.line = line;
    job.args.push_back("render");
    std::vector<std::string> positionals;
    for (const auto& [key, value] : object.items()) {
        if (key == "midi") {
            if (!value.is_string())
                throw ToolError(kExitUsage, where + "\"midi\" wants the MIDI file's name as a string");
            positionals.push_back(value.get<std::string>());
            continue;
        }
        const std::string option = "--" + key;
        const auto def = std::find_if(options.begin(), options.end(),
                                      [&](const OptionDef& d) { return d.name == option && option != "--help"; });
        if (def == options.end()) {
            std::string nearest;
            size_t best = SIZE_MAX;
            for (const OptionDef& d : options)
                if (const size_t distance = editDistance(key, d.name.substr(2)); distance < best) {
                    best = distance;
                    nearest = d.name.substr(2);
                }
            throw ToolError(kExitUsage, where + "\"" + key + "\" is not an option of qlume render" +
                                            (nearest.empty() ? "" : " (nearest: \"" + nearest + "\")"));
        }
        if (!def->takesValue) {
            if (!value.is_boolean())
                throw ToolError(kExitUsage, where + "\"" + key + "\" is a flag: give true or false");
            if (value.get<bool>())
                job.args.push_back(option);
            continue;
        }
        if (value.is_array()) {
            if (!def->repeatable && value.size() > 1)
                throw ToolError(kExitUsage, where + "\"" + key + "\" takes one value, not a list");
            for (const auto& item : value)
                job.args.insert(job.args.end(), {option, optionValue(item, key, line)});
            continue;
        }
        job.args.insert(job.args.end(), {option, optionValue(value, key, line)});
        if (key == "output")
            job.output = job.args.back();
    }
    // After "--" nothing is read as an option, whatever the file name.
    if (!positionals.empty()) {
        job.args.push_back("--");
        job.args.insert(job.args.end(), positionals.begin(), positionals.end());
    }
    return job;
}

int defaultWorkers()
{
    cpu_set_t set;
    if (sched_getaffinity(0, sizeof set, &set) == 0 && CPU_COUNT(&set) > 0)
        return CPU_COUNT(&set);
    return std::max(1u, std::thread::hardware_concurrency());
}

std::string lastLines(const std::string& text, int count)
{
    std::vector<std::string> lines;
    size_t start = 0;
    while (start < text.size()) {
        size_t end = text.find('\n', start);
        if (end == std::string::npos)
            end = text.size();
        std::string line = text.substr(start, end - start);
        if (const size_t cr = line.rfind('\r'); cr != std::string::npos)
            line = line.substr(cr + 1);  // what a progress bar left on the line
        if (!line.empty())
            lines.push_back(line);
        start = end + 1;
    }
    std::string out;
    for (size_t i = lines.size() > static_cast<size_t>(count) ? lines.size() - count : 0; i < lines.size(); ++i)
        out += "\n    " + lines[i];
    return out;
}

std::string readWhole(std::FILE* file)
{
    std::string text;
    std::rewind(file);
    char buffer[4096];
    size_t n;
    while ((n = std::fread(buffer, 1, sizeof buffer, file)) > 0)
        text.append(buffer, n);
    return text;
}

volatile sig_atomic_t stopRequested = 0;
void onStop(int) { stopRequested = 1; }

struct Running {
    const Job* job = nullptr;
    std::FILE* output = nullptr;
};

// Starts qlume render for the job with its output going to a file of its own.
pid_t startJob(const std::string& self, const Job& job, std::FILE* output)
{
    std::vector<char*> argv;
    std::string program = self;
    argv.push_back(program.data());
    std::vector<std::string> args = job.args;
    for (std::string& arg : args)
        argv.push_back(arg.data());
    argv.push_back(nullptr);
    const pid_t pid = ::fork();
    if (pid == 0) {
        ::dup2(::fileno(output), STDOUT_FILENO);
        ::dup2(::fileno(output), STDERR_FILENO);
        ::execv(self.c_str(), argv.data());
        std::fprintf(stderr, "qlume: batch: cannot run %s: %s\n", self.c_str(), std::strerror(errno));
        ::_exit(kExitInternal);
    }
    return pid;
}

}  // namespace

int runBatch(const CommandArgs& argv)
{
    const Arguments args(
        argv, {{"--jobs", "-j", true, false}, {"--shard", "", true, false}, {"--quiet", "-q", false, false}}, "batch");
    if (args.help()) {
        std::fputs(kHelp, stdout);
        return kExitOk;
    }
    if (args.positionals().size() != 1)
        throw ToolError(kExitUsage, "batch: give exactly one job file (see qlume batch --help)");
    const int workers = args.intValue("--jobs", defaultWorkers(), 1, 1024);
    long shardIndex = 0, shardCount = 1;
    if (const auto shard = args.value("--shard")) {
        char* end = nullptr;
        shardIndex = std::strtol(shard->c_str(), &end, 10);
        const bool slash = end != shard->c_str() && *end == '/';
        char* end2 = nullptr;
        shardCount = slash ? std::strtol(end + 1, &end2, 10) : 0;
        if (!slash || end2 == end + 1 || *end2 != '\0' || shardCount < 1 || shardCount > 1000000 || shardIndex < 0 ||
            shardIndex >= shardCount || !std::isdigit(static_cast<unsigned char>((*shard)[0])))
            throw ToolError(kExitUsage, "batch: --shard wants I/N with 0 <= I < N (e.g. 0/4), got '" + *shard + "'");
    }
    const bool quiet = args.flag("--quiet");

    // Every line is checked before the first job starts.
    const std::string path = args.positionals()[0];
    const std::vector<uint8_t> bytes = readInputFile(path);
    const std::vector<OptionDef> options = renderOptions();
    std::vector<Job> jobs;
    size_t lineNumber = 0, jobNumber = 0;
    size_t start = 0;
    const std::string text(bytes.begin(), bytes.end());
    while (start < text.size()) {
        size_t end = text.find('\n', start);
        if (end == std::string::npos)
            end = text.size();
        const std::string line = text.substr(start, end - start);
        start = end + 1;
        ++lineNumber;
        if (line.find_first_not_of(" \t\r") == std::string::npos)
            continue;
        Job job = parseJob(line, lineNumber, options);
        if (static_cast<long>(jobNumber++ % static_cast<size_t>(shardCount)) == shardIndex)
            jobs.push_back(std::move(job));
    }
    if (jobs.empty()) {
        if (!quiet)
            std::printf("%s: no jobs%s\n", path.c_str(), shardCount > 1 ? " in this shard" : "");
        return kExitOk;
    }

    std::error_code error;
    const std::string self = std::filesystem::read_symlink("/proc/self/exe", error).string();
    if (error)
        throw ToolError(kExitInternal, "batch: cannot find this program (/proc/self/exe)");
    struct sigaction stop {};
    stop.sa_handler = onStop;
    sigemptyset(&stop.sa_mask);
    sigaction(SIGINT, &stop, nullptr);
    sigaction(SIGTERM, &stop, nullptr);

    const bool progress = !quiet && isatty(STDERR_FILENO);
    const auto started = std::chrono::steady_clock::now();
    std::map<pid_t, Running> running;
    size_t next = 0, done = 0;
    std::vector<size_t> failedLines;
    auto showProgress = [&]() {
        if (progress)
            std::fprintf(stderr, "\r\033[Kqlume batch: %zu of %zu jobs done, %zu failed, %zu running", done,
                         jobs.size(), failedLines.size(), running.size());
    };
    while (next < jobs.size() || !running.empty()) {
        while (!stopRequested && next < jobs.size() && running.size() < static_cast<size_t>(workers)) {
            Running slot{&jobs[next], std::tmpfile()};
            if (!slot.output)
                throw ToolError(kExitFile, "batch: cannot make a temporary file for a job's messages");
            std::fflush(nullptr);
            const pid_t pid = startJob(self, jobs[next], slot.output);
            if (pid < 0) {
                std::fclose(slot.output);
                throw ToolError(kExitInternal, "batch: cannot start a worker process");
            }
            running[pid] = slot;
            ++next;
        }
        showProgress();
        if (running.empty())
            break;  // stopped before every job started
        int status = 0;
        const pid_t pid = ::waitpid(-1, &status, 0);
        if (pid < 0) {
            if (errno == EINTR) {
                for (const auto& [child, slot] : running)
                    ::kill(child, SIGTERM);
                continue;
            }
            break;
        }
        const auto it = running.find(pid);
        if (it == running.end())
            continue;
        const Running slot = it->second;
        running.erase(it);
        ++done;
        const int code = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
        if (code != kExitOk) {
            failedLines.push_back(slot.job->line);
            if (progress)
                std::fputs("\r\033[K", stderr);
            std::fprintf(stderr, "qlume: line %zu%s failed with exit code %d:%s\n", slot.job->line,
                         slot.job->output.empty() ? "" : (" (" + slot.job->output + ")").c_str(), code,
                         lastLines(readWhole(slot.output), kMessageLines).c_str());
        }
        std::fclose(slot.output);
    }
    if (progress)
        std::fputs("\r\033[K", stderr);
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
    const size_t notRun = jobs.size() - next;
    if (!quiet) {
        std::string lines;
        for (size_t i = 0; i < failedLines.size() && i < 20; ++i)
            lines += (i ? ", " : "") + std::to_string(failedLines[i]);
        if (failedLines.size() > 20)
            lines += ", ...";
        std::printf("%s: %zu of %zu jobs succeeded, %zu failed%s%s; %.1f s with %d workers\n", path.c_str(),
                    done - failedLines.size(), jobs.size(), failedLines.size(),
                    failedLines.empty() ? "" : (" (line " + lines + ")").c_str(),
                    notRun ? (", " + std::to_string(notRun) + " not started (interrupted)").c_str() : "", seconds,
                    workers);
    }
    if (std::fflush(stdout) != 0)
        throw ToolError(kExitFile, "batch: cannot write the summary to standard output");
    return failedLines.empty() && notRun == 0 ? kExitOk : kExitPluginRefused;
}

}  // namespace qlume
