// Counts heap calls without a preloaded library: the program that links
// AllocationHook.cpp defines malloc, free and their relatives itself (the
// dynamic linker binds every library's calls, a plug-in's included, to the
// program's definitions first) and forwards them to the C library. Blocks are
// counted on the thread that marks an audio block with AudioBlockScope; the
// live total covers every thread.
#pragma once

#include <cstdint>

namespace qlume::validate {

struct HeapCounters {
    uint64_t allocations = 0;  // malloc, calloc, realloc, aligned forms, operator new
    uint64_t frees = 0;        // free and operator delete of a non-null pointer
};

// False where the program cannot interpose on the C library's allocator (the
// sanitizer builds bring their own); the counters then stay at zero.
bool heapHookActive();

// Calls made inside audio blocks, on any thread, since the program started.
HeapCounters audioBlockCounters();

// Blocks allocated and not yet freed, and their usable bytes, over all threads.
int64_t liveAllocations();
int64_t liveBytes();

// Marks the calling thread as inside an audio block (around processReplacing).
class AudioBlockScope {
public:
    AudioBlockScope();
    ~AudioBlockScope();
    AudioBlockScope(const AudioBlockScope&) = delete;
    AudioBlockScope& operator=(const AudioBlockScope&) = delete;
};

}  // namespace qlume::validate

// The same marks and counts for code that is linked with or without the hook
// (qlume play's audio thread looks them up as weak symbols): mark 1 on
// entering a block, 0 on leaving; the calls counted inside blocks so far
// (allocations and frees), UINT64_MAX where the hook is not active.
extern "C" void qlumeMarkAudioBlock(int inside);
extern "C" uint64_t qlumeAudioBlockHeapCalls();
