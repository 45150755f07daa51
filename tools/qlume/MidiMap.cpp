/*
 * Carries MIDI controller mappings between a JSON file and a ControlSurface. readMidiMap checks
 * the document and turns its channel and plug-in numbers, which count from 1, into 0-based
 * entries; applyMidiMap looks up their parameters in the running chain and maps them. writeMidiMap
 * goes the other way and adds 1 again. Parameters are stored by id where there is one, while the
 * surface maps them by index, so the lookup has to happen against the actual chain.
 */
#include "tools/qlume/MidiMap.h"

#include <unistd.h>

#include <cerrno>
#include <filesystem>

#include <nlohmann/json.hpp>

#include "tools/qlume/InputFile.h"
#include "tools/qlume/TemporaryFile.h"
#include "tools/qlume/ToolError.h"

namespace qlume {

namespace {

using nlohmann::json;

// A map of every controller on every channel is about 200 KiB as JSON.
constexpr size_t kMaxMidiMapBytes = 1024 * 1024;
constexpr int32_t kChannels = 16;
constexpr int32_t kControllers = 128;

}  // namespace

std::vector<MidiMapEntry> readMidiMap(const std::string& path)
{
    std::error_code missing;
    if (!std::filesystem::exists(path, missing)) {
        // Made when play ends: a folder that is not there would lose what was learned.
        const std::filesystem::path folder = std::filesystem::path(path).parent_path();
        if (!folder.empty() && !std::filesystem::is_directory(folder, missing))
            throw ToolError(kExitFile, "the folder of the MIDI map " + path + " does not exist");
        return {};
    }
    const std::vector<uint8_t> bytes = readInputFile(path, kMaxMidiMapBytes);
    // Broken JSON gives a discarded value instead of an exception and then fails the is_object
    // test below.
    const json document = json::parse(bytes.begin(), bytes.end(), nullptr, false);
    auto malformed = [&path](const std::string& why) {
        return ToolError(kExitFile, "the MIDI map " + path + " " + why +
                                        " (it holds {\"controllers\": [{\"channel\": 1..16, \"cc\": 0..127, "
                                        "\"plugin\": 1.., \"parameter\": ID}, ...]})");
    };
    // contains has to come before the [] access: on a const document, [] with an absent key is not
    // allowed.
    if (!document.is_object() || !document.contains("controllers") || !document["controllers"].is_array())
        throw malformed("is not a MIDI map");
    std::vector<MidiMapEntry> entries;
    size_t n = 0;
    for (const json& item : document["controllers"]) {
        ++n;
        const std::string which = "entry " + std::to_string(n);
        if (!item.is_object())
            throw malformed("has an " + which + " that is not an object");
        // Checks the range as the file counts it, before the callers subtract 1: channel 16 passes
        // and becomes 15, channel 0 is refused. Each upper limit fits 32 bits, so the cast loses
        // nothing. Numbers written as 74.0 or "74" are not integers here.
        auto number = [&](const char* key, int64_t low, int64_t high) {
            if (!item.contains(key) || !item[key].is_number_integer() || item[key].get<int64_t>() < low ||
                item[key].get<int64_t>() > high)
                throw malformed("has no " + std::string(key) + " from " + std::to_string(low) + " to " +
                                std::to_string(high) + " in " + which);
            return static_cast<int32_t>(item[key].get<int64_t>());
        };
        MidiMapEntry entry;
        entry.channel = number("channel", 1, kChannels) - 1;
        entry.cc = number("cc", 0, kControllers - 1);
        entry.plugin = number("plugin", 1, INT32_MAX) - 1;
        // Both forms end up as text, so an index of 7 becomes "7" and goes through the same lookup
        // as an id. The name is not read back.
        if (item.contains("parameter") && item["parameter"].is_string())
            entry.parameter = item["parameter"].get<std::string>();
        else if (item.contains("parameter") && item["parameter"].is_number_integer() &&
                 item["parameter"].get<int64_t>() >= 0)
            entry.parameter = std::to_string(item["parameter"].get<int64_t>());
        else
            throw malformed("has no parameter (an id or an index) in " + which);
        entries.push_back(std::move(entry));
    }
    return entries;
}

// Works entry by entry, so when one is refused the entries before it are already mapped.
void applyMidiMap(ControlSurface& surface, const std::vector<MidiMapEntry>& entries, const std::string& path)
{
    const auto chain = static_cast<int32_t>(surface.plugins().size());
    for (const MidiMapEntry& entry : entries) {
        const std::string where = "the MIDI map " + path + " maps CC " + std::to_string(entry.cc) + " on channel " +
                                  std::to_string(entry.channel + 1) + " to ";
        // Plug-ins are 0-based here: with a chain of 2, entry.plugin 2 is refused and reported as
        // plug-in 3.
        if (entry.plugin >= chain)
            throw ToolError(kExitUsage, where + "plug-in " + std::to_string(entry.plugin + 1) + ", but the chain has " +
                                            std::to_string(chain));
        LiveValue value;
        try {
            // The lookup serves to turn the id or index text into the parameter's index, and its
            // error is reported again with the place in the map.
            value = surface.get(entry.plugin, entry.parameter);
        } catch (const ToolError& error) {
            throw ToolError(kExitUsage, where + "'" + entry.parameter + "': " + error.what());
        }
        surface.map({entry.plugin, value.index, entry.channel, entry.cc});
    }
}

void writeMidiMap(ControlSurface& surface, const std::string& path)
{
    json list = json::array();
    std::vector<std::vector<ParamEntry>> tables;
    for (const MidiMapping& m : surface.mappings()) {
        // tables[i] holds the parameters of plug-in i, fetched once when first needed. A first
        // mapping on plug-in 2 fetches 0, 1 and 2; a later one on plug-in 1 fetches nothing.
        while (tables.size() <= static_cast<size_t>(m.plugin))
            tables.push_back(surface.parameters(static_cast<int32_t>(tables.size())));
        const ParamEntry& p = tables[static_cast<size_t>(m.plugin)][static_cast<size_t>(m.index)];
        json entry = {{"channel", m.channel + 1}, {"cc", m.cc}, {"plugin", m.plugin + 1}};
        entry["parameter"] = p.id.empty() ? json(p.index) : json(p.id);
        entry["name"] = p.name;
        list.push_back(std::move(entry));
    }
    // A plug-in's name may hold bytes that are not UTF-8. They are replaced, where the default
    // handling would throw.
    const std::string text =
        json{{"controllers", std::move(list)}}.dump(2, ' ', false, json::error_handler_t::replace) + "\n";
    TemporaryFile file(path);
    const int fd = file.releaseDescriptor();
    size_t done = 0;
    // write may take part of the text or be interrupted by a signal, so the loop goes on from
    // done. A result of 0 counts as a failure, or the loop might not end.
    while (done < text.size()) {
        const ssize_t n = ::write(fd, text.data() + done, text.size() - done);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0) {
            ::close(fd);
            throw ToolError(kExitFile, "cannot write the MIDI map " + path);
        }
        done += static_cast<size_t>(n);
    }
    // close can report a write error that came late, so it is checked before commit puts the new
    // file in place.
    if (::close(fd) != 0)
        throw ToolError(kExitFile, "cannot write the MIDI map " + path);
    file.commit();
}

}  // namespace qlume
