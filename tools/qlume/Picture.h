// A picture of rendered audio: the waveform above a spectrogram (logarithmic
// frequency axis, dB colour scale), with labelled axes, written as PNG.
#pragma once

#include <string>
#include <vector>

namespace qlume {

// Throws ToolError(kExitFile) when the PNG cannot be written.
void writePicture(const std::string& path, const std::vector<std::vector<float>>& channels, int sampleRate,
                  const std::string& title);

}  // namespace qlume
