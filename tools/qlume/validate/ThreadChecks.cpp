// A host's two threads at once: the audio thread renders 32-frame blocks
// while the control thread sets parameters, takes and loads the state chunk
// and, where the plug-in offers it, reads and writes every value through the
// 'MPcs' exchange.
#include <atomic>
#include <cstring>
#include <mutex>
#include <thread>
#include <vector>

#include "tools/qlume/validate/Session.h"
#include "tools/qlume/validate/Validate.h"

namespace qlume::validate {

namespace {

// Frames per audio block. Short blocks make the audio thread enter the plug-in often, so the
// control calls meet many block boundaries: 48000 / 32 is 1500 blocks per second of sound.
constexpr int32_t kAudioBlock = 32;
constexpr int kFullRounds = 500;
constexpr int32_t kExchangeIndex = vst2::fourCc('M', 'P', 'c', 's');
constexpr intptr_t kDescriptor = 1;
constexpr intptr_t kWriteValues = 2;
constexpr intptr_t kReadValues = 3;

// Takes the lock because the audio thread may be assigning the string at that moment. An empty
// string means no failure so far.
bool failureSeen(std::mutex& lock, const std::string& failure)
{
    std::lock_guard<std::mutex> guard(lock);
    return !failure.empty();
}

// The audio loop gets a thread of its own and the control rounds run on the caller's. An exception
// leaving a std::thread function would end the process, so the audio thread stores a
// CheckFailure's message and this function raises it again after the join.
std::string threads(const CheckContext& context)
{
    Session session(context.pluginPath);
    PluginHost& host = session.host();
    session.setUp(48000.0, kAudioBlock);
    const int32_t count = session.numParams();

    // Does the plug-in offer the value exchange? It answers the count.
    std::vector<float> plain(static_cast<size_t>(count) + 1);
    // Asked before the audio thread starts. An answer other than the parameter count leaves the
    // exchange out of every round, and without parameters it is not asked at all.
    const bool exchange =
        count > 0 && host.dispatch(vst2::effVendorSpecific, kExchangeIndex, kReadValues, plain.data()) == count;
    void* probe = nullptr;
    const bool chunks = host.hasChunks() && host.dispatch(vst2::effGetChunk, 0, 0, &probe) > 0;

    std::atomic<bool> stop{false};
    std::mutex failureLock;
    std::string failure;
    std::atomic<int64_t> blocks{0};
    std::thread audio([&] {
        // Each thread draws from its own stream: the generator has no lock, and sharing one would
        // make the choices depend on timing.
        Random random(context.seed, "threads-audio");
        try {
            while (!stop.load(std::memory_order_acquire)) {
                session.playRandomNotes(random, kAudioBlock, 1);
                session.render(kAudioBlock, "a block while the control thread works");
                blocks.fetch_add(1, std::memory_order_release);
            }
            // releaseAll only queues the note-offs; the block after it delivers them.
            session.releaseAll();
            session.render(kAudioBlock, "the last block");
        } catch (const CheckFailure& error) {
            std::lock_guard<std::mutex> lock(failureLock);
            failure = error.what();
        }
    });

    Random random(context.seed, "threads-control");
    const int rounds = context.strictness >= 10 ? kFullRounds : context.strictness >= 9 ? 250 : 100;
    std::vector<uint8_t> chunk;
    // The layout for writing: an int32_t count, then that many floats. Ten parameters make 4 + 40
    // = 44 bytes.
    std::vector<uint8_t> block(sizeof(int32_t) + static_cast<size_t>(count) * sizeof(float));
    // Round r waits until r blocks are done, so 100 rounds see at least 99. The audio thread stops
    // counting once it fails, so the wait must also end on a failure or it would spin forever.
    for (int round = 0; round < rounds; ++round) {
        // At least one audio block per round, so that every round meets one.
        while (blocks.load(std::memory_order_acquire) < round && failureSeen(failureLock, failure) == false)
            std::this_thread::yield();
        if (count > 0)
            host.setParameter(random.range(0, count - 1), random.unit());
        if (chunks) {
            void* data = nullptr;
            const intptr_t size = host.dispatch(vst2::effGetChunk, 0, 0, &data);
            if (size > 0 && data) {
                // Copied first, so that effSetChunk gets the host's own bytes and not the memory
                // the plug-in just handed out.
                chunk.assign(static_cast<const uint8_t*>(data), static_cast<const uint8_t*>(data) + size);
                host.dispatch(vst2::effSetChunk, 0, size, chunk.data());
            }
        }
        if (exchange) {
            host.dispatch(vst2::effVendorSpecific, kExchangeIndex, kReadValues, plain.data());
            std::memcpy(block.data(), &count, sizeof count);
            std::memcpy(block.data() + sizeof count, plain.data(), static_cast<size_t>(count) * sizeof(float));
            host.dispatch(vst2::effVendorSpecific, kExchangeIndex, kWriteValues, block.data());
            if (round % 50 == 0) {
                const char* text = nullptr;
                host.dispatch(vst2::effVendorSpecific, kExchangeIndex, kDescriptor, &text);
            }
        }
    }
    stop.store(true, std::memory_order_release);
    audio.join();
    // Read without the lock: after the join no other thread can touch the string.
    if (!failure.empty())
        fail(failure);
    // Written as a condition to hold, so a NaN, which compares false, fails as well.
    for (float v : session.parameterValues())
        expect(v >= 0.0f && v <= 1.0f, "a value outside 0..1 after the rounds");
    return format("%d control rounds (setParameter%s%s) against %lld audio blocks of %d frames", rounds,
                  chunks ? ", effGetChunk, effSetChunk" : "", exchange ? ", 'MPcs' read, write and descriptor" : "",
                  static_cast<long long>(blocks.load()), kAudioBlock);
}

}  // namespace

void addThreadChecks(std::vector<Check>& checks) { checks.push_back({"threads", 8, threads}); }

}  // namespace qlume::validate
