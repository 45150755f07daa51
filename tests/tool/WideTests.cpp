// The song clock's 128-bit arithmetic, checked against the compiler's own
// 128-bit integers where it has them (the tool tests run on x86_64).
#include <gtest/gtest.h>

#include <cstdint>

#include "tools/qlume/Wide.h"

using qlume::Wide;

namespace {

unsigned __int128 builtin(Wide w) { return static_cast<unsigned __int128>(w.high) << 64 | w.low; }

}  // namespace

TEST(Wide, SumsProductsAndRoundedQuotientsMatchBuiltInIntegers)
{
    const struct {
        Wide a;
        uint32_t factor;
        uint64_t divisor;
    } cases[] = {
        {Wide(0), 0, 1},
        {Wide(1), 1, 2},  // exactly half rounds up
        {Wide(3), 1, 2},
        {Wide(UINT64_MAX), UINT32_MAX, 65535ull * 1000000},      // carries into the high half
        {Wide(0xffffffffffull), 16777215, 1000000},              // long song, slowest tempo
        {Wide(12345678901234567ull), 384000, 960ull * 1000000},  // fine ticks at a high rate
        {Wide(1, 0), 7, UINT64_MAX},                             // remainder near 2^64
        {Wide(0x7fffffff, UINT64_MAX), 3, 0xfffffffffffull},
    };
    for (const auto& c : cases) {
        const Wide product = c.a * c.factor;
        const unsigned __int128 expected = builtin(c.a) * c.factor;
        EXPECT_EQ(builtin(product), expected) << c.a.low << " x " << c.factor;
        const Wide sum = product + Wide(UINT64_MAX);
        EXPECT_EQ(builtin(sum), expected + UINT64_MAX);
        const unsigned __int128 quotient = (expected + c.divisor / 2) / c.divisor;
        if (quotient >> 64 == 0) {
            EXPECT_EQ(qlume::divideRounded(product, c.divisor), static_cast<uint64_t>(quotient))
                << c.a.low << " x " << c.factor << " / " << c.divisor;
        }
        EXPECT_DOUBLE_EQ(qlume::toDouble(product), static_cast<double>(expected));
    }
}
