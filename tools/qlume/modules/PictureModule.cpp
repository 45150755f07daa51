/*
 * Draws a PNG with a waveform above a log-frequency spectrogram, from audio that arrives in blocks
 * of unknown total length. add feeds two running reductions, low and high peaks per bucket and FFT
 * magnitudes per time step, and whenever one reaches its limit neighbours are merged and its time
 * unit doubles, so memory stays bounded. write flushes what is unfinished, paints both panels and
 * saves to a temporary file, and commit then passes the file on. The calls must come in that
 * order. Drawing::Analysis holds the state they share.
 */
#include "tools/qlume/Picture.h"
#include "tools/qlume/Text.h"

#include <cairo.h>
#include <fftw3.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <string_view>

#include "tools/qlume/Module.h"
#include "tools/qlume/TemporaryFile.h"
#include "tools/qlume/ToolError.h"

namespace qlume {

namespace {

// The plot area runs from kLeft to kRight, 1280 - 90 = 1190 pixels, and both panels use it, so a
// moment in time sits at the same x in each.
constexpr int kWidth = 1400;
constexpr int kHeight = 900;
constexpr int kLeft = 90;             // room for the amplitude and frequency labels
constexpr int kRight = kWidth - 120;  // room for the colour bar
constexpr int kWaveTop = 60;
constexpr int kWaveBottom = 320;
constexpr int kSpecTop = 380;
// The panel's height, 830 - 380 = 450, is also the number of magnitudes stored per time step.
constexpr int kSpecBottom = 830;
constexpr int kFftSize = 4096;  // 11.7 Hz bins at 48 kHz: enough for the low end of a log axis
// The bottom of the frequency axis. It has to be above zero, because the axis is logarithmic and
// divides by it.
constexpr double kMinHz = 20.0;
constexpr double kFloorDb = -110.0;  // the quietest level the colour scale shows

struct Rgb {
    double r, g, b;
};

// A dark-to-bright ramp: quiet is near black, loud is pale yellow.
Rgb heat(double t)
{
    static constexpr std::array<Rgb, 5> stops{
        {{0.0, 0.0, 0.02}, {0.17, 0.04, 0.36}, {0.70, 0.12, 0.36}, {0.98, 0.52, 0.08}, {1.0, 1.0, 0.72}}};
    // t is scaled to 0..4 over the five stops: 0.5 lands on the third stop. The index is capped at
    // 3 so that t = 1 blends fully into the last stop instead of reading past it.
    t = std::clamp(t, 0.0, 1.0) * (stops.size() - 1);
    const auto i = std::min(static_cast<size_t>(t), stops.size() - 2);
    const double f = t - static_cast<double>(i);
    return {stops[i].r + f * (stops[i + 1].r - stops[i].r), stops[i].g + f * (stops[i + 1].g - stops[i].g),
            stops[i].b + f * (stops[i + 1].b - stops[i].b)};
}

double niceStep(double span, int wanted)
{
    const double raw = span / wanted;
    const double power = std::pow(10.0, std::floor(std::log10(raw)));
    for (double m : {1.0, 2.0, 5.0})
        if (raw <= m * power)
            return m * power;
    return 10.0 * power;
}

// alignX and alignY are fractions of the text's size: 0 starts at the point, 0.5 centres on it, 1
// ends there. Subtracting the bearings aligns the visible ink and not cairo's text origin.
void text(cairo_t* cr, double x, double y, const char* s, double alignX = 0.0, double alignY = 0.5)
{
    cairo_text_extents_t extents;
    cairo_text_extents(cr, s, &extents);
    cairo_move_to(cr, x - extents.width * alignX - extents.x_bearing, y - extents.height * alignY - extents.y_bearing);
    cairo_show_text(cr, s);
}

// The half-pixel shift puts the one-pixel lines on pixel centres; on whole coordinates they would
// blur over two. The line width set here stays in force for the tick marks drawn afterwards.
void frame(cairo_t* cr, double top, double bottom)
{
    cairo_set_source_rgb(cr, 0.55, 0.55, 0.6);
    cairo_set_line_width(cr, 1.0);
    cairo_rectangle(cr, kLeft + 0.5, top + 0.5, kRight - kLeft, bottom - top);
    cairo_stroke(cr);
}

void timeAxis(cairo_t* cr, double seconds, double y)
{
    // The lower bound keeps niceStep away from the logarithm of zero when there is no audio; the
    // loop then draws a single tick at 0.
    const double step = niceStep(std::max(seconds, 1e-3), 10);
    char label[32];
    cairo_set_source_rgb(cr, 0.85, 0.85, 0.9);
    // Adding step again and again gathers rounding error, and the small tolerance keeps the last
    // tick when it falls on the end.
    for (double t = 0.0; t <= seconds + 1e-9; t += step) {
        const double x = kLeft + (kRight - kLeft) * (seconds > 0 ? t / seconds : 0.0);
        cairo_move_to(cr, x, y);
        cairo_line_to(cr, x, y + 5);
        cairo_stroke(cr);
        std::snprintf(label, sizeof label, "%g", t);
        text(cr, x, y + 14, label, 0.5);
    }
}

// Each pixel column shows the lowest and highest sample of the buckets its frames touch. With
// 119000 frames and buckets of 64, column 0 covers frames 0 to 99 and reads buckets 0 and 1, and
// column 1 covers 100 to 199 and reads 1 to 3. A bucket on a border thus counts for both.
void drawWaveform(cairo_t* cr, const std::vector<std::vector<std::pair<float, float>>>& buckets, int64_t bucketFrames,
                  int64_t frames, double seconds)
{
    const double mid = (kWaveTop + kWaveBottom) / 2.0;
    const double half = (kWaveBottom - kWaveTop) / 2.0;
    const int columns = kRight - kLeft;
    static constexpr std::array<Rgb, 2> colours{{{0.35, 0.75, 1.0}, {1.0, 0.55, 0.35}}};
    for (size_t c = 0; c < buckets.size() && c < 2; ++c) {
        const auto& channel = buckets[c];
        cairo_set_source_rgba(cr, colours[c].r, colours[c].g, colours[c].b, 0.7);
        for (int x = 0; x < columns && frames > 0 && !channel.empty(); ++x) {
            const int64_t begin = frames * x / columns;
            // With fewer frames than columns the range could be empty, so it is widened to one
            // frame.
            const int64_t end = std::max(begin + 1, frames * (x + 1) / columns);
            const auto b0 = static_cast<size_t>(begin / bucketFrames);
            const auto b1 = std::min(static_cast<size_t>((end - 1) / bucketFrames), channel.size() - 1);
            // Starting from zero ties the bar to the centre line, also where all samples lie on
            // one side of it.
            float low = 0.0f, high = 0.0f;
            for (size_t b = b0; b <= b1 && b < channel.size(); ++b) {
                low = std::min(low, channel[b].first);
                high = std::max(high, channel[b].second);
            }
            const double y0 = mid - std::clamp(high, -1.0f, 1.0f) * half;
            const double y1 = mid - std::clamp(low, -1.0f, 1.0f) * half;
            // Bars are at least one pixel high, so silence still draws a line. They gather in one
            // path and are filled together, which keeps the 0.7 opacity even within a channel.
            cairo_rectangle(cr, kLeft + x, y0, 1.0, std::max(y1 - y0, 1.0));
        }
        cairo_fill(cr);
    }
    frame(cr, kWaveTop, kWaveBottom);
    cairo_set_source_rgb(cr, 0.85, 0.85, 0.9);
    char label[16];
    for (double a : {-1.0, -0.5, 0.0, 0.5, 1.0}) {
        const double y = mid - a * half;
        cairo_move_to(cr, kLeft - 5, y);
        cairo_line_to(cr, kLeft, y);
        cairo_stroke(cr);
        std::snprintf(label, sizeof label, "%g", a);
        text(cr, kLeft - 8, y, label, 1.0);
    }
    timeAxis(cr, seconds, kWaveBottom);
    text(cr, (kLeft + kRight) / 2.0, kWaveBottom + 34, "Time (s)", 0.5);
    cairo_save(cr);
    // The origin moves to the label's place before the turn, so the text can be drawn at 0, 0 and
    // reads upwards. The restore brings back the plain coordinates for what follows.
    cairo_translate(cr, 22, mid);
    cairo_rotate(cr, -M_PI / 2);
    text(cr, 0, 0, "Amplitude", 0.5);
    cairo_restore(cr);
    if (buckets.size() >= 2) {
        cairo_set_source_rgb(cr, colours[0].r, colours[0].g, colours[0].b);
        text(cr, kRight + 10, kWaveTop + 10, "left");
        cairo_set_source_rgb(cr, colours[1].r, colours[1].g, colours[1].b);
        text(cr, kRight + 10, kWaveTop + 28, "right");
    }
}

// Row magnitudes of the spectral columns, one row per pixel, kept as peaks.
void drawSpectrogram(cairo_t* cr, const std::vector<float>& spectra, int rows, int64_t hop, int64_t frames,
                     int sampleRate, double seconds)
{
    const int columns = kRight - kLeft;
    const double nyquist = sampleRate / 2.0;
    cairo_surface_t* image = cairo_image_surface_create(CAIRO_FORMAT_RGB24, columns, rows);
    unsigned char* pixels = cairo_image_surface_get_data(image);
    // The row length in bytes, which cairo chooses; rows must be stepped by it and not by the
    // width.
    const int stride = cairo_image_surface_get_stride(image);
    // The spectra lie end to end with rows values each, so this is the number of whole time steps.
    // With none the loop is skipped, which also keeps stored - 1 from wrapping around.
    const size_t stored = spectra.size() / static_cast<size_t>(rows);
    for (int x = 0; x < columns && stored > 0; ++x) {
        // The spectral columns whose centres fall in this pixel column (at least the nearest one).
        const double from = static_cast<double>(frames) * x / columns / static_cast<double>(hop);
        const double to = static_cast<double>(frames) * (x + 1) / columns / static_cast<double>(hop);
        // 48000 frames at hop 64 make 750 steps, about 0.63 per column. Column 1 spans 0.63 to
        // 1.26 and takes step 1. A centre exactly on the right edge is left to the next column by
        // the ceil(to) - 1.
        auto k0 = static_cast<size_t>(std::max(0.0, std::ceil(from)));
        auto k1 = static_cast<size_t>(std::max(0.0, std::ceil(to) - 1.0));
        // No centre falls inside the column: column 2 spans 1.26 to 1.89, so k0 is 2 and k1 is 1.
        // The step nearest the middle, 1.58, is 2 and is drawn again.
        if (k1 < k0)
            k0 = k1 = static_cast<size_t>(std::lround((from + to) / 2.0));
        k0 = std::min(k0, stored - 1);
        k1 = std::min(k1, stored - 1);
        for (int r = 0; r < rows; ++r) {
            double peak = 0.0;
            for (size_t k = k0; k <= k1; ++k)
                peak = std::max(peak,
                                static_cast<double>(spectra[k * static_cast<size_t>(rows) + static_cast<size_t>(r)]));
            // Zero has no logarithm, so it is set to the floor. The next line maps -110 dB to 0,
            // -55 to 0.5 and 0 to 1, and heat clamps what lies outside.
            const double db = peak > 0.0 ? 20.0 * std::log10(peak) : kFloorDb;
            const Rgb colour = heat((db - kFloorDb) / -kFloorDb);
            // CAIRO_FORMAT_RGB24 keeps a pixel in a native 32-bit word, red in bits 16 to 23, then
            // green and blue, with the top byte unused.
            auto* pixel = reinterpret_cast<uint32_t*>(pixels + r * stride) + x;
            *pixel = (static_cast<uint32_t>(colour.r * 255) << 16) | (static_cast<uint32_t>(colour.g * 255) << 8) |
                     static_cast<uint32_t>(colour.b * 255);
        }
    }
    // The pixels were written behind cairo's back, so it must be told before the image is used as
    // a source.
    cairo_surface_mark_dirty(image);
    cairo_set_source_surface(cr, image, kLeft, kSpecTop);
    cairo_paint(cr);
    cairo_surface_destroy(image);
    frame(cr, kSpecTop, kSpecBottom);

    cairo_set_source_rgb(cr, 0.85, 0.85, 0.9);
    char label[16];
    for (double f : {20.0, 50.0, 100.0, 200.0, 500.0, 1000.0, 2000.0, 5000.0, 10000.0, 20000.0}) {
        if (f > nyquist)
            break;
        // Must match the log scale used for rowBins. At 48 kHz, 1000 Hz lies at log(50) /
        // log(1200) = 0.55 of the height, 248 pixels above the bottom. Labels above half the
        // sample rate have no place and end the loop.
        const double y = kSpecBottom - rows * std::log(f / kMinHz) / std::log(nyquist / kMinHz);
        cairo_move_to(cr, kLeft - 5, y);
        cairo_line_to(cr, kLeft, y);
        cairo_stroke(cr);
        if (f >= 1000.0)
            std::snprintf(label, sizeof label, "%gk", f / 1000.0);
        else
            std::snprintf(label, sizeof label, "%g", f);
        text(cr, kLeft - 8, y, label, 1.0);
    }
    timeAxis(cr, seconds, kSpecBottom);
    text(cr, (kLeft + kRight) / 2.0, kSpecBottom + 34, "Time (s)", 0.5);
    cairo_save(cr);
    cairo_translate(cr, 22, (kSpecTop + kSpecBottom) / 2.0);
    cairo_rotate(cr, -M_PI / 2);
    text(cr, 0, 0, "Frequency (Hz)", 0.5);
    cairo_restore(cr);

    // Colour bar with its dB scale.
    const double barX = kRight + 30;
    // Row 0 gets the colour for full scale, so the bar runs from loud at the top to quiet at the
    // bottom, using the same heat ramp as the image.
    for (int r = 0; r < rows; ++r) {
        const Rgb colour = heat(1.0 - static_cast<double>(r) / rows);
        cairo_set_source_rgb(cr, colour.r, colour.g, colour.b);
        cairo_rectangle(cr, barX, kSpecTop + r, 18, 1);
        cairo_fill(cr);
    }
    cairo_set_source_rgb(cr, 0.85, 0.85, 0.9);
    for (double db = 0.0; db >= kFloorDb; db -= 20.0) {
        // -20 dB sits 450 * 20 / 110 = 82 pixels below the top. The steps of 20 end at -100, as
        // -120 is under the floor.
        const double y = kSpecTop + rows * (db / kFloorDb);
        std::snprintf(label, sizeof label, "%g", db);
        text(cr, barX + 24, y, label);
    }
    text(cr, barX - 4, kSpecTop - 24, "dBFS");
}

// Twice the picture's columns: enough to draw every column from its own time steps.
constexpr size_t kMaxSteps = 2 * static_cast<size_t>(kRight - kLeft);
// Buckets fill up to 2380 times 16 = 38080 frames before the first merge makes them 32 frames
// wide.
constexpr int64_t kFirstBucketFrames = 16;
// 2380 steps of 64 frames are reached after about 152320 frames, roughly 3.2 seconds at 48 kHz;
// from then on the hop is 128.
constexpr int64_t kFirstHop = 64;

// The picture drawn with cairo from spectra FFTW computes.
class Drawing final : public PictureBuilder {
public:
    Drawing(int sampleRate, int channels);
    ~Drawing() override;
    Drawing(const Drawing&) = delete;
    Drawing& operator=(const Drawing&) = delete;

    void add(const float* const* channels, int32_t frames) override;
    void write(const std::string& path, const std::string& title) override;
    void commit() override;

private:
    struct Analysis;
    std::unique_ptr<Analysis> analysis_;
};

// Everything gathered between add and write. Buckets and spectra each have a unit, bucketFrames
// and hop, that doubles when the data is merged, so an index means nothing without its current
// unit. The FFT buffers and plan are raw pointers released by ~Drawing.
struct Drawing::Analysis {
    int sampleRate = 48000;
    int channels = 1;
    int rows = kSpecBottom - kSpecTop;
    int64_t frames = 0;
    // Waveform: (low, high) per bucket of bucketFrames, for up to two channels.
    int64_t bucketFrames = kFirstBucketFrames;
    std::vector<std::vector<std::pair<float, float>>> buckets;
    std::vector<std::pair<float, float>> open;  // the bucket being filled, per channel
    // Shared by the channels, which fill their open buckets in step; buckets of all channels
    // therefore have the same length.
    int64_t openFrames = 0;
    // Spectrogram: rows magnitudes per step of hop frames, centred on k * hop.
    int64_t hop = kFirstHop;
    std::vector<float> spectra;
    std::vector<float> ring;  // the last kFftSize frames of the channels' mean
    int64_t mixed = 0;        // frames that went into ring
    std::vector<float> window;
    double windowSum = 0.0;
    // First and last FFT bin of a pixel row, both included.
    std::vector<std::pair<int, int>> rowBins;
    float* in = nullptr;
    fftwf_complex* out = nullptr;
    fftwf_plan plan = nullptr;
    std::vector<double> magnitude;
    std::unique_ptr<TemporaryFile> temporary;

    size_t steps() const { return spectra.size() / static_cast<size_t>(rows); }

    // Halves the list in place: pair i, i + 1 goes to i / 2, which is not ahead of what is still
    // to be read. Taking the lower low and the higher high keeps short peaks visible. A last
    // bucket without a partner moves over unchanged.
    void mergeBuckets()
    {
        for (auto& channel : buckets) {
            for (size_t i = 0; i + 1 < channel.size(); i += 2)
                channel[i / 2] = {std::min(channel[i].first, channel[i + 1].first),
                                  std::max(channel[i].second, channel[i + 1].second)};
            const size_t odd = channel.size() % 2;
            if (odd)
                channel[channel.size() / 2] = channel.back();
            channel.resize(channel.size() / 2 + odd);
        }
        bucketFrames *= 2;
    }

    // Joins steps in pairs, keeping the larger magnitude per row. After 2380 steps at hop 64 there
    // are 1190 at hop 128, so the next centre, 1190 * 128, is the same frame as 2380 * 64 and no
    // audio is skipped or repeated.
    void mergeSpectra()
    {
        const auto r = static_cast<size_t>(rows);
        const size_t n = steps();
        for (size_t k = 0; k + 1 < n; k += 2)
            for (size_t i = 0; i < r; ++i)
                spectra[(k / 2) * r + i] = std::max(spectra[k * r + i], spectra[(k + 1) * r + i]);
        spectra.resize((n / 2) * r);
        hop *= 2;
    }

    // The spectrum of the window centred on step k * hop (ring holds the frames up to mixed).
    void spectrum()
    {
        const int64_t centre = static_cast<int64_t>(steps()) * hop;
        for (int i = 0; i < kFftSize; ++i) {
            const int64_t s = centre - kFftSize / 2 + i;
            float v = 0.0f;
            // Frames before the start, past the end or already overwritten in the ring count as
            // silence. For step 0 the first 2048 samples of the window are therefore zero.
            if (s >= 0 && s < mixed && mixed - s <= kFftSize)
                v = ring[static_cast<size_t>(s % kFftSize)];
            in[i] = v * window[static_cast<size_t>(i)];
        }
        fftwf_execute(plan);
        // Scales so that a full-scale sine centred on a bin reads 1.0, or 0 dB: its raw peak is
        // half the window's sum.
        for (int b = 0; b <= kFftSize / 2; ++b)
            magnitude[static_cast<size_t>(b)] = std::hypot(out[b][0], out[b][1]) * 2.0 / windowSum;
        // Near the bottom several rows share one bin, near the top one row covers many. The peak,
        // unlike a mean, keeps a narrow tone visible there.
        for (int r = 0; r < rows; ++r) {
            double peak = 0.0;
            for (int b = rowBins[static_cast<size_t>(r)].first; b <= rowBins[static_cast<size_t>(r)].second; ++b)
                peak = std::max(peak, magnitude[static_cast<size_t>(b)]);
            spectra.push_back(static_cast<float>(peak));
        }
        if (steps() >= kMaxSteps)
            mergeSpectra();
    }

    // One frame of the channels' mean into the ring; spectra whose window is complete are taken.
    void mix(float v)
    {
        ring[static_cast<size_t>(mixed % kFftSize)] = v;
        ++mixed;
        // Step k needs frames up to k * hop + 2048, so step 0 is taken once 2048 frames are in.
        // Checking after every frame matters: a window fills the whole ring, and one frame later
        // its oldest sample would be gone.
        while (static_cast<int64_t>(steps()) * hop + kFftSize / 2 <= mixed)
            spectrum();
    }
};

Drawing::Drawing(int sampleRate, int channels) : analysis_(std::make_unique<Analysis>())
{
    Analysis& a = *analysis_;
    a.sampleRate = sampleRate;
    a.channels = std::max(channels, 1);
    // At most two channels get a waveform, though add mixes all of them into the spectrogram.
    a.buckets.assign(static_cast<size_t>(std::min(a.channels, 2)), {});
    a.open.assign(a.buckets.size(), {0.0f, 0.0f});
    a.ring.assign(kFftSize, 0.0f);
    a.window.resize(kFftSize);
    for (int i = 0; i < kFftSize; ++i) {
        // A Hann window, dividing by kFftSize so that it is periodic. Its values add up to 2048,
        // half the window's length.
        a.window[static_cast<size_t>(i)] = static_cast<float>(0.5 - 0.5 * std::cos(2.0 * M_PI * i / kFftSize));
        a.windowSum += a.window[static_cast<size_t>(i)];
    }
    a.in = fftwf_alloc_real(kFftSize);
    // A real transform of 4096 samples gives 2049 distinct bins, from 0 Hz to half the sample
    // rate.
    a.out = fftwf_alloc_complex(kFftSize / 2 + 1);
    a.plan = fftwf_plan_dft_r2c_1d(kFftSize, a.in, a.out, FFTW_ESTIMATE);
    a.magnitude.resize(kFftSize / 2 + 1);
    // Bin range of every pixel row on the log axis (row 0 is the top, the highest frequency).
    const double nyquist = sampleRate / 2.0;
    a.rowBins.resize(static_cast<size_t>(a.rows));
    for (int r = 0; r < a.rows; ++r) {
        const double hiFrac = 1.0 - static_cast<double>(r) / a.rows;
        const double loFrac = 1.0 - static_cast<double>(r + 1) / a.rows;
        const double hi = kMinHz * std::pow(nyquist / kMinHz, hiFrac);
        const double lo = kMinHz * std::pow(nyquist / kMinHz, loFrac);
        // At 48 kHz the bottom row spans 20 to 20.3 Hz and gets bin 2 alone, while the top row
        // gets bins 2016 to 2048. Clamping the upper bin to at least b0 means no row is left
        // without a bin.
        const int b0 = std::clamp(static_cast<int>(std::lround(lo * kFftSize / sampleRate)), 0, kFftSize / 2);
        const int b1 = std::clamp(static_cast<int>(std::lround(hi * kFftSize / sampleRate)), b0, kFftSize / 2);
        a.rowBins[static_cast<size_t>(r)] = {b0, b1};
    }
}

// The plan refers to both buffers, so it is destroyed before they are freed.
Drawing::~Drawing()
{
    Analysis& a = *analysis_;
    fftwf_destroy_plan(a.plan);
    fftwf_free(a.in);
    fftwf_free(a.out);
}

// channels must hold as many pointers as the channel count given at construction, and at least
// one, each with frames samples. Blocks may have any size: an unfinished bucket and the ring carry
// over to the next call.
void Drawing::add(const float* const* channels, int32_t frames)
{
    Analysis& a = *analysis_;
    for (int32_t i = 0; i < frames; ++i) {
        float sum = 0.0f;
        for (int c = 0; c < a.channels; ++c)
            sum += channels[c][i];
        a.mix(sum / static_cast<float>(a.channels));
        for (size_t c = 0; c < a.open.size(); ++c) {
            const float x = channels[c][i];
            auto& bucket = a.open[c];
            if (a.openFrames == 0)
                bucket = {x, x};
            bucket = {std::min(bucket.first, x), std::max(bucket.second, x)};
        }
        if (++a.openFrames == a.bucketFrames) {
            for (size_t c = 0; c < a.open.size(); ++c)
                a.buckets[c].push_back(a.open[c]);
            a.openFrames = 0;
            // Testing the first channel is enough, since all have equally many buckets, and
            // mergeBuckets treats them together.
            if (!a.buckets.empty() && a.buckets[0].size() >= kMaxSteps)
                a.mergeBuckets();
        }
    }
    a.frames += frames;
}

// Ends the gathering. A part-filled bucket is stored as if it were full, so frames added
// afterwards would no longer line up with bucketFrames.
void Drawing::write(const std::string& path, const std::string& title)
{
    Analysis& a = *analysis_;
    if (a.openFrames > 0) {
        for (size_t c = 0; c < a.open.size(); ++c)
            a.buckets[c].push_back(a.open[c]);
        a.openFrames = 0;
    }
    // The spectra up to the end: their windows run past it into silence.
    while (static_cast<int64_t>(a.steps()) * a.hop < a.frames)
        a.spectrum();

    cairo_surface_t* surface = cairo_image_surface_create(CAIRO_FORMAT_RGB24, kWidth, kHeight);
    cairo_t* cr = cairo_create(surface);
    cairo_set_source_rgb(cr, 0.08, 0.08, 0.1);
    cairo_paint(cr);
    cairo_select_font_face(cr, "sans-serif", CAIRO_FONT_SLANT_NORMAL, CAIRO_FONT_WEIGHT_NORMAL);
    const double seconds = a.sampleRate > 0 ? static_cast<double>(a.frames) / a.sampleRate : 0.0;
    cairo_set_source_rgb(cr, 0.95, 0.95, 1.0);
    cairo_set_font_size(cr, 17);
    text(cr, kLeft, 28, title.c_str());
    cairo_set_font_size(cr, 13);
    drawWaveform(cr, a.buckets, a.bucketFrames, a.frames, seconds);
    if (a.sampleRate > 0)
        drawSpectrogram(cr, a.spectra, a.rows, a.hop, a.frames, a.sampleRate, seconds);
    cairo_destroy(cr);
    // The image goes to a temporary path first, and commit is a separate step, so the caller
    // decides when the finished picture takes its place.
    a.temporary = std::make_unique<TemporaryFile>(path);
    const std::string temporaryPath = a.temporary->path();
    const cairo_status_t status = cairo_surface_write_to_png(surface, temporaryPath.c_str());
    cairo_surface_destroy(surface);
    if (status != CAIRO_STATUS_SUCCESS) {
        // Dropping the temporary makes a later commit do nothing. The surface is already released
        // by now, so the throw leaks nothing.
        a.temporary.reset();
        throw ToolError(kExitFile, "cannot write picture " + path + ": " + cairo_status_to_string(status));
    }
}

void Drawing::commit()
{
    if (analysis_->temporary)
        analysis_->temporary->commit();
}

std::unique_ptr<PictureBuilder> create(int sampleRate, int channels)
{
    return std::make_unique<Drawing>(sampleRate, channels);
}

}  // namespace

}  // namespace qlume

// extern "C" keeps the name unmangled so that it can be looked up in the loaded library. The
// caller gets an untyped pointer, so the version strings must match exactly before the table is
// handed out; otherwise the answer is null. toolVersion must not be null.
extern "C" __attribute__((visibility("default"))) const void* qlume_module(const char* toolVersion)
{
    static constexpr qlume::PictureModule table{&qlume::create};
    return std::string_view(toolVersion) == QLUME_TOOL_VERSION ? &table : nullptr;
}
