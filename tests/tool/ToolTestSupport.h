// Helpers for the qlume tool tests: running the built tool, temporary files,
// and building small MIDI files byte by byte.
#pragma once

#include <sys/wait.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

namespace tooltest {

struct RunResult {
    int exitCode = -1;
    std::string output;  // standard output and standard error together
};

// Runs a shell command line (arguments already quoted) and collects its output.
inline RunResult runShell(const std::string& commandLine)
{
    RunResult result;
    FILE* pipe = popen((commandLine + " 2>&1").c_str(), "r");
    if (!pipe)
        return result;
    char buffer[4096];
    size_t n;
    while ((n = fread(buffer, 1, sizeof buffer, pipe)) > 0)
        result.output.append(buffer, n);
    const int status = pclose(pipe);
    result.exitCode = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    return result;
}

inline std::string quote(const std::string& arg)
{
    std::string out = "'";
    for (char c : arg)
        out += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return out + "'";
}

// Runs the qlume tool with these arguments.
// Under the sanitizer build, leaks of Debian's libraries are suppressed (see lsan.supp).
inline RunResult runTool(const std::vector<std::string>& args, const std::string& environment = "")
{
    std::string line = "LSAN_OPTIONS=suppressions=" + quote(QLUME_SOURCE_DIR "/tests/tool/lsan.supp") + " ";
    if (!environment.empty())
        line.append(environment).append(" ");
    line += quote(QLUME_TOOL_PATH);
    for (const std::string& arg : args)
        line.append(" ").append(quote(arg));
    return runShell(line);
}

// A fresh directory per test, removed afterwards.
class TempDir {
public:
    TempDir()
    {
        char pattern[] = "/tmp/qlume-tool-test-XXXXXX";
        path_ = mkdtemp(pattern);
    }
    ~TempDir() { std::filesystem::remove_all(path_); }
    std::string file(const std::string& name) const { return path_ + "/" + name; }
    const std::string& path() const { return path_; }

private:
    std::string path_;
};

inline void writeBytes(const std::string& path, const std::vector<uint8_t>& bytes)
{
    std::ofstream out(path, std::ios::binary);
    out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}

inline std::vector<uint8_t> readBytes(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

inline void putBe(std::vector<uint8_t>& out, uint32_t value, int bytes)
{
    for (int shift = 8 * (bytes - 1); shift >= 0; shift -= 8)
        out.push_back(static_cast<uint8_t>(value >> shift));
}

// An MThd header followed by one MTrk chunk per track body (lengths filled in).
inline std::vector<uint8_t> smf(int format, int trackCount, int division,
                                const std::vector<std::vector<uint8_t>>& tracks)
{
    std::vector<uint8_t> out = {'M', 'T', 'h', 'd', 0, 0, 0, 6};
    putBe(out, static_cast<uint32_t>(format), 2);
    putBe(out, static_cast<uint32_t>(trackCount), 2);
    putBe(out, static_cast<uint32_t>(division), 2);
    for (const auto& body : tracks) {
        out.insert(out.end(), {'M', 'T', 'r', 'k'});
        putBe(out, static_cast<uint32_t>(body.size()), 4);
        out.insert(out.end(), body.begin(), body.end());
    }
    return out;
}

inline const std::vector<uint8_t> kEndOfTrack = {0x00, 0xFF, 0x2F, 0x00};

inline std::vector<uint8_t> concat(std::vector<uint8_t> a, const std::vector<uint8_t>& b)
{
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

inline bool fileExists(const std::string& path) { return std::filesystem::exists(path); }

// Temporary files the tool left behind in a folder (there must be none).
inline size_t partialFiles(const std::string& dir)
{
    size_t n = 0;
    for (const auto& entry : std::filesystem::directory_iterator(dir))
        n += entry.path().filename().string().find(".part-") != std::string::npos;
    return n;
}

}  // namespace tooltest
