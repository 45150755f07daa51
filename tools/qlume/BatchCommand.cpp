// qlume batch: many renders from one job file, in parallel worker processes
// that keep their plug-ins loaded (see BatchWorker.h).
#include <fcntl.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <sys/mman.h>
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
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <unordered_set>
#include <vector>

#include <nlohmann/json.hpp>

#include "tools/qlume/BatchWorker.h"
#include "tools/qlume/Commands.h"
#include "tools/qlume/CrashGuard.h"
#include "tools/qlume/InputFile.h"
#include "tools/qlume/JobFile.h"
#include "tools/qlume/Npy.h"
#include "tools/qlume/OutputFile.h"
#include "tools/qlume/TemporaryFile.h"
#include "tools/qlume/ToolError.h"

namespace qlume {

namespace {

// Kept by hand: the options table at the top of runBatch, the default from defaultWorkers, the
// shard rules in shardOption and the returned exit codes are described here in words, so a change
// to one of them needs the same change in this text.
constexpr const char* kHelp = R"(usage: qlume batch [options] JOBS.jsonl|-

Runs one render per line of a JSON-lines file (- reads the lines from standard
input). Each line is a JSON object whose keys are the options of qlume render
without their dashes, and "midi" for the MIDI file: a string or number is the
option's value, a list repeats the option, true gives a flag (false leaves it
out), and "set" also takes an object of parameter values. "index" and "seed"
(as qlume sample writes them) are carried into the manifest. Blank lines are
skipped.

  {"midi": "a.mid", "output": "a.wav", "plugin": ["qlume", "mverb"], "set": {"cutoff": 900}}
  {"note": "60:100:1", "length": 2, "output": "c4.wav", "set": ["fmode=BP"]}

Every line is checked before the first job runs, and every value on a loaded
plug-in: a line that is not valid JSON (with the parser's position and reason),
an unknown key, a key given twice, a missing output, a missing file or folder,
a value the plug-in does not take, or two jobs writing one output stops the
batch with the line number (exit 2, or 3 to 5 as render would say).

Each worker process keeps its plug-in libraries loaded and makes a new
instance for each job, so every job sounds as a render of its own; a plug-in
that crashes or hangs fails its job only, and its worker is replaced. A
progress line on a terminal, each failed job with its line number and
message, then a summary.

options:
  -j, --jobs N          worker processes (default: the number of cores)
  --shard I/N           run only every N-th job, starting with job I (0-based)
  --shard auto --shards N  take I from SLURM_ARRAY_TASK_ID, SGE_TASK_ID - 1 or
                        JOB_COMPLETION_INDEX (a Kubernetes indexed Job)
  --dry-run             check every job, run none
  --skip-existing       skip the jobs already done (their output exists and,
                        with --manifest, their manifest line says so)
  --manifest FILE       one JSON line per job as it ends ({shard} in the name is
                        the shard index); appended to with --skip-existing
  --no-loudness         do not measure the integrated loudness (null in the
                        manifest)
  --reject-below LUFS   write no audio for items quieter than this (marked
                        rejected in the manifest; done for --skip-existing)
  --pack npy            the shard's audio as one float32 array (items x
                        channels x frames) beside the manifest, written when
                        the shard completes; every job needs "length"
  --reuse-instance      one instance per worker, returned to its starting
                        state between jobs, where a check against new
                        instances finds no difference (else as without)
  --fresh-instance      a new worker process for every job
  -q, --quiet           no progress line and no summary

exit status: 0 all done, 2 to 5 a job refused before anything ran, 3 a write
error that fails every job (the batch stops there), 5 a job failed, 130
interrupted.

example:
  qlume batch jobs.jsonl --jobs 8
  qlume sample --count 1000 --seed 7 | qlume batch - --manifest items.jsonl
  qlume batch jobs.jsonl --shard auto --shards 16 --manifest out/part-{shard}.jsonl --skip-existing
)";

// Lines of a failed job's output shown under its report.
constexpr int kMessageLines = 3;
// How often the parent looks at the workers' call records while nothing ends.
constexpr int kPollMilliseconds = 100;
// A worker asked to stop after a hung call is killed if still there after this.
constexpr double kStopGraceSeconds = 2.0;
// Exit status of a batch ended by SIGINT, SIGTERM or SIGHUP, as render's.
constexpr int kExitInterrupted = 130;
// Failed lines listed in the summary.
constexpr size_t kListedLines = 20;

// Counts the cores this process may run on, not those of the machine: under taskset or a scheduler
// that grants 4 cores of 64 the default is 4 workers. Where the affinity mask cannot be read, the
// hardware count is used.
int defaultWorkers()
{
    cpu_set_t set;
    if (sched_getaffinity(0, sizeof set, &set) == 0 && CPU_COUNT(&set) > 0)
        return CPU_COUNT(&set);
    // hardware_concurrency() may return 0 when the count is unknown; a pool needs at least one
    // worker, or no job would ever start.
    return std::max(1u, std::thread::hardware_concurrency());
}

// Keeps the last count non-empty lines of a message, each put out as a line feed, four spaces and
// the text. With 5 lines and count 3 the loop starts at index 2. The result starts with those 5
// characters, which the manifest code strips again with substr(5), so the two must change
// together.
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

// Reads the whole file from its beginning without moving the file offset. The descriptor is a
// duplicate of the one the worker writes its output through, and duplicates share one offset, so
// read() would start at the end of the text and lseek() would disturb the writer.
std::string readFd(int fd)
{
    std::string text;
    char buffer[4096];
    off_t at = 0;
    ssize_t n;
    // Ends at the end of the file and on a read error alike; the text gathered so far is returned
    // in both cases.
    while ((n = ::pread(fd, buffer, sizeof buffer, at)) > 0) {
        text.append(buffer, static_cast<size_t>(n));
        at += n;
    }
    return text;
}

// Seconds on the steady clock, so a change of the system time can neither trigger nor delay the
// hang timeout. Only differences between two values mean anything.
double now() { return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count(); }

// The only thing the signal handler touches: a flag of this type may be written from a handler,
// and the loops of the pool and of runBatch look at it between their steps.
volatile sig_atomic_t stopRequested = 0;
void onStop(int) { stopRequested = 1; }

// The shard this process runs: from --shard I/N, or --shard auto --shards N
// from the scheduler's array index.
std::pair<long, long> shardOption(const Arguments& args)
{
    // Returns the pair {index, count} with 0 <= index < count, which the modulo test in runBatch
    // relies on. Without the options it is {0, 1}: one shard that holds every job.
    const auto shard = args.value("--shard");
    const auto shards = args.value("--shards");
    if (shard && *shard == "auto") {
        if (!shards)
            throw ToolError(kExitUsage, "batch: --shard auto needs --shards N, the number of array tasks");
        const long count = args.intValue("--shards", 1, 1, 1000000);
        struct Source {
            const char* variable;
            long offset;
        };
        // The first variable that is set decides, even if its value is then refused; the later
        // ones are not tried. The offset brings the number to 0-based: with 16 shards
        // SGE_TASK_ID=16 gives shard 15, and 17 is refused.
        for (const Source source :
             {Source{"SLURM_ARRAY_TASK_ID", 0}, Source{"SGE_TASK_ID", -1}, Source{"JOB_COMPLETION_INDEX", 0}}) {
            const char* text = std::getenv(source.variable);
            if (!text)
                continue;
            char* end = nullptr;
            const long value = std::strtol(text, &end, 10);
            // An empty value has to be tested for by itself: strtol reads it as 0 and stops at its
            // end, so it would otherwise pass as shard 0.
            if (!*text || *end != '\0' || value + source.offset < 0 || value + source.offset >= count)
                throw ToolError(kExitUsage, std::string("batch: ") + source.variable + "=" + text +
                                                " is not a shard of --shards " + std::to_string(count) +
                                                (source.offset ? " (Grid Engine counts from 1)" : "") +
                                                ": the array must be numbered 0.." + std::to_string(count - 1));
            return {value + source.offset, count};
        }
        throw ToolError(kExitUsage,
                        "batch: --shard auto: none of SLURM_ARRAY_TASK_ID, SGE_TASK_ID and "
                        "JOB_COMPLETION_INDEX is set (run it as an array task, or give --shard I/N)");
    }
    // Reached only when --shard is not "auto", where the count is already part of I/N; a separate
    // --shards could contradict it.
    if (shards)
        throw ToolError(kExitUsage, "batch: --shards goes with --shard auto");
    if (!shard)
        return {0, 1};
    // Reads I/N in two steps: strtol stops at the slash, then goes on behind it. "2/4" gives index
    // 2 and count 4, so this process runs jobs 2, 6, 10 and so on.
    char* end = nullptr;
    const long index = std::strtol(shard->c_str(), &end, 10);
    const bool slash = end != shard->c_str() && *end == '/';
    char* end2 = nullptr;
    const long count = slash ? std::strtol(end + 1, &end2, 10) : 0;
    // The order of the tests matters: end2 is still null when there is no slash, and !slash ends
    // the expression before end2 is read. end2 == end + 1 means no number after the slash. The
    // digit test refuses the leading blanks and signs strtol would accept, such as "+1/4".
    if (!slash || end2 == end + 1 || *end2 != '\0' || count < 1 || count > 1000000 || index < 0 || index >= count ||
        !std::isdigit(static_cast<unsigned char>((*shard)[0])))
        throw ToolError(kExitUsage,
                        "batch: --shard wants I/N with 0 <= I < N (e.g. 0/4), or auto; got '" + *shard + "'");
    return {index, count};
}

std::string replaceShard(std::string pattern, long shard)
{
    // Each round searches from the start again. The loop ends because digits can never form a new
    // "{shard}"; 7 is the length of that word. With shard 3, "out/part-{shard}.jsonl" becomes
    // "out/part-3.jsonl".
    for (size_t at; (at = pattern.find("{shard}")) != std::string::npos;)
        pattern.replace(at, 7, std::to_string(shard));
    return pattern;
}

// The output's name as one path, so two spellings of a file are one output.
std::string outputKey(const std::string& output)
{
    // Works on the text of the path alone, so the output need not exist yet. In the folder /work,
    // "./a.wav" and "out/../a.wav" both become /work/a.wav. If the current folder cannot be found,
    // the name as given is normalized instead.
    std::error_code error;
    const std::filesystem::path absolute = std::filesystem::absolute(output, error);
    return (error ? std::filesystem::path(output) : absolute).lexically_normal().string();
}

// Lets the duplicate check hold a number and a line per job rather than every output name. Equal
// hashes are only a hint: runBatch then compares the names themselves, so a collision costs
// another pass over the file and never refuses a valid batch.
uint64_t hashText(const std::string& text)
{
    uint64_t h = 1469598103934665603ull;  // FNV-1a
    for (const unsigned char c : text) {
        h ^= c;
        h *= 1099511628211ull;
    }
    return h;
}

// One worker process and the job it runs.
struct Worker {
    // -1 while no process is running in this slot; spawn fills it together with the three
    // descriptors, and reap sets all four back to -1.
    pid_t pid = -1;
    int toWorker = -1;
    int fromWorker = -1;
    int log = -1;  // the worker's standard output and error
    // Points into the memory shared with the child. The pool keeps one record per slot, and a
    // replacement process gets the same one.
    CallRecord* record = nullptr;
    // True from the moment a job is handed over until its result is read or the process is found
    // dead. collect polls only busy workers.
    bool busy = false;
    Job job;
    // The record's change counter as last seen, and the time it last moved (or was seen outside a
    // call). The hang check measures from that time, not from the start of the job.
    uint64_t lastChanges = 0;
    double lastChange = 0.0;
    // Name of the call that ran into the timeout, empty otherwise. It also marks the worker as
    // being stopped, so that SIGTERM is sent once and finishDead can report a hang rather than a
    // crash.
    std::string hungCall;
    // When SIGTERM was sent for a hung call; meaningful only while hungCall is not empty.
    double stopAt = 0.0;
    // Seconds, taken anew from each job by startOn. At 0 or below a call may take as long as it
    // likes.
    double timeout = 30.0;
};

// What happened to one job.
struct Outcome {
    // Filled from the worker's answer, or put together by finishDead when the worker died without
    // giving one.
    JobResult result;
    bool interrupted = false;  // the batch was stopped while it ran
};

// Owns the worker processes, one slot each. A process is started at the first job its slot
// receives and then serves further jobs. Callers hand out work with start or through refill, then
// call collect until busy() is 0. The list of slots is never resized after construction, so the
// pointers to workers and to their records stay valid.
class WorkerPool {
public:
    WorkerPool(size_t size, WorkerOptions options) : options_(std::move(options)), workers_(size)
    {
        // A shared anonymous mapping is the same memory in the parent and in every child forked
        // later. The parent can therefore see which call a worker is in even while that worker is
        // stuck and cannot answer on its pipe.
        void* shared =
            ::mmap(nullptr, sizeof(CallRecord) * size, PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0);
        if (shared == MAP_FAILED)
            throw ToolError(kExitInternal, "batch: cannot share memory with the workers");
        records_ = static_cast<CallRecord*>(shared);
        for (size_t i = 0; i < size; ++i)
            workers_[i].record = new (&records_[i]) CallRecord();
    }

    // Kills without asking, busy or idle, and waits for each process, so no child outlives the
    // pool. After a normal run the callers have drained the pool and only idle workers are left.
    // The shared records go last, when no child can write to them.
    ~WorkerPool()
    {
        for (Worker& worker : workers_)
            stop(worker, SIGKILL);
        ::munmap(records_, sizeof(CallRecord) * workers_.size());
    }

    size_t size() const { return workers_.size(); }
    size_t busy() const
    {
        return static_cast<size_t>(
            std::count_if(workers_.begin(), workers_.end(), [](const Worker& w) { return w.busy; }));
    }

    // Hands the job to an idle worker (starting one where needed); false when
    // every worker is busy.
    bool start(const Job& job, JobMode mode)
    {
        // Takes the first idle slot in order, so with few jobs the later slots never start a
        // process.
        for (Worker& worker : workers_) {
            if (!worker.busy) {
                startOn(worker, job, mode);
                return true;
            }
        }
        return false;
    }

    // Where set, gives the next job to render, or none: a worker whose job
    // ended gets it at once, before that job's outcome is handled (its
    // manifest line written), so no worker waits for the parent's
    // bookkeeping while others end at the same time.
    std::function<std::optional<Job>()> refill;

    // Waits for jobs to end and hands each outcome over; returns after at
    // least one ended or a poll period passed.
    void collect(const std::function<void(const Job&, const Outcome&)>& ended)
    {
        // Built anew on each call, because the set of busy workers and their descriptors change
        // between calls. fds[i] and owners[i] belong to the same worker.
        std::vector<pollfd> fds;
        std::vector<Worker*> owners;
        for (Worker& worker : workers_)
            if (worker.busy) {
                fds.push_back({worker.fromWorker, POLLIN, 0});
                owners.push_back(&worker);
            }
        if (fds.empty())
            return;
        // The stop is passed on once, to the workers busy at this moment. No further job is handed
        // out by feed from then on, and each worker that dies of the signal comes back through
        // finishDead as interrupted.
        if (stopRequested && !forwarded_) {
            forwarded_ = true;
            for (Worker* worker : owners)
                ::kill(worker->pid, SIGTERM);
        }
        // A signal to this process makes poll return -1 at once; ready > 0 is then false, only the
        // hang checks run, and the next call forwards the stop.
        const int ready = ::poll(fds.data(), fds.size(), kPollMilliseconds);
        const double t = now();
        // The loop may restart a worker it has just handled, with new descriptors if the process
        // was replaced. That leaves the other entries of fds valid, since each worker appears in
        // it once and its entry is not looked at again.
        for (size_t i = 0; i < fds.size(); ++i) {
            Worker& worker = *owners[i];
            if (ready > 0 && fds[i].revents != 0) {
                Outcome outcome;
                // A descriptor that is ready does not mean an answer: a dead worker's closed pipe
                // also wakes poll. Then no complete result can be read and the worker goes to
                // finishDead.
                if (receiveResult(worker.fromWorker, outcome.result)) {
                    // The slot must be free and its job moved out before feed, which may put the
                    // next job into the same slot; ended still needs the old one afterwards.
                    worker.busy = false;
                    const Job job = std::move(worker.job);
                    if (options_.freshInstance && outcome.result.code >= 0)
                        reap(worker, false);  // a worker per render job: it ends by itself
                    // After a write error every job would meet, nothing more starts.
                    if (!outcome.result.fatalWrite)
                        feed(worker);
                    ended(job, outcome);
                    continue;
                }
                finishDead(worker, ended);
                continue;
            }
            // A plug-in call that does not return stops the worker.
            const uint64_t changes = worker.record->changes.load(std::memory_order_acquire);
            // Any change of the counter, or no call in progress, restarts the clock. A long render
            // made of many short calls therefore never times out; only one single call that lasts
            // too long does.
            if (changes != worker.lastChanges || worker.record->depth.load(std::memory_order_acquire) == 0) {
                worker.lastChanges = changes;
                // With a timeout of 30 and the last change seen at 100 s, SIGTERM is sent at the
                // first look from 130 s on, and SIGKILL from two seconds after that.
                worker.lastChange = t;
            } else if (worker.hungCall.empty() && worker.timeout > 0.0 && t - worker.lastChange >= worker.timeout) {
                // Copied now, because the record is reset when a new process takes over the slot
                // and goes on changing if the call returns after all.
                worker.hungCall = worker.record->call;
                worker.stopAt = t;
                ::kill(worker.pid, SIGTERM);
            }
            if (!worker.hungCall.empty() && t - worker.stopAt >= kStopGraceSeconds)
                ::kill(worker.pid, SIGKILL);
        }
    }

private:
    void startOn(Worker& worker, const Job& job, JobMode mode)
    {
        // Processes start only when there is a job for them, so --jobs 64 with 3 jobs forks 3
        // workers.
        if (worker.pid < 0)
            spawn(worker);
        worker.job = job;
        worker.timeout = job.timeout;
        worker.busy = true;
        worker.hungCall.clear();
        // Taken before the job is sent, so whatever the worker does for this job counts as a
        // change against this value.
        worker.lastChanges = worker.record->changes.load(std::memory_order_acquire);
        worker.lastChange = now();
        // A worker that has died shows up here as a failed write, which works only because
        // runBatch ignores SIGPIPE. One replacement is tried; if that does not take the job
        // either, the fault is not in a single process and the batch ends.
        if (!sendJob(worker.toWorker, mode, job.number, job.args)) {
            // It died between jobs: a new one takes the job.
            stop(worker, SIGKILL);
            spawn(worker);
            if (!sendJob(worker.toWorker, mode, job.number, job.args))
                throw ToolError(kExitInternal, "batch: a new worker process does not take jobs");
        }
    }

    void feed(Worker& worker)
    {
        // Without refill, as in the checking pool, the worker just becomes idle and the caller's
        // next start finds it.
        if (!refill || stopRequested)
            return;
        // This sends the render job directly to the worker that has just ended one, without
        // searching the slots. An empty answer leaves the worker idle.
        if (std::optional<Job> next = refill())
            startOn(worker, *next, JobMode::Render);
    }

    void spawn(Worker& worker)
    {
        // Two one-way pipes: jobs carries work to the child, results carries answers back.
        // O_CLOEXEC keeps both out of any program that is executed from this process or from a
        // worker.
        int jobs[2], results[2];
        if (::pipe2(jobs, O_CLOEXEC) != 0 || ::pipe2(results, O_CLOEXEC) != 0)
            throw ToolError(kExitInternal, "batch: cannot make the pipes to a worker");
        std::FILE* log = std::tmpfile();
        if (!log)
            throw ToolError(kExitFile, "batch: cannot make a temporary file for a worker's messages");
        // Resets what the slot's previous process left. After a death inside a call the depth
        // would still be above 0, and the new worker would look as if it were in that call.
        new (worker.record) CallRecord();
        // Buffered output is copied by fork along with the rest of the memory; text left in a
        // buffer would be written by the parent and by the child.
        std::fflush(nullptr);
        const pid_t pid = ::fork();
        if (pid < 0)
            throw ToolError(kExitInternal, "batch: cannot start a worker process");
        // The child inherits the parent's ends of the pipes to all other workers. If it kept them,
        // a sibling's job pipe would stay open after the parent closes it, and that sibling would
        // never read an end of file.
        if (pid == 0) {
            // The worker keeps only its own ends.
            for (const Worker& other : workers_)
                for (int fd : {other.toWorker, other.fromWorker, other.log})
                    if (fd >= 0)
                        ::close(fd);
            ::close(jobs[1]);
            ::close(results[0]);
            ::dup2(::fileno(log), STDOUT_FILENO);
            ::dup2(::fileno(log), STDERR_FILENO);
            // fork copies the parent's handlers too. With onStop in place SIGTERM would only set a
            // flag in the child, and neither a hung call nor a forwarded stop would end it.
            for (int signal : {SIGINT, SIGTERM, SIGHUP, SIGPIPE})
                ::signal(signal, SIG_DFL);
            detachTemporaryFiles();
            installTemporaryFileCleanup();
            recordCallsInto(worker.record);
            int code = kExitInternal;
            // No exception may leave this block: it would unwind through the child's copy of the
            // parent's stack and run the batch code there. The exit code then stays kExitInternal.
            try {
                code = runBatchWorker(jobs[0], results[1], options_);
            } catch (...) {
            }
            // _exit skips the exit handlers and static destructors inherited from the parent,
            // which are the parent's to run. It also skips the flushing of stdio, hence this call
            // before it.
            std::fflush(nullptr);
            ::_exit(code);
        }
        ::close(jobs[0]);
        ::close(results[1]);
        worker.pid = pid;
        worker.toWorker = jobs[1];
        worker.fromWorker = results[0];
        // The duplicate keeps the unnamed temporary file alive after fclose, so that finishDead
        // can read the worker's last messages once the process is gone.
        worker.log = ::dup(::fileno(log));
        std::fclose(log);
    }

    // Ends the worker (with signal, or waits when 0) and closes its ends.
    void reap(Worker& worker, bool kill, int signal = SIGKILL, int* status = nullptr)
    {
        // Does nothing for a slot without a process, so the destructor may call it for every slot.
        if (worker.pid < 0)
            return;
        // Closed before the wait: with kill false, the end of file on this pipe tells a worker
        // waiting for its next job that none will come. Closing it afterwards could leave both
        // sides waiting for each other.
        if (worker.toWorker >= 0)
            ::close(worker.toWorker);
        if (kill)
            ::kill(worker.pid, signal);
        int st = 0;
        // The handlers are installed without SA_RESTART, so a signal can interrupt the wait.
        // Giving up then would leave a zombie and an exit status nobody has read.
        while (::waitpid(worker.pid, &st, 0) < 0 && errno == EINTR) {
        }
        if (status)
            *status = st;
        ::close(worker.fromWorker);
        ::close(worker.log);
        // Back to -1 so that the next startOn spawns a new process and no descriptor is closed
        // twice.
        worker.pid = -1;
        worker.toWorker = worker.fromWorker = worker.log = -1;
    }

    void stop(Worker& worker, int signal) { reap(worker, true, signal); }

    // The worker ended inside a job: the job failed (or was interrupted).
    void finishDead(Worker& worker, const std::function<void(const Job&, const Outcome&)>& ended)
    {
        // Must come before reap, which closes the log.
        const std::string messages = readFd(worker.log);
        int status = 0;
        reap(worker, false, 0, &status);
        worker.busy = false;
        Outcome outcome;
        // A death by signal gets the shell's number: SIGSEGV, signal 11, becomes 139. The branches
        // below may replace the code.
        outcome.result.code = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
        // The hang is tested first, since the signal that ended the worker came from the pool
        // itself and its number would say nothing useful. A worker lost after a stop request
        // counts as interrupted, not as a failure of its job.
        if (!worker.hungCall.empty()) {
            char text[160];
            std::snprintf(text, sizeof text, "the plug-in's %s did not return within %g s; stopped",
                          worker.hungCall.c_str(), worker.timeout);
            outcome.result.code = kExitPluginCrashed;
            outcome.result.message = messages + text;
        } else if (stopRequested) {
            outcome.interrupted = true;
        } else {
            outcome.result.message = messages;
            // A plug-in that ended the process inside a call (exit, a signal
            // the crash guard does not catch) left no message of its own.
            if (worker.record->finished.load() == 0 && worker.record->depth.load() > 0) {
                char text[200];
                std::snprintf(text, sizeof text, "the process %s inside the plug-in's %s",
                              WIFSIGNALED(status)
                                  ? ("was killed by signal " + std::to_string(WTERMSIG(status))).c_str()
                                  : ("exited with status " + std::to_string(WEXITSTATUS(status))).c_str(),
                              worker.record->call);
                outcome.result.message += text;
            }
            // A plug-in that calls exit(0) ends the process with a status that looks like success,
            // yet no result was received. Left at kExitOk, the job would be counted and listed as
            // done.
            if (outcome.result.code == kExitOk)
                outcome.result.code = kExitPluginCrashed;  // it ended without answering
        }
        // A worker killed in a hung call could not remove what it was writing.
        removeLeftovers(worker.job.output);
        // Done before feed, so that the files of the slot's next job are not yet there to be
        // matched.
        if (!options_.packRows.empty())
            removeLeftovers(options_.packRows);
        const Job job = std::move(worker.job);
        feed(worker);
        ended(job, outcome);
    }

    static void removeLeftovers(const std::string& target)
    {
        if (target.empty())
            return;
        // The leftovers lie beside the target, and a bare name such as "a.wav" has no parent path,
        // so the current folder stands for it. Errors are passed over: a folder that cannot be
        // read gives an empty loop, and the job has already failed anyway.
        std::error_code error;
        std::filesystem::path folder = std::filesystem::path(target).parent_path();
        if (folder.empty())
            folder = ".";
        const std::string prefix = temporaryPrefix(target);
        for (const auto& entry : std::filesystem::directory_iterator(folder, error))
            if (entry.path().filename().string().starts_with(prefix))
                std::filesystem::remove(entry.path(), error);
    }

    WorkerOptions options_;
    std::vector<Worker> workers_;
    CallRecord* records_ = nullptr;
    bool forwarded_ = false;
};

// The manifest: one line per finished job, appended and flushed as it ends.
class Manifest {
public:
    Manifest() = default;
    ~Manifest()
    {
        if (file_)
            std::fclose(file_);
    }

    // With resume the old lines are read and a broken last one is cut off before the file is
    // opened for appending, so the first new line starts on a line of its own. Without it the
    // earlier manifest is deleted.
    void open(const std::string& path, bool resume)
    {
        path_ = path;
        if (resume)
            readDone();
        else
            std::filesystem::remove(path);
        checkOutputFolder(path);
        file_ = std::fopen(path.c_str(), "a");
        if (!file_)
            throw ToolError(kExitFile, "batch: cannot write the manifest " + path + ": " + std::strerror(errno));
    }
    bool active() const { return file_ != nullptr; }
    const std::string& path() const { return path_; }
    // Done or rejected by an earlier run, by the manifest.
    bool finished(uint64_t number, bool* rejected) const
    {
        // False for a job with no finished entry, and *rejected is then left untouched; the caller
        // has to give it a value.
        const auto it = done_.find(number);
        if (it == done_.end())
            return false;
        *rejected = it->second;
        return true;
    }

    void write(const std::string& line)
    {
        // Flushed line by line, so a batch that is killed loses at most the line being written,
        // which the next run with --skip-existing removes and renders again.
        if (std::fputs(line.c_str(), file_) < 0 || std::fputc('\n', file_) < 0 || std::fflush(file_) != 0)
            throw ToolError(kExitFile, "batch: cannot write the manifest " + path_ + ": " + std::strerror(errno));
    }

private:
    // Reads what an earlier run finished; a last line cut short (the run was
    // killed while writing it) is removed.
    void readDone()
    {
        std::FILE* in = std::fopen(path_.c_str(), "r");
        // No manifest yet is not an error: the first run with --skip-existing simply has nothing
        // to skip.
        if (!in)
            return;
        JobReader reader(in, path_, kMaxManifestLineBytes);
        std::string text;
        size_t line = 0;
        // Length in bytes of the part made of whole lines; the file is cut to it at the end.
        long complete = 0;
        for (;;) {
            const long before = std::ftell(in);
            const bool more = reader.next(text, line);  // a line beyond the bound stops the batch, cutting nothing
            if (!more)
                break;
            const long after = std::ftell(in);
            // Looks at the last byte read; reading it also puts the position back to after. With
            // 300 bytes of whole lines and a piece of 40 more, before is 300 and after is 340, the
            // byte is no line feed, and the file is cut back to 300.
            if (std::fseek(in, after - 1, SEEK_SET) == 0 && std::fgetc(in) != '\n') {
                complete = before;  // no line feed: cut short
                break;
            }
            complete = after;
            // Parsed without exceptions: text that is not JSON gives a value that is no object and
            // is passed over. The line stays in the file.
            const nlohmann::json record = nlohmann::json::parse(text, nullptr, false);
            if (!record.is_object() || !record.contains("job") || !record["job"].is_number_unsigned())
                continue;
            const std::string status = record.value("status", "");
            // Failed jobs are not entered, so they run again. If the rerun succeeds, its later
            // line makes the job count as finished, although the failed line is still there.
            if (status == "done" || status == "rejected")
                done_[record["job"].get<uint64_t>()] = status == "rejected";
        }
        std::fclose(in);
        std::error_code error;
        if (std::filesystem::file_size(path_, error) != static_cast<uintmax_t>(complete) && !error)
            std::filesystem::resize_file(path_, static_cast<uintmax_t>(complete), error);
    }

    std::string path_;
    std::FILE* file_ = nullptr;
    // The key is the job's number in the whole file, not within the shard.
    std::map<uint64_t, bool> done_;  // job number -> rejected
};

// The job file, opened for reading twice (check, then run); standard input
// is first copied to a temporary file.
std::FILE* openJobs(const std::string& path)
{
    // A file can be rewound between the passes, a pipe cannot; that is why standard input is
    // copied below.
    if (path != "-") {
        checkInputFile(path, SIZE_MAX);
        std::FILE* file = std::fopen(path.c_str(), "r");
        if (!file)
            throw ToolError(kExitFile, "batch: cannot read " + path + ": " + std::strerror(errno));
        return file;
    }
    std::FILE* copy = std::tmpfile();
    if (!copy)
        throw ToolError(kExitFile, "batch: cannot make a temporary file for the jobs from standard input");
    char buffer[65536];
    size_t n;
    while ((n = std::fread(buffer, 1, sizeof buffer, stdin)) > 0)
        if (std::fwrite(buffer, 1, n, copy) != n)
            throw ToolError(kExitFile,
                            "batch: cannot keep the jobs from standard input: " + std::string(std::strerror(errno)));
    // fread returns 0 at the end and on an error alike. Without this test a job list cut short by
    // a read error would run as if it were complete.
    if (std::ferror(stdin))
        throw ToolError(kExitFile,
                        "batch: cannot read the jobs from standard input: " + std::string(std::strerror(errno)));
    std::rewind(copy);
    return copy;
}

std::string jobLabel(const Job& job) { return "line " + std::to_string(job.line) + " (" + job.output + ")"; }

}  // namespace

int runBatch(const CommandArgs& argv)
{
    const Arguments args(argv,
                         {{"--jobs", "-j", true, false},
                          {"--shard", "", true, false},
                          {"--shards", "", true, false},
                          {"--dry-run", "", false, false},
                          {"--skip-existing", "", false, false},
                          {"--manifest", "", true, false},
                          {"--no-loudness", "", false, false},
                          {"--reject-below", "", true, false},
                          {"--pack", "", true, false},
                          {"--fresh-instance", "", false, false},
                          {"--reuse-instance", "", false, false},
                          {"--quiet", "-q", false, false}},
                         "batch");
    if (args.help()) {
        std::fputs(kHelp, stdout);
        return kExitOk;
    }
    if (args.positionals().size() != 1)
        throw ToolError(kExitUsage,
                        "batch: give exactly one job file, or - for standard input (see qlume batch --help)");
    const int workers = args.intValue("--jobs", defaultWorkers(), 1, 1024);
    // Read after the --help branch, so the help can be shown even where a shard option would be
    // refused.
    const auto [shardIndex, shardCount] = shardOption(args);
    const bool quiet = args.flag("--quiet");
    const bool dryRun = args.flag("--dry-run");
    const bool skipExisting = args.flag("--skip-existing");
    WorkerOptions workerOptions;
    workerOptions.freshInstance = args.flag("--fresh-instance");
    workerOptions.reuseInstance = args.flag("--reuse-instance");
    if (workerOptions.freshInstance && workerOptions.reuseInstance)
        throw ToolError(kExitUsage, "batch: --fresh-instance and --reuse-instance exclude each other");
    workerOptions.loudness = !args.flag("--no-loudness");
    workerOptions.rejectBelow = args.doubleValue("--reject-below", -200.0, 0.0);
    const auto manifestOption = args.value("--manifest");
    // The shard index goes in here first and the array's name is derived from the result:
    // "out/part-{shard}.jsonl" in shard 3 gives out/part-3.jsonl and out/part-3.npy, so shards do
    // not overwrite each other.
    const std::string manifestPath = manifestOption ? replaceShard(*manifestOption, shardIndex) : "";
    std::string npyPath;
    if (const auto pack = args.value("--pack")) {
        if (*pack != "npy")
            throw ToolError(kExitUsage, "batch: --pack takes npy, got '" + *pack + "'");
        if (!manifestOption)
            throw ToolError(kExitUsage, "batch: --pack npy writes its array beside the manifest: give --manifest");
        npyPath = std::filesystem::path(manifestPath).replace_extension(".npy").string();
    }
    // A rejected item leaves no audio, so without a manifest nothing would tell it from a job that
    // was never run.
    if (workerOptions.rejectBelow && !manifestOption)
        throw ToolError(kExitUsage, "batch: --reject-below marks items in the manifest: give --manifest");
    const std::string path = args.positionals()[0];
    const std::string name = path == "-" ? "standard input" : path;
    // Counts jobs over the whole file, before any sharding, so a job keeps its number in every
    // shard and in every rerun. With 4 shards, job 6 belongs to shard 2.
    const auto inShard = [&](uint64_t number) {
        return static_cast<long>(number % static_cast<uint64_t>(shardCount)) == shardIndex;
    };

    std::FILE* jobsFile = openJobs(path);
    // Closes the file on every way out, including the many exceptions between here and the end.
    struct Closer {
        std::FILE* file;
        ~Closer() { std::fclose(file); }
    } closeJobs{jobsFile};
    const std::vector<OptionDef> options = renderOptions();

    // Installed after the job file is opened: until then, for example while standard input is
    // being copied, an interrupt ends the process in the default way. The flags stay 0, so a
    // signal also wakes poll and waitpid instead of restarting them.
    struct sigaction stop {};
    stop.sa_handler = onStop;
    sigemptyset(&stop.sa_mask);
    for (int signal : {SIGINT, SIGTERM, SIGHUP})
        sigaction(signal, &stop, nullptr);
    // A worker gone between two jobs (killed from outside) is seen as a
    // failed write to its pipe and replaced, not as the end of the batch;
    // standard output gets the default back before the summary.
    struct sigaction ignore {
    }, pipeDefault{};
    ignore.sa_handler = SIG_IGN;
    sigemptyset(&ignore.sa_mask);
    // Has to be in force before the first pool exists. The previous action is saved for
    // restorePipe, which puts it back before the summary or, on an early return or exception, when
    // it is destroyed; doing both is harmless.
    sigaction(SIGPIPE, &ignore, &pipeDefault);
    struct PipeRestorer {
        struct sigaction& saved;
        ~PipeRestorer() { sigaction(SIGPIPE, &saved, nullptr); }
        void now() { sigaction(SIGPIPE, &saved, nullptr); }
    } restorePipe{pipeDefault};
    const auto interrupted = [&] {
        if (!quiet)
            std::fprintf(stderr, "qlume: batch: interrupted while checking the jobs; none ran\n");
        return kExitInterrupted;
    };

    // 1. Every line read, every job of the shard checked on a loaded plug-in,
    //    every output compared, before the first job runs.
    std::vector<std::pair<uint64_t, size_t>> outputs;  // hash of the output, line
    uint64_t shardJobs = 0;
    {
        // The checks never use a process per job, even with --fresh-instance: loaded plug-ins are
        // kept from one check to the next.
        WorkerOptions checking = workerOptions;
        checking.freshInstance = false;
        WorkerPool pool(static_cast<size_t>(workers), checking);
        JobReader reader(jobsFile, name);
        std::optional<ToolError> refused;
        // Only the first refusal is kept. Jobs already being checked still end after it, but what
        // they report no longer changes the error shown.
        const auto ended = [&](const Job& job, const Outcome& outcome) {
            if (outcome.interrupted || outcome.result.code == kExitOk || refused)
                return;
            // A worker that died while checking left its last messages instead.
            std::string message = outcome.result.message;
            if (const size_t end = message.find_last_not_of('\n'); end != std::string::npos)
                message.erase(end + 1);
            if (message.empty())
                message = "the check ended with exit code " + std::to_string(outcome.result.code);
            // Codes 1 to 6 pass through as the exit status. Others, such as 139 for a segmentation
            // fault, become kExitPluginCrashed. The 7 characters of a leading "qlume: " are
            // dropped, because the line number now goes in front.
            refused.emplace(
                static_cast<ExitCode>(outcome.result.code >= 1 && outcome.result.code <= 6 ? outcome.result.code
                                                                                           : kExitPluginCrashed),
                "batch: line " + std::to_string(job.line) + ": " +
                    (message.starts_with("qlume: ") ? message.substr(7) : message));
        };
        std::string text;
        size_t line = 0;
        // Lines are parsed here in the parent, in order, while the workers check earlier ones. A
        // syntax error therefore throws at once, possibly before a refusal of an earlier line has
        // come back.
        while (!refused && !stopRequested && reader.next(text, line)) {
            const uint64_t number = reader.jobsRead() - 1;
            Job job = parseJob(text, line, number, options);
            if (!npyPath.empty() && !job.length)
                throw ToolError(kExitUsage, "batch: line " + std::to_string(line) +
                                                ": --pack npy holds items of one length: give every job \"length\"");
            // Recorded before the shard test: two jobs in different shards must not write one
            // output either, and every shard finds such a pair by itself.
            outputs.push_back({hashText(outputKey(job.output)), line});
            if (!inShard(number))
                continue;
            ++shardJobs;
            bool started = false;
            // start answers false while all workers are busy; collect then waits until one is
            // free. A refusal or a stop during the wait ends the loop with the job not started,
            // which the test below turns into the end of reading.
            while (!refused && !stopRequested && !(started = pool.start(job, JobMode::Check)))
                pool.collect(ended);
            if (!started)
                break;
        }
        // Waits for the checks still running, so that a refusal by one of the last jobs is seen
        // before the batch goes on.
        while (pool.busy() > 0)
            pool.collect(ended);
        // Tested before the refusal: once the batch is being stopped, it ends as interrupted.
        if (stopRequested)
            return interrupted();
        if (refused)
            throw *refused;
    }
    // Brings equal hashes next to each other, and within one hash puts the earlier line first, so
    // the message names the lines in file order.
    std::sort(outputs.begin(), outputs.end());
    for (size_t i = 1; i < outputs.size(); ++i) {
        if (outputs[i].first != outputs[i - 1].first)
            continue;
        // Same hash: compare the names themselves.
        std::rewind(jobsFile);
        // Names were not kept, so the two lines are found again by reading the file from the start
        // with a reader of its own. The first of them sets the name, the second is compared with
        // it; if they differ, the hashes merely collided and the batch goes on.
        JobReader again(jobsFile, name);
        std::string text, first;
        size_t line = 0;
        while (again.next(text, line)) {
            if (line != outputs[i - 1].second && line != outputs[i].second)
                continue;
            const Job job = parseJob(text, line, again.jobsRead() - 1, options);
            if (first.empty()) {
                first = outputKey(job.output);
            } else if (outputKey(job.output) == first) {
                throw ToolError(kExitUsage, "batch: lines " + std::to_string(outputs[i - 1].second) + " and " +
                                                std::to_string(line) + " both write " + job.output +
                                                "; every job needs an output of its own");
            }
        }
    }
    const uint64_t totalJobs = outputs.size();
    outputs = {};
    // Returns before the manifest is opened, since opening it without --skip-existing deletes the
    // old one.
    if (dryRun) {
        if (!quiet)
            std::printf("%s: %llu jobs checked%s, none run (--dry-run)\n", name.c_str(),
                        static_cast<unsigned long long>(shardCount > 1 ? shardJobs : totalJobs),
                        shardCount > 1 ? " in this shard" : "");
        return kExitOk;
    }
    if (shardJobs == 0) {
        if (!quiet)
            std::printf("%s: no jobs%s\n", name.c_str(), shardCount > 1 ? " in this shard" : "");
        return kExitOk;
    }

    // 2. The jobs run.
    Manifest manifest;
    // From here on files are changed. Everything that can refuse the job list has passed, so a
    // faulty line does not cost the user an earlier manifest.
    if (manifestOption)
        manifest.open(manifestPath, skipExisting);
    if (!npyPath.empty()) {
        workerOptions.packRows = shardRowsPath(npyPath);
        workerOptions.packItems =
            shardItems(totalJobs, static_cast<uint64_t>(shardIndex), static_cast<uint64_t>(shardCount));
        workerOptions.shardIndex = static_cast<uint64_t>(shardIndex);
        workerOptions.shardCount = static_cast<uint64_t>(shardCount);
        prepareShardRows(npyPath, skipExisting);
    }
    std::rewind(jobsFile);
    JobReader reader(jobsFile, name);
    const bool progress = !quiet && isatty(STDERR_FILENO);
    const auto started = std::chrono::steady_clock::now();
    size_t done = 0, rejected = 0, skipped = 0, interruptedJobs = 0, rendered = 0;
    std::vector<size_t> failedLines;
    std::optional<std::string> fatal;
    int32_t packChannels = 0, packFrames = 0;
    auto showProgress = [&](size_t running) {
        if (progress)
            std::fprintf(stderr, "\r\033[Kqlume batch: %zu of %llu jobs done, %zu failed, %zu running",
                         done + failedLines.size() + skipped, static_cast<unsigned long long>(shardJobs),
                         failedLines.size(), running);
    };
    // Runs in the parent for every job that ended, after its worker has already been given the
    // next one. An interrupted job gets no manifest line, so a rerun with --skip-existing renders
    // it again.
    const auto ended = [&](const Job& job, const Outcome& outcome) {
        if (outcome.interrupted) {
            ++interruptedJobs;
            return;
        }
        const JobResult& r = outcome.result;
        ++rendered;
        const std::string status = r.code != kExitOk ? "failed" : r.rejected ? "rejected" : "done";
        if (r.code != kExitOk) {
            failedLines.push_back(job.line);
            // Only the first such message is kept. These failures are not printed one by one,
            // because the closing report states the shared cause once.
            if (r.fatalWrite && !fatal)
                fatal = r.message;
            if (progress)
                std::fputs("\r\033[K", stderr);
            if (!r.fatalWrite)
                std::fprintf(stderr, "qlume: %s failed with exit code %d:%s\n", jobLabel(job).c_str(), r.code,
                             lastLines(r.message, kMessageLines).c_str());
        } else if (r.rejected) {
            ++rejected;
        } else {
            ++done;
        }
        if (manifest.active()) {
            nlohmann::ordered_json head;
            head["job"] = job.number;
            head["line"] = job.line;
            if (job.index)
                head["index"] = *job.index;
            if (job.seed)
                head["seed"] = *job.seed;
            head["output"] = job.output;
            head["notes"] = job.notes;
            head["length"] = job.length ? nlohmann::ordered_json(*job.length) : nlohmann::ordered_json();
            head["status"] = status;
            if (r.code != kExitOk) {
                head["exit_code"] = r.code;
                std::string message = lastLines(r.message, kMessageLines);
                // Removes the line feed and four spaces that lastLines puts before its first line;
                // later lines keep theirs.
                head["message"] = message.empty() ? "" : message.substr(5);
            }
            // Messages are raw output of plug-ins and may hold bytes that are not valid UTF-8, for
            // which dump would throw by default. Here they are replaced and the line is still
            // written.
            std::string text = head.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
            // The worker's part is a list of JSON members without braces. The closing brace is
            // taken off and the list put in: {"job":0} and "channels":2 give
            // {"job":0,"channels":2}.
            if (!r.body.empty())
                text = text.substr(0, text.size() - 1) + "," + r.body + "}";
            manifest.write(text);
        }
        // The array needs one shape for all its items. It is taken from the first job that was
        // rendered and not rejected; once packFrames is set, later jobs are not parsed for it.
        if (r.code == kExitOk && !r.rejected && !npyPath.empty() && packFrames == 0 && !r.body.empty()) {
            const nlohmann::json body = nlohmann::json::parse("{" + r.body + "}", nullptr, false);
            if (body.is_object()) {
                packChannels = body.value("channels", 0);
                packFrames = body.value("frames", 0);
            }
        }
    };
    {
        WorkerPool pool(static_cast<size_t>(workers), workerOptions);
        std::string text;
        size_t line = 0;
        // The next job of the shard not done before, read and parsed ahead
        // while the workers render, so a worker that ends gets it at once.
        std::optional<Job> ready;
        // Keeps at most one job in hand and returns at once if there is one. Lines of other shards
        // are passed over before they are parsed.
        const auto readAhead = [&] {
            while (!ready && !stopRequested && !fatal && reader.next(text, line)) {
                const uint64_t number = reader.jobsRead() - 1;
                if (!inShard(number))
                    continue;
                Job job = parseJob(text, line, number, options);
                if (skipExisting) {
                    bool wasRejected = false;
                    const bool listed = manifest.active() && manifest.finished(number, &wasRejected);
                    const bool exists = npyPath.empty() ? std::filesystem::exists(job.output)
                                                        : std::filesystem::exists(workerOptions.packRows) ||
                                                              std::filesystem::exists(npyPath);
                    // With a manifest, both the line and the audio must be there: a job listed as
                    // done whose file was deleted is rendered again, while a rejected one needs no
                    // file. Without a manifest the output's existence decides. With --pack the
                    // audio to look for is the shard's rows or finished array, not the job's own
                    // output.
                    if (manifest.active() ? (listed && (wasRejected || exists)) : exists) {
                        ++skipped;
                        continue;
                    }
                }
                ready = std::move(job);
            }
        };
        // Nothing more starts once the batch is stopped.
        pool.refill = [&]() -> std::optional<Job> {
            // Usually finds the job already waiting. The stop and fatal tests come after it, so a
            // job read ahead is not started once the batch is ending; it then counts as not
            // started.
            readAhead();
            if (stopRequested || fatal)
                return std::nullopt;
            // Takes the job and leaves ready empty, so no job is handed out twice and the next
            // readAhead has room.
            return std::exchange(ready, std::nullopt);
        };
        // The order of the two conditions matters: refill removes a job from the queue, so it may
        // be asked only when a worker is idle to take it. From then on collect refills the workers
        // by itself.
        for (std::optional<Job> job; pool.busy() < pool.size() && (job = pool.refill());)
            pool.start(*job, JobMode::Render);
        // Also runs after a stop or a fatal error, until the jobs still in progress have ended and
        // been reported.
        while (pool.busy() > 0) {
            showProgress(pool.busy());
            pool.collect(ended);
            // Done between two waits, when the workers are busy, so that parsing does not hold up
            // the one that ends next.
            readAhead();
        }
    }
    // From here on a reader of standard output that has gone away ends the process in the usual
    // way again. The pool is destroyed by now, so no write to a worker needs the ignored signal.
    restorePipe.now();
    if (progress)
        std::fputs("\r\033[K", stderr);
    // What is left when every counted end is taken off: of 10 jobs with 6 done, 1 rejected and 1
    // failed, 2 were not started. A job read ahead but never handed out is among them.
    const size_t notStarted = shardJobs - done - rejected - skipped - failedLines.size() - interruptedJobs;

    if (fatal) {
        std::fprintf(stderr, "qlume: batch: stopped after a write error every further job would meet: %s\n",
                     fatal->c_str());
        std::fprintf(stderr,
                     "qlume: batch: %zu jobs failed on it, %zu not started; free space and rerun with "
                     "--skip-existing\n",
                     failedLines.size(), notStarted);
        return kExitFile;
    }
    // Not after an interrupt, when rows of the shard are still to come. When every job was skipped
    // and the array is already there, it is left as it is; if it is missing, it is made even
    // though nothing was rendered in this run.
    if (!npyPath.empty() && !stopRequested && (rendered > 0 || !std::filesystem::exists(npyPath))) {
        finishShardArray(npyPath, workerOptions.packItems, packChannels, packFrames);
    }
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
    if (!quiet) {
        std::string lines;
        for (size_t i = 0; i < failedLines.size() && i < kListedLines; ++i)
            lines += (i ? ", " : "") + std::to_string(failedLines[i]);
        if (failedLines.size() > kListedLines)
            lines += ", ...";
        std::string extra;
        if (rejected)
            extra += ", " + std::to_string(rejected) + " rejected";
        if (skipped)
            extra += ", " + std::to_string(skipped) + " skipped (done before)";
        if (stopRequested)
            extra += "; interrupted: " + std::to_string(interruptedJobs) + " stopped while running, " +
                     std::to_string(notStarted) + " not started";
        std::printf("%s: %zu of %llu jobs succeeded, %zu failed%s%s; %.1f s with %d workers\n", name.c_str(), done,
                    static_cast<unsigned long long>(shardJobs), failedLines.size(),
                    failedLines.empty() ? "" : (" (line " + lines + ")").c_str(), extra.c_str(), seconds, workers);
    }
    // printf may only have filled a buffer, so a full disk or a closed output shows up here and
    // would otherwise go unnoticed behind a successful exit status.
    if (std::fflush(stdout) != 0)
        throw ToolError(kExitFile, "batch: cannot write the summary to standard output");
    // An interrupt takes precedence over failed jobs, so a calling script can tell an unfinished
    // batch from a completed one with failures.
    if (stopRequested)
        return kExitInterrupted;
    return failedLines.empty() ? kExitOk : kExitPluginRefused;
}

}  // namespace qlume
