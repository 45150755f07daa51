// Normalized/plain mappings, default display texts and text parsing.
#include <gtest/gtest.h>

#include <cmath>

#include "CommaLocale.h"

#include "framework/ParamInfo.h"

using mpc::ParamInfo;
using mpc::ParamKind;

namespace {

// Checks the free functions that map a parameter between its normalized 0..1 value and its plain
// value, round it, print it and parse it, with no plugin involved. Tests build a small record with
// the helpers here or with makeChoice and pass it in with a value. Results are compared exactly
// where the rule is discrete and loosely where logarithms or float rounding come in. Fields the
// helpers leave alone keep the defaults of a fresh record, such as two decimals and a skew of 1.
ParamInfo ranged(ParamKind kind, float lo, float hi)
{
    ParamInfo info;
    info.kind = kind;
    info.min = lo;
    info.max = hi;
    return info;
}

// Sets only the flag; the range still decides whether the logarithmic formula applies, as the case
// with a minimum of 0 shows.
ParamInfo logFloat(float lo, float hi)
{
    ParamInfo info = ranged(ParamKind::Float, lo, hi);
    info.log = true;
    return info;
}

}  // namespace

TEST(ParamModel, FreshRecordAndChoiceBuilder)
{
    const ParamInfo fresh;
    EXPECT_EQ(fresh.kind, ParamKind::Float);
    EXPECT_EQ(fresh.min, 0.0f);
    EXPECT_EQ(fresh.max, 1.0f);
    EXPECT_EQ(fresh.skew, 1.0f);
    EXPECT_EQ(fresh.decimals, 2);
    EXPECT_TRUE(fresh.automatable);

    // Three labels give a maximum of 2, the last index, and the default index is stored as a plain
    // value.
    const ParamInfo choice = mpc::makeChoice("mode", "Mode", {"A", "B", "C"}, 2);
    EXPECT_EQ(choice.kind, ParamKind::Choice);
    EXPECT_EQ(choice.max, 2.0f);
    EXPECT_EQ(choice.defaultValue, 2.0f);
    // An empty list gives a maximum of 0, not -1.
    EXPECT_EQ(mpc::makeChoice("e", "E", {}, 0).max, 0.0f);
}

TEST(ParamModel, IntRoundsHalvesAwayFromZero)
{
    const ParamInfo info = ranged(ParamKind::Int, -2.0f, 2.0f);
    // 0.625 * 4 - 2 is 0.5, which rounds to 1; 0.375 gives -0.5, which rounds to -1.
    EXPECT_EQ(mpc::toPlain(info, 0.625f), 1.0f);
    EXPECT_EQ(mpc::toPlain(info, 0.375f), -1.0f);
    EXPECT_EQ(mpc::toPlain(info, -3.0f), -2.0f);
    EXPECT_EQ(mpc::toPlain(info, 7.0f), 2.0f);
    // An int may hold a normalized value between steps; no rounding back.
    EXPECT_FLOAT_EQ(mpc::toNormalized(info, 0.5f), 0.625f);
    EXPECT_EQ(mpc::toNormalized(info, 10.0f), 1.0f);
    // An empty range answers 0, where the plain formula would divide zero by zero.
    EXPECT_EQ(mpc::toNormalized(ranged(ParamKind::Int, 3.0f, 3.0f), 3.0f), 0.0f);
    // Just below one half must not round up.
    EXPECT_EQ(mpc::roundHalfAway(0.49999997f), 0);
    EXPECT_EQ(mpc::roundHalfAway(-2.5f), -3);
    // Converting NaN or an out-of-range float to an integer is undefined in C++, so NaN has to
    // give 0 and large values the nearest int32 limit.
    EXPECT_EQ(mpc::roundHalfAway(NAN), 0);
    EXPECT_EQ(mpc::roundHalfAway(1e20f), INT32_MAX);
    EXPECT_EQ(mpc::roundHalfAway(-1e20f), INT32_MIN);
}

TEST(ParamModel, ChoiceMapping)
{
    const ParamInfo four = mpc::makeChoice("c", "C", {"a", "b", "c", "d"}, 0);
    // 0.5 * 3 is 1.5, which rounds up to index 2.
    EXPECT_EQ(mpc::toPlain(four, 0.5f), 2.0f);
    EXPECT_FLOAT_EQ(mpc::toNormalized(four, 2.0f), 2.0f / 3.0f);
    EXPECT_EQ(mpc::toNormalized(four, 7.0f), 1.0f);
    EXPECT_FLOAT_EQ(mpc::toNormalized(four, 1.5f), 0.5f);  // not rounded first
    // A single label makes the range 0..0, so both directions must answer 0 without dividing by
    // the span.
    const ParamInfo one = mpc::makeChoice("c", "C", {"only"}, 0);
    EXPECT_EQ(mpc::toPlain(one, 0.9f), 0.0f);
    EXPECT_EQ(mpc::toNormalized(one, 0.0f), 0.0f);
}

TEST(ParamModel, BoolThresholdsAtHalf)
{
    const ParamInfo info = ranged(ParamKind::Bool, 0.0f, 1.0f);
    // One half itself counts as on. Unlike an int, a bool is also snapped to 0 or 1 on the way
    // back to normalized.
    EXPECT_EQ(mpc::toPlain(info, 0.5f), 1.0f);
    EXPECT_EQ(mpc::toPlain(info, 0.4999f), 0.0f);
    EXPECT_EQ(mpc::toNormalized(info, 0.5f), 1.0f);
    EXPECT_EQ(mpc::toNormalized(info, 0.4999f), 0.0f);
}

TEST(ParamModel, FloatLogSkewAndLinear)
{
    const ParamInfo cutoff = logFloat(20.0f, 18000.0f);
    EXPECT_FLOAT_EQ(mpc::toPlain(cutoff, 0.0f), 20.0f);
    EXPECT_NEAR(mpc::toPlain(cutoff, 1.0f), 18000.0f, 0.01f);
    // The middle of a logarithmic range is the geometric mean: sqrt(20 * 18000) is 600.
    EXPECT_NEAR(mpc::toPlain(cutoff, 0.5f), std::sqrt(20.0f * 18000.0f), 0.05f);
    EXPECT_NEAR(mpc::toNormalized(cutoff, 600.0f), 0.5f, 1e-3f);
    EXPECT_EQ(mpc::toNormalized(cutoff, 5.0f), 0.0f);

    // log with min 0 falls back to the linear or skewed formula.
    const ParamInfo zeroBased = logFloat(0.0f, 10.0f);
    EXPECT_FLOAT_EQ(mpc::toPlain(zeroBased, 0.5f), 5.0f);
    EXPECT_FLOAT_EQ(mpc::toNormalized(zeroBased, 2.5f), 0.25f);

    ParamInfo skewed = ranged(ParamKind::Float, 0.0f, 1.0f);
    // The plain value is the normalized one raised to 1 / skew, so 0.25 gives 0.5, and squaring
    // 0.5 leads back to 0.25.
    skewed.skew = 2.0f;
    EXPECT_FLOAT_EQ(mpc::toPlain(skewed, 0.25f), 0.5f);
    EXPECT_FLOAT_EQ(mpc::toNormalized(skewed, 0.5f), 0.25f);

    // Reversed ranges clamp into the interval between the two ends.
    const ParamInfo reversed = ranged(ParamKind::Float, 10.0f, -10.0f);
    // (5 - 10) / (-10 - 10) is 0.25. 50 is first clamped to 10, the end that maps to 0.
    EXPECT_FLOAT_EQ(mpc::toNormalized(reversed, 5.0f), 0.25f);
    EXPECT_FLOAT_EQ(mpc::toNormalized(reversed, 50.0f), 0.0f);

    // Round trips within float rounding.
    for (float n : {0.0f, 0.1f, 0.37f, 0.5f, 0.93f, 1.0f}) {
        EXPECT_NEAR(mpc::toNormalized(cutoff, mpc::toPlain(cutoff, n)), n, 1e-5f);
        EXPECT_NEAR(mpc::toNormalized(skewed, mpc::toPlain(skewed, n)), n, 1e-5f);
    }
}

TEST(ParamModel, FormatValue)
{
    struct Case {
        ParamInfo info;
        float x;
        const char* text;
    };
    ParamInfo twoDecimals = ranged(ParamKind::Float, -1.0f, 1.0f);
    ParamInfo noDecimals = ranged(ParamKind::Float, 0.0f, 18000.0f);
    noDecimals.decimals = 0;
    ParamInfo huge = ranged(ParamKind::Float, 0.0f, 1.0f);
    // 0.5 with seventy decimals needs 72 characters, more than the buffer holds.
    huge.decimals = 70;
    // A value that rounds to zero loses its minus sign. Ints and choices are rounded before
    // printing, so 1.4 picks label 1; an index outside the list takes the nearest end, and an
    // empty list gives empty text.
    const Case cases[] = {
        {twoDecimals, -0.001f, "0.00"},
        {twoDecimals, -0.5f, "-0.50"},
        {twoDecimals, 0.25f, "0.25"},
        {noDecimals, 4000.0f, "4000"},
        {noDecimals, -0.4f, "0"},
        {ranged(ParamKind::Int, -5.0f, 5.0f), -2.5f, "-3"},
        {ranged(ParamKind::Bool, 0.0f, 1.0f), 0.4999f, "Off"},
        {ranged(ParamKind::Bool, 0.0f, 1.0f), 0.5f, "On"},
        {mpc::makeChoice("c", "C", {"LP", "BP", "HP"}, 0), 1.4f, "BP"},
        {mpc::makeChoice("c", "C", {"LP", "BP", "HP"}, 0), 9.0f, "HP"},
        {mpc::makeChoice("c", "C", {"LP", "BP", "HP"}, 0), -4.0f, "LP"},
        {mpc::makeChoice("c", "C", {}, 0), 0.0f, ""},
    };
    for (const Case& c : cases)
        EXPECT_EQ(mpc::formatValue(c.info, c.x), c.text) << c.x;
    EXPECT_EQ(mpc::formatValue(huge, 0.5f).size(), 63u);  // cut to the 64-byte buffer
}

TEST(ParamModel, FormatValueInACommaLocale)
{
    const testing_fw::CommaLocale comma;
    if (!comma.available())
        FAIL() << "no locale with a decimal comma could be built (localedef comes with the Debian package locales)";
    // Display text follows the locale, so the check for a negative zero has to work with a comma
    // too.
    const ParamInfo twoDecimals = ranged(ParamKind::Float, -1.0f, 1.0f);
    EXPECT_EQ(mpc::formatValue(twoDecimals, -0.5f), "-0,50");
    EXPECT_EQ(mpc::formatValue(twoDecimals, -0.001f), "0,00");  // still no sign on a zero
}

TEST(ParamModel, ParseValue)
{
    const ParamInfo toggle = ranged(ParamKind::Bool, 0.0f, 1.0f);
    const ParamInfo shape = mpc::makeChoice("s", "S", {"Sine", "Saw", "1/16"}, 0);
    const ParamInfo level = ranged(ParamKind::Float, 0.0f, 100.0f);
    struct Case {
        const ParamInfo* info;
        const char* text;
        std::optional<float> plain;
    };
    // Bool words match only in the listed spellings, and a number is passed on without a
    // threshold, so "0.2" stays 0.2. A choice takes exact labels only: "2" is refused although it
    // is a valid index. A float reads the leading number, ignores what follows and is not clamped:
    // -35 lies below the minimum of 0.
    const Case cases[] = {
        {&toggle, "on", 1.0f},       {&toggle, "On", 1.0f},         {&toggle, "off", 0.0f},
        {&toggle, "Off", 0.0f},      {&toggle, "ON", std::nullopt}, {&toggle, "1", 1.0f},
        {&toggle, "0.2", 0.2f},      {&shape, "Saw", 1.0f},         {&shape, "saw", std::nullopt},
        {&shape, "2", std::nullopt}, {&shape, "1/16", 2.0f},        {&shape, "", std::nullopt},
        {&level, "12abc", 12.0f},    {&level, "abc", std::nullopt}, {&level, "  -3.5e1", -35.0f},
        {&level, "0x10", 16.0f},     {&level, "", std::nullopt},
    };
    // An empty optional equals only another empty one, so a refused text cannot pass for a parsed
    // 0.
    for (const Case& c : cases)
        EXPECT_EQ(mpc::parseValue(*c.info, c.text), c.plain) << c.text;
    // A null text is refused just like an unreadable one.
    EXPECT_EQ(mpc::parseValue(level, nullptr), std::nullopt);
}
