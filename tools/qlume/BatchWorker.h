// The worker processes of qlume batch. Each keeps the plug-in chain of its
// jobs loaded and returns it to its starting state between jobs (the state
// it had when loaded is reloaded, the audio set-up sent again), after
// checking once against a freshly loaded chain that this gives the same
// sound; where it does not, every job of that chain gets a fresh instance.
//
// The parent and a worker talk over two pipes in length-prefixed messages:
// a job (its mode and render arguments) one way, its result the other way.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "tools/qlume/CrashGuard.h"

namespace qlume {

enum class JobMode : uint8_t { Check = 0, Render = 1 };

struct WorkerOptions {
    bool freshInstance = false;         // a new worker process for every job
    bool reuseInstance = false;         // one instance for many jobs, reset between them
    bool loudness = true;               // measure integrated loudness for the manifest
    std::optional<double> rejectBelow;  // LUFS: quieter items are rejected, no audio written
    // --pack npy: the audio goes to the shard's rows file (see Npy.h), the
    // job numbered n to row (n - shardIndex) / shardCount of packItems.
    std::string packRows;
    uint64_t packItems = 0;
    uint64_t shardIndex = 0;
    uint64_t shardCount = 1;
};

struct JobResult {
    int code = 0;
    bool rejected = false;
    bool fatalWrite = false;  // a write error that every further job would meet too
    std::string message;
    std::string body;  // manifest members, as JSON text without braces (may be empty)
};

// Pipe messages; false when the other side has gone.
bool sendJob(int fd, JobMode mode, uint64_t number, const std::vector<std::string>& args);
bool receiveJob(int fd, JobMode& mode, uint64_t& number, std::vector<std::string>& args);
bool sendResult(int fd, const JobResult& result);
bool receiveResult(int fd, JobResult& result);

// The worker's loop: jobs from in, results to out, until in closes. With
// freshInstance it returns after its first render job. Its standard output
// and error are its log, emptied at the start of every job.
int runBatchWorker(int in, int out, const WorkerOptions& options);

}  // namespace qlume
