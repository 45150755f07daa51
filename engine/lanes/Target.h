// What sets the processors of one target apart, for code that is built once
// per target: functions built again for the better processors of x86_64 (the
// library picks a build of each when it loads), and whether the processor has
// what the target's widest lanes are built for.
#pragma once

#if defined(__x86_64__)
// Built for AVX2 processors (x86-64-v3) and for the baseline.
#define QLUME_CLONES_AVX2 __attribute__((target_clones("arch=x86-64-v3", "default")))
// Built for SSE4.2 processors (x86-64-v2: rounding and blending in one
// instruction each) and for the baseline.
#define QLUME_CLONES_SSE42 __attribute__((target_clones("arch=x86-64-v2", "default")))
// Built for AVX2 processors, for SSE4.2 ones and for the baseline.
#define QLUME_CLONES_AVX2_SSE42 __attribute__((target_clones("arch=x86-64-v3", "arch=x86-64-v2", "default")))
#else
#define QLUME_CLONES_AVX2
#define QLUME_CLONES_SSE42
#define QLUME_CLONES_AVX2_SSE42
#endif

namespace qlume {

// Whether doubles run on 32-bit ARM's VFP unit: one at a time (no vectors of
// doubles) and with no instruction that rounds them to an integer.
#if defined(__arm__)
constexpr bool kDoublesOnVfp = true;
#else
constexpr bool kDoublesOnVfp = false;
#endif

// Whether this processor runs the target's widest lanes (on x86_64 eight,
// which need AVX2; the ARM targets have one width).
inline bool processorRunsWidestLanes()
{
#if defined(__x86_64__) && defined(__clang__)
    // Clang 14 (the fuzzing build) knows no level names here, nor bmi2, f16c
    // or movbe; every processor with these also has the rest of x86-64-v3.
    return __builtin_cpu_supports("avx2") && __builtin_cpu_supports("fma") && __builtin_cpu_supports("bmi");
#elif defined(__x86_64__)
    return __builtin_cpu_supports("x86-64-v3");
#else
    return true;
#endif
}

}  // namespace qlume
