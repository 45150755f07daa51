// The engine's kernels (engine/kernels/) against their generic twins, bit
// for bit: the version this target runs must give the very numbers of the
// generic code the other targets and the one-lane reference run.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <random>

#include "engine/AdditiveOscillator.h"

using namespace qlume;

namespace {

// Lane by lane, the first lane whose bits differ is reported.
void expectSameLanes(VD kernel, VD generic, const char* what, int32_t frame)
{
    for (int32_t l = 0; l < kLanes; ++l) {
        const double k = kernel[l], g = generic[l];
        EXPECT_EQ(std::memcmp(&k, &g, sizeof k), 0)
            << what << " frame " << frame << " lane " << l << ": " << k << ", generic " << g;
    }
}

}  // namespace

// Rows of amplitudes (decaying, alternating in sign, all zero, one large
// harmonic among small ones) at phases all round the circle, with sweeps and
// normalising parts as the spectral frames make them and at their limits.
TEST(OrbitKernel, AllTakenMatchesItsGenericTwin)
{
    std::mt19937 random(25);
    std::uniform_real_distribution<double> unit(-1.0, 1.0);
    for (int32_t frame = 0; frame < 400; ++frame) {
        double row[kSpectralMaxHarmonics];
        for (int32_t k = 0; k < kSpectralMaxHarmonics; ++k) {
            switch (frame % 4) {
            case 0:
                row[k] = 1.0 / (k + 1);
                break;
            case 1:
                row[k] = (k % 2 ? -0.7 : 0.9) * unit(random);
                break;
            case 2:
                row[k] = 0.0;
                break;
            default:
                row[k] = k == frame % kSpectralMaxHarmonics ? 1e6 : 1e-9 * unit(random);
                break;
            }
        }
        SpectralState s;
        for (int32_t l = 0; l < kLanes; ++l) {
            const double phase = frame < 8 ? 0.25 * (frame + l) : unit(random) * 3.14159265358979;
            s.sine.set(l, std::sin(phase));
            s.cosine.set(l, std::cos(phase));
            s.sweepSine.set(l, frame % 5 == 0 ? 1.0 : unit(random));
        }
        double first = row[0], odd = 0.0, even = 0.0;
        for (int32_t k = 1; k < kSpectralMaxHarmonics; ++k) {
            (k % 2 == 0 ? odd : even) += row[k];
        }
        const double middle = frame % 7 == 0 ? 0.0 : orbitNormMiddle(first, odd, even);
        const double swing = frame % 7 == 0 ? 0.0 : orbitNormSwing(odd, even);
        expectSameLanes(lanespectral::orbitAllTaken(row, s, middle, swing),
                        lanespectral::orbitAllTakenGeneric(row, s, middle, swing), "orbit", frame);
    }
}
