#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>

#include "tools/qlume/AudioFile.h"
#include "tools/qlume/Commands.h"
#include "tools/qlume/Parameters.h"
#include "tools/qlume/Picture.h"
#include "tools/qlume/Renderer.h"
#include "tools/qlume/ToolError.h"

namespace qlume {

namespace {

constexpr const char* kHelp = R"(usage: qlume render [options] SONG.mid -o OUT.wav|OUT.flac

Plays a Standard MIDI File (type 0 or 1) through a VST 2 plug-in offline and
writes the audio. The render goes on after the last event until the output has
been exactly zero for half a second (at most 60 s), or for --tail seconds.

options:
  -p, --plugin P      plug-in path or name (default: Q-LUME built beside this tool)
  -o, --output FILE   output file, .wav or .flac (required)
  --format F          float, 24 or 16 (default: float for WAV, 24 for FLAC)
  --rate HZ           sample rate, 8000..384000 (default 48000)
  --block N           block size in frames, 1..65536 (default 128)
  --tail SECONDS      render exactly this long after the last event
  -s, --set ID=VALUE  set a parameter by id, name or index, in its unit or as
                      its display text; @N sets the normalized value (repeatable)
  --state FILE        load a state (.fxp or .bin) before --set is applied
  --picture PNG       also write a waveform and spectrogram picture
  -q, --quiet         no progress bar and no summary line

example:
  qlume render examples/demo.mid -o demo.wav --set cutoff=1200 --set time="1/8 D" --picture demo.png
)";

constexpr int kBarWidth = 30;

void showProgress(int64_t done, int64_t expected, int32_t rate)
{
    const double fraction = expected > 0 ? std::min(1.0, static_cast<double>(done) / expected) : 1.0;
    const int filled = static_cast<int>(fraction * kBarWidth);
    std::fprintf(stderr, "\r[%.*s%*s] %3d%%  %.1f s", filled, "##############################", kBarWidth - filled, "",
                 static_cast<int>(fraction * 100), static_cast<double>(done) / rate);
    std::fflush(stderr);
}

}  // namespace

int runRender(const CommandArgs& argv)
{
    std::vector<OptionDef> optionDefs = pluginOptions();
    optionDefs.insert(optionDefs.end(), {{"--output", "-o", true, false},
                                         {"--format", "", true, false},
                                         {"--rate", "", true, false},
                                         {"--block", "", true, false},
                                         {"--tail", "", true, false},
                                         {"--picture", "", true, false},
                                         {"--quiet", "-q", false, false}});
    const Arguments args(argv, optionDefs, "render");
    if (args.help()) {
        std::fputs(kHelp, stdout);
        return kExitOk;
    }
    if (args.positionals().size() != 1)
        throw ToolError(kExitUsage, "render: give exactly one MIDI file (see qlume render --help)");
    const auto output = args.value("--output");
    if (!output)
        throw ToolError(kExitUsage, "render: give the output file with -o OUT.wav");
    const SampleFormat format =
        args.value("--format") ? parseSampleFormat(*args.value("--format")) : defaultFormatFor(*output);
    checkOutputPath(*output, format);
    RenderOptions options;
    options.sampleRate = args.intValue("--rate", 48000, 8000, 384000);
    options.blockSize = args.intValue("--block", 128, 1, 65536);
    options.tailSeconds = args.doubleValue("--tail", 0.0, 3600.0);
    const bool quiet = args.flag("--quiet");

    const std::string songPath = args.positionals()[0];
    MidiSong song;
    try {
        song = readMidiFile(songPath);
    } catch (const MidiFileError& error) {
        throw ToolError(kExitFile, error.what());
    }
    std::unique_ptr<PluginHost> host = openPlugin(args, options.sampleRate, options.blockSize);
    if (host->numOutputs() < 1)
        throw ToolError(kExitPluginRefused, "the plug-in has no audio outputs");
    const ParameterTable table = ParameterTable::read(*host);
    int automateLines = 0;
    host->onAutomate = [&](const AutomationNotice& notice) {
        constexpr int kShown = 10;  // a plug-in that automates constantly would flood the terminal
        if (++automateLines > kShown)
            return;
        const auto& entries = table.entries();
        const std::string name = notice.index >= 0 && static_cast<size_t>(notice.index) < entries.size()
                                     ? entries[static_cast<size_t>(notice.index)].name
                                     : "?";
        std::fprintf(stderr, "qlume: the plug-in automated parameter %d '%s' to %.4f\n", notice.index, name.c_str(),
                     static_cast<double>(notice.value));
    };
    host->resume();
    const bool bar = !quiet && isatty(STDERR_FILENO);
    const auto started = std::chrono::steady_clock::now();
    const RenderResult result = renderSong(*host, song, options, [&](int64_t done, int64_t expected) {
        if (bar)
            showProgress(done, expected, options.sampleRate);
    });
    const double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
    if (bar)
        std::fputc('\n', stderr);
    host->suspend();
    const std::string pluginName = host->effectName();
    const size_t automations = host->automationCount();
    host.reset();

    writeAudioFile(*output, result.channels, options.sampleRate, format);
    if (const auto picture = args.value("--picture"))
        writePicture(*picture, result.channels, options.sampleRate,
                     std::filesystem::path(songPath).filename().string() + " through " +
                         (pluginName.empty() ? std::string("the plug-in") : pluginName));

    if (result.releasedNotes > 0)
        std::fprintf(stderr, "qlume: %d notes were still held at the end of the song; released them there\n",
                     result.releasedNotes);
    if (song.skippedSysEx > 0)
        std::fprintf(stderr, "qlume: %zu system-exclusive messages were not played\n", song.skippedSysEx);
    if (result.tailCut)
        std::fprintf(stderr, "qlume: the output did not fall silent within %.0f s of the last event; cut there\n",
                     options.maxTailSeconds);
    if (format != SampleFormat::Float32 && measureLevels(result.channels).peak > 1.0f)
        std::fprintf(stderr, "qlume: the output goes beyond full scale; the %s file is clipped there\n",
                     sampleFormatName(format));
    if (automations > 0)
        std::fprintf(stderr, "qlume: the plug-in reported %zu parameter changes (audioMasterAutomate)\n", automations);
    if (!quiet) {
        const Levels levels = measureLevels(result.channels);
        const double seconds = static_cast<double>(result.frames) / options.sampleRate;
        std::printf("%s: %.2f s, %d Hz, %zu ch, %s; peak %s, RMS %s; %.1fx real time\n", output->c_str(), seconds,
                    options.sampleRate, result.channels.size(), sampleFormatName(format), formatDb(levels.peak).c_str(),
                    formatDb(levels.rms).c_str(), wall > 0.0 ? seconds / wall : 0.0);
    }
    return kExitOk;
}

}  // namespace qlume
