/*
 * Moves audio between planar float channels in memory and interleaved files that libsndfile
 * encodes or decodes, and measures the level of such channels. Writing goes from the path check
 * through opening and set-up to a loop that interleaves a bounded chunk at a time; reading takes
 * the whole file in one call and then splits it by channel. The extension of the path picks the
 * container and the SampleFormat picks the encoding inside it. Failures leave as ToolError, with
 * the exit code telling a wrong request from a file that could not be used.
 */
#include "tools/qlume/AudioFile.h"
#include "Text.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <filesystem>

#include "tools/qlume/AudioLibraries.h"
#include "tools/qlume/ToolError.h"

namespace qlume {

namespace {

std::string extensionOf(const std::string& path) { return lowerExtension(path); }

// Frames written per libsndfile call: bounds the interleaving buffer.
constexpr size_t kWriteChunk = 65536;

}  // namespace

SampleFormat parseSampleFormat(const std::string& text)
{
    if (text == "float" || text == "f32" || text == "32")
        return SampleFormat::Float32;
    if (text == "16" || text == "s16" || text == "int16")
        return SampleFormat::Int16;
    if (text == "24" || text == "s24" || text == "int24")
        return SampleFormat::Int24;
    throw ToolError(kExitUsage, "unknown sample format '" + text + "' (use float, 24 or 16)");
}

const char* sampleFormatName(SampleFormat format)
{
    // The switch has no default, so the return below it is reached only by a value outside the
    // three enumerators.
    switch (format) {
    case SampleFormat::Float32:
        return "32-bit float";
    case SampleFormat::Int16:
        return "16-bit";
    case SampleFormat::Int24:
        return "24-bit";
    }
    return "?";
}

SampleFormat defaultFormatFor(const std::string& path)
{
    return extensionOf(path) == ".flac" ? SampleFormat::Int24 : SampleFormat::Float32;
}

void checkOutputPath(const std::string& path, SampleFormat format)
{
    const std::string ext = extensionOf(path);
    // The comparisons include the dot, so a path without an extension is refused here too.
    if (ext != ".wav" && ext != ".flac")
        throw ToolError(kExitUsage, "output " + path + ": the extension must be .wav or .flac");
    if (ext == ".flac" && format == SampleFormat::Float32)
        throw ToolError(kExitUsage, "FLAC holds integer samples only: use --format 24 or 16");
}

// Must run before the first samples are written: libsndfile takes the PEAK setting only until
// audio data has gone out, and clipping affects only conversions that follow.
void setUpForWriting(SNDFILE* file)
{
    sndfileLibrary().command(file, SFC_SET_CLIPPING, nullptr, SF_TRUE);
    sndfileLibrary().command(file, SFC_SET_ADD_PEAK_CHUNK, nullptr, SF_FALSE);
}

void writeAudioFile(const std::string& path, const std::vector<std::vector<float>>& channels, int32_t sampleRate,
                    SampleFormat format)
{
    // Checked before the open, because opening for writing creates or truncates the file; a
    // refused request leaves an existing one untouched.
    checkOutputPath(path, format);
    SF_INFO info{};
    info.samplerate = sampleRate;
    info.channels = static_cast<int>(channels.size());
    const int container = extensionOf(path) == ".flac" ? SF_FORMAT_FLAC : SF_FORMAT_WAV;
    const int subtype = format == SampleFormat::Float32 ? SF_FORMAT_FLOAT
                        : format == SampleFormat::Int16 ? SF_FORMAT_PCM_16
                                                        : SF_FORMAT_PCM_24;
    info.format = container | subtype;
    SNDFILE* file = sndfileLibrary().open(path.c_str(), SFM_WRITE, &info);
    if (!file)
        throw ToolError(kExitFile, "cannot write " + path + ": " + sndfileLibrary().strerror(nullptr));
    setUpForWriting(file);
    // The first channel sets the frame count for all, so a shorter one would be read past its end.
    const size_t frames = channels.empty() ? 0 : channels[0].size();
    std::vector<float> interleaved;
    // 100000 frames go out as one chunk of 65536 and one of 34464.
    for (size_t start = 0; start < frames; start += kWriteChunk) {
        const size_t count = std::min(kWriteChunk, frames - start);
        interleaved.resize(count * channels.size());
        // Sample i of channel c lands at i * channels + c: in stereo, frame 3 of the second
        // channel goes to index 7.
        for (size_t i = 0; i < count; ++i)
            for (size_t c = 0; c < channels.size(); ++c)
                interleaved[i * channels.size() + c] = channels[c][start + i];
        if (sndfileLibrary().writefFloat(file, interleaved.data(), static_cast<sf_count_t>(count)) !=
            static_cast<sf_count_t>(count)) {
            // The reason is copied before the close, since the handle may not be used afterwards.
            const std::string reason = sndfileLibrary().strerror(file);
            sndfileLibrary().close(file);
            throw ToolError(kExitFile, "cannot write " + path + ": " + reason);
        }
    }
    // Closing can still flush data and complete the header, so its result decides whether the file
    // is whole.
    if (sndfileLibrary().close(file) != 0)
        throw ToolError(kExitFile, "cannot finish " + path);
}

AudioData readAudioFile(const std::string& path)
{
    SF_INFO info{};
    SNDFILE* file = sndfileLibrary().open(path.c_str(), SFM_READ, &info);
    // With no handle to ask, a null argument makes libsndfile describe the failed open.
    if (!file)
        throw ToolError(kExitFile, "cannot read " + path + ": " + sndfileLibrary().strerror(nullptr));
    std::vector<float> interleaved(static_cast<size_t>(info.frames) * static_cast<size_t>(info.channels));
    const sf_count_t got = sndfileLibrary().readfFloat(file, interleaved.data(), info.frames);
    sndfileLibrary().close(file);
    AudioData audio;
    audio.sampleRate = info.samplerate;
    // Sized by the frames that arrived, not by the header's count, so a file that ends early gives
    // shorter channels instead of a silent tail.
    audio.channels.assign(static_cast<size_t>(info.channels), std::vector<float>(static_cast<size_t>(got)));
    for (sf_count_t i = 0; i < got; ++i)
        for (int c = 0; c < info.channels; ++c)
            audio.channels[static_cast<size_t>(c)][static_cast<size_t>(i)] =
                interleaved[static_cast<size_t>(i) * static_cast<size_t>(info.channels) + static_cast<size_t>(c)];
    return audio;
}

Levels measureLevels(const std::vector<std::vector<float>>& channels)
{
    Levels levels;
    double sum = 0.0;
    size_t count = 0;
    for (const auto& channel : channels) {
        for (float x : channel) {
            levels.peak = std::max(levels.peak, std::fabs(x));
            // Summed in double, so that small squares still count in a long render.
            sum += static_cast<double>(x) * x;
        }
        count += channel.size();
    }
    // One mean over all samples: channels {1, 0} and {0, 0} give sqrt(1 / 4) = 0.5. No samples at
    // all give 0 instead of a division by zero.
    levels.rms = count ? std::sqrt(sum / static_cast<double>(count)) : 0.0;
    return levels;
}

std::string formatDb(double amplitude)
{
    // Written as a negated test so that NaN is caught along with zero and negative values, and
    // log10 sees only positive numbers. An amplitude of 0.5 gives "-6.0 dBFS".
    if (!(amplitude > 0.0))
        return "-inf dBFS";
    char text[32];
    std::snprintf(text, sizeof text, "%.1f dBFS", 20.0 * std::log10(amplitude));
    return text;
}

}  // namespace qlume
