/*
 * Replaces the C allocation functions with versions that pass each request to glibc and keep
 * running totals of it. Two totals follow the blocks and bytes now held by the whole process; two
 * more count allocations and frees made while the calling thread is marked as inside an audio
 * block. The mark is set and cleared by AudioBlockScope or, through C linkage, by
 * qlumeMarkAudioBlock. Where a sanitizer is detected the replacements are left out, so the totals
 * stay at zero and heapHookActive tells readers not to rely on them.
 */
#include "tools/qlume/validate/AllocationHook.h"

#include <malloc.h>

#include <atomic>
#include <cerrno>
#include <cstddef>
#include <cstdlib>
#include <new>

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#define QLUME_HEAP_HOOK 0
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer) || __has_feature(memory_sanitizer)
#define QLUME_HEAP_HOOK 0
#endif
#endif
#ifndef QLUME_HEAP_HOOK
#define QLUME_HEAP_HOOK 1
#endif

namespace qlume::validate {

namespace {

// Plain counters: the hook runs before any constructor and inside the C
// library's own start-up, so everything here is constant-initialised.
std::atomic<uint64_t> blockAllocations{0};
std::atomic<uint64_t> blockFrees{0};
std::atomic<int64_t> live{0};
std::atomic<int64_t> bytes{0};
// Per thread, so heap calls that other threads make during an audio block are not charged to it.
thread_local bool insideBlock = false;

}  // namespace

#if QLUME_HEAP_HOOK

namespace {

void noteAllocation(void* pointer)
{
    if (!pointer)
        return;
    live.fetch_add(1, std::memory_order_relaxed);
    bytes.fetch_add(static_cast<int64_t>(malloc_usable_size(pointer)), std::memory_order_relaxed);
    if (insideBlock)
        blockAllocations.fetch_add(1, std::memory_order_relaxed);
}

void noteFree(void* pointer)
{
    if (!pointer)
        return;
    live.fetch_sub(1, std::memory_order_relaxed);
    // The size has to be read while the block is still allocated, so callers note a free before
    // they carry it out. Using the usable size on both sides makes the sums cancel.
    bytes.fetch_sub(static_cast<int64_t>(malloc_usable_size(pointer)), std::memory_order_relaxed);
    if (insideBlock)
        blockFrees.fetch_add(1, std::memory_order_relaxed);
}

}  // namespace

bool heapHookActive() { return true; }

#else

bool heapHookActive() { return false; }

#endif

HeapCounters audioBlockCounters()
{
    return {blockAllocations.load(std::memory_order_relaxed), blockFrees.load(std::memory_order_relaxed)};
}

int64_t liveAllocations() { return live.load(std::memory_order_relaxed); }
int64_t liveBytes() { return bytes.load(std::memory_order_relaxed); }

AudioBlockScope::AudioBlockScope() { insideBlock = true; }
AudioBlockScope::~AudioBlockScope() { insideBlock = false; }

}  // namespace qlume::validate

extern "C" void qlumeMarkAudioBlock(int inside) { qlume::validate::insideBlock = inside != 0; }

extern "C" uint64_t qlumeAudioBlockHeapCalls()
{
    const qlume::validate::HeapCounters counters = qlume::validate::audioBlockCounters();
    // UINT64_MAX means not measured, which a plain 0 would pass off as no heap calls.
    return qlume::validate::heapHookActive() ? counters.allocations + counters.frees : UINT64_MAX;
}

namespace qlume::validate {}  // namespace qlume::validate

#if QLUME_HEAP_HOOK

// The C library's own entry points, which glibc exports for exactly this use.
extern "C" {
void* __libc_malloc(size_t size);
void* __libc_calloc(size_t count, size_t size);
void* __libc_realloc(void* pointer, size_t size);
void* __libc_memalign(size_t alignment, size_t size);
void __libc_free(void* pointer);
}

using qlume::validate::noteAllocation;
using qlume::validate::noteFree;

#define QLUME_EXPORT extern "C" __attribute__((visibility("default")))

QLUME_EXPORT void* malloc(size_t size)
{
    void* pointer = __libc_malloc(size);
    noteAllocation(pointer);
    return pointer;
}

QLUME_EXPORT void* calloc(size_t count, size_t size)
{
    void* pointer = __libc_calloc(count, size);
    noteAllocation(pointer);
    return pointer;
}

QLUME_EXPORT void* realloc(void* pointer, size_t size)
{
    // Counted as a free of the old block and an allocation of the new one.
    if (pointer)
        noteFree(pointer);
    // Inside an audio block, moving an existing block adds one free and one allocation, so it
    // reads as 2 heap calls. A null result with size 0 is not noted again, since glibc has then
    // freed the old block.
    void* moved = __libc_realloc(pointer, size);
    if (moved) {
        noteAllocation(moved);
    } else if (pointer && size != 0) {
        noteAllocation(pointer);  // failed: the old block is still there
    }
    return moved;
}

QLUME_EXPORT void free(void* pointer)
{
    noteFree(pointer);
    __libc_free(pointer);
}

QLUME_EXPORT void* memalign(size_t alignment, size_t size)
{
    void* pointer = __libc_memalign(alignment, size);
    noteAllocation(pointer);
    return pointer;
}

QLUME_EXPORT void* aligned_alloc(size_t alignment, size_t size) { return memalign(alignment, size); }

QLUME_EXPORT int posix_memalign(void** result, size_t alignment, size_t size)
{
    // A power of two shares no bit with the number below it: 16 & 15 is 0 and passes, 24 & 23 is
    // 16 and is refused. Zero already fails the size comparison.
    if (alignment < sizeof(void*) || (alignment & (alignment - 1)) != 0)
        return EINVAL;
    void* pointer = memalign(alignment, size);
    if (!pointer)
        return ENOMEM;
    *result = pointer;
    return 0;
}

#endif
