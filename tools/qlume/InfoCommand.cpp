/*
 * Opens one plug-in through the shared plug-in options, reads its parameter table and prints what
 * it reports about itself. gather queries the host and puts the answers into a single JSON object;
 * that object is either dumped as it is for --json or handed to printText, which formats it
 * without touching the plug-in again. Both outputs therefore show the same data, and a key renamed
 * in gather must be renamed in printText too. gather briefly moves parameters that have no
 * description to read their display texts, and puts each one back before going on.
 */
#include <cstdio>
#include <string>

#include <nlohmann/json.hpp>

#include "tools/qlume/Commands.h"
#include "tools/qlume/Parameters.h"
#include "tools/qlume/PluginFinder.h"
#include "tools/qlume/Programs.h"
#include "tools/qlume/Text.h"
#include "tools/qlume/ToolError.h"
#include "tools/qlume/lv2/Lv2Host.h"

namespace qlume {

namespace {

constexpr const char* kHelp = R"(usage: qlume info [options]

Shows the plug-in's identity, flags, channel and MIDI counts, capabilities,
programs, and every parameter with index, id, name, unit, range, default,
current value and display text (after --state and --set are applied). For
an LV2 plug-in also its URI and bundle, its required and optional features,
its presets and every port (type, direction, symbol, range, the parameter it
is); its control inputs are the parameters, with their scale points as a
choice's names.

options:
  -p, --plugin P      plug-in path or name, VST 2 or LV2 (URI, bundle folder or
                      name; see qlume --help) (default: Q-LUME)
  --plugin-format F   vst2, lv2 or any: the format a name is looked up in
  --json              print one JSON document instead (with the plug-in's own
                      descriptor under "descriptor" where it offers one)
  -s, --set ID=VALUE  set a parameter first (repeatable)
  --state FILE        load a state first
  --preset NAME       load a factory patch instead (see qlume presets), or an
                      LV2 plug-in's preset by label or URI
  --program N|NAME    select a program first (before --state and --set)
  --clamp             clamp a --set value outside its range instead of refusing it
  -v, --verbose       print each --set parameter's final value and display text
  --timeout SECONDS   limit of one plug-in call (default 30; 0: no limit)

example:
  qlume info --plugin amsynth_vst --json
  qlume info --plugin http://gareus.org/oss/lv2/fil4#stereo
)";

// Program names are listed in lines of about this many characters.
constexpr size_t kProgramLineWidth = 100;

// Capability texts hosts commonly ask about.
constexpr const char* kCapabilities[] = {"receiveVstEvents",
                                         "receiveVstMidiEvent",
                                         "receiveVstTimeInfo",
                                         "sendVstEvents",
                                         "sendVstMidiEvent",
                                         "offline",
                                         "midiProgramNames",
                                         "bypass",
                                         "MPE",
                                         "mpcMPESettings"};

// Spells a 32-bit ID as four characters, highest byte first: 0x41424344 gives "ABCD". A byte
// outside printable ASCII becomes a dot, so the result has four characters whatever the ID.
std::string fourCcText(int32_t value)
{
    std::string text;
    for (int shift = 24; shift >= 0; shift -= 8) {
        // The value is shifted as unsigned, so a negative ID does not drag sign bits along; the
        // mask then leaves one byte, which the range check below sorts into printable or dot.
        const char c = static_cast<char>((static_cast<uint32_t>(value) >> shift) & 0xFF);
        text += (c >= 32 && c < 127) ? c : '.';
    }
    return text;
}

// Turns the flag word into a JSON array of names. Bits missing from the table add no name, which
// is why gather stores the raw number beside the list; with no known bit set the array is empty
// rather than null.
nlohmann::json flagNames(int32_t flags)
{
    nlohmann::json names = nlohmann::json::array();
    const std::pair<int32_t, const char*> known[] = {
        {vst2::effFlagsHasEditor, "hasEditor"},         {vst2::effFlagsCanReplacing, "canReplacing"},
        {vst2::effFlagsProgramChunks, "programChunks"}, {vst2::effFlagsIsSynth, "isSynth"},
        {vst2::effFlagsNoSoundInStop, "noSoundInStop"}, {vst2::effFlagsCanDoubleReplacing, "canDoubleReplacing"}};
    // Each entry is tested on its own, so the names come out in table order, not in bit order.
    for (const auto& [bit, name] : known)
        if (flags & bit)
            names.push_back(name);
    return names;
}

// Formats a number for the text table with up to six significant digits and no trailing zeros:
// 440.0 gives "440" and 1.0/3 gives "0.333333". The JSON output does not pass through here and
// keeps the full value.
std::string number(double value)
{
    // The longest %g text, such as -1.23457e-308, has 13 characters, so 32 bytes leave ample room.
    char text[32];
    std::snprintf(text, sizeof text, "%g", value);
    return text;
}

// Text the plug-in handed back may be any bytes: keep what is valid UTF-8-ish
// printable, so the JSON stays valid.
std::string clean(const std::string& text)
{
    // The replacement works byte by byte: the length stays the same, and a character of several
    // UTF-8 bytes becomes as many question marks. Tabs and line breaks are replaced as well, so a
    // name cannot break up the text table.
    std::string out;
    for (unsigned char c : text)
        out += (c >= 32 && c < 127) ? static_cast<char>(c) : '?';
    return out;
}

// Collects everything the command prints into one object. The host is not const because reading
// the display texts of undescribed parameters means setting them; each is restored within its own
// loop pass.
nlohmann::json gather(PluginHost& host, const ParameterTable& table)
{
    const vst2::AEffect& effect = host.effect();
    nlohmann::json info;
    info["path"] = host.path();
    info["name"] = clean(host.effectName());
    info["vendor"] = clean(host.vendorString());
    info["product"] = clean(host.productString());
    info["vendorVersion"] = host.dispatch(vst2::effGetVendorVersion);
    info["vstVersion"] = host.dispatch(vst2::effGetVstVersion);
    // Stored as unsigned because printText reads it back as uint32_t for %u; an ID of -1 appears
    // as 4294967295 in both outputs.
    info["uniqueId"] = static_cast<uint32_t>(effect.uniqueID);
    info["uniqueIdText"] = fourCcText(effect.uniqueID);
    info["version"] = effect.version;
    const intptr_t category = host.dispatch(vst2::effGetPlugCategory);
    // Only the two categories tested here get a word; another one keeps its number, so 5 reads
    // "other (5)".
    info["category"] = category == vst2::kPlugCategSynth    ? "synth"
                       : category == vst2::kPlugCategEffect ? "effect"
                                                            : "other (" + std::to_string(category) + ")";
    // Two pairs that each start with a string make nlohmann::json build an object here, not an
    // array of arrays.
    info["flags"] = {{"value", effect.flags}, {"names", flagNames(effect.flags)}};
    info["numInputs"] = effect.numInputs;
    info["numOutputs"] = effect.numOutputs;
    info["midiInputChannels"] = host.dispatch(vst2::effGetNumMidiInputChannels);
    info["midiOutputChannels"] = host.dispatch(vst2::effGetNumMidiOutputChannels);
    info["initialDelay"] = effect.initialDelay;
    info["tailSize"] = host.dispatch(vst2::effGetTailSize);
    nlohmann::json canDo = nlohmann::json::object();
    for (const char* text : kCapabilities) {
        // The capability text is passed through a writable pointer, so each query gets its own
        // copy and the string literal is never exposed to the plug-in.
        std::string copy = text;
        // The raw answer is kept, since its sign matters: printText reads above 0 as yes, below 0
        // as no and 0 as no answer.
        canDo[text] = host.dispatch(vst2::effCanDo, 0, 0, copy.data());
    }
    info["canDo"] = canDo;
    nlohmann::json programs = nlohmann::json::array();
    for (const std::string& name : programNames(host))
        programs.push_back(clean(name));
    info["programs"] = programs;
    info["currentProgram"] = host.dispatch(vst2::effGetProgram);
    // Read once for all parameters, ahead of the loop that moves undescribed ones to their ends.
    // An empty result means no plain values are to be had, and described parameters then get a
    // null value.
    const std::vector<float> plain = readPlainValues(host, effect.numParams);
    nlohmann::json params = nlohmann::json::array();
    for (const ParamEntry& p : table.entries()) {
        nlohmann::json entry;
        entry["index"] = p.index;
        // A missing id is written as null, not as an empty string; printText shows it as a dash.
        entry["id"] = p.id.empty() ? nullptr : nlohmann::json(p.id);
        entry["name"] = clean(p.name);
        entry["unit"] = clean(p.unit);
        // Taken before the parameter is moved below, because it serves both as the reported
        // position and as the value to restore.
        const float normalized = host.getParameter(p.index);
        // The two branches leave different keys: kind, and choices where there are any, exist only
        // for a described parameter, displayRange only for an undescribed one. printText tells
        // them apart by those keys.
        if (p.described) {
            entry["kind"] = p.kind;
            entry["min"] = p.min;
            entry["max"] = p.max;
            entry["default"] = p.defaultValue;
            if (!p.choices.empty())
                entry["choices"] = p.choices;
            // The vector is indexed by the parameter's own index, not by its place in the table,
            // so the two need not agree.
            entry["value"] =
                plain.empty() ? nlohmann::json(nullptr) : nlohmann::json(plain[static_cast<size_t>(p.index)]);
        } else {
            // Without a descriptor the range is the normalized one, and what
            // the display shows at either end says what it stands for (the
            // unit belongs to those texts, not to 0 and 1); the default is
            // what a fresh instance holds.
            entry["min"] = 0.0;
            entry["max"] = 1.0;
            // The low text must be read before the parameter moves to the top, as the display
            // belongs to the position held at the time of the call.
            host.setParameter(p.index, 0.0f);
            const std::string low = clean(host.dispatchText(vst2::effGetParamDisplay, p.index));
            host.setParameter(p.index, 1.0f);
            const std::string high = clean(host.dispatchText(vst2::effGetParamDisplay, p.index));
            // Without this step the display read below, and the plug-in itself, would stay at the
            // maximum after the probe.
            host.setParameter(p.index, normalized);
            // Exactly two texts, low then high; printText takes them as elements 0 and 1.
            entry["displayRange"] = {trimmed(low), trimmed(high)};
            entry["default"] = nullptr;
            entry["value"] = normalized;
        }
        entry["normalized"] = normalized;
        // Asked after the restore, so the text matches the normalized value stored just above for
        // both kinds of parameter.
        entry["display"] = clean(host.dispatchText(vst2::effGetParamDisplay, p.index));
        entry["automatable"] = host.dispatch(vst2::effCanBeAutomated, p.index) != 0;
        params.push_back(entry);
    }
    info["parameters"] = params;
    // Always present, null when the table has no descriptor, so a reader of the JSON need not test
    // for the key.
    info["descriptor"] = table.descriptor() ? *table.descriptor() : nlohmann::json(nullptr);
    info["format"] = host.lv2() ? "lv2" : "vst2";
    // The lv2 key exists only for an LV2 plug-in. printText tests for the key itself, so storing
    // null here instead would send it down the wrong branch.
    if (host.lv2())
        info["lv2"] = host.lv2()->describe();
    return info;
}

// Lays out gather's object as text. The object is const, and nlohmann::json does not define
// operator[] on a const object for a key that is absent; optional keys are therefore tested with
// contains first, and the rest must always be set by gather. fresh only decides whether the table
// heading says that settings were applied beforehand.
void printText(const nlohmann::json& info, bool fresh)
{
    // The strings made by get live until the end of the whole printf statement, which is why
    // c_str() on these temporaries is valid here but would not be if the pointer were stored
    // first.
    std::printf("%s\n  %s\n", info["name"].get<std::string>().c_str(), info["path"].get<std::string>().c_str());
    std::printf("  vendor %s, product %s, vendor version %lld, VST %lld\n", info["vendor"].get<std::string>().c_str(),
                info["product"].get<std::string>().c_str(), info["vendorVersion"].get<long long>(),
                info["vstVersion"].get<long long>());
    std::printf("  unique ID '%s' (%u), version %d, category %s\n", info["uniqueIdText"].get<std::string>().c_str(),
                info["uniqueId"].get<uint32_t>(), info["version"].get<int>(),
                info["category"].get<std::string>().c_str());
    std::string flags;
    for (const auto& name : info["flags"]["names"])
        flags.append(" ").append(name.get<std::string>());
    std::printf("  flags %d:%s\n", info["flags"]["value"].get<int>(), flags.c_str());
    std::printf("  audio %d in, %d out; MIDI %lld in, %lld out channels; initial delay %d; tail %lld\n",
                info["numInputs"].get<int>(), info["numOutputs"].get<int>(), info["midiInputChannels"].get<long long>(),
                info["midiOutputChannels"].get<long long>(), info["initialDelay"].get<int>(),
                info["tailSize"].get<long long>());
    std::string yes, no, unknown;
    // Every capability lands in exactly one of the three lists, each name with a space in front; a
    // list that stays empty is printed as a dash.
    for (const auto& [text, answer] : info["canDo"].items())
        (answer.get<long long>() > 0 ? yes : answer.get<long long>() < 0 ? no : unknown).append(" ").append(text);
    std::printf("  can do:%s\n  cannot:%s\n  no answer:%s\n", yes.empty() ? " -" : yes.c_str(),
                no.empty() ? " -" : no.c_str(), unknown.empty() ? " -" : unknown.c_str());
    std::printf("  programs (%zu, current %lld):", info["programs"].size(), info["currentProgram"].get<long long>());
    // Starting at the full width makes the first program break the line, so the list begins on its
    // own indented line. With no programs nothing is broken.
    size_t column = kProgramLineWidth;
    int programNumber = 0;
    for (const auto& name : info["programs"]) {
        // The number is the program's position from 0, counted here because the JSON array holds
        // only names.
        const std::string item = std::to_string(programNumber++) + " '" + name.get<std::string>() + "'";
        // The 2 stands for the two spaces printed before each item. For example, "0 'Init'" has 8
        // characters and takes 10 columns, moving column from 3 to 13. An item wider than the
        // whole line still gets printed, alone on its line.
        if (column + item.size() + 2 > kProgramLineWidth) {
            std::printf("\n   ");
            column = 3;
        }
        std::printf("  %s", item.c_str());
        column += item.size() + 2;
    }
    std::printf("\n  descriptor: %s\n\n", info.contains("lv2")           ? "from the plug-in's Turtle (LV2 ports)"
                                          : info["descriptor"].is_null() ? "none (names from effGetParamName)"
                                                                         : "yes ('MPcs' JSON)");
    if (info.contains("lv2"))
        lv2::printDescription(info["lv2"]);
    std::printf("parameters (%zu)%s:\n", info["parameters"].size(), fresh ? "" : ", after --program/--state/--set");
    std::printf("%5s  %-16s %-18s %-5s %-22s %-10s %-10s %s\n", "index", "id", "name", "unit", "range", "default",
                "value", "display");
    for (const auto& p : info["parameters"]) {
        // Normalized positions are marked @, as --set takes them, with the
        // displays they stand for.
        std::string range = p.contains("displayRange")
                                ? std::string("@0..1: ")
                                      .append(p["displayRange"][0].get<std::string>())
                                      .append(" .. ")
                                      .append(p["displayRange"][1].get<std::string>())
                                : number(p["min"].get<double>()) + " .. " + number(p["max"].get<double>());
        // The range column gathers up to three parts: the limits, the kind and the number of
        // choices in brackets, so four choices end in "(4)". The choice names themselves appear
        // only in the JSON.
        if (p.contains("kind"))
            range.append(" ").append(p["kind"].get<std::string>());
        if (p.contains("choices"))
            range.append(" (").append(std::to_string(p["choices"].size())).append(")");
        const std::string def = p["default"].is_null() ? "-" : number(p["default"].get<double>());
        // A dash stands for a described parameter whose plain value could not be read. The @ marks
        // a normalized position, so 0.5 of an undescribed parameter prints as "@0.5" and is not
        // mistaken for a value in its unit.
        const std::string value = p["value"].is_null() ? "-"
                                  : p.contains("displayRange")
                                      ? std::string("@").append(number(p["value"].get<double>()))
                                      : number(p["value"].get<double>());
        std::printf("%5d  %-16s %-18s %-5s %-22s %-10s %-10s %s\n", p["index"].get<int>(),
                    p["id"].is_null() ? "-" : p["id"].get<std::string>().c_str(), p["name"].get<std::string>().c_str(),
                    p["unit"].get<std::string>().c_str(), range.c_str(), def.c_str(), value.c_str(),
                    p["display"].get<std::string>().c_str());
    }
}

}  // namespace

// Runs the command: options, then the plug-in, then gather, then one of the two outputs. Usage and
// load errors leave as ToolError for the caller to report; a normal return means everything was
// printed.
int runInfo(const CommandArgs& argv)
{
    std::vector<OptionDef> optionDefs = pluginOptions();
    optionDefs.push_back({"--json", "", false, false});
    const Arguments args(argv, optionDefs, "info");
    if (args.help()) {
        std::fputs(kHelp, stdout);
        return kExitOk;
    }
    if (!args.positionals().empty())
        throw ToolError(kExitUsage, "info: unexpected argument '" + args.positionals()[0] + "'");
    // Declared outside the try block because the host must outlive it: the table and gather below
    // still use it.
    std::unique_ptr<PluginHost> host;
    try {
        host = openPlugin(args, 48000, 128);
    } catch (const ToolError& error) {
        // An LV2 plug-in that cannot be made (a feature the tool lacks) is
        // still described from its Turtle: its ports, presets and features.
        if (error.code() == kExitPluginLoad)
            lv2::printUnopened(resolvePlugin(args.value("--plugin"), parsePluginFormat(args.value("--plugin-format"))),
                               args.flag("--json"));
        // Rethrown even after a description was printed, so the command still ends with the
        // original load error.
        throw;
    }
    const ParameterTable table = ParameterTable::read(*host);
    const nlohmann::json info = gather(*host, table);
    // Strings such as the path, ids, choices and the descriptor are stored without passing through
    // clean. With the replace handler, invalid UTF-8 among them becomes a replacement character;
    // the default handler would throw and nothing would be printed.
    if (args.flag("--json"))
        std::printf("%s\n", info.dump(2, ' ', false, nlohmann::json::error_handler_t::replace).c_str());
    else
        printText(info, !args.flag("--set") && !args.flag("--state") && !args.flag("--program"));
    return kExitOk;
}

}  // namespace qlume
