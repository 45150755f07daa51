// Writes rendered audio as WAV or FLAC (chosen by the file extension) in
// 32-bit float or 16/24-bit integer samples, and reads audio files back.
#pragma once

#include <sndfile.h>

#include <cstdint>
#include <string>
#include <vector>

namespace qlume {

enum class SampleFormat { Float32, Int16, Int24 };

// Sets a libsndfile file opened for writing as every output is written:
// integer samples clip at full scale instead of wrapping round, and float
// files get no PEAK chunk, whose time stamp would make the same render give
// different bytes.
void setUpForWriting(SNDFILE* file);

// "float", "16" or "24" (also "f32", "s16", "s24", "int16", "int24"); throws
// ToolError(kExitUsage) otherwise.
SampleFormat parseSampleFormat(const std::string& text);
const char* sampleFormatName(SampleFormat format);

// The format used when none is asked for: float for WAV, 24-bit for FLAC.
SampleFormat defaultFormatFor(const std::string& path);
// Throws ToolError(kExitUsage) for an unknown extension or a format the container lacks.
void checkOutputPath(const std::string& path, SampleFormat format);

// Writes channels of equal length; throws ToolError(kExitFile) on failure.
void writeAudioFile(const std::string& path, const std::vector<std::vector<float>>& channels, int32_t sampleRate,
                    SampleFormat format);

struct AudioData {
    std::vector<std::vector<float>> channels;
    int32_t sampleRate = 0;
};
AudioData readAudioFile(const std::string& path);

struct Levels {
    float peak = 0.0f;  // largest magnitude of any sample
    double rms = 0.0;   // over all channels and frames
};
Levels measureLevels(const std::vector<std::vector<float>>& channels);
// Level in dB full scale, with silence shown as -inf.
std::string formatDb(double amplitude);

}  // namespace qlume
