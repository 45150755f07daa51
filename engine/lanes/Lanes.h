// Voices side by side: small value types holding one number per voice
// ("lane"), with the arithmetic, comparisons and selections the voice
// renderer needs. Lane l of every result depends only on lane l of the
// operands (anyLane alone looks at all lanes, and the voice code uses it
// only to skip work that leaves every sounding voice's result as it is), so
// the voice code, written once over these types, computes the same for a
// voice at any width: a build with one lane (QLUME_LANE_WIDTH=1: plain
// numbers) renders the same bits as the vector builds. VF holds floats, VI
// 32-bit integers (and the masks of float comparisons: all ones for true,
// zero for false), VD doubles and VM the masks of double comparisons.
//
// This file picks the back end a build uses and adds the operations written
// once over every back end (Operations.h); each back end defines the lanes'
// native values and the operations that take the target's own instructions:
// - OneLane.h: one lane, plain numbers (the reference build).
// - Neon32.h: 32-bit ARM, whose compilers put float vectors into NEON
//   registers only through intrinsics; NEON there has no double precision
//   and no division, so double lanes and divisions run lane by lane.
// - Vector.h: the compiler's vector extensions, with the AArch64 and x86_64
//   additions. On x86_64 with AVX2 all eight voices share one set of lanes,
//   one AVX register per VF; an x86_64 processor without AVX2 runs the engine
//   built four lanes wide, in two groups of one SSE register each (eight
//   lanes there took two registers per value and spilled). On AArch64 the
//   lanes are four wide, one NEON register (eight-wide values there cost
//   about 60 % more instructions in the compiler's split form), so the voices
//   render in two groups.
#pragma once

#include <cstddef>
#include <cstdint>

#include "engine/lanes/Target.h"

#if defined(QLUME_LANE_WIDTH) && QLUME_LANE_WIDTH == 1
#define QLUME_LANES_ONE 1
#define QLUME_LANES_NEON32 0
#define QLUME_LANES_EIGHT 0
#define QLUME_LANE_NAMESPACE lanes1
#elif defined(__ARM_NEON) && !defined(__aarch64__)
#define QLUME_LANES_ONE 0
#define QLUME_LANES_NEON32 1
#define QLUME_LANES_EIGHT 0
#define QLUME_LANE_NAMESPACE lanes4
#else
#define QLUME_LANES_ONE 0
#define QLUME_LANES_NEON32 0
// x86_64 keeps all eight voices in one set of lanes where AVX2 holds them in
// one register; the engine built four lanes wide (QLUME_LANE_WIDTH=4) is the
// one processors without AVX2 run, in two groups like ARM.
#if defined(__x86_64__) && !(defined(QLUME_LANE_WIDTH) && QLUME_LANE_WIDTH == 4)
#define QLUME_LANES_EIGHT 1
#define QLUME_LANE_NAMESPACE lanes8
#else
#define QLUME_LANES_EIGHT 0
#define QLUME_LANE_NAMESPACE lanes4
#endif
#endif

// The lane primitives are always inlined: each is an instruction or a few,
// and a call would cost more than its work.
#define QLUME_LANE_INLINE inline __attribute__((always_inline))
// The units' per-sample functions (oscillators, envelopes, filters, the
// spectral sums) are always inlined too. With plain `inline` the compiler
// leaves some of them out of the frame loops, which then run up to 17 % more
// instructions a frame (engine/PERFORMANCE.md); and in the x86_64 clones an
// out-of-line copy is built for the baseline, which takes vectors by another
// convention than the AVX2 clone calling it.
#define QLUME_UNIT_INLINE inline __attribute__((always_inline))

// The hot functions of the x86_64 engines are built twice, and the library
// picks one when it loads: the eight-lane engine for AVX2 processors (where
// an instance runs it) and the baseline (where a test may); the four-lane one
// for SSE4.2 processors (x86-64-v2: rounding and blending in one instruction
// each, about 6 % fewer instructions a frame) and the baseline. Elsewhere
// (and at one lane) it is nothing.
#if QLUME_LANES_EIGHT
#define QLUME_LANE_CLONES QLUME_CLONES_AVX2
#elif !QLUME_LANES_ONE
#define QLUME_LANE_CLONES QLUME_CLONES_SSE42
#else
#define QLUME_LANE_CLONES
#endif

namespace qlume {
// The alignment of the widest lanes any engine of this target is built with
// (eight floats on x86_64, four on ARM): the same for every width, as the
// storage of an engine's voices is laid out alike at all of them.
#if defined(__x86_64__)
constexpr size_t kWidestLaneAlign = 32;
#elif defined(__aarch64__)
constexpr size_t kWidestLaneAlign = 16;
#else
constexpr size_t kWidestLaneAlign = 8;  // 32-bit ARM aligns its NEON vectors to 8 bytes
#endif
// Whether every engine of this build has the same lanes: all but x86_64's,
// which is built at two widths.
#if defined(__x86_64__) && !QLUME_LANES_ONE
constexpr bool kOneWidth = false;
#else
constexpr bool kOneWidth = true;
#endif
}  // namespace qlume

// Everything made of lanes lives in a namespace named for the width
// (qlume::lanes8, qlume::lanes4, qlume::lanes1), so that engines built at two
// widths link into one library; code of one width names it as plain qlume.
#include "engine/lanes/LaneSet.h"

#if QLUME_LANES_ONE
#include "engine/lanes/OneLane.h"
#elif QLUME_LANES_NEON32
#include "engine/lanes/Neon32.h"
#else
#include "engine/lanes/Vector.h"
#endif

#include "engine/lanes/Operations.h"
