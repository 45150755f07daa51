/*
 * Runs a chain of plug-ins as a live JACK client until a signal, a quit, Ctrl-D on a terminal or
 * the loss of the server. runPlay checks the arguments first, then opens the player, loads the
 * chain for the player's rate and block size and hands it over. One poll loop then serves signals,
 * the player's service() and typed or piped bytes, which it gathers into lines for runCommand.
 * Signal handlers reach that loop through signalPipe. After the loop the page stops before the
 * player does, and the state and the MIDI map are written last.
 */
#include <fcntl.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <cstring>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "tools/qlume/ChainSetup.h"
#include "tools/qlume/Commands.h"
#include "tools/qlume/FactoryBank.h"
#include "tools/qlume/LivePlayer.h"
#include "tools/qlume/MidiMap.h"
#include "tools/qlume/PluginFinder.h"
#include "tools/qlume/PluginSetup.h"
#include "tools/qlume/StatusLine.h"
#include "tools/qlume/TemporaryFile.h"
#include "tools/qlume/ToolError.h"
#include "tools/qlume/ui/PlayUiControl.h"
#include "tools/qlume/ui/UiServer.h"

namespace qlume {

namespace {

// Kept in step by hand: an option takes a row in runPlay's optionDefs as well as a paragraph here,
// and a prompt command takes a branch in runCommand, a mention here and one in kCommandHelp.
constexpr const char* kHelp = R"(usage: qlume play [options]

Plays a plug-in (Q-LUME by default), or a chain of them, live as a JACK
client: MIDI in, audio out, the transport followed. The JACK server must be
running (jackd, or one started by a session manager); the server named by
JACK_DEFAULT_SERVER is used. Without --connect nothing is connected and the
port names are printed; connect them with jack_connect or a patchbay.

options:
  -p, --plugin P          plug-in path or name; repeat it for a chain: the first
                          one's inputs are the client's inputs, each one feeds
                          the next, the last one's outputs are the client's
                          outputs, MIDI goes to the first (default: Q-LUME);
                          VST 2 or LV2, as render --plugin
  --plugin-format F       vst2, lv2 or any: the format a name is looked up in
  -s, --set [K:]ID=VALUE  set a parameter of the K-th plug-in (1-based; the
                          first without K:), as render --set (repeatable)
  --state [K:]FILE        load a state (.fxp, .fxb, .bin; .ttl for LV2) into the
                          K-th plug-in
  --preset [K:]NAME       in place of --state: a factory patch of Q-LUME's bank
                          (see qlume presets), or an LV2 plug-in's preset by
                          label or URI (qlume info lists them)
  --program [K:]N|NAME    select a program (before --state and --set)
  --clamp                 clamp --set values outside a parameter's range (with a
                          warning) instead of refusing them
  -v, --verbose           print the value each --set parameter ended up with
  --name CLIENT           the JACK client name (default qlume)
  --connect               connect the outputs to the system playback ports and
                          every physical MIDI source to the MIDI input
  --tempo BPM             the tempo while no JACK client is timebase master
                          (default 120; the transport then counts as stopped)
  --save-on-exit [K:]FILE write the K-th plug-in's state when play ends
  --ui                    serve a control page on 127.0.0.1: a tab per plug-in
                          of the chain (its controls, presets, compare, bypass),
                          MIDI learn, output meters, a keyboard, the status
                          line; its address, with an access token, is printed
                          at start
  --ui-port PORT          the page's port (default 0: a free one); only ever
                          127.0.0.1, so from another machine use a tunnel:
                          ssh -L PORT:127.0.0.1:PORT HOST, then open the printed
                          address there (the same port on both ends)
  --ui-token-file FILE    keep the page's access token in FILE (made, mode
                          0600, when missing), so with a fixed --ui-port a
                          bookmark or an open tab still works after a restart
                          (default: a new random token at every start)
  --midi-map FILE         the controllers MIDI learn took (right-click a
                          control on the page, then move a controller): read
                          at start when FILE exists, written when play ends

While it plays, it reads commands on standard input (on a terminal with a
status line: JACK's DSP load, the plug-ins' share of the period, xruns and
held notes):
  set [K:]ID=VALUE    get [K:]ID    program [K:]N|NAME    note N [VEL]    off N
  state save [K:]FILE    state load [K:]FILE    preset NAME|next|prev
  panic    status    help    quit
Without a terminal it prints nothing until it is signalled, but still takes
commands from a pipe. Ctrl-C, SIGTERM, SIGHUP (the terminal or the ssh session
closing) or quit: the held notes are released, the ports closed and
--save-on-exit written. If the server goes away, play ends with a message.

examples:
  jackd -d alsa -r 48000 -p 128 -n 2 &
  qlume play --connect --set cutoff=1200 --save-on-exit live.fxp
  qlume play --connect --ui --ui-port 8470
)";

// Read end, then write end. Global because a signal handler is given nothing but the signal
// number. Both are -1 until runPlay makes the pipe, which has to happen before the handlers are
// installed.
int signalPipe[2] = {-1, -1};

// How often learned controllers of text-set parameters are applied: about a
// frame of the page, quick enough for a hand on a knob.
constexpr int kControllerServiceMs = 20;

// Carries the signal out of the handler, where few calls besides write() are allowed, into
// runPlay's poll loop. The signal number is the byte itself, so the loop can tell a hang-up from
// an interrupt. The pipe is non-blocking: when it is full the byte is dropped and the handler does
// not hang, and the loop ends at the first byte anyway.
void onSignal(int signal)
{
    const char byte = static_cast<char>(signal);
    [[maybe_unused]] const ssize_t written = ::write(signalPipe[1], &byte, 1);
}

// The terminal without line buffering and echo, for our own prompt; put back on the way out.
class RawTerminal {
public:
    // Without enable, or when standard input has no terminal settings to read, nothing is changed
    // and active_ stays false, so the destructor leaves the terminal alone too.
    explicit RawTerminal(bool enable)
    {
        if (!enable || tcgetattr(STDIN_FILENO, &saved_) != 0)
            return;
        termios raw = saved_;
        // ISIG stays as it was, so Ctrl-C can still arrive as SIGINT and not as a byte. Without
        // ICANON the erase keys and Ctrl-D do come in as bytes, which is why runPlay's loop
        // handles them itself.
        raw.c_lflag &= static_cast<tcflag_t>(~(ICANON | ECHO));
        // A read returns as soon as one byte is there, with no timer of its own; the waiting is
        // left to poll().
        raw.c_cc[VMIN] = 1;
        raw.c_cc[VTIME] = 0;
        active_ = tcsetattr(STDIN_FILENO, TCSANOW, &raw) == 0;
    }
    ~RawTerminal()
    {
        if (active_)
            tcsetattr(STDIN_FILENO, TCSANOW, &saved_);
    }
    // A copy would put the settings back a second time, whenever it went out of scope.
    RawTerminal(const RawTerminal&) = delete;
    RawTerminal& operator=(const RawTerminal&) = delete;

private:
    // The settings to go back to; the destructor uses them only when active_ says that the change
    // was made.
    termios saved_{};
    bool active_ = false;
};

// Falls back on the name where a parameter has no id. With id cutoff, display 1200, unit Hz and a
// normalized value of 0.5 the reply is "cutoff = 1200 Hz (@0.5000)"; an empty unit takes its space
// with it.
std::string formatValue(const LiveValue& v)
{
    std::string name = v.id.empty() ? v.name : v.id;
    char normalized[32];
    std::snprintf(normalized, sizeof normalized, "%.4f", static_cast<double>(v.normalized));
    return name + " = " + v.display + (v.unit.empty() ? "" : " " + v.unit) + " (@" + normalized + ")";
}

// Short enough for an 80-column terminal together with the prompt.
std::string formatStatus(const LiveStatus& s)
{
    char line[160];
    // The field widths keep the line from shifting as the load moves: 3.2 is padded to the four
    // characters of 12.5. The tail has three cases: rolling, stopped under a timebase master, and
    // nothing when neither holds.
    std::snprintf(line, sizeof line,
                  "DSP %4.1f%% | plug-ins %4.1f%% (peak %4.1f%%) | xruns %llu | notes %d | %.1f BPM%s",
                  static_cast<double>(s.dspLoad), static_cast<double>(s.pluginShare), static_cast<double>(s.pluginPeak),
                  static_cast<unsigned long long>(s.xruns), s.notesHeld, s.tempo,
                  s.transportPlaying ? " rolling" : (s.timebaseMaster ? " stopped" : ""));
    return line;
}

// Everything, for the status command.
std::string formatFullStatus(const LiveStatus& s)
{
    char line[256];
    // The mean is the total processing time over the number of periods, in microseconds: 0.5 s
    // over 2000 periods gives 250 us. Before the first period it is given as 0, which avoids a
    // division by zero.
    std::snprintf(
        line, sizeof line,
        "DSP %.1f%%  plug-ins %.1f%% of the period (peak %.1f%%)  xruns %llu  notes %d  %.1f BPM %s  %d frames "
        "at %.0f Hz  mean %.1f us per period over %llu periods  dropped events %llu",
        static_cast<double>(s.dspLoad), static_cast<double>(s.pluginShare), static_cast<double>(s.pluginPeak),
        static_cast<unsigned long long>(s.xruns), s.notesHeld, s.tempo,
        s.transportPlaying ? "rolling" : (s.timebaseMaster ? "stopped" : "(own tempo, stopped)"), s.periodFrames,
        s.sampleRate, s.periods ? s.processSeconds * 1e6 / static_cast<double>(s.periods) : 0.0,
        static_cast<unsigned long long>(s.periods), static_cast<unsigned long long>(s.droppedEvents));
    std::string text = line;
    // A negative count leaves the text out; 0 is a real count and is printed.
    if (s.audioHeapCalls >= 0)
        text += "  heap calls in the audio thread " + std::to_string(s.audioHeapCalls);
    return text;
}

// Columns assumed when the terminal does not report its width.
constexpr size_t kDefaultColumns = 80;

// The bottom line of a terminal session: runPlay's loop edits line and refreshes status, and
// redraw() paints both over what was there. When interactive is false nothing is painted and say()
// is plain output.
struct Prompt {
    bool interactive = false;
    std::string line;
    std::string status;

    void redraw() const
    {
        if (!interactive)
            return;
        // Fitted to the width because a line that wrapped would take two rows, while the carriage
        // return and erase sequence clear just the row the cursor is on, leaving remains at each
        // redraw. The width is asked for again each time, so a resized window is followed.
        const std::string shown = fitToColumns(status, line, terminalColumns());
        std::fprintf(stderr, "\r\033[K%s", shown.c_str());
        std::fflush(stderr);
    }
    // The terminal's width; 80 where it does not say.
    static size_t terminalColumns()
    {
        winsize size{};
        if (ioctl(STDERR_FILENO, TIOCGWINSZ, &size) == 0 && size.ws_col > 0)
            return size.ws_col;
        return kDefaultColumns;
    }
    // A reply to a command: on its own line above the status on a terminal.
    void say(const std::string& text, bool error = false) const
    {
        // The reply overwrites the status line, its line feed moves it up, and redraw() puts the
        // status and any half-typed input below it.
        if (interactive) {
            std::fprintf(stderr, "\r\033[K%s%s\n", error ? "qlume: " : "", text.c_str());
            redraw();
        } else {
            // Replies go to stdout and errors to stderr, so a script can tell them apart. The
            // flush matters because stdout is block-buffered on a pipe, and the reader would
            // otherwise wait for its reply.
            std::fprintf(error ? stderr : stdout, "%s%s\n", error ? "qlume: " : "", text.c_str());
            std::fflush(error ? stderr : stdout);
        }
    }
};

constexpr const char* kCommandHelp =
    "commands: set [K:]ID=VALUE | get [K:]ID | program [K:]N|NAME | note N [VEL] | off N | state save [K:]FILE | "
    "state load [K:]FILE | preset [K:]NAME|next|prev | panic | status | quit";

// Loads the factory patch "preset NAME|next|prev" names (next and prev step
// through the bank from the patch loaded last, wrapping around); returns the
// reply.
std::string loadPreset(LivePlayer& player, int32_t plugin, const std::string& which, std::optional<size_t>& current)
{
    // The bank is opened afresh for each command. An empty one is refused before the arithmetic
    // below, which takes remainders by count.
    const FactoryBank bank = FactoryBank::open();
    const size_t count = bank.patches().size();
    if (count == 0)
        throw ToolError(kExitFile, "the factory bank in " + bank.dir() + " is empty");
    if (which.empty())
        throw ToolError(kExitUsage, "preset NAME, preset next or preset prev");
    size_t chosen = 0;
    // With 10 patches, next from index 9 gives (9 + 1) % 10 = 0, and prev from index 0 gives (0 +
    // 10 - 1) % 10 = 9; adding count first keeps the unsigned index from dropping below zero. With
    // nothing loaded yet, next starts at the first patch and prev at the last.
    if (which == "next")
        chosen = current ? (*current + 1) % count : 0;
    else if (which == "prev")
        chosen = current ? (*current + count - 1) % count : count - 1;
    else
        chosen = bank.find(which);
    const BankPatch& patch = bank.patches()[chosen];
    // The load comes before current is moved: if it throws, the next step still starts from the
    // patch that was loaded before.
    player.loadState(plugin, patch.path);
    current = chosen;
    return "preset " + patch.name + " (" + patch.category + ", " + std::to_string(chosen + 1) + " of " +
           std::to_string(count) + ")";
}

// One command line; false when it asks to quit. preset is the factory patch
// loaded last, for preset next and prev.
bool runCommand(LivePlayer& player, const std::string& text, const Prompt& prompt, std::optional<size_t>& preset)
{
    const auto chainSize = static_cast<size_t>(player.chainLength());
    // Splits an optional "K:" off a value and yields the position as the player takes it, with the
    // remaining text. A ToolError from the split is answered like the commands' own, so address()
    // has to be called inside the try block.
    auto address = [&](const std::string& value, const char* verb, bool assignment) {
        const Addressed a = splitPosition(value, chainSize, verb, assignment);
        return std::pair<int32_t, std::string>(static_cast<int32_t>(a.position), a.text);
    };
    // The first word is the verb and the remainder stays one string, so file and preset names may
    // hold spaces. Trimming the end also drops the carriage return of piped text with CR LF line
    // ends.
    std::istringstream words(text);
    std::string verb;
    words >> verb;
    std::string rest;
    std::getline(words, rest);
    if (const auto begin = rest.find_first_not_of(" \t"); begin != std::string::npos)
        rest = rest.substr(begin);
    else
        rest.clear();
    while (!rest.empty() && (rest.back() == ' ' || rest.back() == '\t' || rest.back() == '\r'))
        rest.pop_back();
    // A ToolError from a command becomes an error reply and play goes on, so a mistyped name does
    // not stop the sound. The result is false for quit and exit alone; a blank line does nothing.
    try {
        if (verb.empty())
            return true;
        if (verb == "quit" || verb == "exit")
            return false;
        if (verb == "help") {
            prompt.say(kCommandHelp);
        } else if (verb == "set") {
            const auto [k, assignment] = address(rest, "set", true);
            prompt.say(formatValue(player.set(k, assignment)));
        } else if (verb == "get") {
            const auto [k, key] = address(rest, "get", false);
            prompt.say(formatValue(player.get(k, key)));
        } else if (verb == "program") {
            const auto [k, program] = address(rest, "program", false);
            player.selectProgram(k, program);
            prompt.say("program " + program);
        } else if (verb == "state") {
            // Split once more in the same way: "save 2:my patch.fxp" gives the action save and the
            // text "2:my patch.fxp", from which the position is then taken.
            std::istringstream parts(rest);
            std::string action;
            parts >> action;
            std::string file;
            std::getline(parts, file);
            if (const auto begin = file.find_first_not_of(" \t"); begin != std::string::npos)
                file = file.substr(begin);
            else
                file.clear();
            const auto [k, path] = address(file, "state", false);
            if (path.empty() || (action != "save" && action != "load"))
                throw ToolError(kExitUsage, "state save FILE or state load FILE");
            if (action == "save")
                player.saveState(k, path);
            else
                player.loadState(k, path);
            prompt.say(std::string(action == "save" ? "state saved: " : "state loaded: ") + path);
        } else if (verb == "preset") {
            // preset is one position for the whole chain: next continues from the patch loaded
            // last, whichever plug-in that went into.
            const auto [k, which] = address(rest, "preset", false);
            prompt.say(loadPreset(player, k, which, preset));
        } else if (verb == "note" || verb == "off") {
            // The -1 stays when no number follows the verb, and then fails the range check. "note
            // 60" is read up to the end of the text, so velocity keeps its 100; "note 60 90" has
            // text left and reads 90.
            int note = -1, velocity = 100;
            std::istringstream numbers(rest);
            numbers >> note;
            if (verb == "note" && !numbers.eof())
                numbers >> velocity;
            // Velocity 0 is refused because MIDI takes a note-on with velocity 0 as a note-off.
            if (note < 0 || note > 127 || velocity < 1 || velocity > 127)
                throw ToolError(kExitUsage, "note N [VEL] and off N take a note 0..127 and a velocity 1..127");
            if (verb == "note")
                player.noteOn(0, note, velocity);
            else
                player.noteOff(0, note);
        } else if (verb == "panic") {
            player.panic();
            prompt.say("all notes released");
        } else if (verb == "status") {
            prompt.say(formatFullStatus(player.status()));
        } else {
            prompt.say("unknown command '" + verb + "'; " + kCommandHelp, true);
        }
    } catch (const ToolError& error) {
        prompt.say(error.what(), true);
    }
    return true;
}

}  // namespace

int runPlay(const CommandArgs& argv)
{
    const std::vector<OptionDef> optionDefs = {
        {"--plugin", "-p", true, true},       {"--set", "-s", true, true},         {"--state", "", true, true},
        {"--program", "", true, true},        {"--name", "", true, false},         {"--connect", "", false, false},
        {"--tempo", "", true, false},         {"--save-on-exit", "", true, false}, {"--clamp", "", false, false},
        {"--verbose", "-v", false, false},    {"--ui", "", false, false},          {"--ui-port", "", true, false},
        {"--ui-token-file", "", true, false}, {"--midi-map", "", true, false},     {"--preset", "", true, true},
        {"--plugin-format", "", true, false}};
    const Arguments args(argv, optionDefs, "play");
    if (args.help()) {
        std::fputs(kHelp, stdout);
        return kExitOk;
    }
    if (!args.positionals().empty())
        throw ToolError(kExitUsage, "play: unexpected argument '" + args.positionals()[0] + "'");
    LiveOptions options;
    options.clientName = args.value("--name").value_or("qlume");
    // jack_client_name_size() counts the terminating null, hence the minus one: a size of 64
    // leaves 63 characters.
    if (options.clientName.empty() || options.clientName.size() > static_cast<size_t>(jack_client_name_size() - 1))
        throw ToolError(kExitUsage, "play: --name wants a client name of 1 to " +
                                        std::to_string(jack_client_name_size() - 1) + " characters");
    options.connect = args.flag("--connect");
    const bool ui = args.flag("--ui");
    if (args.value("--ui-port") && !ui)
        throw ToolError(kExitUsage, "play: --ui-port is the port of --ui's page; give --ui too");
    if (args.value("--ui-token-file") && !ui)
        throw ToolError(kExitUsage, "play: --ui-token-file keeps the token of --ui's page; give --ui too");
    UiServerOptions pageOptions;
    // The upper limit is the largest uint16_t, so the cast loses nothing.
    pageOptions.port = static_cast<uint16_t>(args.intValue("--ui-port", 0, 0, 65535));
    if (const auto file = args.value("--ui-token-file"))
        pageOptions.tokenFile = *file;
    const std::optional<std::string> midiMapFile = args.value("--midi-map");
    // Read (and so checked) before the server is asked for anything.
    const std::vector<MidiMapEntry> midiMap = midiMapFile ? readMidiMap(*midiMapFile) : std::vector<MidiMapEntry>{};
    options.tempo = args.doubleValue("--tempo", 1.0, 999.0).value_or(120.0);
    // Addresses are checked before the server is asked for anything.
    const size_t chainSize = std::max<size_t>(args.values("--plugin").size(), 1);
    // Without --plugin chainSize is still 1: the chain is then the default plug-in alone, and the
    // K: positions of the options are held against that length.
    const std::vector<PluginSetup> setups = chainSetups(args, chainSize);
    std::optional<size_t> preset;  // where preset next and prev start
    if (setups.front().preset) {
        // A name the bank does not have may be an LV2 plug-in's own preset:
        // loading it says which it is, or that there is none.
        try {
            preset = FactoryBank::open().find(*setups.front().preset);
        } catch (const ToolError&) {
        }
    }
    std::optional<Addressed> saveOnExit;
    // Split now although it is used after play, so that a wrong position ends the command here and
    // not at the moment the state is due to be saved.
    if (const auto file = args.value("--save-on-exit"))
        saveOnExit = splitPosition(*file, chainSize, "--save-on-exit", false);

    // State files (the prompt's state save, --save-on-exit) are written
    // whole or not at all; the signals themselves are handled below.
    installTemporaryFileCleanup();
    // The player has to be open first: the plug-ins are loaded for the sample rate and the largest
    // block that it reports.
    std::unique_ptr<LivePlayer> player = LivePlayer::open(options);
    std::unique_ptr<Chain> chain = openChain(args, player->sampleRate(), player->maxBlock());

    // Made before the handlers that write to it are installed. O_NONBLOCK is for the handler's
    // sake; O_CLOEXEC keeps the ends out of any program started from this process.
    if (pipe2(signalPipe, O_NONBLOCK | O_CLOEXEC) != 0)
        throw ToolError(kExitInternal, "cannot make a pipe");
    struct sigaction action {};
    action.sa_handler = onSignal;
    sigemptyset(&action.sa_mask);
    // A hang-up (the ssh session of a tunnel closing, the terminal going
    // away) ends play as an interrupt does, --save-on-exit included.
    for (int signal : {SIGINT, SIGTERM, SIGHUP})
        sigaction(signal, &action, nullptr);
    // When the reader of our output or the far end of a socket goes away, the write then fails
    // with an error and does not kill the process, so the orderly way out below is still taken.
    std::signal(SIGPIPE, SIG_IGN);

    // The player owns the chain from here on and the local pointer is empty. The MIDI map, the
    // page and the prompt all reach the plug-ins through the player, so they come after this call.
    player->start(std::move(chain));
    if (midiMapFile)
        applyMidiMap(*player, midiMap, *midiMapFile);
    std::string ports;
    for (const std::string& name : player->portNames())
        ports += (ports.empty() ? "" : " ") + name;
    std::fprintf(stderr, "qlume: %s at %.0f Hz, %d frames per period; ports: %s%s\n", player->clientName().c_str(),
                 player->sampleRate(), player->periodFrames(), ports.c_str(),
                 options.connect ? " (connected to the system ports)" : " (not connected)");

    // The page's server runs on its own thread and reaches the plug-ins only
    // through the player's control surface, as the prompt does.
    std::vector<std::unique_ptr<PlayUiControl>> pageControls;
    std::unique_ptr<UiServer> page;  // stopped before pageControls go
    if (ui) {
        std::vector<UiControl*> controls;
        for (int32_t k = 0; k < player->chainLength(); ++k) {
            // The server gets plain pointers, while pageControls owns the objects and must outlive
            // it. The callback holds page by reference because the server is made after its
            // controls; the null test covers a change reported before then. k is copied, since the
            // loop moves on.
            pageControls.push_back(std::make_unique<PlayUiControl>(*player, k, [&page, k] {
                if (page)
                    page->notifyChanged(k);
            }));
            controls.push_back(pageControls.back().get());
        }
        page = std::make_unique<UiServer>(std::move(controls), pageOptions);
        page->start();
        std::fprintf(stderr, "qlume: control page at %s\n", page->address().c_str());
    }

    Prompt prompt;
    // Both are needed: keys are read from standard input and the status line is drawn on standard
    // error. With either one redirected, play behaves as it does for a pipe.
    prompt.interactive = isatty(STDIN_FILENO) && isatty(STDERR_FILENO);
    // Lives until runPlay is left, so the settings come back after the closing messages and the
    // saves, and also when an exception unwinds through here.
    RawTerminal raw(prompt.interactive);
    bool readStdin = true;
    std::string pending;  // piped input up to the next line feed
    std::string ending;
    if (prompt.interactive)
        prompt.say("type help for the commands, quit or Ctrl-C to stop");
    int escape = 0;  // characters of a terminal escape sequence still to skip
    bool running = true;
    while (running) {
        // wakeFd() is listed just to end the wait early: its result is not looked at, because
        // service() runs on each turn that gets past the signal check.
        pollfd fds[3] = {{signalPipe[0], POLLIN, 0}, {player->wakeFd(), POLLIN, 0}, {STDIN_FILENO, POLLIN, 0}};
        // Learned controllers of parameters set by text are applied by
        // service(): then often enough for a knob turned by hand.
        const int wait = player->hasTextMappings() ? kControllerServiceMs : prompt.interactive ? 250 : 500;
        // The timeout sets the slowest pace of service() and, on a terminal, of the status line:
        // four times a second at 250 ms. Input that has ended is left out of the set, since a
        // closed pipe would report at once on each call and the loop would spin.
        const int count = poll(fds, readStdin ? 3 : 2, wait);
        // A signal can cut the wait short with EINTR. That is no failure: its byte is in the pipe
        // and ends the next wait at once.
        if (count < 0 && errno != EINTR)
            break;
        // Looked at before service() and the input, so an interrupt is not held up by commands
        // still waiting to be read. One byte is enough, as the loop ends here.
        if (fds[0].revents & POLLIN) {
            char signal = 0;
            if (::read(signalPipe[0], &signal, 1) == 1)
                ending = signal == SIGINT ? "interrupted" : signal == SIGHUP ? "hung up" : "terminated";
            break;
        }
        player->service();
        if (player->serverGone()) {
            const std::string reason = player->shutdownReason();
            if (prompt.interactive)
                std::fputs("\r\033[K", stderr);
            std::fprintf(stderr, "qlume: the JACK server went away%s%s; stopping\n", reason.empty() ? "" : ": ",
                         reason.c_str());
            break;
        }
        if (player->quitRequested())
            break;
        if (readStdin && (fds[2].revents & (POLLIN | POLLHUP | POLLERR))) {
            char buffer[512];
            const ssize_t got = ::read(STDIN_FILENO, buffer, sizeof buffer);
            if (got <= 0) {
                // The end of piped commands is no reason to stop; on a terminal, Ctrl-D is.
                readStdin = false;
                if (prompt.interactive)
                    break;
            }
            // running is tested for each character because one read can bring several lines, and
            // those after a quit must not be run.
            for (ssize_t i = 0; i < got && running; ++i) {
                const char c = buffer[i];
                if (!prompt.interactive) {
                    // Piped bytes gather up to a line feed, across reads if need be. Past 4096
                    // characters the rest of a line is dropped, so input without line feeds cannot
                    // grow the buffer without end.
                    if (c == '\n') {
                        running = runCommand(*player, pending, prompt, preset);
                        pending.clear();
                    } else if (pending.size() < 4096) {
                        pending += c;
                    }
                    continue;
                }
                // Kept outside the loop, so a sequence split between two reads is still skipped.
                // The up arrow, ESC [ A, takes escape through 2, 1, 0; Delete, ESC [ 3 ~, through
                // 2, 1, 1, 0. Otherwise the tail of the sequence would be typed into the line.
                if (escape > 0) {
                    // ESC [ then one final byte from '@' on (arrows and the like): skipped.
                    escape = (escape == 2 && c == '[') ? 1 : (escape == 1 && (c < '@' || c > '~')) ? 1 : 0;
                    continue;
                }
                if (c == '\033') {
                    escape = 2;
                } else if (c == '\n' || c == '\r') {
                    // Taken out of the prompt first, so that the redraw in say() shows an empty
                    // input line and not the command a second time.
                    const std::string line = prompt.line;
                    prompt.line.clear();
                    prompt.say("> " + line);
                    running = runCommand(*player, line, prompt, preset);
                } else if (c == 0x7F || c == '\b') {
                    if (!prompt.line.empty())
                        prompt.line.pop_back();
                } else if (c == 0x15) {
                    prompt.line.clear();
                } else if (c == 0x04) {
                    // In raw mode Ctrl-D is an ordinary byte. It ends play on an empty line and
                    // does nothing while text is typed.
                    if (prompt.line.empty())
                        running = false;
                } else if (c >= 0x20 && c < 0x7F && prompt.line.size() < 1024) {
                    // The range admits printable ASCII alone, so a backspace, which removes one
                    // byte, removes one whole character.
                    prompt.line += c;
                }
            }
        }
        if (prompt.interactive) {
            prompt.status = formatStatus(player->status());
            prompt.redraw();
        }
    }
    if (prompt.interactive)
        std::fputs("\r\033[K", stderr);

    // The page's thread calls into the player, so it has to end before the player stops.
    if (page)
        page->stop();
    // Taken before stop(), for the xrun count in the closing line.
    const LiveStatus last = player->status();
    player->stop();
    // A piped run that ended by quit says nothing here, and one that lost its server has already
    // said why.
    if (!ending.empty() || prompt.interactive)
        std::fprintf(stderr, "qlume: %s%s; %llu xruns\n", ending.empty() ? "stopped" : ending.c_str(),
                     ", the notes released and the ports closed", static_cast<unsigned long long>(last.xruns));
    // The MIDI map after the state, and a failure to write it does not cost
    // the state: it is reported and makes the exit code.
    if (saveOnExit) {
        // The signal handlers are still in place, so another Ctrl-C during the save adds a byte to
        // the pipe and does not cut the writing short.
        player->saveState(static_cast<int32_t>(saveOnExit->position), saveOnExit->text);
        std::fprintf(stderr, "qlume: saved the state to %s\n", saveOnExit->text.c_str());
    }
    if (midiMapFile) {
        writeMidiMap(*player, *midiMapFile);
        std::fprintf(stderr, "qlume: saved the MIDI map to %s\n", midiMapFile->c_str());
    }
    return kExitOk;
}

}  // namespace qlume
