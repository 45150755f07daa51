// Audio to play through the chain, read from a WAV or FLAC file (or standard
// input) a block at a time, converted to the render's rate with libsoxr when
// the file's rate differs. Memory stays bounded whatever the file's length.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace qlume {

class AudioInput {
public:
    // path "-" reads standard input. Throws ToolError(kExitFile) for a file
    // that is missing, not a regular file, or not audio libsndfile reads.
    explicit AudioInput(const std::string& path);
    ~AudioInput();
    AudioInput(const AudioInput&) = delete;
    AudioInput& operator=(const AudioInput&) = delete;

    int32_t channels() const { return channels_; }
    int32_t fileRate() const { return fileRate_; }
    // Frames in the file, or -1 when not known ahead (standard input).
    int64_t fileFrames() const { return fileFrames_; }
    // Sets the render's rate (before the first read); the input is converted
    // when it differs from the file's. Throws ToolError(kExitInternal).
    void convertTo(int32_t renderRate);
    // Frames at the render's rate, or -1 when the length is not known ahead
    // (standard input).
    int64_t expectedFrames() const { return expectedFrames_; }

    // Fills up to frames frames of each channel (deinterleaved into out[c]);
    // answers how many came. Fewer than asked means the input has ended; the
    // rest of out is set to silence. Throws ToolError(kExitFile) for a
    // sample that is NaN or infinite, naming its frame (counted from 0).
    int32_t read(float* const* out, int32_t frames);
    bool ended() const { return ended_; }

private:
    bool refill();

    std::string name_;
    void* file_ = nullptr;       // SNDFILE
    void* resampler_ = nullptr;  // soxr_t, when the rates differ
    int32_t channels_ = 0;
    int32_t fileRate_ = 0;
    int64_t fileFrames_ = -1;
    int64_t expectedFrames_ = -1;
    int64_t framesRead_ = 0;  // frames taken from the file so far
    bool fileEnded_ = false;
    bool ended_ = false;
    std::vector<float> raw_;    // interleaved frames read from the file
    std::vector<float> ready_;  // interleaved frames at the render's rate
    size_t readyOffset_ = 0;    // frames of ready_ already handed out
    size_t readyFrames_ = 0;
};

}  // namespace qlume
