// The plug-in loaded with dlopen as a host loads it: notes give the default
// patch's sound in stereo, and the gate follows the song position the host
// reports through its time callback.
#include <dlfcn.h>
#include <gtest/gtest.h>

#include <cmath>
#include <vector>

#include "host/Vst2Abi.h"
#include "instrument/ParamIds.h"

namespace {

struct HostTransport {
    vst2::VstTimeInfo info{};
    double samplesPerBeat = 24000.0;
    double startBeat = 0.0;
    double framesDone = 0.0;
    int32_t timeQueries = 0;
};
HostTransport transport;  // the test host's own state, read by its callback

intptr_t hostCallback(vst2::AEffect*, int32_t opcode, int32_t, intptr_t, void*, float)
{
    if (opcode == vst2::audioMasterVersion)
        return 2400;
    if (opcode == vst2::audioMasterGetTime) {
        ++transport.timeQueries;
        transport.info.ppqPos = transport.startBeat + transport.framesDone / transport.samplesPerBeat;
        return reinterpret_cast<intptr_t>(&transport.info);
    }
    return 0;
}

class HostedInstrument : public ::testing::Test {
protected:
    void SetUp() override
    {
        transport = HostTransport{};
        transport.info.sampleRate = 48000.0;
        transport.info.tempo = 120.0;
        transport.info.timeSigNumerator = transport.info.timeSigDenominator = 4;
        library = dlopen(QLUME_PLUGIN_PATH, RTLD_NOW | RTLD_LOCAL);
        ASSERT_NE(library, nullptr) << dlerror();
        auto entry = reinterpret_cast<vst2::PluginMainProc>(dlsym(library, "VSTPluginMain"));
        ASSERT_NE(entry, nullptr);
        effect = entry(&hostCallback);
        ASSERT_NE(effect, nullptr);
        ASSERT_EQ(effect->magic, vst2::kEffectMagic);
        dispatch(vst2::effOpen);
        dispatch(vst2::effSetSampleRate, 0, 0, nullptr, 48000.0f);
        dispatch(vst2::effSetBlockSize, 0, 128);
        dispatch(vst2::effMainsChanged, 0, 1);
    }
    void TearDown() override
    {
        if (effect)
            dispatch(vst2::effClose);
        if (library)
            dlclose(library);
    }

    intptr_t dispatch(int32_t opcode, int32_t index = 0, intptr_t value = 0, void* ptr = nullptr, float opt = 0.0f)
    {
        return effect->dispatcher(effect, opcode, index, value, ptr, opt);
    }

    void noteOn(uint8_t note)
    {
        vst2::VstMidiEvent on{};
        on.type = vst2::kVstMidiType;
        on.byteSize = sizeof(on);
        on.midiData[0] = static_cast<char>(0x90);
        on.midiData[1] = static_cast<char>(note);
        on.midiData[2] = 100;
        vst2::VstEvents list{};
        list.numEvents = 1;
        list.events[0] = reinterpret_cast<vst2::VstEvent*>(&on);
        dispatch(vst2::effProcessEvents, 0, 0, &list);
    }

    // Renders `frames` frames in 128-frame blocks.
    void render(size_t frames, std::vector<float>& left, std::vector<float>& right)
    {
        left.assign(frames, 0.0f);
        right.assign(frames, 0.0f);
        for (size_t at = 0; at < frames; at += 128) {
            float* out[2] = {left.data() + at, right.data() + at};
            effect->processReplacing(effect, nullptr, out, 128);
            transport.framesDone += 128;
        }
    }

    void* library = nullptr;
    vst2::AEffect* effect = nullptr;
};

TEST_F(HostedInstrument, NotesGiveTheDefaultPatchInStereo)
{
    ASSERT_EQ(effect->numOutputs, 2);
    noteOn(48);
    noteOn(55);
    noteOn(64);
    std::vector<float> left, right;
    render(48000, left, right);
    double leftEnergy = 0.0, rightEnergy = 0.0, difference = 0.0;
    for (size_t i = 0; i < left.size(); ++i) {
        ASSERT_TRUE(std::isfinite(left[i]) && std::isfinite(right[i])) << i;
        ASSERT_LT(std::fabs(left[i]), 1.0f);
        ASSERT_LT(std::fabs(right[i]), 1.0f);
        leftEnergy += left[i] * left[i];
        rightEnergy += right[i] * right[i];
        difference += (left[i] - right[i]) * (left[i] - right[i]);
    }
    const double rmsLeft = std::sqrt(leftEnergy / left.size());
    EXPECT_GT(rmsLeft, 0.02);  // clearly audible
    EXPECT_NEAR(10.0 * std::log10(leftEnergy / rightEnergy), 0.0, 3.0);
    EXPECT_GT(difference, 0.01 * leftEnergy);  // chorus, echo and reverb make it stereo
    EXPECT_GE(transport.timeQueries, 375);     // the position is asked for every block
}

TEST_F(HostedInstrument, GateFollowsTheHostsSongPosition)
{
    // Gate: pattern 1 at "1/16", no swing, full width and depth, fastest
    // smoothing; echo, reverb and chorus off so the gate alone shapes the note.
    const struct {
        int32_t index;
        float normalized;
    } settings[] = {{qlume::kDepth009, 1.0f}, {qlume::kPattern, 0.0f}, {qlume::kRate009, 0.6f},
                    {qlume::kSwing009, 0.0f}, {qlume::kOpen009, 1.0f}, {qlume::kSmooth009, 0.0f},
                    {qlume::kEcho, 0.0f},     {qlume::kHall, 0.0f},    {qlume::kWidth, 0.0f}};
    for (const auto& s : settings)
        effect->setParameter(effect, s.index, s.normalized);
    // Re-prepare so the reverb level starts at its new target instead of fading.
    dispatch(vst2::effSetSampleRate, 0, 0, nullptr, 48000.0f);
    dispatch(vst2::effMainsChanged, 0, 1);
    transport.info.flags = vst2::kVstTransportPlaying | vst2::kVstPpqPosValid | vst2::kVstTempoValid;
    transport.startBeat = 16.125;  // half a sixteenth into a bar
    noteOn(60);
    std::vector<float> left, right;
    render(24064, left, right);
    // The steps follow the host: step 0 ends 3000 frames in, step 2 begins at 9000.
    auto rms = [&](size_t from, size_t to) {
        double e = 0.0;
        for (size_t i = from; i < to; ++i)
            e += left[i] * left[i];
        return std::sqrt(e / static_cast<double>(to - from));
    };
    EXPECT_GT(rms(500, 2900), 0.01);
    EXPECT_EQ(rms(4000, 9000), 0.0);
    EXPECT_GT(rms(9100, 14900), 0.01);
    EXPECT_EQ(rms(16000, 21000), 0.0);
}

}  // namespace
