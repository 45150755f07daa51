/*
 * Takes rendered audio as separate channels and writes it interleaved, either to a WAV or FLAC
 * file through libsndfile or as a WAV stream to standard output. For a file, libsndfile calls back
 * into FileBuffer, which holds the bytes and passes them to the temporary file's descriptor with
 * pwrite. The constructor picks the route, write() may follow many times, and finish() comes last:
 * it closes, flushes and commits a file, or tries to fill in the stream's header. A writer
 * destroyed before finish() has committed drops its temporary file through abandon().
 */
#include "tools/qlume/OutputFile.h"
#include "Text.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <climits>
#include <cmath>
#include <csignal>
#include <cstring>
#include <filesystem>
#include <utility>

#include "tools/qlume/AudioFile.h"
#include "tools/qlume/AudioLibraries.h"
#include "tools/qlume/ToolError.h"

namespace fs = std::filesystem;

namespace qlume {

namespace {

std::string folderOf(const std::string& path)
{
    // A bare name such as out.wav has an empty parent path, which neither is_directory nor access
    // could look up, so it becomes ".".
    const fs::path parent = fs::path(path).parent_path();
    return parent.empty() ? std::string(".") : parent.string();
}

std::string extensionOf(const std::string& path) { return lowerExtension(path); }

// Frames interleaved and written per call.
constexpr size_t kChunk = 4096;
// A file's bytes held before they go to the kernel: a write costs a fixed
// part besides its bytes, and libsndfile makes one per call and per header
// update (a one-second stereo float item, 384 KB, fits whole).
constexpr size_t kFileBufferBytes = size_t{4} << 20;

// Stores the low bytes of value, least significant first, whatever the machine's own byte order:
// 0x1234 in 2 bytes becomes 34 12. A negative sample cast to uint32_t keeps its two's complement
// bits, so -1 in 3 bytes becomes FF FF FF.
void putLe(unsigned char* to, uint32_t value, int bytes)
{
    for (int i = 0; i < bytes; ++i)
        to[i] = static_cast<unsigned char>(value >> (8 * i));
}

}  // namespace

// The file libsndfile writes, as its virtual I/O: the bytes from `held` on
// stay in memory until kFileBufferBytes are there or the file is finished;
// anything before goes to the descriptor at once (a header filled in at the
// end). The first failed write's errno is kept for the message.
struct AudioWriter::FileBuffer {
    // Becomes -1 once finish() has taken the descriptor over, so abandon() does not close it a
    // second time.
    int fd = -1;
    sf_count_t held = 0;  // file offset of bytes[0]
    // Where libsndfile's next read or write happens; it may lie before, inside or past the held
    // bytes.
    sf_count_t position = 0;
    // The end of the file as libsndfile sees it, on disk and in memory together: after a write,
    // held + bytes.size() equals it. A seek alone does not change it.
    sf_count_t length = 0;
    std::vector<unsigned char> bytes;
    int error = 0;

    // Writes at an explicit offset, so the descriptor's own position plays no part, and loops
    // because pwrite may take less than it was given.
    bool put(const unsigned char* data, size_t size, sf_count_t at)
    {
        while (size > 0) {
            const ssize_t n = ::pwrite(fd, data, size, static_cast<off_t>(at));
            if (n < 0 && errno == EINTR)
                continue;
            if (n <= 0) {
                // A pwrite that returns 0 sets no errno, so ENOSPC stands for it; otherwise error
                // would stay 0 and failure() would have no system reason to give.
                if (error == 0)
                    error = n < 0 ? errno : ENOSPC;
                return false;
            }
            data += n;
            size -= static_cast<size_t>(n);
            at += n;
        }
        return true;
    }
    bool flush()
    {
        const bool ok = put(bytes.data(), bytes.size(), held);
        // Moves on even when put() failed, so that held and the emptied bytes still add up to
        // length; the failure lives on in error and in the result. clear() keeps the reserved
        // memory for the next round.
        held += static_cast<sf_count_t>(bytes.size());
        bytes.clear();
        return ok;
    }

    static FileBuffer& of(void* user) { return *static_cast<FileBuffer*>(user); }
    static sf_count_t fileLength(void* user) { return of(user).length; }
    static sf_count_t seek(sf_count_t offset, int whence, void* user)
    {
        // Seeking past the end is allowed and moves position only; the gap gets its zeros when
        // write() comes to it.
        FileBuffer& f = of(user);
        const sf_count_t base = whence == SEEK_CUR ? f.position : whence == SEEK_END ? f.length : 0;
        if (base + offset < 0)
            return -1;
        f.position = base + offset;
        return f.position;
    }
    static sf_count_t tell(void* user) { return of(user).position; }
    // Serves offsets from held on out of memory and earlier ones from the descriptor, so a read
    // across the border takes two turns. With held 100, position 90 and 30 bytes wanted, pread
    // gives 10 and memory the other 20. The result is short at the end of the file or after a
    // failed pread.
    static sf_count_t read(void* to, sf_count_t count, void* user)
    {
        FileBuffer& f = of(user);
        auto* out = static_cast<unsigned char*>(to);
        sf_count_t done = 0;
        while (done < count && f.position < f.length) {
            const sf_count_t want = std::min(count - done, f.length - f.position);
            sf_count_t got = 0;
            if (f.position >= f.held) {
                got = std::min(want, f.held + static_cast<sf_count_t>(f.bytes.size()) - f.position);
                std::memcpy(out + done, f.bytes.data() + (f.position - f.held), static_cast<size_t>(got));
            } else {
                const ssize_t n = ::pread(f.fd, out + done, static_cast<size_t>(std::min(want, f.held - f.position)),
                                          static_cast<off_t>(f.position));
                if (n <= 0)
                    break;
                got = n;
            }
            done += got;
            f.position += got;
        }
        return done;
    }
    static sf_count_t write(const void* from, sf_count_t count, void* user)
    {
        FileBuffer& f = of(user);
        const auto* data = static_cast<const unsigned char*>(from);
        const auto size = static_cast<size_t>(count);
        if (f.position < f.held) {
            // Before the held bytes (a header filled in after a flush): to the
            // descriptor, and whatever reaches into the held bytes there too.
            const size_t direct = static_cast<size_t>(std::min<sf_count_t>(count, f.held - f.position));
            if (!f.put(data, direct, f.position))
                return 0;
            // length needs no update here, as held is never beyond it.
            f.position += static_cast<sf_count_t>(direct);
            if (direct == size)
                return count;
            return static_cast<sf_count_t>(direct) +
                   write(data + direct, count - static_cast<sf_count_t>(direct), user);
        }
        const auto at = static_cast<size_t>(f.position - f.held);
        if (at > f.bytes.size())
            f.bytes.resize(at, 0);  // a gap left by a seek reads as zeros, as in a file
        // Bytes already held are overwritten and the rest is appended: with 10 held, at 6 and size
        // 8, 4 bytes are replaced and 4 added.
        const size_t overlap = std::min(size, f.bytes.size() - at);
        std::memcpy(f.bytes.data() + at, data, overlap);
        f.bytes.insert(f.bytes.end(), data + overlap, data + size);
        f.position += count;
        f.length = std::max(f.length, f.position);
        // Returning 0 makes libsndfile count the write as failed, although position and length
        // have already moved on.
        if (f.bytes.size() >= kFileBufferBytes && !f.flush())
            return 0;
        return count;
    }
};

void checkOutputFolder(const std::string& path)
{
    const std::string folder = folderOf(path);
    std::error_code error;
    // The error_code picks the overload that does not throw; a path that cannot be examined then
    // simply counts as no folder.
    if (!fs::is_directory(folder, error))
        throw ToolError(kExitFile, "cannot write " + path + ": the folder " + folder + " does not exist");
    // Making a file in a folder takes both write and search permission on it.
    if (::access(folder.c_str(), W_OK | X_OK) != 0)
        throw ToolError(kExitFile, "cannot write " + path + ": the folder " + folder + " is not writable");
    if (fs::is_directory(path, error))
        throw ToolError(kExitFile, "cannot write " + path + ": it is a folder");
}

AudioWriter::AudioWriter(const std::string& target, int32_t sampleRate, int32_t channels, SampleFormat format)
    : target_(target), channels_(channels), format_(format), sampleRate_(sampleRate)
{
    interleaved_.resize(kChunk * static_cast<size_t>(channels));
    if (target == "-") {
        stream_ = true;
        // Four bytes a sample fits the widest format, Float32; the integer formats fill less of
        // it.
        bytes_.resize(kChunk * static_cast<size_t>(channels) * 4);
        // The size is unknown until the last write(), so the placeholder goes out first. finish()
        // finds this header again by counting back from the end of the audio.
        writeStreamHeader(0xFFFFFFFFu);
        return;
    }
    checkOutputPath(target, format);
    SF_INFO info{};
    info.samplerate = sampleRate;
    info.channels = channels;
    const int container = extensionOf(target) == ".flac" ? SF_FORMAT_FLAC : SF_FORMAT_WAV;
    const int subtype = format == SampleFormat::Float32 ? SF_FORMAT_FLOAT
                        : format == SampleFormat::Int16 ? SF_FORMAT_PCM_16
                                                        : SF_FORMAT_PCM_24;
    info.format = container | subtype;
    // Asked before the temporary file is made, so a refused combination leaves nothing on disk.
    if (!sndfileLibrary().formatCheck(&info))
        throw ToolError(kExitUsage, "a " + std::string(container == SF_FORMAT_FLAC ? "FLAC" : "WAV") +
                                        " file cannot hold " + std::to_string(channels) + " channels");
    temporary_ = std::make_unique<TemporaryFile>(target);
    buffer_ = std::make_unique<FileBuffer>();
    // From here on the descriptor is this class's to close, in finish() or abandon().
    buffer_->fd = temporary_->releaseDescriptor();
    buffer_->bytes.reserve(kFileBufferBytes);
    SF_VIRTUAL_IO io{&FileBuffer::fileLength, &FileBuffer::seek, &FileBuffer::read, &FileBuffer::write,
                     &FileBuffer::tell};
    // libsndfile gets the raw FileBuffer pointer as its user data, so buffer_ must stay in place
    // until the SNDFILE is closed.
    SNDFILE* file = sndfileLibrary().openVirtual(&io, SFM_WRITE, &info, buffer_.get());
    if (!file)
        throw ToolError(kExitFile, "cannot write " + target + ": " + failure(sndfileLibrary().strerror(nullptr)));
    file_ = file;
    setUpForWriting(file);
}

AudioWriter::~AudioWriter() { abandon(); }

// The order matters: closing the SNDFILE may still write through the callbacks, so the buffer and
// its descriptor go after it. Each step checks or resets its member, which lets the destructor
// call this after finish() too.
void AudioWriter::abandon()
{
    if (file_) {
        sndfileLibrary().close(static_cast<SNDFILE*>(file_));
        file_ = nullptr;
    }
    if (buffer_ && buffer_->fd >= 0)
        ::close(buffer_->fd);
    buffer_.reset();
    temporary_.reset();
}

std::string AudioWriter::failure(const std::string& fallback) const
{
    // The recorded errno goes first, since libsndfile learns from the callbacks merely that a
    // write came up short.
    return buffer_ && buffer_->error != 0 ? std::string(std::strerror(buffer_->error)) : fallback;
}

void AudioWriter::writeStream(const void* data, size_t bytes)
{
    const auto* p = static_cast<const unsigned char*>(data);
    // A pipe may accept part of the data, so the loop goes on until all of it is out.
    while (bytes > 0) {
        const ssize_t n = ::write(STDOUT_FILENO, p, bytes);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            throw ToolError(kExitFile, std::string("cannot write the audio to standard output: ") +
                                           (n < 0 ? std::strerror(errno) : "nothing written"));
        p += n;
        bytes -= static_cast<size_t>(n);
    }
}

// A canonical 44-byte header: RIFF, a 16-byte fmt chunk (PCM or IEEE float) and data.
void AudioWriter::writeStreamHeader(uint32_t dataBytes)
{
    const int bits = format_ == SampleFormat::Int16 ? 16 : format_ == SampleFormat::Int24 ? 24 : 32;
    // Bytes in one frame: 2 channels of Int24 give 2 * 3 = 6.
    const uint32_t blockAlign = static_cast<uint32_t>(channels_) * static_cast<uint32_t>(bits / 8);
    unsigned char header[44] = {'R', 'I', 'F', 'F', 0, 0, 0, 0, 'W', 'A', 'V', 'E', 'f', 'm', 't', ' '};
    // The RIFF size leaves out its own first 8 bytes, hence 44 - 8 = 36 more than the data: 4000
    // bytes of audio give 4036. The placeholder is passed through as it is, because adding 36
    // would wrap it to 35.
    putLe(header + 4, dataBytes == 0xFFFFFFFFu ? 0xFFFFFFFFu : dataBytes + 36, 4);
    putLe(header + 16, 16, 4);
    putLe(header + 20, format_ == SampleFormat::Float32 ? 3 : 1, 2);
    putLe(header + 22, static_cast<uint32_t>(channels_), 2);
    putLe(header + 24, static_cast<uint32_t>(sampleRate_), 4);
    putLe(header + 28, static_cast<uint32_t>(sampleRate_) * blockAlign, 4);
    putLe(header + 32, blockAlign, 2);
    putLe(header + 34, static_cast<uint32_t>(bits), 2);
    std::memcpy(header + 36, "data", 4);
    putLe(header + 40, dataBytes, 4);
    writeStream(header, sizeof header);
}

void AudioWriter::write(const float* const* channels, int32_t frames)
{
    const auto ch = static_cast<size_t>(channels_);
    // Each channel must hold at least frames samples. 10000 frames go out as 4096, 4096 and 1808,
    // so the two work buffers never need to grow.
    for (size_t start = 0; start < static_cast<size_t>(frames); start += kChunk) {
        const size_t count = std::min(kChunk, static_cast<size_t>(frames) - start);
        if (ch == 2) {  // the common case, in a loop the compiler turns into vector shuffles
            const float* left = channels[0] + start;
            const float* right = channels[1] + start;
            float* out = interleaved_.data();
            for (size_t i = 0; i < count; ++i) {
                out[2 * i] = left[i];
                out[2 * i + 1] = right[i];
            }
        } else {
            for (size_t i = 0; i < count; ++i)
                for (size_t c = 0; c < ch; ++c)
                    interleaved_[i * ch + c] = channels[c][start + i];
        }
        if (stream_) {
            const size_t samples = count * ch;
            size_t bytes = 0;
            if (format_ == SampleFormat::Float32) {
                // Floats go out as they are, with no clipping of values beyond 1.0.
                std::memcpy(bytes_.data(), interleaved_.data(), samples * 4);
                bytes = samples * 4;
            } else {
                const bool wide = format_ == SampleFormat::Int24;
                const double scale = wide ? 8388608.0 : 32768.0;
                const int width = wide ? 3 : 2;
                for (size_t s = 0; s < samples; ++s) {
                    // For Int16, 0.5 becomes 16384 and -1.0 becomes -32768, while 1.0 would be
                    // 32768 and is held to 32767. The finite test on the next step turns NaN into
                    // silence, as converting it to an integer is undefined.
                    const double x = std::clamp(std::nearbyint(interleaved_[s] * scale), -scale, scale - 1.0);
                    putLe(bytes_.data() + s * static_cast<size_t>(width),
                          static_cast<uint32_t>(static_cast<int32_t>(std::isfinite(x) ? x : 0.0)), width);
                }
                bytes = samples * static_cast<size_t>(width);
            }
            writeStream(bytes_.data(), bytes);
        } else if (sndfileLibrary().writefFloat(static_cast<SNDFILE*>(file_), interleaved_.data(),
                                                static_cast<sf_count_t>(count)) != static_cast<sf_count_t>(count)) {
            throw ToolError(kExitFile, "cannot write " + target_ + ": " +
                                           failure(sndfileLibrary().strerror(static_cast<SNDFILE*>(file_))));
        }
        // Counted after the chunk was accepted; finish() works out the stream's data size from
        // this.
        frames_ += static_cast<int64_t>(count);
    }
}

void AudioWriter::finish()
{
    if (stream_) {
        // A file on standard output gets its real sizes; a pipe keeps 0xFFFFFFFF.
        const int bits = format_ == SampleFormat::Int16 ? 16 : format_ == SampleFormat::Int24 ? 24 : 32;
        const uint64_t data = static_cast<uint64_t>(frames_) * static_cast<uint64_t>(channels_) * (bits / 8);
        // Appending writes land at the end whatever the position, so the header stays as it is then.
        const int flags = ::fcntl(STDOUT_FILENO, F_GETFL);
        if (flags < 0 || (flags & O_APPEND))
            return;
        // A pipe fails here with -1 and keeps its placeholder. The header is sought relative to
        // the end, so output that began at offset 100 of a file still works: with 192000 data
        // bytes, end is 192144 and headerAt 100.
        const off_t end = ::lseek(STDOUT_FILENO, 0, SEEK_CUR);
        const auto headerAt = static_cast<off_t>(end - static_cast<off_t>(data) - 44);
        // A size that does not fit the 32-bit fields leaves the placeholder in place.
        if (end >= 0 && headerAt >= 0 && data + 36 < 0xFFFFFFFFull && ::lseek(STDOUT_FILENO, headerAt, SEEK_SET) >= 0) {
            // The position goes back to the end afterwards, so whatever is written to standard
            // output next follows the audio.
            writeStreamHeader(static_cast<uint32_t>(data));
            ::lseek(STDOUT_FILENO, end, SEEK_SET);
        }
        return;
    }
    SNDFILE* file = static_cast<SNDFILE*>(file_);
    // Cleared before the close, so a throw further down cannot lead abandon() to close it again.
    file_ = nullptr;
    const bool closed = sndfileLibrary().close(file) == 0;
    // Must follow the close, during which libsndfile may still write header bytes into the buffer.
    const bool flushed = buffer_->flush();
    const int fd = std::exchange(buffer_->fd, -1);
    // close itself can report a write that failed late, so its errno counts unless an earlier one
    // is already kept.
    if (::close(fd) != 0 && buffer_->error == 0)
        buffer_->error = errno;
    if (!flushed || buffer_->error != 0)
        throw ToolError(kExitFile, "cannot write " + target_ + ": " + failure(""));
    if (!closed)
        throw ToolError(kExitFile, "cannot finish " + target_ + " (is the disk full?)");
    // Reached after the bytes are written and the descriptor closed without error; a throw before
    // this leaves the target as it was.
    temporary_->commit();
}

}  // namespace qlume
