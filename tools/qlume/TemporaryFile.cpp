#include "tools/qlume/TemporaryFile.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <cerrno>
#include <climits>
#include <csignal>
#include <cstring>
#include <filesystem>
#include <new>
#include <vector>

#include "tools/qlume/ToolError.h"

namespace fs = std::filesystem;

namespace qlume {

namespace {

// Temporary files the signal handlers remove: fixed slots of fixed size, so
// the handlers touch no heap. A render has two at most (audio and picture).
// The slots live in memory shared across fork, so the process supervising a
// render (Supervisor.h) can remove what a render that died left behind.
constexpr int kSlots = 8;
struct Slot {
    std::atomic<bool> used{false};
    char path[PATH_MAX] = {};
};
using Slots = std::array<Slot, kSlots>;
Slots* newSlots()
{
    void* shared = ::mmap(nullptr, sizeof(Slots), PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0);
    if (shared == MAP_FAILED) {
        static Slots local;
        return &local;
    }
    return new (shared) Slots();
}
Slots* slots = newSlots();

int claimSlot(const std::string& path)
{
    if (path.size() >= PATH_MAX)
        return -1;
    for (int i = 0; i < kSlots; ++i) {
        Slot& slot = (*slots)[static_cast<size_t>(i)];
        if (!slot.used.load()) {
            std::memcpy(slot.path, path.c_str(), path.size() + 1);
            slot.used.store(true);
            return i;
        }
    }
    return -1;
}

void releaseSlot(int index)
{
    if (index >= 0)
        (*slots)[static_cast<size_t>(index)].used.store(false);
}

void onTerminatingSignal(int signal)
{
    removeTemporaryFiles();
    ::signal(signal, SIG_DFL);
    ::raise(signal);
}

std::string folderOf(const std::string& path)
{
    const fs::path parent = fs::path(path).parent_path();
    return parent.empty() ? std::string(".") : parent.string();
}

}  // namespace

void removeTemporaryFiles()
{
    for (Slot& slot : *slots)
        if (slot.used.load())
            ::unlink(slot.path);
}

void installTemporaryFileCleanup()
{
    struct sigaction action {};
    action.sa_handler = onTerminatingSignal;
    sigemptyset(&action.sa_mask);
    for (int signal : {SIGINT, SIGTERM, SIGHUP})
        sigaction(signal, &action, nullptr);
    // A file size limit makes the write fail (EFBIG), handled as a write
    // error, instead of ending the process with the partial file left.
    ::signal(SIGXFSZ, SIG_IGN);
}

void detachTemporaryFiles() { slots = newSlots(); }

std::string temporaryPrefix(const std::string& target)
{
    std::string prefix = ".";
    prefix += fs::path(target).filename().string();
    prefix += ".part-";
    return prefix;
}

TemporaryFile::TemporaryFile(const std::string& target) : target_(target)
{
    std::string pattern = folderOf(target) + "/" + temporaryPrefix(target) + "XXXXXX";
    std::vector<char> name(pattern.begin(), pattern.end());
    name.push_back('\0');
    fd_ = ::mkstemp(name.data());
    if (fd_ < 0)
        throw ToolError(kExitFile, "cannot write " + target + ": " + std::strerror(errno));
    path_ = name.data();
    slot_ = claimSlot(path_);
    // The finished file gets the mode of the file it replaces, or what a new file would get.
    struct stat status {};
    mode_t mode = 0;
    if (::stat(target.c_str(), &status) == 0) {
        mode = status.st_mode & 07777;
    } else {
        const mode_t mask = ::umask(0);
        ::umask(mask);
        mode = 0666 & ~mask;
    }
    ::fchmod(fd_, mode);
}

TemporaryFile::~TemporaryFile()
{
    if (fd_ >= 0)
        ::close(fd_);
    if (!committed_)
        ::unlink(path_.c_str());
    releaseSlot(slot_);
}

int TemporaryFile::releaseDescriptor()
{
    const int fd = fd_;
    fd_ = -1;
    return fd;
}

void writeFileWhole(const std::string& target, std::span<const uint8_t> bytes)
{
    TemporaryFile temporary(target);
    const int fd = temporary.releaseDescriptor();
    auto fail = [&](int error) {
        ::close(fd);
        return ToolError(kExitFile, "cannot write " + target + ": " + std::strerror(error));
    };
    size_t done = 0;
    while (done < bytes.size()) {
        const ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            throw fail(n < 0 ? errno : ENOSPC);
        done += static_cast<size_t>(n);
    }
    if (::fsync(fd) != 0 && errno != EINVAL)
        throw fail(errno);
    if (::close(fd) != 0)
        throw ToolError(kExitFile, "cannot write " + target + ": " + std::strerror(errno));
    temporary.commit();
}

void TemporaryFile::commit()
{
    if (fd_ >= 0) {
        ::close(fd_);
        fd_ = -1;
    }
    if (::rename(path_.c_str(), target_.c_str()) != 0)
        throw ToolError(kExitFile, "cannot write " + target_ + ": " + std::strerror(errno));
    committed_ = true;
    releaseSlot(slot_);
    slot_ = -1;
}

}  // namespace qlume
