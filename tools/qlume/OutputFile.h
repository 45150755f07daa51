// Rendered audio written as it comes, into a file that appears whole or not
// at all (see TemporaryFile.h).
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "tools/qlume/AudioFile.h"
#include "tools/qlume/TemporaryFile.h"

namespace qlume {

// Throws ToolError(kExitFile) when path cannot be an output: its folder does
// not exist or cannot be written, or path is a folder.
void checkOutputFolder(const std::string& path);

// Rendered audio written as it comes: a WAV or FLAC file through libsndfile,
// or ("-") a WAV stream on standard output, whose header carries the sizes
// 0xFFFFFFFF when the output cannot seek back to fill them in. A file's
// bytes are gathered in memory up to kFileBufferBytes and go to the kernel
// in few large writes (a short item in one), whatever calls libsndfile makes.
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
    // The reason a file write failed: the system's, where it gave one.
    std::string failure(const std::string& fallback) const;

    std::string target_;
    int32_t channels_;
    SampleFormat format_;
    struct FileBuffer;
    std::unique_ptr<TemporaryFile> temporary_;
    std::unique_ptr<FileBuffer> buffer_;  // the file's bytes on their way to its descriptor
    void* file_ = nullptr;                // SNDFILE, for a file target
    bool stream_ = false;                 // standard output
    std::vector<float> interleaved_;
    std::vector<unsigned char> bytes_;
    int64_t frames_ = 0;
    int32_t sampleRate_;
};

}  // namespace qlume
