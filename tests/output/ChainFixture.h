// A master chain prepared on its own, with every effect off unless a test
// turns it on, and a helper that runs blocks of it over given mid/side input.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <vector>

#include "framework/ProcessContext.h"
#include "output/MasterChain.h"

namespace qlume::test {

inline MasterSettings effectsOff()
{
    MasterSettings s;
    s.gate.depth = 0.0f;
    s.echo = 0.0f;
    s.feed = 0.0f;
    s.hall = 0.0f;
    s.width = 0.0f;
    return s;
}

struct Chain {
    MasterChain master;
    MasterSettings settings = effectsOff();
    mpc::ProcessContext context;
    double rate;

    explicit Chain(double sampleRate = 48000.0, float volumeDb = 0.0f) : rate(sampleRate)
    {
        settings.vol = volumeDb;
        EXPECT_TRUE(prepareMaster(master, sampleRate, settings.hall, volumeDb));
        resetMaster(master, volumeDb);
    }

    // Runs the chain over the buffers in blocks of `blockSize` frames; `side`
    // may be empty for a mono output.
    void run(std::vector<float>& mid, std::vector<float>& side, int32_t blockSize = 128)
    {
        const int32_t total = static_cast<int32_t>(mid.size());
        for (int32_t at = 0; at < total; at += blockSize) {
            const int32_t n = std::min(blockSize, total - at);
            const MasterBlock block = masterSetup(master, settings, context);
            renderMaster(master, block, mid.data() + at, side.empty() ? nullptr : side.data() + at, n);
        }
    }

    // Stereo output of a mono impulse of height `height` at frame 0.
    void impulse(std::vector<float>& left, std::vector<float>& right, size_t frames, float height = 1.0f)
    {
        left.assign(frames, 0.0f);
        right.assign(frames, 0.0f);
        left[0] = height;
        run(left, right);
    }
};

inline size_t firstNonZero(const std::vector<float>& x, size_t from = 0)
{
    for (size_t i = from; i < x.size(); ++i)
        if (x[i] != 0.0f)
            return i;
    return x.size();
}

inline double energy(const std::vector<float>& x, size_t from, size_t to)
{
    double e = 0.0;
    for (size_t i = from; i < to && i < x.size(); ++i)
        e += static_cast<double>(x[i]) * x[i];
    return e;
}

}  // namespace qlume::test
