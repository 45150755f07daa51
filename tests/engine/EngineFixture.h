// A stand-in instrument for the engine tests and benchmark: it registers the
// synthesis parameters under the instrument's indices with their ranges and
// defaults (choices as integers), optionally links MPE parameters, and
// renders the voices alone into mid and side buffers.
#pragma once

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "engine/VoiceEngine.h"
#include "framework/Plugin.h"
#include "instrument/ParamIds.h"

namespace enginetest {

// One parameter's range and default in plain units. The rows below are filled by position, so the
// field order must match their braces, and a row's place in the array is its parameter index;
// inserting a row moves every later parameter.
struct ParamRow {
    mpc::ParamKind kind;
    float min;
    float max;
    float defaultValue;
    float skew;
    bool log;
};

using K = mpc::ParamKind;

// Indices 0..63 of the instrument's core parameters.
inline const ParamRow kCoreParams[qlume::kCoreParamCount] = {
    {K::Int, 0, 3, 2, 1, false},         {K::Int, -2, 2, 0, 1, false},      {K::Float, 0, 100, 100, 1, false},
    {K::Int, 0, 3, 2, 1, false},         {K::Int, -2, 2, 0, 1, false},      {K::Int, -12, 12, 0, 1, false},
    {K::Float, -50, 50, 8, 1, false},    {K::Float, 0, 100, 60, 1, false},  {K::Float, 5, 95, 50, 1, false},
    {K::Float, 0, 1000, 0, 0.5, false},  {K::Int, 0, 24, 2, 1, false},      {K::Float, 20, 18000, 4000, 1, true},
    {K::Float, 0, 100, 20, 1, false},    {K::Int, 0, 3, 0, 1, false},       {K::Float, -100, 100, 40, 1, false},
    {K::Float, 0, 100, 0, 1, false},     {K::Float, 0, 100, 50, 1, false},  {K::Float, 1, 5000, 5, 1, true},
    {K::Float, 1, 5000, 300, 1, true},   {K::Float, 0, 100, 20, 1, false},  {K::Float, 1, 5000, 300, 1, true},
    {K::Float, 1, 5000, 5, 1, true},     {K::Float, 1, 5000, 200, 1, true}, {K::Float, 0, 100, 80, 1, false},
    {K::Float, 1, 5000, 200, 1, true},   {K::Float, -40, 6, -8, 1, false},  {K::Float, 0, 100, 60, 1, false},
    {K::Int, 0, 4, 0, 1, false},         {K::Float, 0.05f, 30, 5, 1, true}, {K::Bool, 0, 1, 0, 1, false},
    {K::Int, 0, 16, 10, 1, false},       {K::Float, 0, 12, 0, 0.5, false},  {K::Float, -100, 100, 0, 1, false},
    {K::Float, 0, 12, 0.5f, 0.5, false}, {K::Int, 0, 3, 0, 1, false},       {K::Int, -2, 2, -1, 1, false},
    {K::Float, 0, 100, 48, 1, false},    {K::Float, 0, 100, 38, 1, false},  {K::Float, 0, 100, 14, 1, false},
    {K::Float, 0, 100, 28, 1, false},    {K::Float, 0, 100, 13, 1, false},  {K::Float, 0, 75, 29, 1, false},
    {K::Int, 0, 3, 2, 1, false},         {K::Int, 0, 2, 0, 1, false},       {K::Float, 0, 100, 47, 1, false},
    {K::Float, 0, 100, 56, 1, false},    {K::Int, 1, 8, 2, 1, false},       {K::Int, 0, 5, 3, 1, false},
    {K::Float, 0, 100, 0, 1, false},     {K::Float, 5, 100, 65, 1, false},  {K::Float, 50, 75, 56, 1, false},
    {K::Float, 0, 100, 0, 1, false},     {K::Float, 0.2f, 80, 6, 1, false}, {K::Int, 0, 15, 0, 1, false},
    {K::Int, 1, 4, 1, 1, false},         {K::Float, 0, 100, 36, 1, false},  {K::Float, 0.4f, 10, 3.8f, 1, false},
    {K::Float, 0, 100, 46, 1, false},    {K::Float, 1, 95, 24, 1, false},   {K::Float, 0, 100, 0, 1, false},
    {K::Float, 0, 45, 12, 1, false},     {K::Float, 0, 100, 75, 1, false},  {K::Float, 0, 100, 0, 1, false},
    {K::Float, 0, 100, 0, 1, false},
};

// A short unique id; built with snprintf because GCC 12 warns falsely on
// string concatenation here at -O3.
inline std::string paramId(const char* prefix, int32_t index)
{
    // Sixteen bytes hold "mpe", the longest int with its sign (11 characters) and the terminator.
    // A much longer prefix would be cut short, and ids could then coincide.
    char text[16];
    std::snprintf(text, sizeof text, "%s%d", prefix, static_cast<int>(index));
    return text;
}

// Holds parameters only. They are added in index order, so the instrument's own constants work as
// indices, and the optional MPE parameters follow after the last of them without shifting any.
class EnginePlugin : public mpc::Plugin {
public:
    explicit EnginePlugin(bool linkMpe = false)
    {
        for (int32_t i = 0; i < qlume::kParamCount; ++i) {
            // A parameter that is neither a core one nor a named shape keeps this structure's own
            // defaults. It is still added, so that the indices after it stay right.
            mpc::ParamInfo info;
            info.id = paramId("p", i);
            info.name = info.id;
            if (i < qlume::kCoreParamCount) {
                const ParamRow& row = kCoreParams[i];
                info.kind = row.kind;
                info.min = row.min;
                info.max = row.max;
                info.defaultValue = row.defaultValue;
                info.skew = row.skew;
                info.log = row.log;
            } else if (i >= qlume::kShape1Named && i <= qlume::kShape3Named) {
                info.kind = mpc::ParamKind::Int;
                info.max = 260;  // 0 = the wave parameter, 1..4 basic waves, 5.. bank tables
            }
            addParameter(info);
        }
        if (linkMpe) {
            auto add = [this](mpc::ParamKind kind, float min, float max, float def) {
                mpc::ParamInfo info;
                // The count before adding is the new parameter's own index, which makes the id
                // differ at each call.
                info.id = paramId("mpe", parameterCount());
                info.name = info.id;
                info.kind = kind;
                info.min = min;
                info.max = max;
                info.defaultValue = def;
                return addParameter(info);
            };
            // Each link stores the index returned for its parameter. The enable switch defaults to
            // 1, so linking also turns MPE on from the first block, with 15 member channels and a
            // bend range of 48.
            mpeLinks[mpc::kMpeEnableLink] = add(mpc::ParamKind::Bool, 0, 1, 1);
            mpeLinks[mpc::kMpeZoneLink] = add(mpc::ParamKind::Int, 0, 1, 0);
            mpeLinks[mpc::kMpeMemberLink] = add(mpc::ParamKind::Int, 1, 15, 15);
            mpeLinks[mpc::kMpeBendRangeLink] = add(mpc::ParamKind::Int, 0, 96, 48);
            mpeLinks[mpc::kMpePressureLink] = add(mpc::ParamKind::Bool, 0, 1, 1);
            mpeLinks[mpc::kMpeSlideLink] = add(mpc::ParamKind::Bool, 0, 1, 1);
        }
    }
    // Left empty because the rig calls the engine's functions itself and uses the plugin only as a
    // source of parameter values.
    void process(const mpc::ProcessContext&) override {}
};

// The engine driven as the render loop drives it, without the output
// section: block values, control update, events at their frames, voices
// into mid and side.
struct EngineRig {
    explicit EngineRig(double rate = 48000.0, bool linkMpe = false) : plugin(linkMpe), sampleRate(rate)
    {
        // The engine is prepared with the same rate that `block` later writes into the context;
        // the two must agree for times and pitches to come out right.
        qlume::prepareEngine(engine, rate);
        qlume::resetEngine(engine);
    }

    // The seven block values the render loop fills before the control update.
    void fillRenderLoopValues()
    {
        qlume::EngineParams& p = engine.params;
        // Choices are stored as floats, so they are rounded to the nearest integer and not cut
        // off.
        p.engine = mpc::roundHalfAway(plugin.plainValue(qlume::kEngine));
        // Percent to the recipes' colour scale of 0..3: a setting of 50 becomes 1.5.
        p.colour = plugin.plainValue(qlume::kColour) * 0.03f;
        p.spectralBlend = plugin.plainValue(qlume::kBlend009) * 0.01f;
        // Octaves become a frequency ratio: -1 gives 0.5 and 2 gives 4.
        p.osc3Ratio = std::exp2(static_cast<float>(mpc::roundHalfAway(plugin.plainValue(qlume::kOctC))));
        p.osc3Level = plugin.plainValue(qlume::kLevelC) * 0.01f;
        p.morph = plugin.plainValue(qlume::kMorph) * 0.01f;
        // Half the usual percent scale, so a full setting of 100 becomes 0.5.
        p.morphMotion = plugin.plainValue(qlume::kMotion) * 0.005f;
    }

    // Renders one block; events are applied at their frame offsets.
    void block(int32_t frames, const std::vector<mpc::MidiEventRecord>& events = {}, int32_t outputs = 2)
    {
        // Output is appended, so blocks rendered one after another form one continuous signal that
        // a test can measure as a whole.
        const size_t start = mid.size();
        mid.resize(start + static_cast<size_t>(frames), 0.0f);
        side.resize(start + static_cast<size_t>(frames), 0.0f);
        // These pointers are taken after both resizes, because growing a vector may move its
        // samples. They hold only until the next block, which is why the context's pointer is
        // cleared at the end.
        float* buffers[2] = {mid.data() + start, side.data() + start};
        context.outputs = buffers;
        context.numOutputs = outputs;
        context.numFrames = frames;
        context.sampleRate = sampleRate;
        fillRenderLoopValues();
        // The context and the block values must be filled before this call, and it must come
        // before the events, so that a note started in this block already meets this block's
        // settings.
        qlume::updateControls(engine, plugin, context, outputGainTarget);
        int32_t position = 0;
        for (const mpc::MidiEventRecord& event : events) {
            // An offset past the end is held to the block's last position: frame 300 in a block of
            // 256 is handled after all 256 frames are rendered and is heard from the next block
            // on.
            const int32_t offset = std::min(event.frameOffset, frames);
            // Events must come in ascending order. Those sharing a frame are handled together with
            // no rendering between them: offsets 10, 10 and 40 in a block of 64 render 0..10,
            // 10..40 and 40..64. An event earlier than the current position takes effect at that
            // position.
            if (offset > position) {
                qlume::renderVoices(engine, context, position, offset);
                position = offset;
            }
            qlume::handleMidi(engine, event);
        }
        // Renders what is left after the last event, or the whole block when there are none. The
        // range is empty when an event fell on the block's end.
        qlume::renderVoices(engine, context, position, frames);
        context.outputs = nullptr;
    }

    // Renders `frames` frames in blocks of at most `blockSize`.
    void run(int32_t frames, int32_t blockSize = 256)
    {
        while (frames > 0) {
            // 1000 frames at the default size run as three blocks of 256 and one of 232.
            // `blockSize` must be above zero, as the count left only falls by n.
            const int32_t n = std::min(frames, blockSize);
            block(n);
            frames -= n;
        }
    }

    // Takes plain units, such as percent or Hz, and reaches the engine at the next `block`, where
    // the parameters are read.
    void set(int32_t index, float plain) { plugin.setPlain(index, plain); }

    EnginePlugin plugin;
    qlume::VoiceEngine engine;
    // Kept between blocks, so a test can set tempo or transport once. `block` overwrites only the
    // outputs, the frame count and the sample rate.
    mpc::ProcessContext context;
    double sampleRate;
    float outputGainTarget = 1.0f;
    // Everything rendered since construction; both buffers grow together and keep the same length.
    std::vector<float> mid;
    std::vector<float> side;
};

// The length defaults to 3 bytes, so a message with a single data byte has to pass its own.
inline mpc::MidiEventRecord midi(uint8_t status, uint8_t d1, uint8_t d2, int32_t frame = 0, uint8_t length = 3)
{
    mpc::MidiEventRecord e;
    e.frameOffset = frame;
    e.status = status;
    e.data1 = d1;
    e.data2 = d2;
    e.length = length;
    return e;
}

// The channel counts from 0 and must stay within 0..15, since it is merged into the status byte's
// low half: channel 3 gives 0x93. By the MIDI standard a velocity of 0 means a note off.
inline mpc::MidiEventRecord noteOn(int note, int velocity = 100, int channel = 0, int32_t frame = 0)
{
    return midi(static_cast<uint8_t>(0x90 | channel), static_cast<uint8_t>(note), static_cast<uint8_t>(velocity),
                frame);
}

// Sends a true note-off status (0x80) with release velocity 0, and not a note on with velocity 0.
inline mpc::MidiEventRecord noteOff(int note, int channel = 0, int32_t frame = 0)
{
    return midi(static_cast<uint8_t>(0x80 | channel), static_cast<uint8_t>(note), 0, frame);
}

// The same channel rule applies here: the sustain pedal pressed on channel 0 is controller 64 with
// value 127, sent as 0xB0, 64, 127.
inline mpc::MidiEventRecord controller(int number, int value, int channel = 0, int32_t frame = 0)
{
    return midi(static_cast<uint8_t>(0xB0 | channel), static_cast<uint8_t>(number), static_cast<uint8_t>(value), frame);
}

}  // namespace enginetest
