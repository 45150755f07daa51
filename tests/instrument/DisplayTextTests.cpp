// Display texts: the instrument's own texts for the shape selectors, the
// pitch wheel, the octave shift and the keyboard-C notes, and the default
// texts every other parameter keeps.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>

#include "host/Entry.h"
#include "instrument/ParamIds.h"
#include "instrument/QLume.h"

namespace {

using namespace qlume;

// The hook on its own, with a plain value handed in directly.
std::string hookText(QLume& q, int32_t index, float plain, bool expectHandled = true)
{
    std::string text = "untouched";
    EXPECT_EQ(q.getParameterDisplay(index, text, plain), expectHandled) << index << " " << plain;
    return text;
}

TEST(DisplayTexts, OverridesAtTheirEdges)
{
    QLume q;
    struct Case {
        int32_t index;
        float plain;
        const char* text;
    };
    const Case cases[] = {
        {kPerfPitch, 0.5f, "+50 %"},
        {kPerfPitch, -1.0f, "-100 %"},
        {kPerfPitch, 0.0f, "+0 %"},
        {kPerfPitch, -0.004f, "-0 %"},  // rounds to zero but keeps its sign
        {kPerfPitch, 0.996f, "+100 %"},
        {kPerfOctave, 2.0f, "OCT +2"},
        {kPerfOctave, -5.0f, "OCT -5"},
        {kPerfOctave, 0.0f, "OCT +0"},
        {kPerfC0, 48.0f, "C3"},
        {kPerfC0 + 1, 60.0f, "C4"},
        {kPerfC0 + 2, 72.0f, "C5"},
        {kPerfC0, 0.0f, "C-1"},
        {kPerfC0, 127.0f, "G9"},
        {kPerfC0 + 1, 61.0f, "C#4"},
        {kPerfC0, 60.9f, "C4"},   // the fraction is dropped, not rounded
        {kPerfC0, -0.9f, "C-1"},  // towards zero, then into the note range
        {kPerfC0, -30.0f, "C-1"},
        {kPerfC0 + 2, 500.0f, "G9"},
        {kPerfC0, std::numeric_limits<float>::quiet_NaN(), "C-1"},
        {kShape1Named, 0.0f, "Original Saw"},
        {kShape1Named, 0.49f, "Original Saw"},
        {kShape2Named, 0.0f, "Original Saw"},
        {kShape3Named, 0.0f, "Original Sine"},
    };
    for (const Case& c : cases)
        EXPECT_EQ(hookText(q, c.index, c.plain), c.text) << c.index << " " << c.plain;

    // A named shape, a NaN and every other parameter are left to the default text.
    const float declined[][2] = {
        {kShape1Named, 0.5f}, {kShape2Named, 5.0f}, {kShape3Named, std::numeric_limits<float>::quiet_NaN()},
        {kCutoff, 4000.0f},   {kPerfMod, 64.0f},    {kPerfTouch0, 1.0f},
        {kPerfOutside, 3.0f}, {kEditKnob0, 0.5f},   {-1.0f, 0.0f},
        {kParamCount, 0.0f},  {kPerfC0 + 3, 60.0f},
    };
    for (const auto& d : declined)
        EXPECT_EQ(hookText(q, static_cast<int32_t>(d[0]), d[1], false), "untouched") << d[0];
}

TEST(DisplayTexts, ShapeSelectorNamesTheWaveItsOscillatorPlays)
{
    QLume q;
    const std::pair<int32_t, int32_t> selectors[] = {
        {kShape1Named, kOsc1Wave}, {kShape2Named, kOsc2Wave}, {kShape3Named, kWaveC}};
    const char* const played[] = {"Original Sine", "Original Triangle", "Original Saw", "Original Pulse"};
    for (const auto& [shape, wave] : selectors) {
        for (int w = 0; w < 4; ++w) {
            q.setPlain(wave, static_cast<float>(w));
            EXPECT_EQ(q.displayText(shape), played[w]) << shape;
        }
    }
    // Choices 1..4 and the wavetables show their own names.
    const std::pair<float, const char*> named[] = {{1.0f, "Sine"},
                                                   {4.0f, "Pulse"},
                                                   {5.0f, "Velvet Reed 01"},
                                                   {13.0f, "Copper Edge 01"},
                                                   {260.0f, "Noir Ribbon 08"}};
    for (const auto& [choice, text] : named) {
        q.setPlain(kShape3Named, choice);
        EXPECT_EQ(q.displayText(kShape3Named), text);
    }
}

TEST(DisplayTexts, DefaultsThroughTheFramework)
{
    QLume q;
    const std::pair<int32_t, const char*> fresh[] = {
        {kCutoff, "4000"},
        {kVol, "-8.0"},
        {kLfoRate, "5.00"},
        {kOsc1Wave, "Saw"},
        {kOctC, "-1"},
        {kLfoSync, "Off"},
        {kLfoDiv, "1/4"},
        {kTime, "1/8 D"},
        {kRate009, "1/16"},
        {kFmode, "LP"},
        {kEngine, "Table"},
        {kRt, "3.8"},
        {kShape1Named, "Original Saw"},
        {kShape3Named, "Original Sine"},
        {kPerfPitch, "+0 %"},
        {kPerfOctave, "OCT +0"},
        {kPerfMod, "0"},
        {kPerfC0, "C3"},
        {kPerfC0 + 1, "C4"},
        {kPerfC0 + 2, "C5"},
        {kPerfTouch0 + 3, "Off"},
        {kEditFolder, "Folders"},
        {kEditKnob0 + 15, "0.000"},
    };
    for (const auto& [index, text] : fresh)
        EXPECT_EQ(q.displayText(index), text) << index;

    q.setPlain(kVol, -0.01f);
    EXPECT_EQ(q.displayText(kVol), "0.0");  // no sign on a value that rounds to zero
    q.setPlain(kPerfPitch, 0.5f);
    EXPECT_EQ(q.displayText(kPerfPitch), "+50 %");
}

// The same texts as a host sees them, and the paths that may and may not move
// the control-surface parameters.
TEST(DisplayTexts, HostView)
{
    vst2::AEffect* effect = mpc::createEffect(nullptr, [] { return static_cast<mpc::Plugin*>(new QLume()); });
    ASSERT_NE(effect, nullptr);
    auto dispatch = [effect](int32_t opcode, int32_t index, void* ptr) {
        return effect->dispatcher(effect, opcode, index, 0, ptr, 0.0f);
    };
    EXPECT_EQ(effect->numParams, 145);
    char text[64];

    std::snprintf(text, sizeof text, "x");
    dispatch(vst2::effGetParamDisplay, kShape1Named, text);
    EXPECT_STREQ(text, "Original Saw");
    dispatch(vst2::effGetParamDisplay, kCutoff, text);
    EXPECT_STREQ(text, "4000");

    // The host's set-parameter call leaves the performance page alone; typed-in text moves it.
    effect->setParameter(effect, kPerfTouch0 + 3, 1.0f);
    EXPECT_EQ(effect->getParameter(effect, kPerfTouch0 + 3), 0.0f);
    char on[] = "On";
    EXPECT_EQ(dispatch(vst2::effString2Parameter, kPerfTouch0 + 3, on), 1);
    EXPECT_EQ(effect->getParameter(effect, kPerfTouch0 + 3), 1.0f);

    // A shape selector is automatable and shows the wavetable it selects.
    effect->setParameter(effect, kShape1Named, 5.0f / 260.0f);
    dispatch(vst2::effGetParamDisplay, kShape1Named, text);
    EXPECT_STREQ(text, "Velvet Reed 01");
    EXPECT_EQ(dispatch(vst2::effCanBeAutomated, kShape1Named, nullptr), 1);
    EXPECT_EQ(dispatch(vst2::effCanBeAutomated, kCutoff, nullptr), 1);
    EXPECT_EQ(dispatch(vst2::effCanBeAutomated, kPerfTouch0 + 3, nullptr), 0);
    EXPECT_EQ(dispatch(vst2::effCanBeAutomated, kEditKnob0, nullptr), 0);
    mpc::destroyEffect(effect);
}

}  // namespace
