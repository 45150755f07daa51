// Pair: two doubles side by side, stored to two neighbouring places.
#pragma once

#include <cstdint>
#include <cstring>

#include "engine/lanes/Lanes.h"

namespace qlume {
inline namespace QLUME_LANE_NAMESPACE {

// Two doubles side by side (the spectral oscillator's amplitudes of
// harmonics k and k + 1 of one frame, k odd, next to each other in a row). A vector of two
// doubles where the target has double vectors (one instruction per
// operation); on 32-bit ARM, which has none, two plain numbers (the
// compiler's own lowering of the vector goes through memory, about 50
// instructions a frame more).
#if QLUME_LANES_NEON32
struct Pair {
    double odd, even;
};
QLUME_LANE_INLINE Pair operator*(Pair a, Pair b) { return {a.odd * b.odd, a.even * b.even}; }
QLUME_LANE_INLINE Pair operator*(double a, Pair b) { return {a * b.odd, a * b.even}; }
QLUME_LANE_INLINE Pair operator+(Pair a, Pair b) { return {a.odd + b.odd, a.even + b.even}; }
QLUME_LANE_INLINE double oddOf(Pair x) { return x.odd; }
QLUME_LANE_INLINE double evenOf(Pair x) { return x.even; }
QLUME_LANE_INLINE void storePair(double* row, int32_t k, Pair x)
{
    row[k - 1] = x.odd;
    row[k] = x.even;
}
#else
typedef double Pair __attribute__((vector_size(2 * sizeof(double))));
QLUME_LANE_INLINE double oddOf(Pair x) { return x[0]; }
QLUME_LANE_INLINE double evenOf(Pair x) { return x[1]; }
QLUME_LANE_INLINE void storePair(double* row, int32_t k, Pair x) { std::memcpy(row + k - 1, &x, sizeof x); }
#endif

}  // namespace QLUME_LANE_NAMESPACE
}  // namespace qlume
