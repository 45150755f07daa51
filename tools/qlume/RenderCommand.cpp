/*
 * Renders a MIDI file, notes from the command line or an audio file through a plug-in chain into
 * an audio file or a stream. renderJob goes from the cheap checks to the costly ones: options,
 * then song and input, then the chain and what depends on its channels and parameters. After that
 * it plays the sources through render, whose callbacks feed the writer, the hooks, the picture and
 * the progress bar. Files take their final place after the rendering has succeeded. The small
 * helpers before it build a song from notes, gather blocks into larger writes and draw the bar.
 */
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <limits>
#include <memory>
#include <optional>

#include "Text.h"
#include "tools/qlume/AudioFile.h"
#include "tools/qlume/AudioInput.h"
#include "tools/qlume/Automation.h"
#include "tools/qlume/ChainSetup.h"
#include "tools/qlume/Commands.h"
#include "tools/qlume/OutputFile.h"
#include "tools/qlume/Parameters.h"
#include "tools/qlume/Picture.h"
#include "tools/qlume/Renderer.h"
#include "tools/qlume/TempoMap.h"
#include "tools/qlume/ToolError.h"

namespace qlume {

namespace {

constexpr const char* kHelp = R"(usage: qlume render [options] [SONG.mid] -o OUT.wav|OUT.flac|-

Plays a Standard MIDI File (type 0 or 1) and/or an audio file through a VST 2
or LV2 plug-in or a chain of them offline and writes the audio as it renders. After
the last event and the end of the input the render goes on until the output
has stayed below --tail-threshold for half a second (at most 60 s), or for
--tail seconds. The output appears only when everything succeeded.

options:
  -p, --plugin P        plug-in path or name (default: Q-LUME built beside this
                        tool, also named by "qlume"); an LV2 plug-in by URI,
                        bundle folder or name (vst2: or lv2: in front picks
                        a format); repeat it for a chain of either format,
                        each one's outputs feeding the next one's inputs
  --plugin-format F     vst2, lv2 or any (the default): the format a --plugin
                        name is looked up in
  -o, --output FILE     output file, .wav or .flac; - writes a WAV stream to
                        standard output (required)
  --input FILE          audio (WAV or FLAC; - for standard input) into the
                        first plug-in's inputs; the MIDI file is then optional
  --channels N          write the first N outputs of the last plug-in
                        (default: all, as many as the format holds)
  --format F            float, 24 or 16 (default: float for WAV, 24 for FLAC)
  --rate HZ             sample rate, 8000..384000 (default: the input's rate,
                        else 48000); the input is converted to it
  --block N             block size in frames, 1..65536 (default 128)
  --tail SECONDS        render exactly this long after the end
  --tail-threshold DB   the level the tail must stay below, in dBFS
                        (default -120; not with --tail); off waits for exact
                        zeros; an output that stays below it is warned of
  --max-length SECONDS  refuse a song or input longer than this (default 3600)
  -s, --set [K:]ID=VALUE  set a parameter of plug-in K (default the first) by
                        id, name or index, in its unit or as its display text;
                        @N sets the normalized value (repeatable)
  --state [K:]FILE      load a state (.fxp, .fxb or .bin; .ttl for an LV2
                        plug-in) into plug-in K before --set
  --preset [K:]NAME     in place of --state: a factory patch of Q-LUME's bank
                        (by name, ignoring case, or a prefix only one patch
                        has; qlume presets lists them), or an LV2 plug-in's
                        preset by label or URI (qlume info lists them)
  --program [K:]N|NAME  select a program of plug-in K by number or name,
                        before --state and --set
  --clamp               clamp a --set value outside its range (with a
                        warning) instead of refusing it
  -v, --verbose         print each --set parameter's final value and display
                        text, read back from the plug-in
  --timeout SECONDS     a plug-in call that takes longer ends the render with
                        code 6 (default 30; 0: no limit)
  --automate [K:]ID=T:V,T:V,...  or [K:]ID=FILE.csv: move a parameter along
                        straight lines between points (T in seconds, or beats
                        with a b suffix: 4b); values as for --set; sent at
                        least every 32 frames while it moves (repeatable;
                        not for a parameter also given to --set)
  --picture PNG         also write a waveform and spectrogram picture
  --note P:V:SECONDS    play MIDI note P (0..127) at velocity V (1..127) from
                        the start for SECONDS, instead of a MIDI file
                        (repeatable: a chord)
  --length SECONDS      with --note: the output is exactly this long
  -q, --quiet           no progress bar and no summary line

example:
  qlume render examples/demo.mid -o demo.wav --set cutoff=1200 --set time="1/8 D" --picture demo.png
  qlume render --input voice.wav --plugin mverb -o wet.wav
  qlume render song.mid --plugin qlume --plugin mverb --set 2:mix=40 -o song.flac
  qlume render song.mid -o - --format 16 | aplay
  qlume render --note 60:100:1 --length 2 -o c4.wav
  qlume render song.mid -p "MDA JX10" --preset "Synth Strings" -p lv2:DragonflyRoomReverb -o room.wav
)";

// Notes given with --note are placed on a clock of one tick per millisecond
// (500 ticks per quarter at 120 beats per minute).
constexpr int32_t kNoteTicksPerQuarter = 500;
// 500000 microseconds over 500 ticks give 1000 microseconds a tick, which is the 1000 ticks per
// second below. The three constants have to change together, or notes get the wrong length.
constexpr uint32_t kNoteMicrosPerQuarter = 500000;
constexpr double kNoteTicksPerSecond = 1000.0;
// The longest note or --length: an hour, as --max-length's default.
constexpr double kMaxNoteSeconds = 3600.0;

// The string of marks in showProgress must be at least this long, or a full bar would come out
// short.
constexpr int kBarWidth = 30;

// Redraws the bar on one line of standard error. With 24000 of 96000 frames done the fraction is
// 0.25, so 7 marks are drawn (7.5 cut off) and 25% is shown. An expected length of zero counts as
// complete, and more frames than expected stay at 100%.
void showProgress(int64_t done, int64_t expected, int32_t rate)
{
    const double fraction = expected > 0 ? std::min(1.0, static_cast<double>(done) / expected) : 1.0;
    const int filled = static_cast<int>(fraction * kBarWidth);
    // The first width cuts the string of marks and the second pads an empty string, so both
    // together fill kBarWidth columns. The carriage return goes back to the start of the line,
    // which needs the flush below to show without a newline.
    std::fprintf(stderr, "\r[%.*s%*s] %3d%%  %.1f s", filled, "##############################", kBarWidth - filled, "",
                 static_cast<int>(fraction * 100), static_cast<double>(done) / rate);
    std::fflush(stderr);
}

// The most channels each container takes here (FLAC's own limit is 8).
int32_t maxChannelsFor(const std::string& output)
{
    // Bounds what --channels accepts and also the default, which is otherwise the number of
    // outputs of the last plug-in.
    return output != "-" && lowerExtension(output) == ".flac" ? 8 : 1024;
}

std::string secondsText(double seconds)
{
    char text[48];
    std::snprintf(text, sizeof text, "%.1f s", seconds);
    return text;
}

// Blocks are gathered into writes of this many frames: libsndfile hands every
// call to the kernel as it comes, and a write per 128-frame block costs more
// than a light patch's own rendering.
constexpr int32_t kWriteFrames = 16384;

// The rendered blocks on their way to a file, gathered into larger writes.
class GatheredWriter {
public:
    // Keeps a reference, so the writer has to outlive this object. The pointers stay valid while
    // buffers_ grows, because moving a unique_ptr does not move its array.
    GatheredWriter(AudioWriter& writer, int32_t channels) : writer_(writer)
    {
        // Filled before they are read: no zeros written first.
        for (int32_t c = 0; c < channels; ++c) {
            buffers_.push_back(std::make_unique_for_overwrite<float[]>(kWriteFrames));
            pointers_.push_back(buffers_.back().get());
        }
    }
    // Splits a block where the buffer fills up. With 16320 frames waiting, a block of 128 gives 64
    // frames to this buffer, which is then written, and the other 64 start the next one. Blocks
    // longer than the buffer take several rounds.
    void add(const float* const* data, int32_t frames)
    {
        for (int32_t done = 0; done < frames;) {
            const int32_t n = std::min(frames - done, kWriteFrames - filled_);
            for (size_t c = 0; c < buffers_.size(); ++c)
                std::copy(data[c] + done, data[c] + done + n, buffers_[c].get() + filled_);
            filled_ += n;
            done += n;
            if (filled_ == kWriteFrames)
                flush();
        }
    }
    // Has to be called once after the last block: no destructor does it, and what is still in the
    // buffers would be missing from the file. With nothing waiting it writes nothing.
    void flush()
    {
        if (filled_ > 0)
            writer_.write(pointers_.data(), filled_);
        filled_ = 0;
    }

private:
    AudioWriter& writer_;
    std::vector<std::unique_ptr<float[]>> buffers_;
    std::vector<const float*> pointers_;
    // Frames waiting in the buffers, the same count for each channel; below kWriteFrames whenever
    // add returns.
    int32_t filled_ = 0;
};

// The song --note plays: every note starts at once; with a length the song
// ends there (notes still held are released at that point).
MidiSong songOfNotes(const std::vector<std::string>& notes, std::optional<double> length)
{
    MidiSong song;
    song.format = 0;
    song.trackCount = 1;
    song.ticksPerQuarter = kNoteTicksPerQuarter;
    song.tempos.push_back({0, kNoteMicrosPerQuarter});
    // In ticks of one millisecond: a length of 2 seconds ends at tick 2000. Zero is a mere filler
    // without a length and is not read then.
    const uint64_t end = length ? static_cast<uint64_t>(std::llround(*length * kNoteTicksPerSecond)) : 0;
    std::vector<MidiEvent> offs;
    for (const std::string& note : notes) {
        int pitch = -1, velocity = -1, used = 0;
        double seconds = -1.0;
        // %n stores how many characters were read and does not add to the returned count.
        // Comparing it with the size refuses trailing text: "60:100:1x" yields three values but
        // stops one character early.
        if (std::sscanf(note.c_str(), "%d:%d:%lf%n", &pitch, &velocity, &seconds, &used) != 3 ||
            used != static_cast<int>(note.size()) || pitch < 0 || pitch > 127 || velocity < 1 || velocity > 127 ||
            !std::isfinite(seconds) || seconds <= 0.0 || seconds > kMaxNoteSeconds)
            throw ToolError(kExitUsage,
                            "render: --note wants PITCH:VELOCITY:SECONDS (pitch 0..127, velocity "
                            "1..127, seconds above 0 up to 3600), got '" +
                                note + "'");
        // A note lasts at least one tick: 0.0002 seconds would round to 0 and put its release on
        // the tick where it starts.
        uint64_t off = static_cast<uint64_t>(std::max<long long>(1, std::llround(seconds * kNoteTicksPerSecond)));
        // With --length 2, a note of 5 seconds is released at tick 2000 instead of 5000.
        if (length)
            off = std::min(off, end);  // released at the end at the latest
        song.events.push_back({0, 0, 0x90, static_cast<uint8_t>(pitch), static_cast<uint8_t>(velocity), 3});
        offs.push_back({off, 0, 0x80, static_cast<uint8_t>(pitch), 0, 3});
    }
    // Puts the releases in time order, since they were collected in the order of the options:
    // notes of 2 and then 1 second give ticks 2000 and 1000. With the starts all at tick 0,
    // appending the sorted releases keeps the whole song in order.
    std::stable_sort(offs.begin(), offs.end(), [](const MidiEvent& a, const MidiEvent& b) { return a.tick < b.tick; });
    song.events.insert(song.events.end(), offs.begin(), offs.end());
    // Without a length the song ends with its last release, which is the last element after the
    // sort.
    song.endTick = length ? end : (offs.empty() ? 0 : offs.back().tick);
    return song;
}

}  // namespace

std::vector<OptionDef> renderOptions()
{
    // Starts from the shared list, so an option added to pluginOptions is accepted by render as
    // well.
    std::vector<OptionDef> optionDefs = pluginOptions();
    // Every plug-in option may be given once per plug-in of a chain.
    for (OptionDef& def : optionDefs)
        def.repeatable = true;
    // Added after the loop, so these keep the flag written here: --automate and --note may be
    // repeated, the others may not.
    optionDefs.insert(optionDefs.end(), {{"--output", "-o", true, false},
                                         {"--input", "", true, false},
                                         {"--channels", "", true, false},
                                         {"--format", "", true, false},
                                         {"--rate", "", true, false},
                                         {"--block", "", true, false},
                                         {"--tail", "", true, false},
                                         {"--tail-threshold", "", true, false},
                                         {"--max-length", "", true, false},
                                         {"--automate", "", true, true},
                                         {"--picture", "", true, false},
                                         {"--note", "", true, true},
                                         {"--length", "", true, false},
                                         {"--quiet", "-q", false, false}});
    return optionDefs;
}

// Null hooks stand for the plain command: it opens its own chain, writes its file and keeps the
// result.
int runRender(const CommandArgs& argv) { return renderJob(argv, nullptr); }

// Does the whole render for the command and for batch jobs. Hooks may lend an open chain, stop the
// job after the checks, receive the blocks, suppress the audio file or reject the result; a null
// hooks pointer means none of this. Checking alone and a rejected result both return kExitOk,
// while failures are thrown as ToolError.
int renderJob(const CommandArgs& argv, RenderHooks* hooks)
{
    const Arguments args(argv, renderOptions(), "render");
    if (args.help()) {
        std::fputs(kHelp, stdout);
        return kExitOk;
    }
    const auto inputPath = args.value("--input");
    const std::vector<std::string> notes = args.values("--note");
    const std::optional<double> length = args.doubleValue("--length", 0.001, kMaxNoteSeconds);
    if (!notes.empty() && !args.positionals().empty())
        throw ToolError(kExitUsage, "render: give a MIDI file or --note, not both");
    if (length && notes.empty())
        throw ToolError(kExitUsage,
                        "render: --length goes with --note (a song ends where it ends; --tail sets "
                        "what follows)");
    if (length && args.value("--tail"))
        throw ToolError(kExitUsage, "render: --length fixes the whole length; give it or --tail, not both");
    if (args.positionals().size() > 1 || (args.positionals().empty() && !inputPath && notes.empty()))
        throw ToolError(kExitUsage, "render: give one MIDI file, --note, or --input AUDIO (see qlume render --help)");
    const auto output = args.value("--output");
    if (!output)
        throw ToolError(kExitUsage, "render: give the output file with -o OUT.wav (or -o - for standard output)");
    const bool toStdout = *output == "-";
    // Standard output has no extension to go by, so it gets float samples unless --format says
    // otherwise; a file's default follows from its name.
    const SampleFormat format = args.value("--format") ? parseSampleFormat(*args.value("--format"))
                                : toStdout             ? SampleFormat::Float32
                                                       : defaultFormatFor(*output);
    if (!toStdout) {
        checkOutputPath(*output, format);
        // A job that writes no audio file may name a folder that does not exist.
        if (!hooks || hooks->writeFile)
            checkOutputFolder(*output);
    }
    const auto picture = args.value("--picture");
    if (picture)
        checkPicturePath(*picture);
    RenderOptions options;
    options.blockSize = args.intValue("--block", 128, 1, 65536);
    options.tailSeconds = args.doubleValue("--tail", 0.0, 3600.0);
    if (options.tailSeconds && args.value("--tail-threshold"))
        throw ToolError(kExitUsage,
                        "render: --tail renders a fixed tail, --tail-threshold ends the tail where it falls "
                        "quiet: give one of them");
    if (length && args.value("--tail-threshold"))
        throw ToolError(kExitUsage, "render: --length fixes the whole length; --tail-threshold has nothing to end");
    if (length)
        options.tailSeconds = 0.0;  // the song ends at --length
    // An empty threshold is what asks for exact zeros, so "off" has to be caught before the text
    // is parsed as a number. Without the option the level is -120 dBFS.
    if (const auto threshold = args.value("--tail-threshold"); threshold && *threshold == "off")
        options.tailThresholdDb.reset();
    else
        options.tailThresholdDb = args.doubleValue("--tail-threshold", -400.0, 0.0).value_or(-120.0);
    const double maxLength = args.doubleValue("--max-length", 0.001, 1e7).value_or(3600.0);
    // Zero means that the option was not given; the accepted range starts at 1, so a user cannot
    // ask for it.
    const int32_t channelsWanted = args.intValue("--channels", 0, 1, maxChannelsFor(*output));
    const bool quiet = args.flag("--quiet");

    std::optional<MidiSong> song;
    std::string songPath;
    if (!notes.empty()) {
        song = songOfNotes(notes, length);
        // Stands in for a file name in the --max-length message and in the picture's title.
        songPath = "the notes";
    } else if (!args.positionals().empty()) {
        songPath = args.positionals()[0];
        try {
            song = readMidiFile(songPath);
        } catch (const MidiFileError& error) {
            throw ToolError(kExitFile, error.what());
        }
    }
    std::unique_ptr<AudioInput> input;
    if (inputPath)
        input = std::make_unique<AudioInput>(*inputPath);
    const int32_t defaultRate = input && !args.value("--rate") ? input->fileRate() : 48000;
    // A rate taken over from the file has to lie in the range that --rate accepts. With --rate
    // given this test is skipped, as the input is converted to a valid rate anyway: a 4000 Hz file
    // passes with --rate 48000.
    if (input && !args.value("--rate") && (defaultRate < 8000 || defaultRate > 384000))
        throw ToolError(kExitUsage, "render: the input's rate " + std::to_string(defaultRate) +
                                        " Hz is outside 8000..384000; give --rate");
    options.sampleRate = args.intValue("--rate", defaultRate, 8000, 384000);
    if (input)
        input->convertTo(options.sampleRate);

    // The length is known before anything plays: a song or an input beyond
    // --max-length is refused now, not after hours of rendering.
    if (song) {
        // The later of the end mark and the last event counts, as either may lie behind the other.
        // Taking back() relies on the events being in tick order.
        uint64_t lastTick = song->endTick;
        if (!song->events.empty())
            lastTick = std::max(lastTick, song->events.back().tick);
        const double seconds = TempoMap(*song, options.sampleRate).secondsAt(lastTick);
        if (seconds > maxLength)
            throw ToolError(kExitFile, songPath + " lasts " + secondsText(seconds) + " (to its last event), beyond " +
                                           "--max-length " + secondsText(maxLength) +
                                           "; give a larger --max-length to render it");
    }
    // A negative frame count means the length is not known yet, so nothing can be refused here;
    // the limit still reaches render as maxInputFrames.
    if (input && input->fileFrames() >= 0) {
        const double seconds = static_cast<double>(input->fileFrames()) / input->fileRate();
        if (seconds > maxLength)
            throw ToolError(kExitFile, *inputPath + " lasts " + secondsText(seconds) + ", beyond --max-length " +
                                           secondsText(maxLength) + "; give a larger --max-length to render it");
    }

    // The chain pointer is used from here on whether the chain is borrowed or not. An empty
    // ownChain marks a borrowed one, which must be left open and without callbacks into this
    // function.
    std::unique_ptr<Chain> ownChain;
    Chain* chain = nullptr;
    if (hooks && hooks->chain) {
        chain = &hooks->chain(args, options.sampleRate, options.blockSize);
    } else {
        ownChain = openChain(args, options.sampleRate, options.blockSize);
        chain = ownChain.get();
    }
    const int32_t outputs = chain->numOutputs();
    if (outputs < 1)
        throw ToolError(kExitPluginRefused, "the last plug-in of the chain ('" + chain->name(chain->size() - 1) +
                                                "') has no audio outputs");
    if (channelsWanted > outputs)
        throw ToolError(kExitUsage, "render: --channels " + std::to_string(channelsWanted) +
                                        ", but the last plug-in ('" + chain->name(chain->size() - 1) + "') has " +
                                        std::to_string(outputs) + " outputs");
    // Without --channels the outputs are cut to what the container holds: 16 outputs become 8
    // channels in a .flac file and stay 16 in a .wav file.
    options.channels = channelsWanted > 0 ? channelsWanted : std::min(outputs, maxChannelsFor(*output));

    // Automation times are turned into positions with a tempo map and a tick resolution, which an
    // audio file alone does not have. This empty song supplies them.
    MidiSong noSong;
    noSong.ticksPerQuarter = 480;
    const MidiSong& clock = song ? *song : noSong;
    const std::vector<AutomationLane> automation =
        parseAutomation(args.values("--automate"), *chain, TempoMap(clock, options.sampleRate), clock.ticksPerQuarter,
                        options.sampleRate);

    // The automation sets its parameter from the first point on: a --set of
    // the same parameter would be dropped.
    for (const std::string& setting : automation.empty() ? std::vector<std::string>{} : args.values("--set")) {
        const Addressed a = splitPosition(setting, chain->size(), "--set", true);
        const ParamEntry* entry =
            ParameterTable::read(chain->plugin(a.position)).find(a.text.substr(0, a.text.find('=')));
        for (const AutomationLane& lane : automation)
            if (entry && lane.position == a.position && lane.index == entry->index)
                throw ToolError(kExitUsage, "render: --set " + setting + " and --automate move the same parameter (" +
                                                lane.label +
                                                "), and the automation would override the --set: give one "
                                                "of them");
    }
    // A warning and not an error: the chain still renders, for example from a MIDI file given
    // along with the input.
    if (input && chain->numInputs() == 0)
        std::fprintf(stderr, "qlume: warning: plug-in 1 ('%s') has no audio inputs, so --input is not heard\n",
                     chain->name(0).c_str());
    const bool midiEvents = song && !song->events.empty();
    for (size_t k = 0; k < chain->size(); ++k) {
        PluginHost& host = chain->plugin(k);
        if (host.isSynth())
            continue;
        // Audio reaches the first plug-in from --input and a later one from the plug-in before it,
        // but counts only if it has inputs. MIDI counts for the first plug-in alone. An effect
        // with neither has nothing to work on, which is worth a warning before a long render.
        const bool audio = host.numInputs() > 0 && (k > 0 || input);
        const bool midi = k == 0 && midiEvents;
        if (!audio && !midi)
            std::fprintf(stderr, "qlume: warning: plug-in %zu ('%s') is an effect and gets neither audio nor MIDI%s\n",
                         k + 1, chain->name(k).c_str(),
                         k == 0 ? "; give --input, or put an instrument before it" : " (it has no inputs)");
    }

    // The callbacks installed below hold a reference to this local, so a chain that outlives the
    // call must not carry them.
    size_t automateLines = 0;
    // A batch worker's chain outlives this render, and its jobs are quiet.
    for (size_t k = 0; k < chain->size() && !ownChain; ++k)
        chain->plugin(k).onAutomate = nullptr;
    // Runs for a chain opened here; for a borrowed one the loop above clears the callbacks
    // instead. The ownChain test in both conditions makes sure that one of the two loops does the
    // work.
    for (size_t k = 0; k < chain->size() && ownChain; ++k) {
        PluginHost& host = chain->plugin(k);
        // Read once in advance and shared with the callback, which then finds names without asking
        // the plug-in again in the middle of a call.
        auto names = std::make_shared<ParameterTable>(ParameterTable::read(host));
        const std::string who = chain->size() > 1 ? "plug-in " + std::to_string(k + 1) : "the plug-in";
        host.onAutomate = [names, who, &automateLines](const AutomationNotice& notice) {
            constexpr size_t kShown = 10;  // a plug-in that automates constantly would flood the terminal
            // The counter is shared by the whole chain, so ten lines are printed in all, not ten
            // per plug-in. Later notices still enter the total that is reported at the end.
            if (++automateLines > kShown)
                return;
            const auto& entries = names->entries();
            // The index comes from the plug-in and may lie outside the table, so it is tested
            // before use; an unknown one is shown as "?".
            const std::string name = notice.index >= 0 && static_cast<size_t>(notice.index) < entries.size()
                                         ? entries[static_cast<size_t>(notice.index)].name
                                         : "?";
            std::fprintf(stderr, "qlume: %s automated parameter %d '%s' to %.4f\n", who.c_str(), notice.index,
                         name.c_str(), static_cast<double>(notice.value));
        };
    }

    // By now the options, the song, the input and the chain have passed their checks, and no
    // output has been opened.
    if (hooks && hooks->checkOnly)
        return kExitOk;
    installTemporaryFileCleanup();
    const bool writeFile = !hooks || hooks->writeFile;
    std::optional<AudioWriter> writer;
    // Declared after writer, which it refers to, so it is destroyed first.
    std::optional<GatheredWriter> gathered;
    if (writeFile)
        writer.emplace(*output, options.sampleRate, options.channels, format);
    if (writer && !toStdout)  // a stream goes out block by block, as it comes
        gathered.emplace(*writer, options.channels);
    std::unique_ptr<PictureBuilder> pictureBuilder;
    if (picture)
        pictureBuilder = PictureBuilder::make(options.sampleRate, options.channels);

    // Paired with the suspend after the rendering; the blocks are processed in between.
    chain->resume();
    // The bar redraws itself with carriage returns, which would only clutter a log, so it needs a
    // terminal on standard error.
    const bool bar = !quiet && isatty(STDERR_FILENO);
    // Taken after the plug-ins are loaded, so the speed in the summary measures the rendering
    // without the start-up.
    const auto started = std::chrono::steady_clock::now();
    RenderSources sources;
    // A null pointer marks a source that is not there. The sources are locals of this function and
    // have to live until render returns.
    sources.song = song ? &*song : nullptr;
    sources.input = input.get();
    sources.automation = &automation;
    // The limit in frames at the output rate: 3600 seconds at 48000 Hz are 172800000.
    options.maxInputFrames = std::llround(maxLength * options.sampleRate);
    const RenderResult result = render(
        *chain, sources, options,
        [&](const float* const* channels, int32_t frames) {
            // Files go through the gathering buffers, while standard output gets each block at
            // once, so a player at the other end of a pipe need not wait. A job without a file has
            // neither, and the hook and the picture still get the block.
            if (gathered)
                gathered->add(channels, frames);
            else if (writer)
                writer->write(channels, frames);
            if (hooks && hooks->block)
                hooks->block(channels, options.channels, frames);
            if (pictureBuilder)
                pictureBuilder->add(channels, frames);
        },
        [&](int64_t done, int64_t expected) {
            if (bar)
                showProgress(done, expected, options.sampleRate);
        });
    const double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
    if (bar)
        std::fputc('\n', stderr);
    chain->suspend();
    // Collected before the chain is released, as the picture's title and the closing report need
    // them later.
    std::string names;
    size_t automations = 0;
    for (size_t k = 0; k < chain->size(); ++k) {
        names += (k > 0 ? ", then " : "") + chain->name(k);
        automations += chain->plugin(k).automationCount();
    }
    // Closes the plug-ins of a chain opened here; a borrowed one stays open with its owner. The
    // pointer is cleared in both cases, so nothing below may use the chain.
    ownChain.reset();
    chain = nullptr;

    // Everything succeeded: the files replace their targets now (or, for a
    // batch job its hook rejects, are dropped).
    if (hooks && hooks->keep && !hooks->keep(result, options.channels, options.sampleRate)) {
        if (writer)
            writer->abandon();
        return kExitOk;
    }
    if (pictureBuilder) {
        // Shows the bare file name: "songs/demo.mid" gives "demo.mid through" and the plug-in
        // names. Without a song there must be an input, as the first checks refuse a call with
        // neither, so inputPath can be read.
        const std::string source = song ? std::filesystem::path(songPath).filename().string()
                                        : (*inputPath == "-" ? std::string("standard input")
                                                             : std::filesystem::path(*inputPath).filename().string());
        // Written before the audio file is finished but committed after it, so a failure here
        // comes while the old audio file is still in place.
        pictureBuilder->write(*picture, source + " through " + names);
    }
    // Must come before finish: up to 16383 frames of the end may still wait in the buffers.
    if (gathered)
        gathered->flush();
    if (writer)
        writer->finish();
    if (pictureBuilder)
        pictureBuilder->commit();

    if (result.releasedNotes > 0)
        std::fprintf(stderr, "qlume: %d notes were still held at the end of the song; released them there\n",
                     result.releasedNotes);
    if (song && song->skippedSysEx > 0)
        std::fprintf(stderr, "qlume: %zu system-exclusive messages were not played\n", song->skippedSysEx);
    if (result.droppedEvents > 0)
        std::fprintf(stderr, "qlume: warning: %zu MIDI events were dropped (more than %zu in one block)\n",
                     result.droppedEvents, PluginHost::kEventCapacity);
    if (result.tailCut)
        std::fprintf(stderr, "qlume: the output did not fall quiet within %.0f s of the end; cut there\n",
                     options.maxTailSeconds);
    // Silent below the level that ends a tail, not only at exact zeros: an
    // effect fed only MIDI may leave residues far below hearing (-475 dBFS).
    const float silentBelow = options.tailThresholdDb
                                  ? static_cast<float>(std::pow(10.0, *options.tailThresholdDb / 20.0))
                                  : std::numeric_limits<float>::min();
    if (result.peak < silentBelow)
        std::fprintf(stderr, "qlume: warning: the output is silent (peak %s, below %s)\n",
                     formatDb(result.peak).c_str(),
                     options.tailThresholdDb ? (formatDb(silentBelow) + " of --tail-threshold").c_str()
                                             : "the smallest normal float");
    // Float samples can hold values beyond 1.0, so this concerns the integer formats alone.
    if (format != SampleFormat::Float32 && result.peak > 1.0f)
        std::fprintf(stderr, "qlume: the output goes beyond full scale; the %s file is clipped there\n",
                     sampleFormatName(format));
    if (automations > 0)
        std::fprintf(stderr, "qlume: the plug-ins reported %zu parameter changes (audioMasterAutomate)\n", automations);
    // --quiet drops this line and the progress bar; the warnings above are printed either way.
    if (!quiet) {
        const double seconds = static_cast<double>(result.frames) / options.sampleRate;
        // With the audio on standard output, the summary goes to standard error.
        std::fprintf(toStdout ? stderr : stdout, "%s: %.2f s, %d Hz, %d ch, %s; peak %s, RMS %s; %.1fx real time\n",
                     toStdout ? "standard output" : output->c_str(), seconds, options.sampleRate, options.channels,
                     sampleFormatName(format), formatDb(result.peak).c_str(), formatDb(result.rms).c_str(),
                     wall > 0.0 ? seconds / wall : 0.0);
    }
    return kExitOk;
}

}  // namespace qlume
