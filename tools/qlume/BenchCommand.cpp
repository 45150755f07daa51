/*
 * Measures how much processor time a plug-in needs to render a held chord offline, alone or
 * against a second plug-in. runBench() reads the options, finds the plug-ins, moves to a private
 * home folder and calls prepare(), which loads a plug-in, applies the scenario's settings, starts
 * the notes and does an untimed warm-up. run() then renders the timed rounds, taking turns where
 * there are two subjects, and report() prints medians of the collected figures. A Subject keeps
 * its host and position from one run() to the next, so the transport goes on without a jump.
 */
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "tools/benchmarks/Scenarios.h"
#include "tools/qlume/Commands.h"
#include "tools/qlume/Parameters.h"
#include "tools/qlume/PluginFinder.h"
#include "tools/qlume/StateFile.h"
#include "tools/qlume/ToolError.h"
#include "tools/qlume/lv2/Lv2Host.h"

namespace qlume {

namespace {

// The defaults named here (10 seconds, 5 rounds, 48000 Hz, blocks of 128) are written out again in
// runBench(); change both together.
constexpr const char* kHelp = R"(usage: qlume bench [options]

Renders a fixed, demanding scenario offline and reports nanoseconds per frame,
the real-time factor and the CPU share per voice, from the CPU time of the
rendering thread (the wall-clock figure also counts work on a plug-in's own
threads). The scenario: eight held notes and, on Q-LUME, every per-voice
feature (unison, wavefold, drive, spectral oscillator, glide, LFO modulation)
and every effect (gate, echo, reverb, chorus) switched on. Other plug-ins play
the same eight notes with their current patch.
With --vs both plug-ins run alternately in this one process and the ratio is
printed.

options:
  -p, --plugin P      plug-in path or name, VST 2 or LV2 (URI, bundle folder or
                      name; see qlume --help) (default: Q-LUME)
  --plugin-format F   vst2, lv2 or any: the format a name is looked up in
  --vs OTHER          a second plug-in to compare with
  --seconds S         audio seconds timed per plug-in (default 10)
  --rounds N          alternations for --vs, medians are reported (default 5)
  --rate HZ           sample rate (default 48000)
  --block N           block size (default 128)
  -s, --set ID=VALUE  extra settings for the first plug-in (repeatable)
  --state FILE        state for the first plug-in
  --preset NAME       a factory patch for Q-LUME instead (see qlume presets),
                      or an LV2 plug-in's preset by label or URI
  --program N|NAME    program of the first plug-in, selected before --state
  --timeout SECONDS   limit of one plug-in call (default 30; 0: no limit)
  --scenario S        a measured scenario instead: H (heavy: every voice
                      feature and effect), D (default patch) or I (idle, no
                      notes); the other plug-in plays the same notes

example:
  qlume bench --vs /usr/lib/vst/amsynth_vst.so
)";

// A spread chord that keeps all eight voices sounding.
constexpr uint8_t kChord[] = {36, 48, 55, 60, 64, 67, 71, 74};
// Must equal the number of notes in kChord, because report() divides by it. It stays eight for a
// scenario without notes too.
constexpr int kVoices = 8;
constexpr double kWarmUpSeconds = 0.5;  // lets attack stages and buffers settle before timing

// Q-LUME settings that switch on everything a voice and the effects can do.
const char* const kDemanding[] = {"uni=100",
                                  "spread=20",
                                  "foldreal=50",
                                  "foldmotion=40",
                                  "drive=60",
                                  "reso=50",
                                  "envamt=60",
                                  "glide=40",
                                  "lfopitch=0.2",
                                  "lfofilt=30",
                                  "motion=50",
                                  "morph=60",
                                  "blend009=70",
                                  "engine=Orbit",
                                  "colour=60",
                                  "levelc=60",
                                  "osc2lvl=80",
                                  "lfoshape=Triangle",
                                  "depth009=100",
                                  "echo=40",
                                  "feed=50",
                                  "hall=60",
                                  "width=70",
                                  "sus=100",
                                  "shape1_named=Velvet Reed 01",
                                  "shape2_named=Velvet Reed 01"};

// Counts the calling thread alone, so it has to be read on the thread that renders. The value
// means something only as a difference between two readings.
double threadSeconds()
{
    timespec now{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
    return static_cast<double>(now.tv_sec) + now.tv_nsec * 1e-9;
}

// One plug-in under test. The unique_ptr makes it move-only, so prepare()'s result is moved into
// the list of subjects.
struct Subject {
    std::unique_ptr<PluginHost> host;
    std::string name;
    int64_t position = 0;
    std::vector<double> nsPerFrame;      // thread CPU time, one per round
    std::vector<double> wallNsPerFrame;  // wall-clock time: also counts work on the plug-in's own threads
};

struct Timing {
    double cpu = 0.0;
    double wall = 0.0;
};

// Renders frames of the held chord; returns the time spent.
Timing run(Subject& subject, int64_t frames, int32_t block)
{
    PluginHost& host = *subject.host;
    std::vector<BlockEvent> none;
    const double start = threadSeconds();
    const auto wallStart = std::chrono::steady_clock::now();
    for (int64_t done = 0; done < frames; done += block) {
        Transport transport;
        transport.samplePos = static_cast<double>(subject.position);
        // Frames over rate gives seconds, and two beats pass per second: position 72000 at 48000
        // Hz is 1.5 s, so beat 3.0.
        transport.ppqPos = subject.position / host.sampleRate() * 2.0;  // 120 beats per minute
        // The cast cuts down to whole bars of four beats: beat 9.5 gives 2.375, then 2, so the bar
        // started at beat 8.
        transport.barStartPos = 4.0 * static_cast<int64_t>(transport.ppqPos / 4.0);
        transport.playing = true;
        host.setTransport(transport);
        // The last block may be shorter, so that exactly the requested frames are rendered: 300
        // frames in blocks of 128 run as 128, 128 and 44.
        const auto n = static_cast<int32_t>(std::min<int64_t>(block, frames - done));
        host.processBlock(none, n);
        subject.position += n;
    }
    return {threadSeconds() - start,
            std::chrono::duration<double>(std::chrono::steady_clock::now() - wallStart).count()};
}

// path: found already (before the run's private home changes where ~ is).
Subject prepare(const std::string& path, const Arguments* args, int32_t rate, int32_t block,
                const qlumebench::Scenario* scenario)
{
    Subject subject;
    if (args) {
        subject.host = openPlugin(*args, rate, block, path);
    } else {
        // The --vs plug-in is loaded and configured without the command line's arguments, so
        // --state, --program and --set do not reach it.
        subject.host = PluginHost::load(path);
        subject.host->configure(rate, block);
    }
    PluginHost& host = *subject.host;
    subject.name = host.effectName();
    if (subject.name.empty())
        subject.name = host.path();
    const ParameterTable table = ParameterTable::read(host);
    // The scenarios are Q-LUME's settings: for its VST 2 and LV2 builds (and
    // plug-ins with its descriptor), not for other LV2 plug-ins, which are
    // described too but whose ids may mean other things.
    if (table.descriptor() && (!host.lv2() || host.lv2()->uri() == lv2::kQlumeUri)) {
        std::vector<std::string> settings(std::begin(kDemanding), std::end(kDemanding));
        // A named scenario replaces the demanding list entirely; the two are not merged.
        if (scenario) {
            settings.clear();
            for (int32_t i = 0; i < scenario->settingCount; ++i)
                settings.push_back(std::string(scenario->settings[i].id) + "=" + scenario->settings[i].value);
        }
        // The user's own --set values come last, so they change the scenario
        // rather than being overwritten by it.
        if (args)
            for (const std::string& setting : args->values("--set"))
                settings.push_back(setting);
        int applied = 0;
        for (const std::string& setting : settings) {
            // An id is the text before the first '=', so "uni=100" is looked up as "uni". Ids this
            // plug-in's table does not have are passed over and not counted, so the printed number
            // can be below the length of the list.
            if (!table.find(setting.substr(0, setting.find('='))))
                continue;
            applySetting(host, table, setting);
            ++applied;
        }
        std::printf("%s: %d %s settings applied\n", subject.name.c_str(), applied,
                    scenario ? scenario->name : "demanding");
    }
    host.setOffline(true);
    host.resume();
    std::vector<BlockEvent> chord;
    if (!scenario || scenario->playsChord)
        for (uint8_t note : kChord)
            chord.push_back({0, {0x90, note, 100}});
    // The note-ons go out in a block of a single frame, and no note-off follows, so the chord is
    // held through the warm-up and the timed rounds. Without notes the frame is rendered all the
    // same, which keeps the position of 1 below right for both cases.
    host.processBlock(chord, 1);
    subject.position = 1;
    // The returned Timing is dropped on purpose: the warm-up moves the plug-in and its position on
    // but adds no round to the medians.
    run(subject, static_cast<int64_t>(kWarmUpSeconds * rate), block);
    return subject;
}

// Takes a copy because it sorts. The list must not be empty; runBench() sees to that with at least
// one round. {3, 1, 2} gives 2, and {4, 1, 3, 2} gives the mean of the middle two, 2.5.
double median(std::vector<double> values)
{
    std::sort(values.begin(), values.end());
    const size_t n = values.size();
    return n % 2 ? values[n / 2] : 0.5 * (values[n / 2 - 1] + values[n / 2]);
}

void report(const Subject& subject, int32_t rate)
{
    const double ns = median(subject.nsPerFrame);
    // Frames rendered per second of CPU time, divided by the sample rate. At 1000 ns per frame and
    // 48000 Hz this is about 20.8 times real time, so 4.8% of a core, or 0.6% for each of the
    // eight voices.
    const double realTime = 1e9 / (ns * rate);
    const double cpuPerVoice = 100.0 / realTime / kVoices;
    std::printf("%-24s %10.1f ns/frame  %8.1fx real time  %6.3f%% of a core per voice  (wall %.1f ns/frame)\n",
                subject.name.c_str(), ns, realTime, cpuPerVoice, median(subject.wallNsPerFrame));
}

// A writable home of the run's own, so that a plug-in that keeps its settings
// there (amsynth makes ~/.local/share/amsynth) neither fails nor writes into
// the user's home while it is measured; the environment is restored and the
// folder removed at the end.
class PrivateHome {
public:
    PrivateHome()
    {
        std::string pattern = (std::filesystem::temp_directory_path() / "qlume-bench-home-XXXXXX").string();
        // mkdtemp() writes the final name over the X's in pattern, which is why folder_ is set
        // afterwards. A throw here leaves the environment as it was, since nothing has been
        // changed yet.
        if (::mkdtemp(pattern.data()) == nullptr)
            throw ToolError(kExitFile, "bench: cannot make a private home folder in " +
                                           std::filesystem::temp_directory_path().string());
        folder_ = pattern;
        const std::pair<const char*, std::string> variables[] = {{"HOME", folder_},
                                                                 {"XDG_CONFIG_HOME", folder_ + "/.config"},
                                                                 {"XDG_DATA_HOME", folder_ + "/.local/share"},
                                                                 {"XDG_CACHE_HOME", folder_ + "/.cache"}};
        for (const auto& [name, value] : variables) {
            std::error_code ignored;
            std::filesystem::create_directories(value, ignored);
            const char* old = std::getenv(name);
            // The old value is copied before setenv(), which may invalidate the pointer from
            // getenv(). nullopt marks a variable that was not set, so that the destructor unsets
            // it again instead of leaving it empty.
            saved_.push_back({name, old ? std::optional<std::string>(old) : std::nullopt});
            ::setenv(name, value.c_str(), 1);
        }
    }
    ~PrivateHome()
    {
        for (const auto& [name, value] : saved_)
            value ? ::setenv(name.c_str(), value->c_str(), 1) : ::unsetenv(name.c_str());
        // The error_code overload reports a failed removal without throwing, as a destructor must
        // not throw.
        std::error_code ignored;
        std::filesystem::remove_all(folder_, ignored);
    }
    // A copy would restore the environment and remove the folder a second time, while the first
    // might still be in use.
    PrivateHome(const PrivateHome&) = delete;
    PrivateHome& operator=(const PrivateHome&) = delete;

private:
    std::string folder_;
    std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
};

}  // namespace

int runBench(const CommandArgs& argv)
{
    std::vector<OptionDef> optionDefs = pluginOptions();
    optionDefs.insert(optionDefs.end(), {{"--vs", "", true, false},
                                         {"--seconds", "", true, false},
                                         {"--rounds", "", true, false},
                                         {"--rate", "", true, false},
                                         {"--block", "", true, false},
                                         {"--scenario", "", true, false}});
    const Arguments args(argv, optionDefs, "bench");
    if (args.help()) {
        std::fputs(kHelp, stdout);
        return kExitOk;
    }
    if (!args.positionals().empty())
        throw ToolError(kExitUsage, "bench: unexpected argument '" + args.positionals()[0] + "'");
    const int32_t rate = args.intValue("--rate", 48000, 8000, 384000);
    const int32_t block = args.intValue("--block", 128, 1, 65536);
    const double seconds = args.doubleValue("--seconds", 0.01, 3600.0).value_or(10.0);
    const auto other = args.value("--vs");
    // One plug-in alone is timed in a single stretch unless --rounds says otherwise; a comparison
    // takes five rounds by default.
    const int32_t rounds = args.intValue("--rounds", other ? 5 : 1, 1, 1000);
    const qlumebench::Scenario* scenario = nullptr;
    if (const auto name = args.value("--scenario")) {
        scenario = qlumebench::findScenario(name->c_str());
        if (!scenario)
            throw ToolError(kExitUsage, "bench: --scenario wants H, D or I, got '" + *name + "'");
    }

    const std::string path = resolvePlugin(args.value("--plugin"), parsePluginFormat(args.value("--plugin-format")));
    const std::optional<std::string> otherPath =
        other ? std::optional<std::string>(resolvePlugin(*other)) : std::nullopt;
    // Declared before subjects, so it is destroyed after them: the plug-ins are unloaded while
    // their home folder still exists and the changed environment still holds. Keep this order.
    const PrivateHome home;
    std::vector<Subject> subjects;
    subjects.push_back(prepare(path, &args, rate, block, scenario));
    if (otherPath)
        subjects.push_back(prepare(*otherPath, nullptr, rate, block, scenario));
    // --seconds is the total per plug-in, shared out over the rounds: 10 s at 48000 Hz in 5 rounds
    // gives 96000 frames a round.
    const auto framesPerRound = static_cast<int64_t>(seconds * rate / rounds);
    // Rounds are the outer loop so that a slow change in the machine's speed, from heat or other
    // load, falls on both plug-ins rather than on one.
    for (int32_t round = 0; round < rounds; ++round)
        for (Subject& subject : subjects) {
            const Timing timing = run(subject, framesPerRound, block);
            subject.nsPerFrame.push_back(timing.cpu * 1e9 / static_cast<double>(framesPerRound));
            subject.wallNsPerFrame.push_back(timing.wall * 1e9 / static_cast<double>(framesPerRound));
        }
    // The temporary string behind c_str() lives until the end of the full expression, so the
    // pointer is valid during the printf call but could not be stored for later.
    std::printf("%d voices, %d Hz, blocks of %d, %.1f s per plug-in%s\n", kVoices, rate, block, seconds,
                other ? (", " + std::to_string(rounds) + " alternating rounds (medians)").c_str() : "");
    for (const Subject& subject : subjects)
        report(subject, rate);
    if (other) {
        // subjects[0] is the --plugin one and subjects[1] the --vs one, by the order of the
        // push_backs above. The ratio uses CPU time: 500 ns against 1000 ns prints 0.50, so below
        // 1 the first plug-in is the cheaper.
        const double ratio = median(subjects[0].nsPerFrame) / median(subjects[1].nsPerFrame);
        std::printf("ratio %s / %s: %.2f (time per frame)\n", subjects[0].name.c_str(), subjects[1].name.c_str(),
                    ratio);
    }
    return kExitOk;
}

}  // namespace qlume
