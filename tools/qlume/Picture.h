// A picture of rendered audio: the waveform above a spectrogram (logarithmic
// frequency axis, dB colour scale), with labelled axes, written as PNG.
// The audio is analysed as it comes, in memory that does not grow with its
// length: waveform peaks and spectra are kept for at most twice as many
// time steps as the picture has pixel columns, and when they are full every
// two neighbours merge into one (their peaks) and the step doubles.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace qlume {

// Throws ToolError: kExitUsage unless path ends in .png, kExitFile unless its
// folder exists and is writable.
void checkPicturePath(const std::string& path);

class PictureBuilder {
public:
    PictureBuilder(int sampleRate, int channels);
    ~PictureBuilder();
    PictureBuilder(const PictureBuilder&) = delete;
    PictureBuilder& operator=(const PictureBuilder&) = delete;

    void add(const float* const* channels, int32_t frames);
    // Draws everything added so far into a temporary file beside path, which
    // replaces path with commit(); throws ToolError(kExitFile).
    void write(const std::string& path, const std::string& title);
    void commit();

private:
    struct Analysis;
    std::unique_ptr<Analysis> analysis_;
};

}  // namespace qlume
