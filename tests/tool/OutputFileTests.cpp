// The streaming audio writer gives the bytes libsndfile writes straight to
// a file, whatever the format, the block sizes and the file's length (below
// and beyond what it holds in memory before writing), and it reports a
// failed write with the system's reason, leaving no partial file.
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cmath>
#include <csignal>
#include <string>
#include <vector>

#include "tests/tool/ToolTestSupport.h"
#include "tools/qlume/AudioFile.h"
#include "tools/qlume/OutputFile.h"
#include "tools/qlume/ToolError.h"

namespace {

using qlume::SampleFormat;
using namespace tooltest;

// A chirp past full scale now and then, so clipping and every bit count.
std::vector<std::vector<float>> testSignal(int channels, size_t frames)
{
    std::vector<std::vector<float>> out(static_cast<size_t>(channels), std::vector<float>(frames));
    for (int c = 0; c < channels; ++c)
        for (size_t i = 0; i < frames; ++i)
            out[static_cast<size_t>(c)][i] =
                1.2f * std::sin(0.001f * static_cast<float>(i) * static_cast<float>(i % 977) + static_cast<float>(c));
    return out;
}

void writeInBlocks(const std::string& path, const std::vector<std::vector<float>>& signal, SampleFormat format,
                   size_t block)
{
    qlume::AudioWriter writer(path, 48000, static_cast<int32_t>(signal.size()), format);
    std::vector<const float*> at(signal.size());
    for (size_t start = 0; start < signal[0].size(); start += block) {
        const size_t n = std::min(block, signal[0].size() - start);
        for (size_t c = 0; c < signal.size(); ++c)
            at[c] = signal[c].data() + start;
        writer.write(at.data(), static_cast<int32_t>(n));
    }
    writer.finish();
}

TEST(AudioWriter, WritesTheBytesOfLibsndfileWritingStraightToTheFile)
{
    TempDir dir;
    struct Case {
        const char* extension;
        SampleFormat format;
        int channels;
        size_t frames;
        size_t block;
    };
    // 600 000 stereo float frames are 4.8 MB: beyond the bytes held in memory.
    const Case cases[] = {
        {"wav", SampleFormat::Float32, 2, 48000, 128},   {"wav", SampleFormat::Float32, 2, 600000, 65536},
        {"wav", SampleFormat::Float32, 1, 1, 1},         {"wav", SampleFormat::Int16, 2, 48000, 100},
        {"wav", SampleFormat::Int24, 3, 600000, 4096},   {"flac", SampleFormat::Int16, 2, 48000, 128},
        {"flac", SampleFormat::Int24, 2, 600000, 16384}, {"wav", SampleFormat::Float32, 2, 0, 128},
    };
    for (const Case& c : cases) {
        const std::string label = std::string(c.extension) + " " + qlume::sampleFormatName(c.format) + " " +
                                  std::to_string(c.channels) + "x" + std::to_string(c.frames);
        const auto signal = testSignal(c.channels, c.frames);
        const std::string written = dir.file("written." + std::string(c.extension));
        const std::string reference = dir.file("reference." + std::string(c.extension));
        writeInBlocks(written, signal, c.format, c.block);
        qlume::writeAudioFile(reference, signal, 48000, c.format);
        const std::vector<uint8_t> bytes = readBytes(written);
        EXPECT_GT(bytes.size(), 40u) << label;
        EXPECT_TRUE(bytes == readBytes(reference)) << label << ": " << bytes.size() << " bytes";
    }
    EXPECT_EQ(partialFiles(dir.path()), 0u);
}

TEST(AudioWriter, AFailedWriteNamesTheSystemsReasonAndLeavesNoFile)
{
    TempDir dir;
    const std::string path = dir.file("big.wav");
    // In a child with a file size limit of 1 MB, below what is held in
    // memory (the failure comes when the bytes go out) and beyond it.
    for (size_t frames : {size_t{200000}, size_t{1000000}}) {
        const pid_t child = ::fork();
        ASSERT_GE(child, 0);
        if (child == 0) {
            const rlimit limit{1 << 20, 1 << 20};
            ::setrlimit(RLIMIT_FSIZE, &limit);
            ::signal(SIGXFSZ, SIG_IGN);
            int code = 1;
            try {
                writeInBlocks(path, testSignal(2, frames), SampleFormat::Float32, 4096);
            } catch (const qlume::ToolError& error) {
                code = std::string(error.what()) == "cannot write " + path + ": File too large" ? 0 : 2;
            }
            ::_exit(code);
        }
        int status = 0;
        ::waitpid(child, &status, 0);
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << frames << " frames: status " << status;
        EXPECT_FALSE(fileExists(path));
        EXPECT_EQ(partialFiles(dir.path()), 0u);
    }
}

}  // namespace
