#include "tools/qlume/BatchWorker.h"

#include <dlfcn.h>
#include <malloc.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <type_traits>

#include <nlohmann/json.hpp>

#include "tools/qlume/ChainSetup.h"
#include "tools/qlume/Commands.h"
#include "tools/qlume/Loudness.h"
#include "tools/qlume/Npy.h"
#include "tools/qlume/Parameters.h"
#include "tools/qlume/Philox.h"
#include "tools/qlume/StateFile.h"
#include "tools/qlume/TemporaryFile.h"
#include "tools/qlume/ToolError.h"

namespace qlume {

namespace {

// A message larger than this is not one of ours (a job line is bounded far below).
constexpr uint32_t kMaxMessageBytes = 64u << 20;
// The check against a fresh chain plays one note for this many blocks, with
// the job's patch and this many random ones (each parameter uniform over its
// normalized range, from a fixed seed): a state that only some patches hear
// is missed by all of them with a small chance (for a choice heard one time
// in six, (5/6)^32, 0.3 %).
constexpr int kProbeBlocks = 16;
constexpr int kProbePatches = 32;
constexpr uint64_t kProbeSeed = 0x51ab1e;
// Room made at once for the parameters read back (Q-LUME's take about 5 KB).
constexpr size_t kReadBackBytes = 8192;
// Blocks up to this size come from the worker's heap (see runBatchWorker).
constexpr int kKeptBlockBytes = 64 << 20;

// All of size bytes through read or write, across short counts and signals.
template <typename Bytes, typename Call>
bool transferAll(int fd, Bytes* data, size_t size, Call call)
{
    auto* p = reinterpret_cast<std::conditional_t<std::is_const_v<Bytes>, const char, char>*>(data);
    while (size > 0) {
        const ssize_t n = call(fd, p, size);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return false;
        p += n;
        size -= static_cast<size_t>(n);
    }
    return true;
}

bool writeAll(int fd, const void* data, size_t size) { return transferAll(fd, data, size, ::write); }
bool readAll(int fd, void* data, size_t size) { return transferAll(fd, data, size, ::read); }

void putU32(std::string& out, uint32_t v) { out.append(reinterpret_cast<const char*>(&v), 4); }
void putText(std::string& out, const std::string& text)
{
    putU32(out, static_cast<uint32_t>(text.size()));
    out += text;
}

bool sendFrame(int fd, const std::string& payload)
{
    std::string frame;
    putU32(frame, static_cast<uint32_t>(payload.size()));
    frame += payload;
    return writeAll(fd, frame.data(), frame.size());
}

bool receiveFrame(int fd, std::string& payload)
{
    uint32_t size = 0;
    if (!readAll(fd, &size, 4) || size > kMaxMessageBytes)
        return false;
    payload.resize(size);
    return readAll(fd, payload.data(), size);
}

// Reads fields back out of a frame, refusing one that ends early.
struct Cursor {
    const std::string& data;
    size_t at = 0;
    bool ok = true;
    uint32_t u32()
    {
        uint32_t v = 0;
        if (at + 4 > data.size())
            return ok = false, 0;
        std::memcpy(&v, data.data() + at, 4);
        at += 4;
        return v;
    }
    std::string text()
    {
        const uint32_t n = u32();
        if (!ok || at + n > data.size())
            return ok = false, std::string();
        std::string t = data.substr(at, n);
        at += n;
        return t;
    }
};

// A number as nlohmann::json's dump() writes it (null where not finite),
// through the library's own shortest round-trip form, without a json value.
void appendNumber(std::string& out, double value)
{
    if (!std::isfinite(value)) {
        out += "null";
        return;
    }
    char text[64];  // the size of the library's own number buffer
    out.append(text, nlohmann::detail::to_chars(text, text + sizeof text, value));
}

std::string jsonNumber(double value)
{
    std::string out;
    appendNumber(out, value);
    return out;
}

// A string as dump() writes it (with the error handler given); printable
// ASCII without quote or backslash needs no escaping and no json value.
void appendString(std::string& out, const std::string& text,
                  nlohmann::json::error_handler_t handler = nlohmann::json::error_handler_t::strict)
{
    const bool plain =
        std::all_of(text.begin(), text.end(), [](char c) { return c >= 0x20 && c < 0x7F && c != '"' && c != '\\'; });
    if (plain) {
        out += '"';
        out += text;
        out += '"';
    } else {
        out += nlohmann::json(text).dump(-1, ' ', false, handler);
    }
}

double dbfs(double level) { return level > 0.0 ? 20.0 * std::log10(level) : -INFINITY; }

// Whether a failed write is one every further job meets too: the file system
// is full or read-only.
bool writeErrorIsFatal(const std::string& output, const std::string& message)
{
    for (int error : {ENOSPC, EROFS, EDQUOT})
        if (message.find(std::strerror(error)) != std::string::npos)
            return true;
    std::string folder = std::filesystem::path(output).parent_path().string();
    if (folder.empty())
        folder = ".";
    struct statvfs fs {};
    if (::statvfs(folder.c_str(), &fs) != 0)
        return false;
    return (fs.f_flag & ST_RDONLY) != 0 || fs.f_bfree == 0;
}

// The loaded chain of a worker and what it needs to go back to its start.
class ChainKeeper {
public:
    explicit ChainKeeper(bool reuse) : reuseOption_(reuse) {}
    ~ChainKeeper()
    {
        chain_.reset();
        releaseLibraries();
    }

    // The chain for a job, in its starting state with the job's set-up applied.
    Chain& chainFor(const Arguments& args, int32_t rate, int32_t block, bool checkOnly)
    {
        const std::vector<std::string>& paths = resolved(args);
        const std::vector<PluginSetup> setups = chainSetups(args, paths.size());
        std::string key = std::to_string(rate) + "/" + std::to_string(block);
        for (const std::string& path : paths)
            key += "\n" + path;
        if (key != key_) {
            chain_.reset();
            releaseLibraries();
            // The libraries stay loaded while the worker runs jobs of this
            // chain, so a new instance costs only its own construction.
            for (const std::string& path : paths)
                if (void* library = ::dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL))
                    libraries_.push_back(library);
            key_ = key;
            reuse_ = reuseOption_;
            checked_ = false;
            tables_.clear();
            keys_.clear();
        }
        if (checkOnly && chain_ && lastJobOk_) {
            // Checking a job's set-up plays nothing: the chain restored will do.
            restore(*chain_, snapshots_);
        } else if (!reuse_ || !chain_ || !lastJobOk_) {
            load(paths, rate, block);
            reused_ = false;
        } else {
            restore(*chain_, snapshots_);
            reused_ = true;
            if (!checked_) {
                checked_ = true;
                if (!sameAsFresh(paths, rate, block, setups)) {
                    std::fprintf(stderr,
                                 "qlume: batch: this chain does not return to its starting state; "
                                 "every job gets a new instance\n");
                    reuse_ = false;
                    load(paths, rate, block);
                    reused_ = false;
                } else {
                    restore(*chain_, snapshots_);
                    reused_ = true;
                }
            }
        }
        lastJobOk_ = false;
        std::vector<PluginSetup> known = setups;
        for (size_t k = 0; k < known.size() && k < tables_.size(); ++k)
            known[k].table = &tables_[k];
        setUpChain(*chain_, known);
        return *chain_;
    }

    void jobEnded(bool ok) { lastJobOk_ = ok; }
    bool reused() const { return reused_; }

    // Every plug-in's name, version and parameters as read back now.
    std::string readBack()
    {
        std::string out = "\"plugins\":[";
        out.reserve(kReadBackBytes);
        for (size_t k = 0; chain_ && k < chain_->size(); ++k) {
            PluginHost& host = chain_->plugin(k);
            const ParameterTable& table = tables_[k];
            const bool described = table.descriptor().has_value();
            const std::vector<float> plain = described ? readPlainValues(host, host.numParams()) : std::vector<float>{};
            out += (k ? ",{" : "{") + std::string("\"name\":") + nlohmann::json(chain_->name(k)).dump() +
                   ",\"version\":" + std::to_string(host.dispatch(vst2::effGetVendorVersion)) + ",\"params\":{";
            const auto& entries = table.entries();
            for (size_t i = 0; i < entries.size(); ++i) {
                const ParamEntry& p = entries[i];
                const float normalized = host.getParameter(p.index);
                const std::string shown = host.dispatchText(vst2::effGetParamDisplay, p.index);
                if (i > 0)
                    out += ',';
                appendString(out, keys_[k][i]);
                out += ":[";
                if (i < plain.size())
                    appendNumber(out, plain[i]);
                else
                    out += "null";
                out += ',';
                appendNumber(out, normalized);
                out += ',';
                appendString(out, shown, nlohmann::json::error_handler_t::replace);
                out += ']';
            }
            out += "}}";
        }
        return out + "]";
    }

private:
    using Snapshot = std::vector<std::vector<uint8_t>>;

    // The chain's library paths, found once per worker for each way of
    // naming them: finding one looks through the search folders (some
    // fifty file system calls), the same for every job of a dataset.
    const std::vector<std::string>& resolved(const Arguments& args)
    {
        std::string names = args.value("--plugin-format").value_or("");
        for (const std::string& plugin : args.values("--plugin"))
            names += '\n' + plugin;
        auto found = resolved_.find(names);
        if (found == resolved_.end())
            found = resolved_.emplace(names, chainPaths(args)).first;
        return found->second;
    }

    std::unique_ptr<Chain> open(const std::vector<std::string>& paths, int32_t rate, int32_t block, Snapshot& snapshot)
    {
        auto chain = std::make_unique<Chain>(rate, block);
        snapshot.clear();
        for (const std::string& path : paths) {
            PluginHost& host = chain->add(path);
            snapshot.push_back(makeBankFile(host));
        }
        return chain;
    }

    void load(const std::vector<std::string>& paths, int32_t rate, int32_t block)
    {
        chain_.reset();
        chain_ = open(paths, rate, block, snapshots_);
        if (!tables_.empty())
            return;  // the same plug-ins describe themselves the same way
        for (size_t k = 0; k < chain_->size(); ++k) {
            tables_.push_back(ParameterTable::read(chain_->plugin(k)));
            // Parameters by id, else by name; a name given twice gets its index.
            std::set<std::string> seen;
            std::vector<std::string> keys;
            for (const ParamEntry& p : tables_.back().entries()) {
                std::string key = p.id.empty() ? p.name : p.id;
                if (key.empty() || !seen.insert(key).second) {
                    key += '#';
                    key += std::to_string(p.index);
                }
                keys.push_back(key);
            }
            keys_.push_back(std::move(keys));
        }
    }

    static void restore(Chain& chain, const Snapshot& snapshot)
    {
        chain.suspend();
        for (size_t k = 0; k < chain.size(); ++k) {
            PluginHost& host = chain.plugin(k);
            applyBankFile(host, snapshot[k], "the plug-in's starting state");
            host.configure(chain.sampleRate(), chain.maxBlock());
        }
    }

    // One note (and an impulse into the first plug-in's inputs) through the chain.
    static std::vector<float> probe(Chain& chain)
    {
        std::vector<float> impulse(static_cast<size_t>(chain.maxBlock()), 0.0f);
        impulse[0] = 1.0f;
        const float* input[1] = {impulse.data()};
        std::vector<float> out;
        chain.resume();
        Transport transport;
        transport.playing = true;
        for (int b = 0; b < kProbeBlocks; ++b) {
            chain.setTransport(transport);
            if (b == 0)
                chain.addEvent(0, BlockEvent{0, {0x90, 60, 100}});
            chain.process(b == 0 ? input : nullptr, b == 0 ? 1 : 0, chain.maxBlock());
            for (int32_t c = 0; c < chain.numOutputs(); ++c)
                out.insert(out.end(), chain.output(c), chain.output(c) + chain.maxBlock());
            transport.samplePos += chain.maxBlock();
        }
        chain.suspend();
        return out;
    }

    void releaseLibraries()
    {
        for (void* library : libraries_)
            ::dlclose(library);
        libraries_.clear();
    }

    // Whether the restored chain sounds as a new one: the same state, and
    // then, for the job's own patch and kProbePatches random ones, a note
    // (and an impulse) gives the same samples on the chain restored again
    // and on a new chain. State a reset keeps (a generator that runs on
    // across resets, a tail not cleared) shows in some of these patches.
    bool sameAsFresh(const std::vector<std::string>& paths, int32_t rate, int32_t block,
                     const std::vector<PluginSetup>& setups)
    {
        for (int patch = 0; patch <= kProbePatches; ++patch) {
            Snapshot freshSnapshot;
            std::unique_ptr<Chain> fresh = open(paths, rate, block, freshSnapshot);
            restore(*chain_, snapshots_);
            for (size_t k = 0; k < chain_->size(); ++k) {
                PluginHost& a = chain_->plugin(k);
                PluginHost& b = fresh->plugin(k);
                if (patch == 0 && makeBankFile(a) != freshSnapshot[k])
                    return false;
                for (int32_t i = 0; i < a.numParams(); ++i) {
                    if (patch > 0 && a.dispatch(vst2::effCanBeAutomated, i) != 0) {
                        const auto u =
                            static_cast<float>(philoxUniform(kProbeSeed, static_cast<uint64_t>(patch),
                                                             static_cast<uint32_t>(i), static_cast<uint32_t>(k)));
                        a.setParameter(i, u);
                        b.setParameter(i, u);
                    }
                    if (a.getParameter(i) != b.getParameter(i))
                        return false;
                }
            }
            if (patch == 0) {
                setUpChain(*chain_, setups);
                setUpChain(*fresh, setups);
            }
            const std::vector<float> reusedSound = probe(*chain_), freshSound = probe(*fresh);
            if (reusedSound.size() != freshSound.size() ||
                std::memcmp(reusedSound.data(), freshSound.data(), reusedSound.size() * sizeof(float)) != 0)
                return false;
        }
        return true;
    }

    std::unique_ptr<Chain> chain_;
    std::string key_;
    Snapshot snapshots_;
    std::vector<ParameterTable> tables_;
    std::vector<std::vector<std::string>> keys_;
    std::vector<void*> libraries_;
    std::map<std::string, std::vector<std::string>> resolved_;
    bool reuseOption_ = false;
    bool reuse_ = false;
    bool checked_ = false;
    bool reused_ = false;
    bool lastJobOk_ = false;
};

}  // namespace

bool sendJob(int fd, JobMode mode, uint64_t number, const std::vector<std::string>& args)
{
    std::string payload;
    payload.push_back(static_cast<char>(mode));
    payload.append(reinterpret_cast<const char*>(&number), 8);
    putU32(payload, static_cast<uint32_t>(args.size()));
    for (const std::string& arg : args)
        putText(payload, arg);
    return sendFrame(fd, payload);
}

bool receiveJob(int fd, JobMode& mode, uint64_t& number, std::vector<std::string>& args)
{
    std::string payload;
    if (!receiveFrame(fd, payload) || payload.size() < 13)
        return false;
    mode = static_cast<JobMode>(payload[0]);
    std::memcpy(&number, payload.data() + 1, 8);
    Cursor cursor{payload, 9};
    const uint32_t count = cursor.u32();
    args.clear();
    for (uint32_t i = 0; i < count && cursor.ok; ++i)
        args.push_back(cursor.text());
    return cursor.ok;
}

bool sendResult(int fd, const JobResult& result)
{
    std::string payload;
    putU32(payload, static_cast<uint32_t>(result.code));
    payload.push_back(static_cast<char>((result.rejected ? 1 : 0) | (result.fatalWrite ? 2 : 0)));
    putText(payload, result.message);
    putText(payload, result.body);
    return sendFrame(fd, payload);
}

bool receiveResult(int fd, JobResult& result)
{
    std::string payload;
    if (!receiveFrame(fd, payload))
        return false;
    Cursor cursor{payload};
    result.code = static_cast<int>(cursor.u32());
    if (!cursor.ok || cursor.at >= payload.size())
        return false;
    const auto flags = static_cast<uint8_t>(payload[cursor.at++]);
    result.rejected = (flags & 1) != 0;
    result.fatalWrite = (flags & 2) != 0;
    result.message = cursor.text();
    result.body = cursor.text();
    return cursor.ok;
}

int runBatchWorker(int in, int out, const WorkerOptions& options)
{
    // Every job makes a new instance whose delay lines are large blocks: kept
    // in the heap, not handed back to the kernel, the next instance reuses
    // them instead of faulting in fresh pages (the heap stays the size of
    // one job's).
    ::mallopt(M_MMAP_THRESHOLD, kKeptBlockBytes);
    ::mallopt(M_TRIM_THRESHOLD, 2 * kKeptBlockBytes);
    ChainKeeper keeper(options.reuseInstance);
    std::optional<ShardRows> rows;
    if (!options.packRows.empty())
        rows.emplace(options.packRows, options.packItems);
    JobMode mode{};
    uint64_t number = 0;
    std::vector<std::string> args;
    std::vector<float> interleaved;
    while (receiveJob(in, mode, number, args)) {
        // The log holds this job's messages only.
        std::fflush(stdout);
        std::fflush(stderr);
        if (::ftruncate(STDOUT_FILENO, 0) == 0)
            ::lseek(STDOUT_FILENO, 0, SEEK_SET);
        // The job's arguments are render's, after its name.
        if (!args.empty() && args.front() == "render")
            args.erase(args.begin());
        if (std::find(args.begin(), args.end(), "--quiet") == args.end())
            args.insert(args.begin(), "--quiet");
        const std::string output = [&] {
            for (size_t i = 0; i + 1 < args.size() && args[i] != "--"; ++i)
                if (args[i] == "--output")
                    return args[i + 1];
            return std::string();
        }();

        JobResult result;
        std::string readBack;
        std::optional<LoudnessMeter> meter;
        std::vector<std::vector<float>> packed;
        RenderResult rendered;
        int32_t channels = 0, rate = 0;
        double lufs = NAN;
        RenderHooks hooks;
        hooks.checkOnly = mode == JobMode::Check;
        hooks.writeFile = !rows;
        hooks.chain = [&](const Arguments& a, int32_t sampleRate, int32_t blockSize) -> Chain& {
            rate = sampleRate;  // the loudness meter needs it before the first block
            Chain& chain = keeper.chainFor(a, sampleRate, blockSize, mode == JobMode::Check);
            if (mode == JobMode::Render)
                readBack = keeper.readBack();
            return chain;
        };
        const bool measure = options.loudness || options.rejectBelow;
        hooks.block = [&](const float* const* data, int32_t count, int32_t frames) {
            if (measure && !meter)
                meter.emplace(count, rate);
            if (meter) {
                interleaved.resize(static_cast<size_t>(count) * static_cast<size_t>(frames));
                for (int32_t f = 0; f < frames; ++f)
                    for (int32_t c = 0; c < count; ++c)
                        interleaved[static_cast<size_t>(f) * static_cast<size_t>(count) + static_cast<size_t>(c)] =
                            data[c][f];
                meter->add(interleaved.data(), static_cast<size_t>(frames));
            }
            if (rows) {
                packed.resize(static_cast<size_t>(count));
                for (int32_t c = 0; c < count; ++c)
                    packed[static_cast<size_t>(c)].insert(packed[static_cast<size_t>(c)].end(), data[c],
                                                          data[c] + frames);
            }
        };
        hooks.keep = [&](const RenderResult& r, int32_t count, int32_t sampleRate) {
            rendered = r;
            channels = count;
            rate = sampleRate;
            if (meter)
                lufs = meter->integrated();
            if (options.rejectBelow && !(lufs >= *options.rejectBelow)) {
                result.rejected = true;
                return false;
            }
            if (rows)
                rows->write((number - options.shardIndex) / options.shardCount, packed);
            return true;
        };
        const auto started = std::chrono::steady_clock::now();
        try {
            result.code = renderJob(args, &hooks);
        } catch (const ToolError& error) {
            result.code = error.code();
            result.message = error.what();
            if (error.code() == kExitFile && mode == JobMode::Render && !output.empty())
                result.fatalWrite = writeErrorIsFatal(output, result.message);
        } catch (const std::exception& error) {
            result.code = kExitInternal;
            result.message = std::string("internal error: ") + error.what();
        }
        const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
        keeper.jobEnded(result.code == kExitOk);
        meter.reset();
        if (mode == JobMode::Render && !readBack.empty()) {
            result.body = readBack + ",\"instance\":\"" +
                          (options.freshInstance ? "process"
                           : keeper.reused()     ? "reused"
                                                 : "new") +
                          "\",\"rate\":" + std::to_string(rate) + ",\"channels\":" + std::to_string(channels) +
                          ",\"frames\":" + std::to_string(rendered.frames) +
                          ",\"peak_dbfs\":" + jsonNumber(dbfs(rendered.peak)) +
                          ",\"rms_dbfs\":" + jsonNumber(dbfs(rendered.rms)) + ",\"lufs\":" + jsonNumber(lufs) +
                          ",\"render_seconds\":" + jsonNumber(seconds);
        }
        std::fflush(stdout);
        std::fflush(stderr);
        if (!sendResult(out, result))
            return kExitOk;
        if (mode == JobMode::Render && options.freshInstance)
            return kExitOk;  // the parent starts a new worker for the next job
    }
    return kExitOk;
}

}  // namespace qlume
