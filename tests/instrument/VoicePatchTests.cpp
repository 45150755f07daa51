// The voices alone under random MIDI bytes (well-formed and not) over random
// extreme patches of the instrument's synthesis parameters: every sample
// finite, every voice free after an all-notes-off and its release, and then
// exact silence.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <vector>

#include "tests/instrument/ParamEngineRig.h"

using namespace qlume;
using namespace enginetest;
using namespace instrumenttest;

// Each trial builds a fresh rig, gives it a random patch, feeds it 40 blocks of random events,
// then sends all-notes-off and waits out the release before checking. The seed is fixed, so the
// trial number in a failure message leads back to the same patch and events.
TEST(VoicePatches, RandomMidiOverExtremePatchesStaysFiniteAndFallsSilent)
{
    uint32_t seed = 12345u;
    auto next = [&seed]() {
        seed = seed * 1664525u + 1013904223u;
        // Drops the low 8 bits, which repeat with short periods in a generator modulo 2^32. The
        // callers take small remainders and would otherwise see that pattern.
        return seed >> 8;
    };
    const double rates[] = {48000.0, 22050.0, 96000.0};
    for (int trial = 0; trial < 6; ++trial) {
        ParamEngineRig rig(rates[trial % 3]);
        // Every synthesis parameter at its least, its most or anywhere between.
        for (int32_t i = 0; i < kCoreParamCount; ++i) {
            const uint32_t pick = next() % 3;
            // The last choice draws a second number, and 999 / 999.0f is exactly 1, so it can
            // reach both ends too.
            rig.instrument->setNormalized(i, pick == 0 ? 0.0f : pick == 1 ? 1.0f : (next() % 1000) / 999.0f);
        }
        for (int32_t i = kShape1Named; i <= kShape3Named; ++i) {
            rig.set(i, static_cast<float>(next() % 261));
        }
        // Keep the release short enough to wait for.
        const float releaseMs = static_cast<float>(1 + next() % 300);
        // Has to follow the random loop, which could otherwise leave a release longer than the
        // wait below.
        rig.set(kRel, releaseMs);
        rig.set(kFrel, releaseMs);
        for (int b = 0; b < 40; ++b) {
            std::vector<mpc::MidiEventRecord> events;
            const int count = static_cast<int>(next() % 12);
            for (int e = 0; e < count; ++e) {
                const uint32_t bits = next();
                const uint8_t kinds[] = {0x90, 0x80, 0xB0, 0xE0, 0xD0, 0xC0, 0xA0, 0xF0};
                // Bits 0 to 2 pick the kind and bits 3 to 6 the low nibble: bits = 10 gives
                // kinds[2] | 1, which is 0xB1.
                uint8_t status = static_cast<uint8_t>(kinds[bits % 8] | ((bits >> 3) & 0x0F));
                if ((bits >> 7) % 5 == 0) {
                    status = static_cast<uint8_t>(next());  // any byte at all
                }
                // The frame offset can reach 199, past the end of the 128-frame block the events
                // go to.
                mpc::MidiEventRecord record =
                    midi(status, static_cast<uint8_t>(next()), static_cast<uint8_t>(next()),
                         static_cast<int32_t>(next() % 200), static_cast<uint8_t>(next() % 4));
                if ((bits >> 10) % 4 != 0) {  // mostly well-formed
                    record.data1 &= 0x7F;
                    record.data2 &= 0x7F;
                    record.length = 3;
                }
                events.push_back(record);
            }
            std::sort(events.begin(), events.end(),
                      [](const auto& a, const auto& b) { return a.frameOffset < b.frameOffset; });
            rig.block(128, events);
        }
        rig.block(16, {controller(123, 0, static_cast<int>(next() % 16))});
        // The 64 extra frames are a margin: 100 ms at 48000 Hz waits 4800 + 64 = 4864 frames.
        const int32_t releaseFrames = static_cast<int32_t>(releaseMs * 0.001 * rig.sampleRate) + 64;
        rig.run(releaseFrames);
        for (float x : rig.mid) {
            ASSERT_TRUE(std::isfinite(x)) << "trial " << trial;
        }
        for (float x : rig.side) {
            ASSERT_TRUE(std::isfinite(x)) << "trial " << trial;
        }
        for (const VoiceSlot& slot : rig.engine.allocator.slots) {
            EXPECT_FALSE(slot.active) << "trial " << trial;
        }
        // Emptied so that the zero check below sees only frames after the release.
        rig.mid.clear();
        rig.side.clear();
        rig.run(256);
        for (size_t i = 0; i < rig.mid.size(); ++i) {
            // Compared without a tolerance: a decaying tail fails however small it is.
            ASSERT_EQ(rig.mid[i], 0.0f) << "trial " << trial;
            ASSERT_EQ(rig.side[i], 0.0f) << "trial " << trial;
        }
    }
}
