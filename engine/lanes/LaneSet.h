// The lane types' one definition, over the element type and the back end's
// native value: the broadcast, the loads and stores and the single lanes,
// alike for the integer lanes (VI), the float lanes (VF) and the double lanes
// (VD). Included by engine/lanes/Lanes.h before the back end.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <type_traits>
#include <utility>

namespace qlume {
inline namespace QLUME_LANE_NAMESPACE {

// How a native value N of lanes is broadcast, loaded and stored: the
// compiler's vector types and plain numbers alike. A back end whose vectors
// need their own instructions for these specialises it.
template <typename N>
struct NativeLanes {
    // The vector-and-number operation broadcasts x with one instruction (a
    // vector built lane by lane is compiled as one insertion per lane); for
    // floats x - 0, which keeps the sign of a zero.
    template <typename E>
    static QLUME_LANE_INLINE void fill(N& v, E x)
    {
        if constexpr (std::is_floating_point_v<E>) {
            v = x - N{};
        } else {
            v = N{} + x;
        }
    }
    template <typename E>
    static QLUME_LANE_INLINE void load(N& v, const E* p)
    {
        std::memcpy(&v, p, sizeof v);
    }
    template <typename E>
    static QLUME_LANE_INLINE void store(E* p, const N& v)
    {
        std::memcpy(p, &v, sizeof v);
    }
};

// The lanes of element type E in one native value N: the target's vector, at
// one lane the number itself, or an array of parts (the double lanes: a part
// is a register's worth where the target has double vectors, one lane where
// it has not).
template <typename N, typename E>
struct LaneSet {
    N v;

    // Parts of one lane each are reached as the array's elements.
    static constexpr bool kScalarParts = std::is_array_v<N> && std::is_arithmetic_v<std::remove_extent_t<N>>;

    static QLUME_LANE_INLINE LaneSet all(E x)
    {
        if constexpr (std::is_array_v<N>) {
            // A vector part as the vector-and-number operation (see
            // NativeLanes); a one-lane part is x itself.
            using P = std::remove_extent_t<N>;
            P part;
            if constexpr (kScalarParts) {
                part = x;
            } else {
                part = x - P{};
            }
            return allParts(part, std::make_index_sequence<std::extent_v<N>>{});
        } else {
            LaneSet r;
            NativeLanes<N>::fill(r.v, x);
            return r;
        }
    }
    static QLUME_LANE_INLINE LaneSet load(const E* p)
    {
        if constexpr (kScalarParts) {
            return loadParts(p, std::make_index_sequence<std::extent_v<N>>{});
        }
        if constexpr (std::is_array_v<N>) {
            LaneSet r;
            std::memcpy(&r.v, p, sizeof r.v);
            return r;
        } else {
            N r;  // made in a local and returned: see engine/PERFORMANCE.md
            NativeLanes<N>::load(r, p);
            return {r};
        }
    }
    QLUME_LANE_INLINE void store(E* p) const
    {
        if constexpr (kScalarParts) {
            for (size_t k = 0; k < std::extent_v<N>; ++k) {
                p[k] = v[k];
            }
        } else if constexpr (std::is_array_v<N>) {
            std::memcpy(p, &v, sizeof v);
        } else {
            NativeLanes<N>::store(p, v);
        }
    }
    // Single lanes are read and written in place in memory: rebuilding the
    // whole vector would stall on the store it was just made from.
    QLUME_LANE_INLINE E operator[](int32_t lane) const
    {
        if constexpr (kScalarParts) {
            return v[lane];
        }
        E x;
        std::memcpy(&x, reinterpret_cast<const char*>(&v) + lane * sizeof x, sizeof x);
        return x;
    }
    QLUME_LANE_INLINE void set(int32_t lane, E value)
    {
        if constexpr (kScalarParts) {
            v[lane] = value;
            return;
        }
        std::memcpy(reinterpret_cast<char*>(&v) + lane * sizeof value, &value, sizeof value);
    }

private:
    // Every part the same broadcast value, made as one aggregate, and the
    // parts of one lane each loaded as one: the forms whose frame loops were
    // measured shortest (engine/PERFORMANCE.md).
    template <size_t... K>
    static QLUME_LANE_INLINE LaneSet allParts(std::remove_extent_t<N> part, std::index_sequence<K...>)
    {
        return {{(static_cast<void>(K), part)...}};
    }
    template <size_t... K>
    static QLUME_LANE_INLINE LaneSet loadParts(const E* p, std::index_sequence<K...>)
    {
        return {{p[K]...}};
    }
};

// The lanes of frames summed into consecutive outputs, Frames frames at a
// time (Operations.h has the one-frame form; a back end that sums more frames
// at once specialises it).
template <int32_t Frames>
struct FrameSumsOf;

}  // namespace QLUME_LANE_NAMESPACE
}  // namespace qlume
