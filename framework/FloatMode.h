// Flush-to-zero for the duration of one audio block. Denormal numbers are
// hundreds of times slower on many cores and carry nothing audible, so the
// block runs with them flushed; the host's own mode is put back afterwards,
// also when the block is left by an exception.
#pragma once

#include <cstdint>

namespace mpc {

#if defined(__aarch64__)
using FloatControlWord = uint64_t;
// FPCR.FZ: denormal operands and results become zero.
constexpr FloatControlWord kFlushToZeroBits = FloatControlWord{1} << 24;

inline FloatControlWord readFloatControl()
{
    FloatControlWord word;
    asm volatile("mrs %0, fpcr" : "=r"(word) : : "memory");
    return word;
}

inline void writeFloatControl(FloatControlWord word) { asm volatile("msr fpcr, %0" : : "r"(word) : "memory"); }

#elif defined(__arm__) && defined(__ARM_FP)
using FloatControlWord = uint32_t;
// FPSCR.FZ: denormal operands and results become zero.
constexpr FloatControlWord kFlushToZeroBits = FloatControlWord{1} << 24;

inline FloatControlWord readFloatControl()
{
    FloatControlWord word;
    asm volatile("vmrs %0, fpscr" : "=r"(word) : : "memory");
    return word;
}

inline void writeFloatControl(FloatControlWord word) { asm volatile("vmsr fpscr, %0" : : "r"(word) : "memory"); }

#elif defined(__x86_64__) || defined(__i386__)
using FloatControlWord = uint32_t;
// MXCSR FTZ (bit 15) flushes denormal results, DAZ (bit 6) reads denormal
// operands as zero; together they match the ARM FZ bit.
constexpr FloatControlWord kFlushToZeroBits = (FloatControlWord{1} << 15) | (FloatControlWord{1} << 6);

inline FloatControlWord readFloatControl()
{
    FloatControlWord word;
    asm volatile("stmxcsr %0" : "=m"(word) : : "memory");
    return word;
}

inline void writeFloatControl(FloatControlWord word) { asm volatile("ldmxcsr %0" : : "m"(word) : "memory"); }

#else
#error "no flush-to-zero control for this processor"
#endif

// Saves the control word, switches flush-to-zero on, restores on scope exit.
class ScopedFlushToZero {
public:
    ScopedFlushToZero() : saved(readFloatControl()) { writeFloatControl(saved | kFlushToZeroBits); }
    ~ScopedFlushToZero() { writeFloatControl(saved); }
    ScopedFlushToZero(const ScopedFlushToZero&) = delete;
    ScopedFlushToZero& operator=(const ScopedFlushToZero&) = delete;

private:
    FloatControlWord saved;
};

}  // namespace mpc
