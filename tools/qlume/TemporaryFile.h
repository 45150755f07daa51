// Output files that appear whole or not at all. Everything is written to a
// temporary file in the target's folder and renamed over the target only
// when commit() is called; a failure, an exception, SIGINT, SIGTERM, SIGHUP
// or a crash of the plug-in removes the temporary file and leaves an
// existing target untouched.
#pragma once

#include <cstdint>
#include <span>
#include <string>

namespace qlume {

// A temporary file beside target, removed again unless committed.
class TemporaryFile {
public:
    explicit TemporaryFile(const std::string& target);
    ~TemporaryFile();
    TemporaryFile(const TemporaryFile&) = delete;
    TemporaryFile& operator=(const TemporaryFile&) = delete;

    const std::string& path() const { return path_; }
    const std::string& target() const { return target_; }
    // Hands the open descriptor over (the caller closes it); -1 afterwards.
    int releaseDescriptor();
    // Renames the file over the target; throws ToolError(kExitFile).
    void commit();

private:
    std::string target_;
    std::string path_;
    int fd_ = -1;
    int slot_ = -1;  // place in the list the signal handlers clean up
    bool committed_ = false;
};

// Writes bytes as the whole new content of target through a TemporaryFile
// (flushed to the disk before the rename), so a full disk, a file size limit
// or an interrupt leaves an existing target as it was. Throws
// ToolError(kExitFile) naming the target.
void writeFileWhole(const std::string& target, std::span<const uint8_t> bytes);

// Installs the SIGINT, SIGTERM and SIGHUP handlers that remove the temporary
// files (and then end the process with that signal). Safe to call twice.
void installTemporaryFileCleanup();
// Gives this process a list of its own (a batch worker, forked beside others
// that must not remove each other's files), shared with its later children.
void detachTemporaryFiles();

// The temporary name pattern's start for target (".NAME.part-"), so a parent
// can remove what a killed child left beside it.
std::string temporaryPrefix(const std::string& target);

// Removes every temporary file not yet committed; async-signal-safe, for the
// crash handler.
void removeTemporaryFiles();

}  // namespace qlume
