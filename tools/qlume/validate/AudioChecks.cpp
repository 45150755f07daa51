// Audio at every sample rate a host may set, in every block size, with
// notes on random channels at random frames, random block sizes and empty
// blocks: never a NaN, an infinity or a subnormal number, and once every note
// is released the output reaches exact zeros within the tail bound and stays.
#include <algorithm>
#include <vector>

#include "tools/qlume/validate/Session.h"
#include "tools/qlume/validate/Validate.h"

namespace qlume::validate {

namespace {

struct RateStep {
    double rate;
    int minStrictness;
};

// 45678.901 Hz: a fractional rate no clock divides evenly.
constexpr RateStep kRates[] = {{44100.0, 1}, {48000.0, 3}, {8000.0, 5},   {96000.0, 5},  {192000.0, 5},
                               {22050.0, 8}, {88200.0, 8}, {384000.0, 8}, {45678.901, 8}};

std::vector<int32_t> blockSizes(int strictness)
{
    if (strictness >= 8)
        return {1, 10, 17, 64, 256, 1024, 1536, 2027, 4096, 16384};
    if (strictness >= 5)
        return {1, 17, 64, 256, 1024, 4096};
    return {64, 512};
}

// Frames rendered at one block size: a quarter of a second, at least three
// blocks, and no more than 4096 blocks (single-frame blocks are slow).
int64_t framesFor(int32_t block, double rate)
{
    const int64_t quarter = static_cast<int64_t>(rate / 4.0);
    return std::max<int64_t>(3 * int64_t{block}, std::min<int64_t>(quarter, 4096 * int64_t{block}));
}

// Random block sizes up to this, after the fixed ones.
constexpr int32_t kMaxRandomBlock = 2048;

std::string audioAt(const CheckContext& context, double rate)
{
    Session session(context.pluginPath);
    Random random(context.seed, format("audio-%.10g", rate));
    const std::vector<int32_t> sizes = blockSizes(context.strictness);
    for (int32_t block : sizes) {
        session.setUp(rate, block);
        const std::string where = format("%.10g Hz, %d-frame blocks", rate, block);
        int64_t done = 0;
        const int64_t total = framesFor(block, rate);
        while (done < total) {
            session.playRandomNotes(random, block, block >= 64 ? 4 : 1);
            session.render(block, where);
            done += block;
        }
    }
    // Random sizes with empty blocks among them; then release and wait.
    session.setUp(rate, kMaxRandomBlock);
    const std::string where = format("%.10g Hz, random block sizes", rate);
    const int64_t total = static_cast<int64_t>(rate / 2.0);
    int64_t done = 0;
    int emptyBlocks = 0;
    while (done < total) {
        if (random.chance(0.1)) {
            session.playRandomNotes(random, 1, 2);
            session.render(0, where + " (an empty block)");
            ++emptyBlocks;
            continue;
        }
        const int32_t block = random.range(1, kMaxRandomBlock);
        session.playRandomNotes(random, block, 4);
        session.render(block, where);
        done += block;
    }
    session.releaseAll();
    const double bound = tailBoundSeconds(session);
    const float floor = silenceFloor(context);
    const double silentAfter = session.expectSilence(bound, kSilenceHoldSeconds, floor, format("%.10g Hz", rate));
    expect(session.peak() > 0.0f, "the notes made no sound");
    return format(
        "%zu block sizes and random ones (%d empty blocks), %.1f s rendered (peak %.2f); %s %.2f s "
        "after the release (bound %.0f s)",
        sizes.size(), emptyBlocks, static_cast<double>(session.framesRendered()) / rate,
        static_cast<double>(session.peak()), floor > 0.0f ? "below -200 dBFS" : "exact zeros", silentAfter, bound);
}

}  // namespace

void addAudioChecks(std::vector<Check>& checks)
{
    for (const RateStep& step : kRates) {
        const double rate = step.rate;
        checks.push_back({format("audio-%.10g", rate), step.minStrictness,
                          [rate](const CheckContext& context) { return audioAt(context, rate); }});
    }
}

}  // namespace qlume::validate
