// Output files that appear whole or not at all. Everything is written to a
// temporary file in the target's folder and renamed over the target only
// when commit() is called; a failure, an exception, SIGINT, SIGTERM, SIGHUP
// or a crash of the plug-in removes the temporary file and leaves an
// existing target untouched.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "tools/qlume/AudioFile.h"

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

// Installs the SIGINT, SIGTERM and SIGHUP handlers that remove the temporary
// files (and then end the process with that signal). Safe to call twice.
void installTemporaryFileCleanup();
// Removes every temporary file not yet committed; async-signal-safe, for the
// crash handler.
void removeTemporaryFiles();

// Throws ToolError(kExitFile) when path cannot be an output: its folder does
// not exist or cannot be written, or path is a folder.
void checkOutputFolder(const std::string& path);

// Rendered audio written as it comes: a WAV or FLAC file through libsndfile,
// or ("-") a WAV stream on standard output, whose header carries the sizes
// 0xFFFFFFFF when the output cannot seek back to fill them in.
class AudioWriter {
public:
    AudioWriter(const std::string& target, int32_t sampleRate, int32_t channels, SampleFormat format);
    ~AudioWriter();
    AudioWriter(const AudioWriter&) = delete;
    AudioWriter& operator=(const AudioWriter&) = delete;

    void write(const float* const* channels, int32_t frames);
    // Finishes the file (header sizes) and renames it over the target.
    // Throws ToolError(kExitFile).
    void finish();
    // Closes the file without keeping it (finish() never called, or after failing).
    void abandon();
    int64_t frames() const { return frames_; }

private:
    void writeStream(const void* data, size_t bytes);
    void writeStreamHeader(uint32_t dataBytes);

    std::string target_;
    int32_t channels_;
    SampleFormat format_;
    std::unique_ptr<TemporaryFile> temporary_;
    void* file_ = nullptr;  // SNDFILE, for a file target
    bool stream_ = false;   // standard output
    std::vector<float> interleaved_;
    std::vector<unsigned char> bytes_;
    int64_t frames_ = 0;
    int32_t sampleRate_;
};

}  // namespace qlume
