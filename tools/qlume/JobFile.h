// The job files of qlume batch: JSON lines, read one at a time with bounds on
// a line's size and its number of values, each line turned into the
// arguments of qlume render. Errors name the line, and for a line that is not
// valid JSON the parser's position and reason.
#pragma once

#include <cstdint>
#include <cstdio>
#include <optional>
#include <string>
#include <vector>

#include "tools/qlume/CommandLine.h"

namespace qlume {

// A job line longer than this is refused: a thousand settings take about 30 KB.
constexpr size_t kMaxJobLineBytes = 1u << 20;
// A manifest line holds every parameter of a chain: far more room.
constexpr size_t kMaxManifestLineBytes = 64u << 20;
// Values in one line (list items and members, at every depth): a chain of a
// few plug-ins with every parameter set stays far below it.
constexpr size_t kMaxJobValues = 20000;

struct Job {
    size_t line = 0;                // 1-based line in the job file
    uint64_t number = 0;            // 0-based among the file's jobs (blank lines are not jobs)
    std::vector<std::string> args;  // qlume render's arguments, "render" first
    std::string output;
    std::optional<uint64_t> index;  // the item's index and seed, as qlume sample writes them
    std::optional<uint64_t> seed;
    std::vector<std::string> notes;
    std::optional<double> length;
    double timeout = 30.0;  // the job's --timeout (0: no limit)
};

// Reads lines from a file (or standard input, given as stdin), bounded.
class JobReader {
public:
    JobReader(std::FILE* file, std::string name, size_t maxLineBytes = kMaxJobLineBytes)
        : file_(file), name_(std::move(name)), maxLineBytes_(maxLineBytes)
    {}
    // The next non-blank line; false at the end. Throws ToolError: kExitUsage
    // for a line beyond kMaxJobLineBytes, kExitFile for a read error.
    bool next(std::string& text, size_t& line);
    uint64_t jobsRead() const { return jobs_; }

private:
    std::FILE* file_;
    std::string name_;
    size_t maxLineBytes_;
    size_t line_ = 0;
    uint64_t jobs_ = 0;
};

// One line of a job file as a job; every key is one of render's options (or
// "midi", "index", "seed"). Throws ToolError(kExitUsage) naming the line.
Job parseJob(const std::string& text, size_t line, uint64_t number, const std::vector<OptionDef>& options);

}  // namespace qlume
