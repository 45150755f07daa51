/*
 * Reads the names of a plug-in's programs, finds one by number or text, and switches to it.
 * selectProgram ties the parts together: it gets the names when the text is not a number, lets
 * findProgram choose an index, sends the switch and reads the current program back. Where names
 * can be had only by stepping through the programs, programNames saves the current program's state
 * first and puts it back afterwards. findProgram works on plain data and needs no plug-in.
 */
#include "tools/qlume/Programs.h"
#include "Text.h"

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <optional>

#include "tools/qlume/Parameters.h"
#include "tools/qlume/StateFile.h"
#include "tools/qlume/ToolError.h"

namespace qlume {

namespace {

// Names shown in a message about a name that is not there.
constexpr size_t kNearestShown = 5;
// effGetChunk index of the current program's state.
constexpr int32_t kProgramChunk = 1;

// What selecting programs would overwrite: the chunk, or every parameter.
struct Snapshot {
    std::vector<uint8_t> chunk;
    std::vector<float> values;
};

Snapshot takeSnapshot(PluginHost& host)
{
    Snapshot snapshot;
    if (host.hasChunks()) {
        void* data = nullptr;
        // The plug-in stores the address of its own buffer in data and returns the size; the bytes
        // are copied, since later calls may change or release that buffer.
        const intptr_t size = host.dispatch(vst2::effGetChunk, kProgramChunk, 0, &data);
        // An empty, missing or oversized chunk is not an error here: the snapshot falls back to
        // the parameter values.
        if (size > 0 && data && size <= static_cast<intptr_t>(kMaxChunkBytes)) {
            const auto* bytes = static_cast<const uint8_t*>(data);
            snapshot.chunk.assign(bytes, bytes + size);
            return snapshot;
        }
    }
    for (int32_t i = 0; i < host.numParams(); ++i)
        snapshot.values.push_back(host.getParameter(i));
    return snapshot;
}

void restoreSnapshot(PluginHost& host, Snapshot& snapshot)
{
    // An empty chunk is the mark that takeSnapshot stored parameter values instead, so one of the
    // two ways is used, not both.
    if (!snapshot.chunk.empty()) {
        host.dispatch(vst2::effSetChunk, kProgramChunk, static_cast<intptr_t>(snapshot.chunk.size()),
                      snapshot.chunk.data());
        return;
    }
    for (size_t i = 0; i < snapshot.values.size(); ++i)
        host.setParameter(static_cast<int32_t>(i), snapshot.values[i]);
}

}  // namespace

std::vector<std::string> programNames(PluginHost& host)
{
    const int32_t count = host.effect().numPrograms;
    std::vector<std::string> names;
    bool anyName = false;
    for (int32_t i = 0; i < count; ++i) {
        intptr_t answer = 0;
        names.push_back(host.dispatchText(vst2::effGetProgramNameIndexed, i, &answer));
        anyName = anyName || (answer != 0 && !names.back().empty());
    }
    // One usable indexed name is enough to trust this way of asking; programs that answered with
    // nothing then keep an empty name.
    if (anyName || count == 0)
        return names;
    const auto current = static_cast<int32_t>(host.dispatch(vst2::effGetProgram));
    Snapshot snapshot = takeSnapshot(host);
    for (int32_t i = 0; i < count; ++i) {
        host.dispatch(vst2::effSetProgram, 0, i);
        names[static_cast<size_t>(i)] = host.dispatchText(vst2::effGetProgramName);
    }
    // The program goes back first and the state second: selecting a program loads its stored
    // values and would wipe out a state restored before it.
    host.dispatch(vst2::effSetProgram, 0, current);
    restoreSnapshot(host, snapshot);
    return names;
}

bool isProgramNumber(const std::string& which)
{
    return !which.empty() && std::all_of(which.begin(), which.end(), [](unsigned char c) { return std::isdigit(c); });
}

int32_t findProgram(const std::vector<std::string>& names, int32_t count, const std::string& which,
                    const std::string& option)
{
    std::optional<int32_t> index;
    if (isProgramNumber(which)) {
        // Nine digits reach 999999999 at most, which fits int32_t. Longer texts are refused
        // unparsed, so "003" finds program 3 but "0000000003" does not.
        const long number = which.size() > 9 ? -1 : std::strtol(which.c_str(), nullptr, 10);
        if (number < 0 || number >= count)
            throw ToolError(kExitUsage,
                            option + " " + which + ": there is no program " + which +
                                (count > 0 ? "; the plug-in's programs are 0 to " + std::to_string(count - 1)
                                           : "; the plug-in has no programs"));
        return static_cast<int32_t>(number);
    }
    for (size_t i = 0; i < names.size() && !index; ++i)
        if (names[i] == which)
            index = static_cast<int32_t>(i);
    // Tried after the exact comparison has failed: with programs "Pad" and "PAD", "PAD" finds the
    // second, while "pad" fits both and is refused.
    if (!index) {
        std::vector<int32_t> matches;
        for (size_t i = 0; i < names.size(); ++i)
            if (lowerCase(names[i]) == lowerCase(which))
                matches.push_back(static_cast<int32_t>(i));
        if (matches.size() > 1)
            throw ToolError(kExitUsage, option + " " + which + ": " + std::to_string(matches.size()) +
                                            " programs have that name ignoring case (the first is number " +
                                            std::to_string(matches[0]) + "); give its exact name or number");
        if (matches.size() == 1)
            index = matches[0];
    }
    if (!index) {
        std::vector<std::pair<size_t, size_t>> scored;
        for (size_t i = 0; i < names.size(); ++i)
            if (!names[i].empty())
                scored.push_back({editDistance(which, names[i]), i});
        // Pairs sort by distance and then by index, so equally near names are listed in program
        // order.
        std::stable_sort(scored.begin(), scored.end());
        std::string nearest;
        for (size_t k = 0; k < scored.size() && k < kNearestShown; ++k)
            nearest += (k ? ", " : "") + std::to_string(scored[k].second) + " '" + names[scored[k].second] + "'";
        throw ToolError(kExitUsage, option + " " + which + ": no program has that name" +
                                        (nearest.empty() ? "" : "; nearest: " + nearest));
    }
    return *index;
}

void selectProgram(PluginHost& host, const std::string& which)
{
    const int32_t count = host.effect().numPrograms;
    // A number skips programNames, which may have to switch through all programs. A program whose
    // name is all digits can therefore be chosen by its number but not by that name.
    const std::optional<int32_t> index = findProgram(
        isProgramNumber(which) ? std::vector<std::string>{} : programNames(host), count, which, "--program");
    host.dispatch(vst2::effSetProgram, 0, *index);
    // effSetProgram's own result tells nothing here, so the switch counts as done when the plug-in
    // reports the new index.
    const intptr_t now = host.dispatch(vst2::effGetProgram);
    if (now != *index)
        throw ToolError(kExitPluginRefused, "--program " + which + ": the plug-in stayed on program " +
                                                std::to_string(now) + " instead of switching to " +
                                                std::to_string(*index));
}

}  // namespace qlume
