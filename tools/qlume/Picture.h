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

namespace qlume {

// Throws ToolError: kExitUsage unless path ends in .png, kExitFile unless its
// folder exists and is writable.
void checkPicturePath(const std::string& path);

class PictureBuilder {
public:
    // Opens the picture module (Module.h) and starts a picture; throws ToolError.
    static std::unique_ptr<PictureBuilder> make(int sampleRate, int channels);
    virtual ~PictureBuilder() = default;

    virtual void add(const float* const* channels, int32_t frames) = 0;
    // Draws everything added so far into a temporary file beside path, which
    // replaces path with commit(); throws ToolError(kExitFile).
    virtual void write(const std::string& path, const std::string& title) = 0;
    virtual void commit() = 0;
};

}  // namespace qlume
