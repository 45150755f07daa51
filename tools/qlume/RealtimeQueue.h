// A bounded single-consumer queue for handing fixed-size records to the
// real-time thread: the consumer pops without locks, allocation or waiting.
// Producers on the control side serialise themselves with a mutex of the
// queue's own (never touched by the consumer), so several control threads
// (a prompt, a web page) may push into it.
#pragma once

#include <atomic>
#include <cstddef>
#include <mutex>
#include <vector>

namespace qlume {

template <typename T>
class RealtimeQueue {
public:
    // Room for capacity records; the storage is made here, once.
    explicit RealtimeQueue(size_t capacity) : slots_(capacity + 1) {}

    // Control side. False when the queue is full (the record is not queued).
    bool push(const T& record)
    {
        std::lock_guard<std::mutex> lock(producers_);
        const size_t tail = tail_.load(std::memory_order_relaxed);
        const size_t next = (tail + 1) % slots_.size();
        if (next == head_.load(std::memory_order_acquire))
            return false;
        slots_[tail] = record;
        tail_.store(next, std::memory_order_release);
        return true;
    }

    // Real-time side: takes the oldest record, false when empty.
    bool pop(T& record)
    {
        const size_t head = head_.load(std::memory_order_relaxed);
        if (head == tail_.load(std::memory_order_acquire))
            return false;
        record = slots_[head];
        head_.store((head + 1) % slots_.size(), std::memory_order_release);
        return true;
    }

    size_t capacity() const { return slots_.size() - 1; }

private:
    std::vector<T> slots_;
    std::mutex producers_;
    std::atomic<size_t> head_{0};
    std::atomic<size_t> tail_{0};
};

}  // namespace qlume
