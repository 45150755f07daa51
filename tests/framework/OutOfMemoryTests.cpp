// Running out of memory at every allocation of the operations that build
// texts and data on request: each either succeeds or answers 0 without
// writing to the host's variable, and the instance stays usable.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <new>

#include "TestInstrument.h"

namespace {

// Allocations on this thread left before the next one fails; negative: off.
thread_local long allocationsLeft = -1;

struct FailAfter {
    explicit FailAfter(long n) { allocationsLeft = n; }
    ~FailAfter() { allocationsLeft = -1; }
};

}  // namespace

// These functions are the program's allocator pair: operator new hands out
// malloc'd memory, so operator delete releasing it with free is the match
// the compiler cannot see.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

void* operator new(std::size_t size)
{
    if (allocationsLeft >= 0 && allocationsLeft-- == 0)
        throw std::bad_alloc();
    if (void* p = std::malloc(size != 0 ? size : 1))
        return p;
    throw std::bad_alloc();
}

void operator delete(void* p) noexcept { std::free(p); }

void operator delete(void* p, std::size_t) noexcept { ::operator delete(p); }

using namespace testing_fw;
using namespace vst2;

namespace {

constexpr int32_t kMpcsIndex = fourCc('M', 'P', 'c', 's');
constexpr long kMaxAttempts = 100000;
void* const kSentinel = reinterpret_cast<void*>(0x5a5a);

}  // namespace

TEST(OutOfMemory, ChunkAnswersZeroWithoutWriting)
{
    Instance instance;
    instance.plugin().extraOut = {1, 2, 3};
    long failures = 0;
    intptr_t size = 0;
    void* address = kSentinel;
    for (long n = 0; n < kMaxAttempts && size == 0; ++n) {
        address = kSentinel;
        {
            FailAfter fail(n);
            size = instance.call(effGetChunk, 0, 0, &address);
        }
        if (size == 0) {
            ++failures;
            ASSERT_EQ(address, kSentinel) << n;
        }
    }
    EXPECT_GT(failures, 0);
    ASSERT_GT(size, 0);
    Instance other;
    EXPECT_EQ(other.call(effSetChunk, 0, size, address), 1);
}

TEST(OutOfMemory, DescriptorAnswersZeroWithoutWriting)
{
    Instance instance;
    long failures = 0;
    intptr_t length = 0;
    void* text = kSentinel;
    for (long n = 0; n < kMaxAttempts && length == 0; ++n) {
        text = kSentinel;
        {
            FailAfter fail(n);
            length = instance.call(effVendorSpecific, kMpcsIndex, 1, &text);
        }
        if (length == 0) {
            ++failures;
            ASSERT_EQ(text, kSentinel) << n;
        }
    }
    EXPECT_GT(failures, 0);
    ASSERT_GT(length, 0);
    EXPECT_EQ(std::strlen(static_cast<const char*>(text)), static_cast<size_t>(length));
}

TEST(OutOfMemory, DisplayTextLeavesTheBufferAlone)
{
    Instance instance;
    char text[64];
    std::memset(text, 'x', sizeof text);
    {
        FailAfter fail(0);
        EXPECT_EQ(instance.call(effGetParamDisplay, kDrive, 0, text), 0);
    }
    EXPECT_EQ(text[0], 'x');
}

TEST(OutOfMemory, CreationFailsCleanly)
{
    vst2::AEffect* effect = nullptr;
    long failures = 0;
    for (long n = 0; n < kMaxAttempts && effect == nullptr; ++n) {
        FailAfter fail(n);
        effect = mpc::createEffect(nullptr, &makeTestInstrument);
        if (effect == nullptr)
            ++failures;
    }
    EXPECT_GT(failures, 0);
    ASSERT_NE(effect, nullptr);
    EXPECT_EQ(effect->numParams, kParamCount);
    effect->dispatcher(effect, effClose, 0, 0, nullptr, 0.0f);
}

TEST(OutOfMemory, ChunkLoadStopsAndReleasesTheFlag)
{
    Instance source;
    source.plugin().extraOut = std::vector<uint8_t>(100, 4);
    source.plugin().setPlain(kSemis, 9.0f);
    void* address = nullptr;
    const intptr_t size = source.call(effGetChunk, 0, 0, &address);
    const std::vector<uint8_t> chunk(static_cast<uint8_t*>(address), static_cast<uint8_t*>(address) + size);

    Instance target;
    target.plugin().notices.reserve(1000);  // so only the extra-state hook allocates
    intptr_t result;
    {
        FailAfter fail(0);  // the instrument's extra-state hook allocates
        result = target.call(effSetChunk, 0, size, const_cast<uint8_t*>(chunk.data()));
    }
    EXPECT_EQ(result, 0);
    EXPECT_EQ(target.plugin().loadingState.load(), 0);
    EXPECT_EQ(target.plugin().resetPending.load(), 0);
    EXPECT_EQ(target.plugin().plainValue(kSemis), 9.0f);  // entries before the failure stay
    EXPECT_EQ(target.call(effSetChunk, 0, size, const_cast<uint8_t*>(chunk.data())), 1);
}
