#include "tests/presets/BankMeasures.h"

#include <ebur128.h>
#include <fftw3.h>

#include <algorithm>
#include <cfloat>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <future>
#include <map>
#include <mutex>
#include <stdexcept>
#include <thread>

#include "tests/tool/ToolTestSupport.h"
#include "tools/qlume/Chain.h"
#include "tools/qlume/FactoryBank.h"
#include "tools/qlume/MidiFile.h"
#include "tools/qlume/Parameters.h"
#include "tools/qlume/Renderer.h"
#include "tools/qlume/StateFile.h"

namespace banktest {

namespace {

constexpr int32_t kRate = 48000;
constexpr double kSilenceDb = -90.0;
// The longest tail a patch may have after its last note, whatever it asks for.
constexpr double kMaxTail = 30.0;
// The render stops after this long below the silence level (an echo's gap
// between repeats is at most one beat, half a second at 120 beats per minute).
constexpr double kQuietSeconds = 1.5;
// Probe note: middle C, struck at 0.1 s and held 1.5 s.
constexpr uint8_t kProbeNote = 60;
constexpr double kProbeOn = 0.1, kProbeHold = 1.5;
// Click windows: the step right at a note edge against the note's own steps
// around it.
constexpr int32_t kEdgeFrames = 96;         // 2 ms
constexpr int32_t kNeighbourFrames = 2304;  // the next (or previous) 48 ms
// Likeness features: band levels over the held probe note, frame levels over
// its whole life.
constexpr int kBands = 24;
constexpr double kLowestBand = 40.0, kHighestBand = 16000.0;
constexpr int kFftSize = 4096;
constexpr double kFloorDb = -60.0;
constexpr int32_t kEnvelopeFrame = 1440;  // 30 ms
constexpr double kEnvelopeSeconds = 3.6;
// Work: blocks past the attack and decay of the held chord, then the counted ones.
constexpr int kWarmupBlocks = 200, kCountedBlocks = 50, kBlockFrames = 128;

struct Audio {
    std::vector<float> left, right;
    int64_t contentEnd = 0;
    bool tailCut = false;
};

Audio renderSong(const std::string& patchFile, const qlume::MidiSong& song, double maxTail)
{
    qlume::Chain chain(kRate, 128);
    qlume::PluginHost& host = chain.add(QLUME_PLUGIN_PATH);
    qlume::loadState(host, patchFile);
    chain.resume();
    qlume::RenderOptions options;
    options.sampleRate = kRate;
    options.tailThresholdDb = kSilenceDb - 10.0;
    options.silenceSeconds = kQuietSeconds;
    options.maxTailSeconds = maxTail;
    Audio audio;
    qlume::RenderSources sources;
    sources.song = &song;
    const qlume::RenderResult result =
        qlume::render(chain, sources, options, [&](const float* const* channels, int32_t frames) {
            audio.left.insert(audio.left.end(), channels[0], channels[0] + frames);
            audio.right.insert(audio.right.end(), channels[1], channels[1] + frames);
        });
    chain.suspend();
    audio.contentEnd = result.contentEnd;
    audio.tailCut = result.tailCut;
    return audio;
}

qlume::MidiSong probeSong()
{
    qlume::MidiSong song;
    song.ticksPerQuarter = 480;
    song.tempos = {{0, 500000}};
    const auto tick = [](double seconds) { return static_cast<uint64_t>(std::lround(seconds * 960.0)); };
    song.events = {{tick(kProbeOn), 0, 0x90, kProbeNote, 100, 3},
                   {tick(kProbeOn + kProbeHold), 0, 0x80, kProbeNote, 0, 3}};
    song.endTick = tick(kProbeOn + kProbeHold);
    return song;
}

double dbOf(double amplitude) { return 20.0 * std::log10(std::max(amplitude, 1e-12)); }

void measureLevel(const Audio& a, PatchMeasures& m)
{
    ebur128_state* state = ebur128_init(2, kRate, EBUR128_MODE_I | EBUR128_MODE_TRUE_PEAK);
    std::vector<float> frames(2 * a.left.size());
    for (size_t i = 0; i < a.left.size(); ++i) {
        frames[2 * i] = a.left[i];
        frames[2 * i + 1] = a.right[i];
    }
    ebur128_add_frames_float(state, frames.data(), a.left.size());
    ebur128_loudness_global(state, &m.loudness);
    double peak = 0.0;
    for (unsigned c = 0; c < 2; ++c) {
        double p = 0.0;
        ebur128_true_peak(state, c, &p);
        peak = std::max(peak, p);
    }
    ebur128_destroy(&state);
    m.truePeak = dbOf(peak);
    for (const std::vector<float>* channel : {&a.left, &a.right}) {
        for (const float x : *channel)
            if (!std::isfinite(x) || (x != 0.0f && std::fabs(x) < FLT_MIN))
                ++m.badSamples;
    }
    const double silence = std::pow(10.0, kSilenceDb / 20.0);
    size_t last = 0;
    for (size_t i = 0; i < a.left.size(); ++i)
        if (std::fabs(a.left[i]) >= silence || std::fabs(a.right[i]) >= silence)
            last = i;
    m.tail = std::max(0.0, static_cast<double>(static_cast<int64_t>(last) - a.contentEnd) / kRate);
    m.tailCut = a.tailCut;
}

// Largest step between neighbouring samples of either channel in [from, to).
double largestStep(const std::vector<float>& left, const std::vector<float>& right, int64_t from, int64_t to)
{
    double step = 0.0;
    const auto end = static_cast<int64_t>(std::min(left.size(), right.size()));
    for (int64_t i = std::max<int64_t>(from, 1); i < std::min(to, end); ++i) {
        const auto k = static_cast<size_t>(i);
        step = std::max({step, std::fabs(static_cast<double>(left[k]) - left[k - 1]),
                         std::fabs(static_cast<double>(right[k]) - right[k - 1])});
    }
    return step;
}

// A ratio of two steps where both may be tiny: below this they count as equal.
constexpr double kStepFloor = 1e-4;

void measureProbe(const Audio& a, PatchMeasures& m)
{
    const auto on = static_cast<int64_t>(std::lround(kProbeOn * kRate));
    const auto off = static_cast<int64_t>(std::lround((kProbeOn + kProbeHold) * kRate));
    m.onsetJump = onsetJump(a.left, a.right, on);
    m.releaseJump = releaseJump(a.left, a.right, off);
    // DC: the mean of the held note after its first tenth of a second, over
    // hundreds of cycles, so a cycle cut short at either end weighs nothing.
    for (const std::vector<float>* channel : {&a.left, &a.right}) {
        double sum = 0.0;
        for (int64_t i = on + kRate / 10; i < off; ++i)
            sum += (*channel)[static_cast<size_t>(i)];
        m.dcOffset = std::max(m.dcOffset, std::fabs(sum / static_cast<double>(off - on - kRate / 10)));
    }

    // Band levels of the held note: power spectra of Hann-windowed frames, averaged.
    std::vector<float> frame(kFftSize);
    std::vector<fftwf_complex> bins(kFftSize / 2 + 1);
    // FFTW's planner is not thread-safe; the patches are measured on several threads.
    static std::mutex planning;
    std::unique_lock<std::mutex> lock(planning);
    fftwf_plan plan = fftwf_plan_dft_r2c_1d(kFftSize, frame.data(), bins.data(), FFTW_ESTIMATE);
    lock.unlock();
    std::vector<double> power(kFftSize / 2 + 1, 0.0);
    for (int64_t start = on + kRate / 10; start + kFftSize <= off; start += kFftSize / 2) {
        for (int i = 0; i < kFftSize; ++i) {
            const double w = 0.5 - 0.5 * std::cos(2.0 * M_PI * i / kFftSize);
            frame[static_cast<size_t>(i)] = static_cast<float>(
                w * 0.5 * (a.left[static_cast<size_t>(start + i)] + a.right[static_cast<size_t>(start + i)]));
        }
        fftwf_execute(plan);
        for (size_t k = 0; k < bins.size(); ++k)
            power[k] += static_cast<double>(bins[k][0]) * bins[k][0] + static_cast<double>(bins[k][1]) * bins[k][1];
    }
    lock.lock();
    fftwf_destroy_plan(plan);
    lock.unlock();
    m.spectrum.assign(kBands, 0.0);
    for (int b = 0; b < kBands; ++b) {
        const double lo = kLowestBand * std::pow(kHighestBand / kLowestBand, static_cast<double>(b) / kBands);
        const double hi = kLowestBand * std::pow(kHighestBand / kLowestBand, static_cast<double>(b + 1) / kBands);
        double sum = 1e-20;
        for (size_t k = 0; k < power.size(); ++k) {
            const double f = static_cast<double>(k) * kRate / kFftSize;
            if (f >= lo && f < hi)
                sum += power[k];
        }
        m.spectrum[static_cast<size_t>(b)] = 10.0 * std::log10(sum);
    }
    const double loudest = *std::max_element(m.spectrum.begin(), m.spectrum.end());
    double mean = 0.0;
    for (double& level : m.spectrum) {
        level = std::max(level - loudest, kFloorDb);
        mean += level / kBands;
    }
    for (double& level : m.spectrum)
        level -= mean;
    // Frame levels from the note-on on.
    m.envelope.clear();
    for (int64_t start = on; start + kEnvelopeFrame <= on + static_cast<int64_t>(kEnvelopeSeconds * kRate);
         start += kEnvelopeFrame) {
        double sum = 0.0;
        for (int64_t i = start; i < start + kEnvelopeFrame; ++i) {
            const double x = i < static_cast<int64_t>(a.left.size())
                                 ? 0.5 * (a.left[static_cast<size_t>(i)] + a.right[static_cast<size_t>(i)])
                                 : 0.0;
            sum += x * x;
        }
        m.envelope.push_back(10.0 * std::log10(sum / kEnvelopeFrame + 1e-20));
    }
    const double top = *std::max_element(m.envelope.begin(), m.envelope.end());
    for (double& level : m.envelope)
        level = std::max(level - top, kFloorDb);
}

// Reads the sound parameters' values, and from them how long the patch may
// ring after its last note: the amplitude release, the reverb's tail to
// -90 dB (one and a half of its 60 dB time), the echo's repeats to -90 dB,
// and a quarter second for the chorus, filter and the last block.
void measureParameters(const std::string& patchFile, PatchMeasures& m)
{
    std::unique_ptr<qlume::PluginHost> host = qlume::PluginHost::load(QLUME_PLUGIN_PATH);
    host->configure(kRate, 128);
    qlume::loadState(*host, patchFile);
    const qlume::ParameterTable table = qlume::ParameterTable::read(*host);
    const std::vector<float> plain = qlume::readPlainValues(*host, host->numParams());
    auto value = [&](const char* id) {
        return static_cast<double>(plain.at(static_cast<size_t>(table.find(id)->index)));
    };
    for (const qlume::ParamEntry& e : table.entries())
        if (e.index < 64 || (e.index >= 125 && e.index <= 127)) {
            m.values.push_back(host->getParameter(e.index));
            m.discrete.push_back(e.kind == "choice" || e.kind == "bool");
        }
    double bound = value("rel") / 1000.0 + 0.25;
    if (value("hall") > 0.0)
        bound += 1.5 * value("rt");
    if (value("echo") > 0.0 && value("feed") > 0.0) {
        const double beats[] = {0.25, 0.5, 0.75, 1.0};  // the echo times at 120 beats per minute
        const double repeat = beats[static_cast<int>(value("time"))] * 0.5;
        const double perRepeatDb = -20.0 * std::log10(value("feed") / 100.0);
        bound += repeat * (1.0 + 90.0 / perRepeatDb);
    }
    m.tailBound = std::min(bound, kMaxTail);
}

// Instructions per frame of bank_cost's counted blocks under callgrind.
double countWork(const std::string& what, const std::string& scratch)
{
    const std::string out = scratch + "/callgrind.out";
    const tooltest::RunResult run = tooltest::runShell(
        tooltest::quote(QLUME_VALGRIND) + " --tool=callgrind --collect-atstart=no --toggle-collect='*measuredBlocks*'" +
        " --callgrind-out-file=" + tooltest::quote(out) + " " + tooltest::quote(QLUME_BANK_COST_PATH) + " " +
        tooltest::quote(what) + " " + std::to_string(kWarmupBlocks) + " " + std::to_string(kCountedBlocks));
    std::ifstream in(out);
    std::string line;
    while (std::getline(in, line))
        if (line.starts_with("totals: "))
            return std::stod(line.substr(8)) / (kCountedBlocks * kBlockFrames);
    throw std::runtime_error("no instruction count for " + what + ": " + run.output);
}

PatchMeasures measurePatch(const qlume::BankPatch& patch, const qlume::MidiSong& phrase)
{
    PatchMeasures m;
    m.name = patch.name;
    m.slug = patch.slug;
    m.category = patch.category;
    m.path = patch.path;
    measureParameters(patch.path, m);
    measureLevel(renderSong(patch.path, phrase, kMaxTail + 5.0), m);
    measureProbe(renderSong(patch.path, probeSong(), 4.0), m);
    tooltest::TempDir scratch;
    m.insnsPerFrame = countWork(patch.path, scratch.path());
    return m;
}

BankMeasures measureBank()
{
    const qlume::FactoryBank bank = qlume::FactoryBank::load(QLUME_BANK_DIR);
    std::map<std::string, qlume::MidiSong> phrases;
    for (const qlume::BankCategory& c : qlume::kBankCategories)
        phrases[std::string(c.name)] =
            qlume::readMidiFile(std::string(QLUME_PHRASE_DIR) + "/" + std::string(c.slug) + ".mid");
    BankMeasures measures;
    // A few patches at a time: each render and count is independent.
    const size_t parallel = std::max(2u, std::min(6u, std::thread::hardware_concurrency() / 2));
    std::vector<std::future<PatchMeasures>> running;
    for (size_t next = 0; next < bank.patches().size() || !running.empty();) {
        while (running.size() < parallel && next < bank.patches().size()) {
            const qlume::BankPatch& patch = bank.patches()[next++];
            running.push_back(std::async(
                std::launch::async, [&patch, &phrases] { return measurePatch(patch, phrases.at(patch.category)); }));
        }
        measures.patches.push_back(running.front().get());
        running.erase(running.begin());
    }
    tooltest::TempDir scratch;
    measures.heavyInsnsPerFrame = countWork("H", scratch.path());
    std::printf("%-24s %-18s %8s %8s %7s %7s %6s %6s %9s\n", "patch", "category", "LUFS", "dBTP", "tail s", "bound",
                "onset", "end", "insn/frm");
    for (const PatchMeasures& m : measures.patches)
        std::printf("%-24s %-18s %8.2f %8.2f %7.2f %7.2f %6.2f %6.2f %9.0f\n", m.name.c_str(), m.category.c_str(),
                    m.loudness, m.truePeak, m.tail, m.tailBound, m.onsetJump, m.releaseJump, m.insnsPerFrame);
    std::printf("heavy scenario: %.0f instructions per frame\n", measures.heavyInsnsPerFrame);
    return measures;
}

}  // namespace

double onsetJump(const std::vector<float>& left, const std::vector<float>& right, int64_t on)
{
    return std::max(largestStep(left, right, on, on + kEdgeFrames), kStepFloor) /
           std::max(largestStep(left, right, on + kEdgeFrames, on + kEdgeFrames + kNeighbourFrames), kStepFloor);
}

double releaseJump(const std::vector<float>& left, const std::vector<float>& right, int64_t off)
{
    return std::max(largestStep(left, right, off, off + kEdgeFrames), kStepFloor) /
           std::max(largestStep(left, right, off - kNeighbourFrames, off), kStepFloor);
}

const BankMeasures& bankMeasures()
{
    static const BankMeasures measures = measureBank();
    return measures;
}

double parameterDistance(const PatchMeasures& a, const PatchMeasures& b)
{
    double sum = 0.0;
    for (size_t i = 0; i < a.values.size(); ++i) {
        const double d = a.discrete[i] ? (a.values[i] != b.values[i] ? 1.0 : 0.0) : a.values[i] - b.values[i];
        sum += d * d;
    }
    return std::sqrt(sum);
}

double soundDistance(const PatchMeasures& a, const PatchMeasures& b)
{
    double spectrum = 0.0, envelope = 0.0;
    for (size_t i = 0; i < a.spectrum.size(); ++i)
        spectrum += (a.spectrum[i] - b.spectrum[i]) * (a.spectrum[i] - b.spectrum[i]);
    for (size_t i = 0; i < a.envelope.size(); ++i)
        envelope += (a.envelope[i] - b.envelope[i]) * (a.envelope[i] - b.envelope[i]);
    return std::sqrt(spectrum / static_cast<double>(a.spectrum.size())) +
           std::sqrt(envelope / static_cast<double>(a.envelope.size()));
}

}  // namespace banktest
