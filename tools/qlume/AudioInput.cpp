/*
 * Streams an audio file or standard input as blocks of planar floats at the render's rate. The
 * constructor opens and vets the source, and convertTo, called before the first read, adds a
 * resampler if the rates differ. Each read calls refill until enough frames wait in ready_ or the
 * source runs dry; refill moves one chunk from the file into raw_ and from there, copied or
 * resampled, to the end of ready_. Both buffers are interleaved, and read separates the channels.
 */
#include "tools/qlume/AudioInput.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstring>

#include "tools/qlume/AudioLibraries.h"
#include "tools/qlume/ToolError.h"

namespace qlume {

namespace {

// Frames read from the file per libsndfile call.
constexpr size_t kReadChunk = 4096;
// More input channels than any audio file sensibly holds are refused.
constexpr int kMaxChannels = 256;

}  // namespace

// A constructor that throws never has its destructor run, so each refusal after a successful open
// closes the file itself.
AudioInput::AudioInput(const std::string& path) : name_(path == "-" ? "standard input" : path)
{
    SF_INFO info{};
    SNDFILE* file = nullptr;
    if (path == "-") {
        // SF_FALSE leaves the descriptor open when libsndfile closes the file, so standard input
        // stays the process's own.
        file = sndfileLibrary().openFd(STDIN_FILENO, SFM_READ, &info, SF_FALSE);
    } else {
        struct stat status {};
        if (::stat(path.c_str(), &status) != 0)
            throw ToolError(kExitFile, "cannot read input " + path + ": " + std::strerror(errno));
        // stat follows symbolic links, so a link to a regular file passes, while a directory or a
        // named pipe is turned away before libsndfile opens it.
        if (!S_ISREG(status.st_mode))
            throw ToolError(kExitFile, "input " + path + " is not a regular file");
        file = sndfileLibrary().open(path.c_str(), SFM_READ, &info);
    }
    if (!file)
        throw ToolError(kExitFile, "cannot read input " + name_ + ": " + sndfileLibrary().strerror(nullptr));
    file_ = file;
    // The mask keeps only the container, dropping sample encoding and byte order, so WAV files of
    // any encoding compare equal.
    const int major = info.format & SF_FORMAT_TYPEMASK;
    if (major != SF_FORMAT_WAV && major != SF_FORMAT_WAVEX && major != SF_FORMAT_FLAC && major != SF_FORMAT_RF64) {
        sndfileLibrary().close(file);
        file_ = nullptr;
        throw ToolError(kExitFile, "input " + name_ + " is neither WAV nor FLAC");
    }
    // The upper limit also bounds raw_: 4096 frames of 256 channels are 1048576 floats. The lower
    // ones keep later divisions by channel count and file rate away from zero.
    if (info.channels < 1 || info.channels > kMaxChannels || info.samplerate < 1) {
        sndfileLibrary().close(file);
        file_ = nullptr;
        throw ToolError(kExitFile, "input " + name_ + " has " + std::to_string(info.channels) + " channels at " +
                                       std::to_string(info.samplerate) + " Hz; that is not audio to play");
    }
    channels_ = info.channels;
    fileRate_ = info.samplerate;
    // A pipe gives no length (libsndfile reports the largest count then).
    if (path != "-" && info.frames >= 0 && info.frames < SF_COUNT_MAX)
        fileFrames_ = info.frames;
    expectedFrames_ = fileFrames_;
    raw_.resize(kReadChunk * static_cast<size_t>(channels_));
}

AudioInput::~AudioInput()
{
    if (resampler_)
        soxrLibrary().destroy(static_cast<soxr_t>(resampler_));
    if (file_)
        sndfileLibrary().close(static_cast<SNDFILE*>(file_));
}

// Makes more frames ready at the render's rate; false when nothing more comes.
bool AudioInput::refill()
{
    const auto ch = static_cast<size_t>(channels_);
    // Keep what was not handed out yet at the front.
    if (readyOffset_ > 0) {
        // Moving forward over an overlapping range works because the target lies before the
        // source. With 5000 frames ready and 4800 handed out, the last 200 go to the front.
        std::move(ready_.begin() + static_cast<std::ptrdiff_t>(readyOffset_ * ch),
                  ready_.begin() + static_cast<std::ptrdiff_t>(readyFrames_ * ch), ready_.begin());
        readyFrames_ -= readyOffset_;
        readyOffset_ = 0;
    }
    size_t got = 0;
    // After the end of the file got stays 0, which the code below takes as an end without a
    // resampler and as a flush with one.
    if (!fileEnded_) {
        const sf_count_t n =
            sndfileLibrary().readfFloat(static_cast<SNDFILE*>(file_), raw_.data(), static_cast<sf_count_t>(kReadChunk));
        // Zero frames can mean the end or a failure, and only the error state tells them apart.
        if (n < 0 || (n == 0 && sndfileLibrary().error(static_cast<SNDFILE*>(file_)) != SF_ERR_NO_ERROR))
            throw ToolError(kExitFile, "cannot read input " + name_ + ": " +
                                           sndfileLibrary().strerror(static_cast<SNDFILE*>(file_)));
        got = static_cast<size_t>(n);
        if (got == 0)
            fileEnded_ = true;
        // NaN or infinity in a float file is the file's fault: caught here it
        // is named as such, instead of coming out of the chain as if a
        // plug-in had made it.
        const auto bad = std::find_if(raw_.begin(), raw_.begin() + static_cast<std::ptrdiff_t>(got * ch),
                                      [](float x) { return !std::isfinite(x); });
        if (bad != raw_.begin() + static_cast<std::ptrdiff_t>(got * ch)) {
            // An index counts samples, so in stereo index 5 is frame 2, channel 2. framesRead_
            // still holds the frames of earlier chunks here, which makes the reported frame count
            // from the start of the file; it must grow only after this check.
            const auto at = static_cast<size_t>(bad - raw_.begin());
            throw ToolError(kExitFile, "input " + name_ + ": frame " +
                                           std::to_string(framesRead_ + static_cast<int64_t>(at / ch)) + " (channel " +
                                           std::to_string(at % ch + 1) +
                                           ") holds NaN or infinity; an input must hold finite samples");
        }
        framesRead_ += static_cast<int64_t>(got);
    }
    if (!resampler_) {
        if (got == 0)
            return false;
        ready_.resize((readyFrames_ + got) * ch);
        std::copy(raw_.begin(), raw_.begin() + static_cast<std::ptrdiff_t>(got * ch),
                  ready_.begin() + static_cast<std::ptrdiff_t>(readyFrames_ * ch));
        readyFrames_ += got;
        return true;
    }
    // The resampler takes all of the chunk (or, at the end, nothing: a flush)
    // and gives what it can; its delay comes out in the flush.
    auto* soxr = static_cast<soxr_t>(resampler_);
    size_t consumed = 0;
    bool produced = false;
    do {
        // Room for 16384 output frames per call. When a high ratio fills it, the resampler leaves
        // input unconsumed and the loop comes round again with the rest.
        const size_t room = kReadChunk * 4;
        ready_.resize((readyFrames_ + room) * ch);
        size_t done = 0, made = 0;
        // A null input is how soxr is told that no more will come and that it should give out what
        // it holds back.
        const float* in = got > 0 ? raw_.data() + consumed * ch : nullptr;
        soxr_error_t error =
            soxrLibrary().process(soxr, in, got - consumed, &done, ready_.data() + readyFrames_ * ch, room, &made);
        if (error)
            throw ToolError(kExitInternal, std::string("converting the input's rate failed: ") + error);
        consumed += done;
        readyFrames_ += made;
        // Cuts the unused room off again, so ready_ ends at its last valid frame.
        ready_.resize(readyFrames_ * ch);
        produced = produced || made > 0;
        if (got == 0 && made == 0)
            break;
    } while (consumed < got);
    // A chunk that was swallowed without output still counts as progress, because its frames come
    // later. Only a flush that yields nothing ends the input.
    return produced || got > 0;
}

// Needs one pointer per channel in out, each with room for frames samples. Asked for 512 with 200
// left, it copies 200, zeroes the other 312 and returns 200.
int32_t AudioInput::read(float* const* out, int32_t frames)
{
    const auto ch = static_cast<size_t>(channels_);
    const auto wanted = static_cast<size_t>(frames);
    // ended_ is set only when a read comes up short: an input that ends exactly on a block
    // boundary reports its end at the next read, which returns 0.
    while (!ended_ && readyFrames_ - readyOffset_ < wanted)
        if (!refill())
            ended_ = true;
    const size_t count = std::min(wanted, readyFrames_ - readyOffset_);
    for (size_t c = 0; c < ch; ++c) {
        float* to = out[c];
        const float* from = ready_.data() + readyOffset_ * ch + c;
        for (size_t i = 0; i < count; ++i)
            to[i] = from[i * ch];
        std::fill(to + count, to + wanted, 0.0f);
    }
    readyOffset_ += count;
    return static_cast<int32_t>(count);
}

void AudioInput::convertTo(int32_t renderRate)
{
    // Equal rates leave resampler_ null, which makes refill copy directly, and libsoxr is not
    // asked for.
    if (renderRate == fileRate_)
        return;
    // An unknown length stays -1. Otherwise 1000 frames from 44100 to 48000 Hz give 1088.4,
    // rounded to 1088.
    if (fileFrames_ >= 0)
        expectedFrames_ = std::llround(static_cast<double>(fileFrames_) * renderRate / fileRate_);
    soxr_error_t error = nullptr;
    // Interleaved floats on both sides, matching the layout of raw_ and ready_.
    const soxr_io_spec_t io = soxrLibrary().ioSpec(SOXR_FLOAT32_I, SOXR_FLOAT32_I);
    const soxr_quality_spec_t quality = soxrLibrary().qualitySpec(SOXR_HQ, 0);
    resampler_ =
        soxrLibrary().create(fileRate_, renderRate, static_cast<unsigned>(channels_), &error, &io, &quality, nullptr);
    if (!resampler_ || error)
        throw ToolError(kExitInternal, std::string("cannot convert the input's rate: ") + (error ? error : "?"));
}

}  // namespace qlume
