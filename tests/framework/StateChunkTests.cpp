// The "MPCP" state chunk: layout, round trips, acceptance checks, hostile
// input and the loading handshake with a rendering thread.
#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <cstring>
#include <random>
#include <thread>

#include "TestInstrument.h"
#include "framework/ByteOrder.h"

using namespace testing_fw;
using namespace vst2;

namespace {

// The call stores the chunk's address through the pointer and returns its size. The bytes are
// copied at once, so the result does not depend on how long the plug-in keeps its buffer.
std::vector<uint8_t> takeChunk(Instance& instance)
{
    void* address = nullptr;
    const intptr_t size = instance.call(effGetChunk, 0, 0, &address);
    const auto* bytes = static_cast<const uint8_t*>(address);
    return std::vector<uint8_t>(bytes, bytes + size);
}

// Returns what effSetChunk answers: 1 for an accepted chunk, 0 for a refused one.
intptr_t give(Instance& instance, const std::vector<uint8_t>& chunk)
{
    // A heap copy of exactly the chunk's size, so a read past its end is
    // caught by the address sanitizer.
    auto copy = std::make_unique<uint8_t[]>(chunk.size() + (chunk.empty() ? 1 : 0));
    // An empty vector may hand out a null pointer, which memcpy must not receive even for zero
    // bytes.
    if (!chunk.empty())
        std::memcpy(copy.get(), chunk.data(), chunk.size());
    return instance.call(effSetChunk, 0, static_cast<intptr_t>(chunk.size()), copy.get());
}

// Copies the bits of each normalized value, so a comparison catches a difference in the last bit
// that a tolerance would hide.
std::vector<uint32_t> valueWords(const mpc::Plugin& plugin)
{
    std::vector<uint32_t> words;
    for (int32_t i = 0; i < plugin.parameterCount(); ++i) {
        const float v = plugin.normalizedValue(i);
        uint32_t w;
        std::memcpy(&w, &v, 4);
        words.push_back(w);
    }
    return words;
}

// Builds chunks entry by entry.
struct ChunkWriter {
    std::vector<uint8_t> bytes;
    uint32_t version;
    // Writes the 12-byte header: tag, version, entry count. The count is taken on trust and not
    // compared with the entries added later, which lets a test announce two and supply one.
    explicit ChunkWriter(uint32_t v = 2, uint32_t count = 1) : version(v)
    {
        bytes = {'M', 'P', 'C', 'P'};
        u32(v);
        u32(count);
    }
    // The buffer grows by four bytes first, then the word goes into those last four.
    void u32(uint32_t v) { bytes.resize(bytes.size() + 4), mpc::writeLeU32(bytes.data() + bytes.size() - 4, v); }
    void f32(float v)
    {
        uint32_t w;
        std::memcpy(&w, &v, 4);
        u32(w);
    }
    // An entry is a length byte, the id without a terminator and the plain value; version 2 adds
    // the normalized value. "hold" therefore takes 1 + 4 + 4 + 4 = 13 bytes. In version 1 the
    // normalized argument is dropped. The length has to fit in one byte.
    ChunkWriter& entry(const std::string& id, float plain, float normalized = 0.0f)
    {
        bytes.push_back(static_cast<uint8_t>(id.size()));
        bytes.insert(bytes.end(), id.begin(), id.end());
        f32(plain);
        if (version == 2)
            f32(normalized);
        return *this;
    }
    // Closes the chunk with the length of the extra bytes and the bytes themselves. It appends to
    // the same buffer, so it should be called once per writer.
    std::vector<uint8_t> finish(const std::vector<uint8_t>& extra = {})
    {
        u32(static_cast<uint32_t>(extra.size()));
        bytes.insert(bytes.end(), extra.begin(), extra.end());
        return bytes;
    }
};

// Three parameters are enough to corrupt every byte of a chunk.
struct Small : mpc::Plugin {
    // Ids of one, two and three letters keep the chunk at 12 + 10 + 11 + 12 + 4 = 49 bytes, while
    // still covering entries of different lengths and a choice.
    Small()
    {
        addParameter(TestInstrument::intParam("a", "A", 0, 10, 3));
        addParameter(mpc::makeChoice("bb", "B", {"x", "y", "z"}, 1));
        mpc::ParamInfo c;
        c.id = "ccc";
        c.max = 100.0f;
        addParameter(c);
    }
    void process(const mpc::ProcessContext&) override {}
};

}  // namespace

TEST(StateChunk, FreshChunkLayout)
{
    Instance instance;
    instance.plugin().extraOut = {9, 8, 7};
    const std::vector<uint8_t> chunk = takeChunk(instance);
    // Twelve bytes of header, four for the length of the extra state and its three bytes. Each
    // entry adds its id and nine more: the length byte and two floats.
    size_t expected = 12 + 4 + 3;
    for (const mpc::ParamInfo& info : instance.plugin().params)
        expected += info.id.size() + 9;
    ASSERT_EQ(chunk.size(), expected);
    EXPECT_EQ(std::memcmp(chunk.data(), "MPCP", 4), 0);
    EXPECT_EQ(mpc::readLeU32(&chunk[4]), 2u);
    EXPECT_EQ(mpc::readLeU32(&chunk[8]), static_cast<uint32_t>(kParamCount));
    // The first entry starts at byte 12 with its length. The id fills 13 to 18, the plain value
    // starts at 19 and the normalized one at 23.
    EXPECT_EQ(chunk[12], 6);
    EXPECT_EQ(std::string(chunk.begin() + 13, chunk.begin() + 19), "cutoff");
    EXPECT_NEAR(mpc::readLeF32(&chunk[19]), 4000.0f, 0.1f);
    EXPECT_FLOAT_EQ(mpc::readLeF32(&chunk[23]), instance.plugin().normalizedValue(kCutoff));
    // The last seven bytes are the extra state's length word and its three bytes.
    EXPECT_EQ(mpc::readLeU32(&chunk[chunk.size() - 7]), 3u);
    EXPECT_EQ(chunk.back(), 7);
    // Without a place to store the address no chunk is handed out.
    EXPECT_EQ(instance.call(effGetChunk, 0, 0, nullptr), 0);
}

TEST(StateChunk, RoundTripsRestoreEveryWord)
{
    Instance source;
    // A fixed seed gives the same values on every run, so a failure can be repeated.
    std::mt19937 random(7);
    std::uniform_real_distribution<float> unit(0.0f, 1.0f);
    for (int32_t i = 0; i < kParamCount; ++i)
        source.plugin().setNormalized(i, unit(random));
    source.plugin().extraOut = {1, 2, 3, 4};
    const std::vector<uint8_t> chunk = takeChunk(source);

    Instance target;
    ASSERT_EQ(give(target, chunk), 1);
    EXPECT_EQ(valueWords(target.plugin()), valueWords(source.plugin()));  // 64..124 included
    EXPECT_EQ(target.plugin().extraIn, (std::vector<uint8_t>{1, 2, 3, 4}));
    // An accepted chunk asks for a reset, and the loading flag must be back at 0 when the call
    // returns.
    EXPECT_EQ(target.plugin().resetPending.load(), 1);
    EXPECT_EQ(target.plugin().loadingState.load(), 0);

    Instance fresh;
    // Loading an instance's own chunk must not move a single bit, as could happen if values were
    // computed again from the plain ones.
    const std::vector<uint32_t> before = valueWords(fresh.plugin());
    ASSERT_EQ(give(fresh, takeChunk(fresh)), 1);
    EXPECT_EQ(valueWords(fresh.plugin()), before);
    EXPECT_TRUE(fresh.plugin().extraIn.empty());  // no extra bytes: hook not called
}

TEST(StateChunk, EntriesApplyByIdOverDefaults)
{
    Instance instance;
    TestInstrument& plugin = instance.plugin();
    // Both values are moved off their defaults to show that a load starts from the defaults and
    // not from the current state.
    plugin.setPlain(kSemis, 7.0f);
    plugin.setPlain(kFirstFiller, 0.9f);
    ChunkWriter v1(1, 4);
    // The unknown id "nope" is skipped without spoiling the chunk. The two semis entries are
    // applied in order, so -30 replaces 99 and is held to the lower limit of -24.
    v1.entry("cutoff", 1000.0f).entry("nope", 3.0f).entry("semis", 99.0f).entry("semis", -30.0f);
    ASSERT_EQ(give(instance, v1.finish()), 1);
    EXPECT_NEAR(plugin.plainValue(kCutoff), 1000.0f, 0.1f);
    EXPECT_EQ(plugin.plainValue(kSemis), -24.0f);            // the later entry wins, clamped
    EXPECT_FLOAT_EQ(plugin.plainValue(kFirstFiller), 0.5f);  // not named: default

    // A usable normalized value is taken as it is; one out of range or
    // disagreeing with its plain value gives way to the plain value.
    const float exact = mpc::toNormalized(plugin.params[kCutoff], 500.0f) + 1e-7f;
    // The cutoff value lies just off the computed one, too close to disagree with 500 Hz. Exact
    // equality below thus shows that the stored value was used.
    ChunkWriter v2(2, 3);
    // Drive's 1.5 lies above the normalized range, and 0.2 does not stand for hold's plain value
    // of 1. Both entries fall back to the plain value.
    v2.entry("cutoff", 500.0f, exact).entry("drive", 0.5f, 1.5f).entry("hold", 1.0f, 0.2f);
    ASSERT_EQ(give(instance, v2.finish()), 1);
    EXPECT_EQ(plugin.normalizedValue(kCutoff), exact);
    EXPECT_FLOAT_EQ(plugin.plainValue(kDrive), 0.5f);
    EXPECT_EQ(plugin.plainValue(kHold), 1.0f);
}

TEST(StateChunk, LockedParametersKeepTheirValues)
{
    Instance instance;
    TestInstrument& plugin = instance.plugin();
    plugin.setPlain(kLockA, 1.0f);  // locks cutoff (1) and semis (3)
    plugin.setPlain(kCutoff, 300.0f);
    plugin.setPlain(kSemis, 5.0f);
    ChunkWriter chunk(2, 3);
    // The chunk carries lock_a as on, the same as the current state, so the outcome does not hinge
    // on whether the old or the new switch counts.
    chunk.entry("cutoff", 9000.0f, mpc::toNormalized(plugin.params[kCutoff], 9000.0f))
        .entry("semis", 1.0f, 0.5f)
        .entry("lock_a", 1.0f, 1.0f);
    ASSERT_EQ(give(instance, chunk.finish()), 1);
    EXPECT_NEAR(plugin.plainValue(kCutoff), 300.0f, 0.1f);
    EXPECT_EQ(plugin.plainValue(kSemis), 5.0f);
    EXPECT_FLOAT_EQ(plugin.plainValue(kDrive), 0.25f);  // unlocked: default
}

TEST(StateChunk, RejectionsChangeNothing)
{
    Instance instance;
    // This chunk is 29 bytes long: count at 8, id length at 12, id at 13, plain value at 17,
    // normalized value at 21, extra length at 25. The offsets in the variants below rely on this
    // layout.
    const std::vector<uint8_t> good = ChunkWriter(2, 1).entry("hold", 1.0f, 1.0f).finish();
    const auto variant = [&](auto change) {
        std::vector<uint8_t> c = good;
        change(c);
        return c;
    };
    const float nan = NAN, inf = INFINITY;
    // Each case breaks one rule: full length, tag, version 1 or 2, count within 1..4096, a
    // non-empty id, finite values, and lengths and counts that use up the bytes exactly. A
    // normalized value that is not finite refuses the whole chunk, whereas one merely out of range
    // gives way to the plain value.
    const std::vector<std::vector<uint8_t>> rejected = {
        std::vector<uint8_t>(good.begin(), good.begin() + 15),
        variant([](auto& c) { c[0] = 'X'; }),
        variant([](auto& c) { c[4] = 0; }),
        variant([](auto& c) { c[4] = 3; }),
        variant([](auto& c) { c[8] = 0; }),
        variant([](auto& c) { mpc::writeLeU32(&c[8], 4097); }),
        variant([](auto& c) { c[12] = 0; }),
        variant([&](auto& c) { std::memcpy(&c[17], &nan, 4); }),
        variant([&](auto& c) { std::memcpy(&c[17], &inf, 4); }),
        variant([&](auto& c) { std::memcpy(&c[21], &nan, 4); }),
        variant([](auto& c) { c.push_back(0); }),
        variant([](auto& c) { c.pop_back(); }),
        variant([](auto& c) { mpc::writeLeU32(&c[c.size() - 4], 1); }),
        ChunkWriter(2, 2).entry("hold", 1.0f, 1.0f).finish(),
    };
    for (size_t i = 0; i < rejected.size(); ++i) {
        EXPECT_EQ(give(instance, rejected[i]), 0) << i;
    }
    // The good chunk already includes the word for the extra length, so 1048576 - 29 = 1048547
    // extra bytes reach the limit and one more exceeds it.
    const size_t room = 1048576 - good.size();  // extra bytes that reach the size limit exactly
    std::vector<uint8_t> oversized = ChunkWriter(2, 1).entry("hold", 1.0f, 1.0f).finish(std::vector<uint8_t>(room + 1));
    EXPECT_EQ(oversized.size(), 1048577u);
    EXPECT_EQ(give(instance, oversized), 0);
    oversized = ChunkWriter(2, 1).entry("hold", 1.0f, 1.0f).finish(std::vector<uint8_t>(room));
    EXPECT_EQ(give(instance, oversized), 1);  // exactly at the limit

    // The chunk accepted just above requested a reset. Clearing the records leaves only what the
    // refused calls below might add.
    instance.plugin().notices.clear();
    instance.plugin().resetPending.store(0);
    // The data is valid here, so only the size or the null pointer can be the cause of the
    // refusal.
    EXPECT_EQ(instance.call(effSetChunk, 0, 0, const_cast<uint8_t*>(good.data())), 0);
    EXPECT_EQ(instance.call(effSetChunk, 0, -5, const_cast<uint8_t*>(good.data())), 0);
    EXPECT_EQ(instance.call(effSetChunk, 0, 100, nullptr), 0);
    instance.plugin().loadingState.store(1);  // a load under way elsewhere
    EXPECT_EQ(give(instance, good), 0);
    instance.plugin().loadingState.store(0);
    EXPECT_TRUE(instance.plugin().notices.empty());
    EXPECT_EQ(instance.plugin().resetPending.load(), 0);
    // The same chunk is accepted once the flag is 0 again, so the flag alone had blocked it.
    EXPECT_EQ(give(instance, good), 1);
}

TEST(StateChunk, HostileBytesNeverReadOutside)
{
    Instance instance(+[]() -> mpc::Plugin* { return new TestInstrument(false); });
    Instance small(+[]() -> mpc::Plugin* { return new Small(); });
    const std::vector<uint8_t> full = takeChunk(instance);
    const std::vector<uint8_t> tiny = takeChunk(small);
    // The loop over single bytes makes 256 loads per position, so the chunk has to stay short; 49
    // bytes mean 12544 loads.
    ASSERT_LT(tiny.size(), 64u);

    // Every truncation of a valid chunk is refused.
    for (size_t length = 0; length < full.size(); ++length)
        ASSERT_EQ(give(instance, std::vector<uint8_t>(full.begin(), full.begin() + length)), 0) << length;

    // Every single-byte corruption: refused, or accepted with values in range.
    for (size_t at = 0; at < tiny.size(); ++at)
        for (int value = 0; value < 256; ++value) {
            // Each round starts from the intact chunk, so at most one byte is wrong at a time.
            std::vector<uint8_t> c = tiny;
            c[at] = static_cast<uint8_t>(value);
            give(small, c);
            for (int32_t i = 0; i < 3; ++i) {
                const float v = small.effect->getParameter(small.effect, i);
                // A NaN fails both comparisons, so it is caught here too.
                ASSERT_TRUE(v >= 0.0f && v <= 1.0f) << at << " " << value;
            }
        }

    // Random data, bare and behind a plausible header.
    std::mt19937 random(11);
    for (int round = 0; round < 2000; ++round) {
        // Lengths run from 0 to 299, which includes chunks too short for a header.
        std::vector<uint8_t> c(random() % 300);
        for (uint8_t& b : c)
            b = static_cast<uint8_t>(random());
        // Every other round gets a header that passes the first checks, so the random bytes reach
        // the entry parser instead of failing at the tag.
        if (round % 2 == 0 && c.size() >= 12) {
            std::memcpy(c.data(), "MPCP", 4);
            // Among the even rounds this alternates the version: round 0 gives 1 and round 2 gives
            // 2.
            c[4] = static_cast<uint8_t>(1 + round % 4 / 2);
            std::memset(&c[5], 0, 3);
            mpc::writeLeU32(&c[8], 1 + random() % 8);
        }
        give(small, c);
    }
    EXPECT_EQ(small.plugin().loadingState.load(), 0);
}

// Entries are looked up at their own position first; the result must stay
// that of a search by id, the first parameter with it, even where a
// plug-in repeats an id at the entry's position.
TEST(StateChunk, EntriesFindTheFirstParameterWithTheirId)
{
    struct Repeated : mpc::Plugin {
        Repeated()
        {
            for (const char* id : {"a", "b", "a"})
                addParameter(TestInstrument::intParam(id, id, 0, 10, 0));
        }
        void process(const mpc::ProcessContext&) override {}
    };
    // Reads through the effect, since these plug-ins are not a TestInstrument. The range is 0 to
    // 10, so ten times the normalized value is the plain one.
    const auto plain = [](Instance& instance, int32_t index) {
        return 10.0f * instance.effect->getParameter(instance.effect, index);
    };
    Instance repeated(+[]() -> mpc::Plugin* { return new Repeated(); });
    ASSERT_EQ(give(repeated, ChunkWriter(1, 3).entry("a", 1.0f).entry("b", 2.0f).entry("a", 3.0f).finish()), 1);
    EXPECT_EQ(plain(repeated, 0), 3.0f);  // both entries reach the first "a", the later winning
    EXPECT_EQ(plain(repeated, 1), 2.0f);
    // The third parameter shares its id with the first and cannot be reached by a search, so it
    // keeps its default.
    EXPECT_EQ(plain(repeated, 2), 0.0f);

    // Distinct ids in another order than the plug-in's, one missing, one
    // unknown, and the chunk loaded twice (the second load reuses what the
    // first found out about the ids).
    Instance small(+[]() -> mpc::Plugin* { return new Small(); });
    // "zz" stands at the position where the plug-in has "bb", so a lookup by position must compare
    // the id before it takes the parameter.
    const std::vector<uint8_t> shuffled =
        ChunkWriter(1, 3).entry("ccc", 40.0f).entry("zz", 1.0f).entry("a", 7.0f).finish();
    for (int load = 0; load < 2; ++load) {
        ASSERT_EQ(give(small, shuffled), 1);
        EXPECT_EQ(10.0f * small.effect->getParameter(small.effect, 0), 7.0f);
        EXPECT_EQ(small.effect->getParameter(small.effect, 1), 0.5f);  // "bb": its default, y of x, y, z
        // The range ends at 100, so 40 lies at 0.4.
        EXPECT_FLOAT_EQ(small.effect->getParameter(small.effect, 2), 0.4f);
    }
}

// One thread loads two states in turn while another renders. A block that no load overlapped must
// see one state throughout and never a mixture of the two.
TEST(StateChunk, LoadingHandshakeWithARenderingThread)
{
    Instance instance(+[]() -> mpc::Plugin* { return new TestInstrument(false); });
    TestInstrument& plugin = instance.plugin();
    // Two states that differ in every filler parameter.
    std::vector<uint8_t> chunks[2];
    // Every filler gets the same value within a state, so a single differing one betrays a
    // half-loaded set. Both chunks are taken before the audio thread starts.
    for (int s = 0; s < 2; ++s) {
        for (int32_t i = kFirstFiller; i < kParamCount; ++i)
            plugin.setPlain(i, s == 0 ? 0.1f : 0.9f);
        chunks[s] = takeChunk(instance);
    }

    // The control thread brackets each load with a sequence count (odd while
    // loading), so the renderer knows which blocks overlapped a load.
    std::atomic<uint32_t> sequence{0};
    std::atomic<bool> done{false};
    std::atomic<int> inconsistent{0}, skipped{0}, rendered{0};
    plugin.onProcess = [&](TestInstrument& p, const mpc::ProcessContext&) {
        // The sequence is read before the loading flag and again after the values. A load that
        // starts or ends in between changes the count, even if the flag reads 0 both times.
        const uint32_t before = sequence.load(std::memory_order_acquire);
        // While a load is under way the values may be incomplete, so the renderer must not use
        // them.
        if (p.loadingState.load(std::memory_order_acquire) != 0) {
            ++skipped;
            return;
        }
        const float first = p.plainValue(kFirstFiller);
        bool same = first == 0.1f || first == 0.9f;
        for (int32_t i = kFirstFiller + 1; i < kParamCount; ++i)
            same = same && p.plainValue(i) == first;
        // Only now is it known whether the block counts. A mixture seen during an overlapping load
        // is discarded, not reported as an error.
        if (p.loadingState.load(std::memory_order_acquire) == 0 && sequence.load(std::memory_order_acquire) == before &&
            before % 2 == 0) {
            ++rendered;
            if (!same)
                ++inconsistent;
        }
    };
    std::thread audio([&] {
        std::vector<float> left(32), right(32);
        float* outputs[] = {left.data(), right.data()};
        while (!done.load())
            instance.effect->processReplacing(instance.effect, nullptr, outputs, 32);
    });
    int accepted = 0;
    for (int load = 0; load < 300; ++load) {
        // The count turns odd before the load touches anything and even again only after it has
        // returned.
        sequence.fetch_add(1, std::memory_order_acq_rel);
        // Each accepted load returns 1, so the sum is the number of accepted loads.
        accepted += static_cast<int>(give(instance, chunks[load % 2]));
        sequence.fetch_add(1, std::memory_order_acq_rel);
    }
    // The thread uses locals of this test by reference, so it has to be joined before the counters
    // are judged and before those locals go away.
    done.store(true);
    audio.join();
    EXPECT_EQ(accepted, 300);
    EXPECT_EQ(inconsistent.load(), 0);
    EXPECT_EQ(plugin.loadingState.load(), 0);
    // These numbers depend on thread scheduling, so they are recorded for the reader and not
    // checked.
    RecordProperty("blocksSkipped", skipped.load());
    RecordProperty("blocksChecked", rendered.load());
}
