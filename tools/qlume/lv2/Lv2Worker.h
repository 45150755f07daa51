// The byte ring between the audio thread and the LV2 worker thread: one
// producer, one consumer, messages of a 32-bit size and their bytes. Both
// ends are lock-free and allocate nothing; the storage is made once.
#pragma once

#include <atomic>
#include <cstdint>
#include <cstring>
#include <vector>

namespace qlume::lv2 {

class ByteRing {
public:
    explicit ByteRing(size_t capacity) : bytes_(capacity) {}

    // False when the message does not fit now (nothing is written).
    bool write(const void* data, uint32_t size)
    {
        const size_t need = sizeof size + size;
        const size_t head = head_.load(std::memory_order_acquire);
        const size_t tail = tail_.load(std::memory_order_relaxed);
        if (bytes_.size() - (tail - head) < need)
            return false;
        copyIn(tail, &size, sizeof size);
        copyIn(tail + sizeof size, data, size);
        tail_.store(tail + need, std::memory_order_release);
        return true;
    }

    // The next message into out (room for capacity() bytes); its size, or
    // -1 when the ring is empty.
    int64_t read(void* out)
    {
        const size_t tail = tail_.load(std::memory_order_acquire);
        const size_t head = head_.load(std::memory_order_relaxed);
        if (tail == head)
            return -1;
        uint32_t size = 0;
        copyOut(head, &size, sizeof size);
        copyOut(head + sizeof size, out, size);
        head_.store(head + sizeof size + size, std::memory_order_release);
        return size;
    }

    size_t capacity() const { return bytes_.size(); }

private:
    void copyIn(size_t at, const void* data, size_t size)
    {
        const auto* from = static_cast<const uint8_t*>(data);
        for (size_t i = 0; i < size; ++i)
            bytes_[(at + i) % bytes_.size()] = from[i];
    }
    void copyOut(size_t at, void* data, size_t size) const
    {
        auto* to = static_cast<uint8_t*>(data);
        for (size_t i = 0; i < size; ++i)
            to[i] = bytes_[(at + i) % bytes_.size()];
    }

    std::vector<uint8_t> bytes_;
    std::atomic<size_t> head_{0};  // total bytes read
    std::atomic<size_t> tail_{0};  // total bytes written
};

}  // namespace qlume::lv2
