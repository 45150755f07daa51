#include "tools/qlume/Picture.h"

#include <cairo.h>
#include <fftw3.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdio>
#include <memory>

#include "tools/qlume/ToolError.h"

namespace qlume {

namespace {

constexpr int kWidth = 1400;
constexpr int kHeight = 900;
constexpr int kLeft = 90;             // room for the amplitude and frequency labels
constexpr int kRight = kWidth - 120;  // room for the colour bar
constexpr int kWaveTop = 60;
constexpr int kWaveBottom = 320;
constexpr int kSpecTop = 380;
constexpr int kSpecBottom = 830;
constexpr int kFftSize = 4096;  // 11.7 Hz bins at 48 kHz: enough for the low end of a log axis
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

void text(cairo_t* cr, double x, double y, const char* s, double alignX = 0.0, double alignY = 0.5)
{
    cairo_text_extents_t extents;
    cairo_text_extents(cr, s, &extents);
    cairo_move_to(cr, x - extents.width * alignX - extents.x_bearing, y - extents.height * alignY - extents.y_bearing);
    cairo_show_text(cr, s);
}

void frame(cairo_t* cr, double top, double bottom)
{
    cairo_set_source_rgb(cr, 0.55, 0.55, 0.6);
    cairo_set_line_width(cr, 1.0);
    cairo_rectangle(cr, kLeft + 0.5, top + 0.5, kRight - kLeft, bottom - top);
    cairo_stroke(cr);
}

void timeAxis(cairo_t* cr, double seconds, double y)
{
    const double step = niceStep(std::max(seconds, 1e-3), 10);
    char label[32];
    cairo_set_source_rgb(cr, 0.85, 0.85, 0.9);
    for (double t = 0.0; t <= seconds + 1e-9; t += step) {
        const double x = kLeft + (kRight - kLeft) * (seconds > 0 ? t / seconds : 0.0);
        cairo_move_to(cr, x, y);
        cairo_line_to(cr, x, y + 5);
        cairo_stroke(cr);
        std::snprintf(label, sizeof label, "%g", t);
        text(cr, x, y + 14, label, 0.5);
    }
}

void drawWaveform(cairo_t* cr, const std::vector<std::vector<float>>& channels, double seconds)
{
    const double mid = (kWaveTop + kWaveBottom) / 2.0;
    const double half = (kWaveBottom - kWaveTop) / 2.0;
    const size_t frames = channels.empty() ? 0 : channels[0].size();
    const int columns = kRight - kLeft;
    static constexpr std::array<Rgb, 2> colours{{{0.35, 0.75, 1.0}, {1.0, 0.55, 0.35}}};
    for (size_t c = 0; c < channels.size() && c < 2; ++c) {
        cairo_set_source_rgba(cr, colours[c].r, colours[c].g, colours[c].b, 0.7);
        for (int x = 0; x < columns && frames > 0; ++x) {
            const size_t begin = frames * static_cast<size_t>(x) / static_cast<size_t>(columns);
            const size_t end = std::max(begin + 1, frames * static_cast<size_t>(x + 1) / static_cast<size_t>(columns));
            float low = 0.0f, high = 0.0f;
            for (size_t i = begin; i < end && i < frames; ++i) {
                low = std::min(low, channels[c][i]);
                high = std::max(high, channels[c][i]);
            }
            const double y0 = mid - std::clamp(high, -1.0f, 1.0f) * half;
            const double y1 = mid - std::clamp(low, -1.0f, 1.0f) * half;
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
    cairo_translate(cr, 22, mid);
    cairo_rotate(cr, -M_PI / 2);
    text(cr, 0, 0, "Amplitude", 0.5);
    cairo_restore(cr);
    if (channels.size() >= 2) {
        cairo_set_source_rgb(cr, colours[0].r, colours[0].g, colours[0].b);
        text(cr, kRight + 10, kWaveTop + 10, "left");
        cairo_set_source_rgb(cr, colours[1].r, colours[1].g, colours[1].b);
        text(cr, kRight + 10, kWaveTop + 28, "right");
    }
}

void drawSpectrogram(cairo_t* cr, const std::vector<std::vector<float>>& channels, int sampleRate, double seconds)
{
    const int columns = kRight - kLeft;
    const int rows = kSpecBottom - kSpecTop;
    const size_t frames = channels.empty() ? 0 : channels[0].size();
    const double nyquist = sampleRate / 2.0;
    cairo_surface_t* image = cairo_image_surface_create(CAIRO_FORMAT_RGB24, columns, rows);
    unsigned char* pixels = cairo_image_surface_get_data(image);
    const int stride = cairo_image_surface_get_stride(image);

    std::vector<float> window(kFftSize);
    double windowSum = 0.0;
    for (int i = 0; i < kFftSize; ++i) {
        window[static_cast<size_t>(i)] = static_cast<float>(0.5 - 0.5 * std::cos(2.0 * M_PI * i / kFftSize));
        windowSum += window[static_cast<size_t>(i)];
    }
    float* in = fftwf_alloc_real(kFftSize);
    fftwf_complex* out = fftwf_alloc_complex(kFftSize / 2 + 1);
    fftwf_plan plan = fftwf_plan_dft_r2c_1d(kFftSize, in, out, FFTW_ESTIMATE);
    std::vector<double> magnitude(kFftSize / 2 + 1);
    // Bin range of every pixel row on the log axis (row 0 is the top, the highest frequency).
    std::vector<std::pair<int, int>> rowBins(static_cast<size_t>(rows));
    for (int r = 0; r < rows; ++r) {
        const double hiFrac = 1.0 - static_cast<double>(r) / rows;
        const double loFrac = 1.0 - static_cast<double>(r + 1) / rows;
        const double hi = kMinHz * std::pow(nyquist / kMinHz, hiFrac);
        const double lo = kMinHz * std::pow(nyquist / kMinHz, loFrac);
        const int b0 = std::clamp(static_cast<int>(std::lround(lo * kFftSize / sampleRate)), 0, kFftSize / 2);
        const int b1 = std::clamp(static_cast<int>(std::lround(hi * kFftSize / sampleRate)), b0, kFftSize / 2);
        rowBins[static_cast<size_t>(r)] = {b0, b1};
    }
    for (int x = 0; x < columns; ++x) {
        const auto centre =
            static_cast<int64_t>(frames * (2 * static_cast<size_t>(x) + 1) / (2 * static_cast<size_t>(columns)));
        for (int i = 0; i < kFftSize; ++i) {
            const int64_t s = centre - kFftSize / 2 + i;
            float v = 0.0f;
            if (s >= 0 && static_cast<size_t>(s) < frames) {
                for (const auto& channel : channels)
                    v += channel[static_cast<size_t>(s)];
                v /= static_cast<float>(channels.size());
            }
            in[i] = v * window[static_cast<size_t>(i)];
        }
        fftwf_execute(plan);
        for (int b = 0; b <= kFftSize / 2; ++b)
            magnitude[static_cast<size_t>(b)] = std::hypot(out[b][0], out[b][1]) * 2.0 / windowSum;
        for (int r = 0; r < rows; ++r) {
            double peak = 0.0;
            for (int b = rowBins[static_cast<size_t>(r)].first; b <= rowBins[static_cast<size_t>(r)].second; ++b)
                peak = std::max(peak, magnitude[static_cast<size_t>(b)]);
            const double db = peak > 0.0 ? 20.0 * std::log10(peak) : kFloorDb;
            const Rgb colour = heat((db - kFloorDb) / -kFloorDb);
            auto* pixel = reinterpret_cast<uint32_t*>(pixels + r * stride) + x;
            *pixel = (static_cast<uint32_t>(colour.r * 255) << 16) | (static_cast<uint32_t>(colour.g * 255) << 8) |
                     static_cast<uint32_t>(colour.b * 255);
        }
    }
    fftwf_destroy_plan(plan);
    fftwf_free(in);
    fftwf_free(out);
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
    for (int r = 0; r < rows; ++r) {
        const Rgb colour = heat(1.0 - static_cast<double>(r) / rows);
        cairo_set_source_rgb(cr, colour.r, colour.g, colour.b);
        cairo_rectangle(cr, barX, kSpecTop + r, 18, 1);
        cairo_fill(cr);
    }
    cairo_set_source_rgb(cr, 0.85, 0.85, 0.9);
    for (double db = 0.0; db >= kFloorDb; db -= 20.0) {
        const double y = kSpecTop + rows * (db / kFloorDb);
        std::snprintf(label, sizeof label, "%g", db);
        text(cr, barX + 24, y, label);
    }
    text(cr, barX - 4, kSpecTop - 24, "dBFS");
}

}  // namespace

void writePicture(const std::string& path, const std::vector<std::vector<float>>& channels, int sampleRate,
                  const std::string& title)
{
    cairo_surface_t* surface = cairo_image_surface_create(CAIRO_FORMAT_RGB24, kWidth, kHeight);
    cairo_t* cr = cairo_create(surface);
    cairo_set_source_rgb(cr, 0.08, 0.08, 0.1);
    cairo_paint(cr);
    cairo_select_font_face(cr, "sans-serif", CAIRO_FONT_SLANT_NORMAL, CAIRO_FONT_WEIGHT_NORMAL);
    cairo_set_font_size(cr, 13);
    const size_t frames = channels.empty() ? 0 : channels[0].size();
    const double seconds = sampleRate > 0 ? static_cast<double>(frames) / sampleRate : 0.0;
    cairo_set_source_rgb(cr, 0.95, 0.95, 1.0);
    cairo_set_font_size(cr, 17);
    text(cr, kLeft, 28, title.c_str());
    cairo_set_font_size(cr, 13);
    drawWaveform(cr, channels, seconds);
    if (sampleRate > 0)
        drawSpectrogram(cr, channels, sampleRate, seconds);
    cairo_destroy(cr);
    const cairo_status_t status = cairo_surface_write_to_png(surface, path.c_str());
    cairo_surface_destroy(surface);
    if (status != CAIRO_STATUS_SUCCESS)
        throw ToolError(kExitFile, "cannot write picture " + path + ": " + cairo_status_to_string(status));
}

}  // namespace qlume
