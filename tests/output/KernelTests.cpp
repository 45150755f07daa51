// The output section's kernel (output/kernels/) against its generic twin,
// bit for bit, on states and signals that reach every branch: lines
// that wrap within the run, inputs that fall silent (the `still` and quiet
// counts), damping states that flush to zero.
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "output/Reverb.h"
#include "output/kernels/ReverbQuadAArch64.h"

using namespace qlume;

namespace {

// A reverb at 2 kHz (lines of 59 to 143 samples: runs end every few dozen
// frames) with noise in its lines.
ReverbState noisyReverb(uint32_t seed)
{
    ReverbState st;
    for (int k = 0; k < kReverbLineCount; ++k) {
        st.reverbLines[k].buffer.assign(static_cast<size_t>(reverbLineLength(k, 2000.0)), 0.0f);
        for (float& x : st.reverbLines[k].buffer) {
            seed = seed * 1664525u + 1013904223u;
            x = static_cast<float>(seed >> 8) * (1.0f / 8388608.0f) - 1.0f;
        }
    }
    return st;
}

float noiseAt(int32_t i) { return i % 97 < 60 ? static_cast<float>((i * 7919) % 2001 - 1000) * 1e-3f : 0.0f; }

bool sameBits(float a, float b) { return std::memcmp(&a, &b, sizeof a) == 0; }

void expectSameLines(const ReverbState& a, const ReverbState& b, const char* what)
{
    for (int k = 0; k < kReverbLineCount; ++k) {
        ASSERT_EQ(a.reverbLines[k].index, b.reverbLines[k].index) << what << " line " << k;
        ASSERT_TRUE(sameBits(a.reverbLines[k].damped, b.reverbLines[k].damped)) << what << " line " << k;
        ASSERT_EQ(std::memcmp(a.reverbLines[k].buffer.data(), b.reverbLines[k].buffer.data(),
                              a.reverbLines[k].buffer.size() * sizeof(float)),
                  0)
            << what << " line " << k;
    }
}

}  // namespace

// dryAndReverbFours and the frame-by-frame loop it stands in front of (the
// loop's every frame on the targets without the four-frame version), over
// parts of every length from one frame, mirrored from anywhere.
TEST(ReverbKernel, FourFramesAreTheFrameByFrameLoop)
{
    constexpr int32_t kRing = 512;
    constexpr int32_t kFrames = 128;
    constexpr float kEchoSend = 0.3f;
    // A short decay, so that the lines die out to zeros within the test.
    ReverbState kernelState = noisyReverb(5), twinState = noisyReverb(5);
    const ReverbBlock b = reverbSetup(kernelState, 50.0f, 0.1f, 40.0f, 0.0f, 2000.0);
    reverbSetup(twinState, 50.0f, 0.1f, 40.0f, 0.0f, 2000.0);
    std::vector<float> kernelDry(2 * kRing, 0.0f), twinDry(2 * kRing, 0.0f);
    int64_t kernelQuiet = 0, twinQuiet = 0;
    int32_t frame = 0;
    std::vector<int32_t> parts = {1, 3, 4, 5, 17, 64, 128, 7};
    parts.resize(parts.size() + 40, kFrames);
    for (const int32_t length : parts) {
        float mids[kFrames], echoLeft[kFrames], echoRight[kFrames];
        for (int32_t i = 0; i < length; ++i, ++frame) {
            mids[i] = frame < 600 ? noiseAt(frame) : 0.0f;
            echoLeft[i] = frame < 500 ? 0.5f * noiseAt(frame + 11) : 0.0f;
            echoRight[i] = frame < 500 ? -0.25f * noiseAt(frame + 23) : 0.0f;
        }
        const int32_t pos = kRing + frame % 200, tap = kRing + (frame * 3) % 300;
        const int32_t mirrorFrom = length / 2;
        float kernelLeft[kFrames] = {}, kernelRight[kFrames] = {}, twinLeft[kFrames] = {}, twinRight[kFrames] = {};

        ReverbRun kernel = reverbBegin(kernelState);
        float* written = kernelDry.data() + pos;
        const float* delayed = kernelDry.data() + tap;
        int32_t i = dryAndReverbFours(kernel, b, mids, echoLeft, echoRight, kEchoSend, written, delayed, kRing,
                                      mirrorFrom, 0, length, kernelLeft, kernelRight, kernelQuiet);
        ASSERT_EQ(i % 4, 0);
        // The rest as renderMaster's loop does it, for the kernel's side...
        const auto frameByFrame = [&](ReverbRun& run, float* w, const float* d, int32_t from, float* left, float* right,
                                      int64_t& quiet) {
            for (int32_t f = from; f < length; ++f) {
                w[f] = mids[f];
                if (f >= mirrorFrom)
                    w[f - kRing] = mids[f];
                const ReverbOut rev = reverbStep(run, b, d[f] + kEchoSend * (echoLeft[f] + echoRight[f]));
                left[f] = rev.left;
                right[f] = rev.right;
                quiet = (rev.still && mids[f] == 0.0f && echoLeft[f] == 0.0f && echoRight[f] == 0.0f) ? quiet + 1 : 0;
            }
        };
        frameByFrame(kernel, written, delayed, i, kernelLeft, kernelRight, kernelQuiet);
        reverbEnd(kernelState, kernel);
        // ... and for the twin's, all of it.
        ReverbRun twin = reverbBegin(twinState);
        frameByFrame(twin, twinDry.data() + pos, twinDry.data() + tap, 0, twinLeft, twinRight, twinQuiet);
        reverbEnd(twinState, twin);

        for (int32_t f = 0; f < length; ++f) {
            ASSERT_TRUE(sameBits(kernelLeft[f], twinLeft[f]) && sameBits(kernelRight[f], twinRight[f]))
                << "part of " << length << ", frame " << f;
        }
        ASSERT_EQ(kernelQuiet, twinQuiet) << "part of " << length;
        ASSERT_EQ(kernelDry, twinDry) << "part of " << length;
        expectSameLines(kernelState, twinState, "after a part");
    }
    EXPECT_GT(twinQuiet, 0);  // the signals fell silent and the count ran
}
