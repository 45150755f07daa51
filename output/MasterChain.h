// The output section's state: the common delay-line frame (dry line, echo
// lines), the output gain smoother and the records of the gate, echo, chorus
// and reverb; plus the block set-up and per-sample chain that run on it.
#pragma once

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <vector>

#include "output/Chorus.h"
#include "output/Echo.h"
#include "output/Gate.h"
#include "output/Reverb.h"

namespace mpc {
struct ProcessContext;
}  // namespace mpc

namespace qlume {

struct MasterChain {
    double preparedRate = 0.0;  // fs of the last successful prepare
    int32_t delayLength = 0;    // N: trunc(2.1 fs) + 8, the common length of the three lines
    int32_t writeIndex = 0;     // common write position, 0 .. N-1
    // Gated mid signal, read by the chorus and the reverb pre-delay: dryGuard
    // samples that mirror the ring's last ones, then the ring of delayLength
    // samples. The chorus taps are at most dryGuard behind the write
    // position, so they read the mirror before the ring's start, without a
    // wrap.
    std::vector<float> dryLine;
    int32_t dryGuard = 0;
    float outputGain = 1.0f;
    float outputGainTarget = 1.0f;  // 10^(vol/20), set by masterSetup, prepare and reset
    float outputGainCoef = 1.0f;    // 10 ms smoother
    GateState gate;
    EchoState echo;
    ChorusState chorus;
    ReverbState reverb;

    // Frames in a row after which every line and every recursive state of the
    // chain held exactly 0. Once it reaches delayLength all lines are silent
    // and a block of silence costs only the clocks and smoothers.
    int64_t quietFrames = 0;

    // True while every line holds only zeros: set by prepare and reset, cleared
    // by a block that runs the full chain. A reset straight after a prepare
    // (every activation) then clears the 1.2 MB of lines once, not twice.
    bool linesClear = false;

    // True once a prepare obtained every line; false before the first prepare and
    // after one whose memory could not be had. The chain renders silence while false.
    bool linesReady = false;
    // The most samples all lines together may hold; prepare fails beyond it.
    // Normally unlimited: tests lower it to exercise an allocation failure.
    std::size_t storageLimit = std::numeric_limits<std::size_t>::max();
};

// Plain values of the output section's parameters for one block, as the
// instrument reads them at the block start. The member initialisers are the
// parameters' defaults.
struct MasterSettings {
    GateSettings gate;
    float echo = 13.0f;   // %
    float feed = 29.0f;   // %
    float time = 2.0f;    // choice
    float hall = 36.0f;   // %
    float rt = 3.8f;      // s
    float damp = 46.0f;   // %
    float pre = 24.0f;    // ms
    float width = 28.0f;  // %
    float vol = -8.0f;    // dB
};

// The linear output gain of a level in dB, 10^(db / 20).
inline float decibelsToGain(float db) { return std::pow(10.0f, 0.05f * db); }

struct MasterBlock {
    GateBlock gate;
    EchoBlock echo;
    ChorusBlock chorus;
    ReverbBlock reverb;
};

// Per-block set-up on the sanitised context: output gain target, gate sync
// and constants, echo delay, chorus and reverb constants. Needs linesReady.
MasterBlock masterSetup(MasterChain& master, const MasterSettings& settings, const mpc::ProcessContext& context);

// The per-sample chain over `frames` frames, in place: channel 0 holds mid on
// entry and left on exit; `right` (null for a mono output) holds side / right.
void renderMaster(MasterChain& master, const MasterBlock& block, float* left, float* right, int32_t frames);

// The output section's share of prepare and reset. `hall` and `vol` are plain
// values. prepareMaster answers false, keeping the previous lines and marking
// the section not ready, when the lines cannot be had at this rate.
bool prepareMaster(MasterChain& master, double sampleRate, float hall, float vol);
void resetMaster(MasterChain& master, float vol);

}  // namespace qlume
