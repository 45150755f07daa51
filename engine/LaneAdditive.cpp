// The per-frame amplitudes of the spectral oscillator's recipes and their
// running sums, computed as spectralSample computes them for one voice.
#include "engine/LaneAdditive.h"

#include <cmath>

#include "engine/WavetableBank.h"

namespace qlume {

namespace {

// The same numbers as the one-voice recipes.
constexpr double kHighestTaken = 0.45;
constexpr int32_t kTableHarmonicCount = 8;
constexpr float kMaxColour = 3.0f;
// Rows are blended in pairs, row and row + 1 of four, so the lower one stops at 2 to keep row + 1
// inside the table.
constexpr int32_t kLastLowerRow = 2;
constexpr double kOrbitSlope = 0.1;
constexpr double kOrbitOffset = 0.08;
constexpr double kOrbitThirdWeight = 0.48;
constexpr double kOrbitOtherWeight = 0.26;

// Both tests are false for a NaN colour's path to the upper values, so NaN ends at 0 and the later
// conversion to a row index stays defined.
float limitColour(float colour)
{
    return colour > 0.0f ? (colour < kMaxColour ? colour : kMaxColour) : 0.0f;
}

// Blends two neighbouring rows and stores only the sum over all eight harmonics; the shorter sums
// wait for makeRunningSums.
void tableAmplitudes(SpectralFrame& f, int32_t row, float mix)
{
    const float (&rows)[4][8] = tableHarmonics();
    double total = 0.0;
    for (int32_t k = 1; k <= kTableHarmonicCount; ++k) {
        // The blend is made in float and only then widened, whereas foldAmplitudes blends in
        // double. Changing either precision changes the rounding of the results.
        const float a = (1.0f - mix) * rows[row][k - 1] + mix * rows[row + 1][k - 1];
        f.amplitude[k - 1] = static_cast<double>(a);
        total += a;
    }
    f.sumTo[kTableHarmonicCount] = total;
}

void foldAmplitudes(SpectralFrame& f, int32_t row, float mix)
{
    const double (&rows)[4][8] = foldHarmonics();
    const double d = mix;
    double total = 0.0;
    for (int32_t k = 1; k <= kSpectralMaxHarmonics; ++k) {
        double a = 0.0;
        // Even harmonics stay 0; odd ones take the row's entries in turn, so k = 1, 3, 5 .. 15
        // read columns 0, 1, 2 .. 7.
        if ((k & 1) != 0) {
            const int32_t i = (k - 1) / 2;
            a = (1.0 - d) * rows[row][i] + d * rows[row + 1][i];
        }
        f.amplitude[k - 1] = a;
        // Amplitudes may be negative, so their magnitudes are summed and opposite signs cannot
        // cancel in the total.
        total += std::fabs(a);
    }
    f.sumTo[kSpectralMaxHarmonics] = total;
}

// Weight of harmonic k at [k - 1]: every third harmonic is stronger.
constexpr double orbitWeight(int32_t k)
{
    return k % 3 == 0 ? kOrbitThirdWeight : kOrbitOtherWeight;
}

void orbitAmplitudes(SpectralFrame& f, float colour)
{
    const double col = limitColour(colour);
    // The decay per harmonic slows as the colour rises: g is exp(-0.38), about 0.68, at colour 0
    // and exp(-0.08), about 0.92, at colour 3.
    const double g = std::exp(-kOrbitSlope * (kMaxColour - col) - kOrbitOffset);
    // g^k for k = 1..16 in four rounds of products instead of one chain of
    // fifteen dependent multiplications.
    double power[kSpectralMaxHarmonics + 1];
    power[1] = g;
    power[2] = g * g;
    power[3] = power[2] * g;
    power[4] = power[2] * power[2];
    for (int32_t k = 5; k <= 8; ++k) {
        power[k] = power[4] * power[k - 4];
    }
    for (int32_t k = 9; k <= kSpectralMaxHarmonics; ++k) {
        power[k] = power[8] * power[k - 8];
    }
    // The fundamental takes no weight and stays out of both sums; it is kept on its own in
    // firstTo.
    f.amplitude[0] = g;
    double odd = 0.0;
    double even = 0.0;
    // Even and odd harmonics summed apart, each in rising order.
    for (int32_t k = 2; k <= kSpectralMaxHarmonics; ++k) {
        const double a = power[k] * orbitWeight(k);
        f.amplitude[k - 1] = a;
        if ((k & 1) != 0) {
            odd += a;
        } else {
            even += a;
        }
    }
    f.sumTo[kSpectralMaxHarmonics] = odd;
    f.evenSumTo[kSpectralMaxHarmonics] = even;
    f.firstTo[kSpectralMaxHarmonics] = g;
}

}  // namespace

// Remakes the frame only when the recipe or colour changes, and fills just the sums at the full
// harmonic count. Any recipe other than fold or orbit is treated as the table recipe.
void prepareSpectralFrame(SpectralFrame& frame, int32_t recipe, float colour)
{
    const int32_t r = (recipe == kRecipeFold || recipe == kRecipeOrbit) ? recipe : kRecipeTable;
    if (r == frame.recipe && colour == frame.colour) {
        return;
    }
    frame.recipe = r;
    frame.colour = colour;
    // The shorter sums still belong to the old amplitudes, so they are marked stale for
    // makeRunningSums to rebuild.
    frame.runningSums = false;
    frame.harmonics = r == kRecipeTable ? kTableHarmonicCount : kSpectralMaxHarmonics;
    if (r == kRecipeOrbit) {
        orbitAmplitudes(frame, colour);
        return;
    }
    const float c = limitColour(colour);
    int32_t row = static_cast<int32_t>(c);
    // Colour 3 truncates to row 3 and is moved back to row 2, which gives mix 1, the top row
    // alone. Colour 1.25 gives row 1 and mix 0.25.
    if (row > kLastLowerRow) {
        row = kLastLowerRow;
    }
    const float mix = c - static_cast<float>(row);
    if (r == kRecipeFold) {
        foldAmplitudes(frame, row, mix);
    } else {
        tableAmplitudes(frame, row, mix);
    }
}

// Fills the sums for every harmonic count from 0 up, once per prepared frame, so it has to run
// after prepareSpectralFrame. Adding in the same order as there leaves the full-count entry
// unchanged.
void makeRunningSums(SpectralFrame& frame)
{
    if (frame.runningSums) {
        return;
    }
    frame.runningSums = true;
    const double* a = frame.amplitude;
    if (frame.recipe == kRecipeOrbit) {
        frame.sumTo[0] = frame.evenSumTo[0] = frame.firstTo[0] = 0.0;
        frame.sumTo[1] = frame.evenSumTo[1] = 0.0;
        frame.firstTo[1] = a[0];
        double odd = 0.0;
        double even = 0.0;
        for (int32_t k = 2; k <= kSpectralMaxHarmonics; ++k) {
            if ((k & 1) != 0) {
                odd += a[k - 1];
            } else {
                even += a[k - 1];
            }
            frame.sumTo[k] = odd;
            frame.evenSumTo[k] = even;
            frame.firstTo[k] = a[0];
        }
        return;
    }
    // "Table" sums the amplitudes, "Fold" their sizes.
    const bool sizes = frame.recipe == kRecipeFold;
    double total = 0.0;
    frame.sumTo[0] = 0.0;
    for (int32_t k = 1; k <= frame.harmonics; ++k) {
        total += sizes ? std::fabs(a[k - 1]) : a[k - 1];
        frame.sumTo[k] = total;
    }
}

// Counts the harmonics k, from 1 to at most `harmonics`, with k * increment below 0.45. An
// increment of 0.1 gives the estimate 4.5, hence 4: 0.4 passes and 0.5 does not.
int32_t harmonicsTaken(int32_t harmonics, double increment)
{
    // The negated test also catches NaN, which gives 0 like a negative increment; a zero increment
    // takes every harmonic.
    if (!(increment > 0.0)) {
        return increment == 0.0 ? harmonics : 0;
    }
    // The estimate from one division, then the exact test of the recipe's
    // loop (k * increment < 0.45) for its neighbours.
    const double estimate = kHighestTaken / increment;
    // The comparison comes before the conversion because a tiny increment makes an estimate too
    // large for int32_t.
    int32_t k = estimate < static_cast<double>(harmonics) ? static_cast<int32_t>(estimate) : harmonics;
    while (k > 0 && !(k * increment < kHighestTaken)) {
        --k;
    }
    while (k < harmonics && (k + 1) * increment < kHighestTaken) {
        ++k;
    }
    return k;
}

}  // namespace qlume
