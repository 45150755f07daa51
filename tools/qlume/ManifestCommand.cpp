// qlume manifest merge: the manifests of a sharded batch joined in job order.
#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "tools/qlume/Commands.h"
#include "tools/qlume/JobFile.h"
#include "tools/qlume/TemporaryFile.h"
#include "tools/qlume/ToolError.h"

namespace qlume {

namespace {

constexpr const char* kHelp = R"(usage: qlume manifest merge [options] MANIFEST.jsonl... [-o MERGED.jsonl]

Joins the manifests that qlume batch --manifest wrote (one per shard) into
one, in job order, and reports the jobs that are missing, that failed or that
appear in more than one manifest. Within one manifest a later line of a job
replaces an earlier one (a resumed shard retried it). The merged lines go to
standard output, or to -o's file (written whole or not at all).

options:
  -o, --output FILE   write the merged manifest here
  --jobs N            the job file had N jobs: jobs missing at the end are
                      reported too (default: up to the highest job seen)

exit status: 0 every job done or rejected, 3 a job missing, failed or given
twice (the merged manifest is still written), 2 usage.

example:
  qlume manifest merge out/part-*.jsonl -o out/manifest.jsonl
)";

// Jobs listed in a report line.
constexpr size_t kListed = 20;

// One manifest line, kept as a position instead of its text: merge reads the line again from its
// file when it writes the output, so the bytes are copied unchanged. The file field indexes
// merge's paths and files alike.
struct Entry {
    uint64_t job = 0;
    uint32_t file = 0;
    uint32_t order = 0;  // line within its file, so a later one wins
    long offset = 0;
    uint32_t size = 0;
    bool finished = false;  // done or rejected
};

// Twenty jobs are listed in full; 21 give the first 20 and then an ellipsis.
std::string listed(const std::vector<uint64_t>& jobs)
{
    std::string out;
    for (size_t i = 0; i < jobs.size() && i < kListed; ++i)
        out += (i ? ", " : "") + std::to_string(jobs[i]);
    if (jobs.size() > kListed)
        out += ", ...";
    return out;
}

// Works in two passes: the first records where the lines stand, the sort and the grouping pick one
// line per job, and the second copies the picked lines. Problems among the jobs are collected and
// reported after the output is written, while unreadable input or failing output throws.
int merge(const CommandArgs& argv)
{
    const Arguments args(argv, {{"--output", "-o", true, false}, {"--jobs", "", true, false}}, "manifest merge");
    if (args.help()) {
        std::fputs(kHelp, stdout);
        return kExitOk;
    }
    if (args.positionals().empty())
        throw ToolError(kExitUsage, "manifest merge: give the manifests to merge (see qlume manifest --help)");
    const std::vector<std::string>& paths = args.positionals();
    std::vector<std::FILE*> files;
    // Closes the manifests on return and on a throw alike. It is declared after files, so it is
    // destroyed while that vector still exists. The manifests have to stay open for the second
    // pass.
    struct Closer {
        std::vector<std::FILE*>& files;
        ~Closer()
        {
            for (std::FILE* f : files)
                std::fclose(f);
        }
    } closer{files};
    std::vector<Entry> entries;
    for (size_t f = 0; f < paths.size(); ++f) {
        std::FILE* file = std::fopen(paths[f].c_str(), "r");
        if (!file)
            throw ToolError(kExitFile, "manifest merge: cannot read " + paths[f] + ": " + std::strerror(errno));
        files.push_back(file);
        JobReader reader(file, paths[f], kMaxManifestLineBytes);
        std::string text;
        size_t line = 0;
        while (reader.next(text, line)) {
            const long end = std::ftell(file);
            // With exceptions turned off, text that is not JSON becomes a discarded value, which
            // fails the is_object test. A job of -1 or 2.0 is refused too, since neither is stored
            // as an unsigned integer.
            const nlohmann::json record = nlohmann::json::parse(text, nullptr, false);
            if (!record.is_object() || !record.contains("job") || !record["job"].is_number_unsigned())
                throw ToolError(kExitFile, "manifest merge: " + paths[f] + " line " + std::to_string(line) +
                                               ": not a manifest line of qlume batch");
            const std::string status = record.value("status", "");
            // The line's own bytes end at its line feed (the last line may have none).
            bool feed = false;
            // Reading the byte at end - 1 puts the position back at end, so the reader goes on
            // with the next line undisturbed.
            if (std::fseek(file, end - 1, SEEK_SET) == 0)
                feed = std::fgetc(file) == '\n';
            // A 40-byte line whose line feed ends at 141 starts at 141 - 40 - 1 = 100.
            const long start = end - static_cast<long>(text.size()) - (feed ? 1 : 0);
            entries.push_back({record["job"].get<uint64_t>(), static_cast<uint32_t>(f), static_cast<uint32_t>(line),
                               start, static_cast<uint32_t>(text.size()), status == "done" || status == "rejected"});
        }
    }
    // Brings the lines of a job together, by manifest in command-line order and then by line; the
    // grouping below relies on this.
    std::stable_sort(entries.begin(), entries.end(), [](const Entry& a, const Entry& b) {
        return a.job != b.job ? a.job < b.job : a.file != b.file ? a.file < b.file : a.order < b.order;
    });
    std::vector<uint64_t> duplicates, failed, missing;
    std::vector<const Entry*> kept;
    // i is the first line of a job and j moves to its last. Failed and then done in one file is an
    // ordinary retry; two finished lines in a row, or lines from different files, mark the job as
    // given twice.
    for (size_t i = 0; i < entries.size();) {
        size_t j = i;
        bool twice = false;
        while (j + 1 < entries.size() && entries[j + 1].job == entries[i].job) {
            twice = twice || entries[j + 1].file != entries[i].file || (entries[j].finished && entries[j + 1].finished);
            ++j;
        }
        if (twice)
            duplicates.push_back(entries[i].job);
        kept.push_back(&entries[j]);  // the last line of the job wins
        // The kept line decides: a job that failed and was done later is not reported here.
        if (!entries[j].finished)
            failed.push_back(entries[j].job);
        i = j + 1;
    }
    // Jobs count from 0, so jobs 0, 1 and 3 give 4 and job 2 is missing; with --jobs 6, jobs 4 and
    // 5 are missing too. A --jobs below the highest job shortens the search but drops no line from
    // the output.
    uint64_t expected = kept.empty() ? 0 : kept.back()->job + 1;
    if (args.value("--jobs"))
        expected = static_cast<uint64_t>(args.intValue("--jobs", 0, 0, INT32_MAX));
    uint64_t next = 0;
    for (const Entry* e : kept) {
        for (; next < e->job && next < expected; ++next)
            missing.push_back(next);
        next = e->job + 1;
    }
    for (; next < expected; ++next)
        missing.push_back(next);

    const auto output = args.value("--output");
    std::unique_ptr<TemporaryFile> temporary;
    std::FILE* out = stdout;
    if (output) {
        temporary = std::make_unique<TemporaryFile>(*output);
        out = ::fdopen(temporary->releaseDescriptor(), "w");
        if (!out)
            throw ToolError(kExitFile, "manifest merge: cannot write " + *output + ": " + std::strerror(errno));
    }
    std::string line;
    bool ok = true;
    for (const Entry* e : kept) {
        line.resize(e->size);
        std::FILE* in = files[e->file];
        // Once a step fails, ok stays false and the && chain skips the remaining lines. The line
        // feed is added because the recorded size leaves it out, which also keeps a last line
        // without one from running into the next.
        ok = ok && std::fseek(in, e->offset, SEEK_SET) == 0 && std::fread(line.data(), 1, e->size, in) == e->size &&
             std::fwrite(line.data(), 1, e->size, out) == e->size && std::fputc('\n', out) != EOF;
    }
    if (output) {
        // fclose stands first so that the stream is closed even after an earlier failure. It also
        // flushes, so a full disk may show up just here, and commit has to wait for it.
        ok = std::fclose(out) == 0 && ok;
        if (!ok)
            throw ToolError(kExitFile, "manifest merge: cannot write " + *output + ": " + std::strerror(errno));
        temporary->commit();
    } else if (!ok) {
        throw ToolError(kExitFile, "manifest merge: cannot write the merged manifest");
    }
    if (!missing.empty())
        std::fprintf(stderr, "qlume: manifest merge: %zu jobs missing (job %s)\n", missing.size(),
                     listed(missing).c_str());
    if (!failed.empty())
        std::fprintf(stderr, "qlume: manifest merge: %zu jobs failed (job %s)\n", failed.size(),
                     listed(failed).c_str());
    if (!duplicates.empty())
        std::fprintf(stderr, "qlume: manifest merge: %zu jobs in more than one manifest or done twice (job %s)\n",
                     duplicates.size(), listed(duplicates).c_str());
    std::fprintf(stderr, "qlume: manifest merge: %zu jobs from %zu manifests%s\n", kept.size(), paths.size(),
                 missing.empty() && failed.empty() && duplicates.empty() ? ", complete" : "");
    return missing.empty() && failed.empty() && duplicates.empty() ? kExitOk : kExitFile;
}

}  // namespace

// A request for help prints to standard output and succeeds; no subcommand at all prints the same
// text to standard error and is a usage error. The test for empty comes first because args[0]
// needs an element.
int runManifest(const CommandArgs& args)
{
    if (args.empty() || args[0] == "--help" || args[0] == "-h") {
        std::fputs(kHelp, args.empty() ? stderr : stdout);
        return args.empty() ? kExitUsage : kExitOk;
    }
    if (args[0] != "merge")
        throw ToolError(kExitUsage, "manifest: unknown subcommand '" + args[0] + "' (qlume manifest merge ...)");
    return merge(CommandArgs(args.begin() + 1, args.end()));
}

}  // namespace qlume
