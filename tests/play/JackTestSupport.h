// What the live-playing tests need around `qlume play`: a private JACK server
// with the dummy back end in synchronous mode (so a sender, `qlume play` and
// a recorder run in one cycle), a MIDI sender that can also be the timebase
// master, a recorder that keeps every frame by JACK's frame clock, and the
// tool run as a child with a pipe on its standard input.
#pragma once

#include <fcntl.h>
#include <jack/jack.h>
#include <jack/midiport.h>
#include <jack/transport.h>
#include <signal.h>
#include <spawn.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

extern char** environ;

namespace playtest {

using Clock = std::chrono::steady_clock;

// Generous: the tests must pass on a loaded two-core machine.
constexpr auto kPatience = std::chrono::seconds(60);

inline bool waitFor(const std::function<bool()>& done, std::chrono::milliseconds limit = kPatience)
{
    const auto deadline = Clock::now() + limit;
    while (!done()) {
        if (Clock::now() > deadline)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return true;
}

inline std::string readFile(const std::string& path)
{
    std::ifstream in(path);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

// The environment of a child, with extra NAME=VALUE entries.
inline std::vector<std::string> childEnvironment(const std::vector<std::string>& extra)
{
    std::vector<std::string> env;
    for (char** e = environ; *e; ++e) {
        const std::string entry = *e;
        bool replaced = false;
        for (const std::string& x : extra)
            replaced = replaced || entry.substr(0, entry.find('=')) == x.substr(0, x.find('='));
        if (!replaced)
            env.push_back(entry);
    }
    env.insert(env.end(), extra.begin(), extra.end());
    return env;
}

// A child process with its standard input on a pipe and its output in a file.
class Child {
public:
    Child(const std::vector<std::string>& argv, const std::vector<std::string>& extraEnv, const std::string& log)
        : log_(log)
    {
        int in[2];
        if (pipe(in) != 0)
            throw std::runtime_error("pipe");
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_adddup2(&actions, in[0], STDIN_FILENO);
        posix_spawn_file_actions_addclose(&actions, in[1]);
        posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        posix_spawn_file_actions_adddup2(&actions, STDOUT_FILENO, STDERR_FILENO);
        std::vector<std::string> env = childEnvironment(extraEnv);
        std::vector<char*> args, envp;
        for (const std::string& a : argv)
            args.push_back(const_cast<char*>(a.c_str()));
        args.push_back(nullptr);
        for (const std::string& e : env)
            envp.push_back(const_cast<char*>(e.c_str()));
        envp.push_back(nullptr);
        const int failed = posix_spawnp(&pid_, args[0], &actions, nullptr, args.data(), envp.data());
        posix_spawn_file_actions_destroy(&actions);
        ::close(in[0]);
        if (failed != 0) {
            ::close(in[1]);
            throw std::runtime_error("cannot start " + argv[0]);
        }
        stdin_ = in[1];
        fcntl(stdin_, F_SETFD, FD_CLOEXEC);
    }
    // SIGTERM first: a JACK server killed outright keeps its entry in JACK's
    // machine-wide table of servers, which has room for only a few.
    ~Child()
    {
        closeInput();
        if (pid_ > 0 && exitCode_ < 0) {
            ::kill(pid_, SIGTERM);
            if (waitExit(std::chrono::seconds(20)) < 0) {
                ::kill(pid_, SIGKILL);
                waitpid(pid_, nullptr, 0);
            }
        }
    }
    Child(const Child&) = delete;
    Child& operator=(const Child&) = delete;

    void send(const std::string& line)
    {
        const std::string text = line + "\n";
        [[maybe_unused]] const ssize_t written = ::write(stdin_, text.data(), text.size());
    }
    void closeInput()
    {
        if (stdin_ >= 0)
            ::close(stdin_);
        stdin_ = -1;
    }
    void signal(int sig) { ::kill(pid_, sig); }
    // The exit code (128 + signal for a signal), or -1 when it did not end in time.
    int waitExit(std::chrono::milliseconds limit = kPatience)
    {
        if (exitCode_ >= 0)
            return exitCode_;
        int status = 0;
        const bool ended = waitFor(
            [&] {
                const pid_t got = waitpid(pid_, &status, WNOHANG);
                return got == pid_;
            },
            limit);
        if (!ended)
            return -1;
        exitCode_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
        return exitCode_;
    }
    bool running()
    {
        if (exitCode_ >= 0)
            return false;
        int status = 0;
        if (waitpid(pid_, &status, WNOHANG) == pid_) {
            exitCode_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
            return false;
        }
        return true;
    }
    std::string output() const { return readFile(log_); }
    bool waitForOutput(const std::string& text, std::chrono::milliseconds limit = kPatience)
    {
        return waitFor([&] { return output().find(text) != std::string::npos; }, limit);
    }

private:
    pid_t pid_ = -1;
    int stdin_ = -1;
    int exitCode_ = -1;
    std::string log_;
};

// jackd -S -d dummy under a name of its own; stopped with the object.
//
// JACK keeps a machine-wide table of eight servers, and a server that dies
// without leaving it (killed, or the machine shut down under it) keeps its row
// until a server of the same name starts again. So the names come from a small
// pool, each claimed with a lock file for as long as the server runs: a
// crashed run's row is taken back by the next run, concurrent runs never share
// a server, and however many runs fail, at most this many rows are ours (the
// control page's tests keep a pool of their own).
// Removes the shared-memory segments JACK leaves in /dev/shm when a server
// stops while a client is still attached (jack-<uid>-<n>, ~100 MB each, and
// the metadata folder jack_db-<uid>). Their names are per user, not per
// server, so one is removed only when no live process of this user maps it
// or holds it open, and when it is older than a fresh server's start-up
// (which creates a segment a moment before it maps it).
inline void removeStaleJackSegments(bool again = true)
{
    namespace fs = std::filesystem;
    const std::string uid = std::to_string(::getuid());
    const std::string segmentPrefix = "jack-" + uid + "-", metadata = "jack_db-" + uid;
    std::vector<std::string> used;  // every /dev/shm path a process of this user maps or holds open
    std::error_code error;
    for (const auto& process : fs::directory_iterator("/proc", error)) {
        const std::string pid = process.path().filename().string();
        struct stat info {};
        if (pid.find_first_not_of("0123456789") != std::string::npos || ::stat(process.path().c_str(), &info) != 0 ||
            info.st_uid != ::getuid())
            continue;
        std::ifstream maps(process.path() / "maps");
        for (std::string line; std::getline(maps, line);)
            if (const size_t at = line.find("/dev/shm/"); at != std::string::npos)
                used.push_back(line.substr(at));
        std::error_code fdError;
        for (const auto& fd : fs::directory_iterator(process.path() / "fd", fdError)) {
            std::error_code linkError;
            const std::string target = fs::read_symlink(fd.path(), linkError).string();
            if (!linkError && target.rfind("/dev/shm/", 0) == 0)
                used.push_back(target);
        }
    }
    // Ample for a server between creating a segment and mapping it.
    constexpr auto kFreshness = std::chrono::seconds(2);
    bool waited = false;
    for (const auto& entry : fs::directory_iterator("/dev/shm", error)) {
        const std::string name = entry.path().filename().string();
        if (name.rfind(segmentPrefix, 0) != 0 && name != metadata)
            continue;
        const std::string path = "/dev/shm/" + name;
        const bool inUse = std::any_of(used.begin(), used.end(), [&](const std::string& u) {
            return u.rfind(path, 0) == 0 && (u.size() == path.size() || u[path.size()] == '/' || u[path.size()] == ' ');
        });
        std::error_code timeError;
        const auto written = fs::last_write_time(entry.path(), timeError);
        if (inUse || timeError)
            continue;
        const auto age = fs::file_time_type::clock::now() - written;
        if (age > kFreshness)
            fs::remove_all(entry.path(), error);
        else if (!waited)
            waited = true;
    }
    // A fresh one: look again once it is old enough, in case a server was just starting.
    if (waited && again) {
        std::this_thread::sleep_for(kFreshness);
        removeStaleJackSegments(false);
    }
}

class JackServer {
public:
    static constexpr int kNamePool = 3;

    explicit JackServer(const std::string& logDir, int period = 256, int rate = 48000)
    {
        // The library's complaints while the server is still starting are expected.
        jack_set_error_function([](const char*) {});
        jack_set_info_function([](const char*) {});
        // A server that could not start is tried again (under the next free
        // name) until one does.
        std::string log;
        const bool up = waitFor([&] {
            if (!server_ || !server_->running()) {
                server_.reset();
                std::this_thread::sleep_for(std::chrono::milliseconds(200));
                if (!claimName())
                    return false;
                log = logDir + "/" + name_ + ".log";
                // -t: the client timeout in synchronous mode, long enough for a loaded machine.
                server_ = std::make_unique<Child>(
                    std::vector<std::string>{"jackd", "-S", "-t", "10000", "-n", name_, "-d", "dummy", "-r",
                                             std::to_string(rate), "-p", std::to_string(period)},
                    std::vector<std::string>{"JACK_NO_AUDIO_RESERVATION=1"}, log);
            }
            jack_status_t status{};
            jack_client_t* probe = jack_client_open(
                "probe", static_cast<jack_options_t>(JackNoStartServer | JackServerName), &status, name_.c_str());
            if (!probe)
                return false;
            jack_client_close(probe);
            return true;
        });
        if (!up)
            throw std::runtime_error("the JACK server did not start: " + readFile(log));
    }
    ~JackServer() { stop(); }

    const std::string& name() const { return name_; }
    std::string environment() const { return "JACK_DEFAULT_SERVER=" + name_; }
    // SIGTERM, as an administrator stops it; true when it ended.
    bool stop()
    {
        if (!server_)
            return true;
        server_->signal(SIGTERM);
        const bool ended = server_->waitExit() >= 0;
        server_.reset();
        // What clients still connected at the end leave behind, under this server's name only.
        std::error_code error;
        for (const auto& entry : std::filesystem::directory_iterator("/dev/shm", error))
            if (entry.path().filename().string().find("_" + name_ + "_") != std::string::npos)
                std::filesystem::remove(entry.path(), error);
        releaseName();
        return ended;
    }
    bool setBufferSize(int frames)
    {
        Child tool({"jack_bufsize", std::to_string(frames)}, {environment()}, "/dev/null");
        return tool.waitExit() == 0;
    }

private:
    // The next name of the pool whose lock is free, taken by this object; false
    // while every one is held by another run.
    bool claimName()
    {
        releaseName();
        for (int tries = 0; tries < kNamePool; ++tries) {
            next_ = (next_ + 1) % kNamePool;
            const std::string name = "qlume-test-" + std::to_string(next_);
            const int fd = ::open(("/tmp/" + name + ".lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0666);
            if (fd < 0)
                continue;
            if (::flock(fd, LOCK_EX | LOCK_NB) == 0) {
                lock_ = fd;
                name_ = name;
                return true;
            }
            ::close(fd);
        }
        return false;
    }
    void releaseName()
    {
        if (lock_ >= 0)
            ::close(lock_);
        lock_ = -1;
    }

    int next_ = -1;
    int lock_ = -1;
    std::string name_;
    std::unique_ptr<Child> server_;
};

inline jack_client_t* openClient(const JackServer& server, const std::string& name)
{
    jack_client_t* client = nullptr;
    waitFor(
        [&] {
            jack_status_t status{};
            client = jack_client_open(name.c_str(), static_cast<jack_options_t>(JackNoStartServer | JackServerName),
                                      &status, server.name().c_str());
            return client != nullptr;
        },
        std::chrono::seconds(10));
    if (!client)
        throw std::runtime_error("cannot open test client " + name);
    return client;
}

// Connects two ports once both exist and their clients are active.
inline bool connectWhenReady(jack_client_t* client, const std::string& from, const std::string& to)
{
    return waitFor([&] {
        if (!jack_port_by_name(client, from.c_str()) || !jack_port_by_name(client, to.c_str()))
            return false;
        const int result = jack_connect(client, from.c_str(), to.c_str());
        return result == 0 || result == EEXIST;
    });
}

// Sends bursts of MIDI at exact frames and, on request, is the timebase
// master of a rolling transport at a tempo the test may change.
class MidiSender {
public:
    struct Event {
        int64_t frame;  // frames after the start of the cycle that picks the burst up
        uint8_t bytes[3];
    };
    static constexpr size_t kMaxEvents = 4096;

    MidiSender(const JackServer& server, bool timebaseMaster, double tempo = 120.0)
        : client_(openClient(server, "sender")), events_(kMaxEvents), tempo_(tempo)
    {
        port_ = jack_port_register(client_, "midi_out", JACK_DEFAULT_MIDI_TYPE, JackPortIsOutput, 0);
        jack_set_process_callback(client_, &MidiSender::onProcess, this);
        if (timebaseMaster)
            jack_set_timebase_callback(client_, 0, &MidiSender::onTimebase, this);
        jack_activate(client_);
        if (timebaseMaster)
            jack_transport_start(client_);
    }
    ~MidiSender()
    {
        jack_deactivate(client_);
        jack_client_close(client_);
    }
    jack_client_t* client() { return client_; }
    std::string port() const { return jack_port_name(port_); }
    void setTempo(double bpm) { tempo_.store(bpm); }

    // Queues a burst and waits until every event of it went out; returns the
    // JACK frame time of the cycle it started in.
    int64_t send(const std::vector<Event>& burst)
    {
        if (burst.size() > kMaxEvents)
            throw std::runtime_error("burst too long");
        std::copy(burst.begin(), burst.end(), events_.begin());
        count_ = burst.size();
        sent_.store(0);
        failed_.store(0);
        started_.store(-1);
        armed_.store(true, std::memory_order_release);
        if (!waitFor([&] { return sent_.load() == count_; }))
            throw std::runtime_error("the burst was not sent");
        if (failed_.load() != 0)
            throw std::runtime_error("JACK refused " + std::to_string(failed_.load()) + " MIDI events");
        return started_.load();
    }

private:
    static int onProcess(jack_nframes_t frames, void* self)
    {
        auto* s = static_cast<MidiSender*>(self);
        void* buffer = jack_port_get_buffer(s->port_, frames);
        jack_midi_clear_buffer(buffer);
        const int64_t now = jack_last_frame_time(s->client_);
        if (s->armed_.load(std::memory_order_acquire)) {
            if (s->started_.load() < 0)
                s->started_.store(now);
            const int64_t start = s->started_.load();
            size_t done = 0;
            for (size_t i = 0; i < s->count_; ++i) {
                const int64_t at = start + s->events_[i].frame;
                if (at < now) {
                    ++done;  // sent in an earlier cycle
                } else if (at < now + frames) {
                    if (jack_midi_event_write(buffer, static_cast<jack_nframes_t>(at - now), s->events_[i].bytes, 3) !=
                        0)
                        s->failed_.fetch_add(1);
                    ++done;
                }
            }
            if (done == s->count_) {
                s->armed_.store(false);
                s->sent_.store(done);
            }
        }
        return 0;
    }
    static void onTimebase(jack_transport_state_t, jack_nframes_t frames, jack_position_t* pos, int newPos, void* self)
    {
        auto* s = static_cast<MidiSender*>(self);
        const double tempo = s->tempo_.load();
        if (s->lastFrame_ < 0 || newPos) {
            s->beats_ = 0.0;
        } else {
            s->beats_ += (static_cast<double>(pos->frame) - s->lastFrame_) * s->lastTempo_ / (60.0 * pos->frame_rate);
        }
        (void)frames;
        s->lastFrame_ = pos->frame;
        s->lastTempo_ = tempo;
        const double ticksPerBeat = 1920.0;
        const auto wholeBeats = static_cast<int64_t>(std::floor(s->beats_));
        pos->valid = JackPositionBBT;
        pos->beats_per_bar = 4.0f;
        pos->beat_type = 4.0f;
        pos->ticks_per_beat = ticksPerBeat;
        pos->beats_per_minute = tempo;
        pos->bar = static_cast<int32_t>(wholeBeats / 4 + 1);
        pos->beat = static_cast<int32_t>(wholeBeats % 4 + 1);
        pos->tick = static_cast<int32_t>((s->beats_ - static_cast<double>(wholeBeats)) * ticksPerBeat);
        pos->bar_start_tick = static_cast<double>(pos->bar - 1) * 4.0 * ticksPerBeat;
    }

    jack_client_t* client_;
    jack_port_t* port_ = nullptr;
    std::vector<Event> events_;
    size_t count_ = 0;
    std::atomic<bool> armed_{false};
    std::atomic<size_t> sent_{0};
    std::atomic<int> failed_{0};
    std::atomic<int64_t> started_{-1};
    std::atomic<double> tempo_;
    // Timebase state (JACK's timebase callback runs in the process thread).
    double beats_ = 0.0;
    double lastFrame_ = -1.0;
    double lastTempo_ = 120.0;
};

// Keeps every frame of its inputs, indexed by JACK's frame clock.
class Recorder {
public:
    Recorder(const JackServer& server, int channels, double seconds = 120.0)
        : client_(openClient(server, "recorder")),
          capacity_(static_cast<size_t>(seconds * jack_get_sample_rate(client_))),
          data_(static_cast<size_t>(channels), std::vector<float>(capacity_))
    {
        for (int c = 0; c < channels; ++c)
            ports_.push_back(jack_port_register(client_, ("in_" + std::to_string(c + 1)).c_str(),
                                                JACK_DEFAULT_AUDIO_TYPE, JackPortIsInput, 0));
        jack_set_process_callback(client_, &Recorder::onProcess, this);
        jack_activate(client_);
    }
    ~Recorder()
    {
        jack_deactivate(client_);
        jack_client_close(client_);
    }
    jack_client_t* client() { return client_; }
    std::string port(int c) const { return jack_port_name(ports_[static_cast<size_t>(c)]); }
    // Recorded frames are [first(), end()) in JACK frame time.
    int64_t end() const { return end_.load(std::memory_order_acquire); }
    int64_t first() const { return first_.load(); }
    // A sample by JACK frame time (0 outside what was recorded).
    float at(int c, int64_t frame) const
    {
        const int64_t i = frame - first_.load();
        if (i < 0 || static_cast<size_t>(i) >= capacity_ || frame >= end())
            return 0.0f;
        return data_[static_cast<size_t>(c)][static_cast<size_t>(i)];
    }
    bool waitUntil(int64_t frame) const
    {
        return waitFor([&] { return first_.load() >= 0 && end() >= frame; });
    }
    // Waits until the last `frames` recorded frames are all exactly zero.
    bool waitForSilence(int64_t frames) const
    {
        return waitFor([&] {
            const int64_t e = end();
            if (first_.load() < 0 || e - first_.load() < frames)
                return false;
            for (int64_t t = e - frames; t < e; ++t)
                for (size_t c = 0; c < data_.size(); ++c)
                    if (at(static_cast<int>(c), t) != 0.0f)
                        return false;
            return true;
        });
    }

private:
    static int onProcess(jack_nframes_t frames, void* self)
    {
        auto* r = static_cast<Recorder*>(self);
        const int64_t now = jack_last_frame_time(r->client_);
        if (r->first_.load() < 0)
            r->first_.store(now);
        const int64_t index = now - r->first_.load();
        for (size_t c = 0; c < r->ports_.size(); ++c) {
            const auto* in = static_cast<const float*>(jack_port_get_buffer(r->ports_[c], frames));
            for (jack_nframes_t i = 0; i < frames; ++i)
                if (static_cast<size_t>(index) + i < r->capacity_)
                    r->data_[c][static_cast<size_t>(index) + i] = in[i];
        }
        r->end_.store(now + frames, std::memory_order_release);
        return 0;
    }

    jack_client_t* client_;
    size_t capacity_;
    std::vector<std::vector<float>> data_;
    std::vector<jack_port_t*> ports_;
    std::atomic<int64_t> first_{-1};
    std::atomic<int64_t> end_{0};
};

}  // namespace playtest
