/*
 * Turns the parsed options into a chain that is ready to use. The paths are resolved first,
 * because their count is the chain size that each "K:" prefix is checked against. The options are
 * then sorted into one PluginSetup per position, and the set-ups are applied once every plug-in
 * has been added. Bad input surfaces as a ToolError, and a failure during set-up of a longer chain
 * also gets the plug-in's position and name.
 */
#include "tools/qlume/ChainSetup.h"

#include <algorithm>
#include <cctype>

#include "tools/qlume/PluginFinder.h"
#include "tools/qlume/ToolError.h"

namespace qlume {

// With chainSize 2, "2:mix=50" gives position 1 and "mix=50", while "3:mix=50" throws. A prefix
// that is not all digits, as in "C:name", leaves the text whole for position 0.
Addressed splitPosition(const std::string& text, size_t chainSize, const std::string& option, bool assignment)
{
    // A colon after the '=' belongs to the value: "mix=1:2" is searched only as "mix" and stays
    // whole.
    const size_t searchEnd = assignment ? text.find('=') : std::string::npos;
    const size_t colon = text.substr(0, searchEnd).find(':');
    // The test for colon 0 matters because all_of is true for an empty range, and stoul would then
    // throw on empty digits.
    if (colon == std::string::npos || colon == 0 ||
        !std::all_of(text.begin(), text.begin() + static_cast<std::ptrdiff_t>(colon),
                     [](unsigned char c) { return std::isdigit(c); }))
        return {0, text};
    const std::string digits = text.substr(0, colon);
    // More than six digits become 0, which the range check refuses, so stoul cannot overflow.
    const unsigned long k = digits.size() > 6 ? 0 : std::stoul(digits);
    if (k < 1 || k > chainSize)
        throw ToolError(kExitUsage, option + " " + text + ": the chain has " + std::to_string(chainSize) +
                                        (chainSize == 1 ? " plug-in" : " plug-ins") + ", so K: goes from 1 to " +
                                        std::to_string(chainSize));
    return {static_cast<size_t>(k - 1), text.substr(colon + 1)};
}

// chainSize must be at least 1, since values without a prefix go to setups[0].
std::vector<PluginSetup> chainSetups(const Arguments& args, size_t chainSize)
{
    std::vector<PluginSetup> setups(chainSize);
    for (const std::string& state : args.values("--state")) {
        const Addressed a = splitPosition(state, chainSize, "--state", false);
        // Duplicates are judged per position: "1:a" with "2:b" passes, but "a" with "1:b"
        // collides.
        if (setups[a.position].state)
            throw ToolError(kExitUsage, "--state given twice for plug-in " + std::to_string(a.position + 1));
        setups[a.position].state = a.text;
    }
    for (const std::string& preset : args.values("--preset")) {
        const Addressed a = splitPosition(preset, chainSize, "--preset", false);
        if (setups[a.position].preset)
            throw ToolError(kExitUsage, "--preset given twice for plug-in " + std::to_string(a.position + 1));
        setups[a.position].preset = a.text;
    }
    for (const std::string& setting : args.values("--set")) {
        const Addressed a = splitPosition(setting, chainSize, "--set", true);
        // Settings may repeat and keep their command-line order.
        setups[a.position].settings.push_back(a.text);
    }
    for (const std::string& program : args.values("--program")) {
        const Addressed a = splitPosition(program, chainSize, "--program", false);
        if (setups[a.position].program)
            throw ToolError(kExitUsage, "--program given twice for plug-in " + std::to_string(a.position + 1));
        setups[a.position].program = a.text;
    }
    // Runs after all options are gathered, so the check sees each set-up whole.
    for (PluginSetup& setup : setups) {
        checkStateSources(setup);
        setup.clamp = args.flag("--clamp");
        setup.verbose = args.flag("--verbose");
    }
    return setups;
}

std::unique_ptr<Chain> openChain(const Arguments& args, double sampleRate, int32_t blockSize)
{
    // Every name is resolved before anything loads, so a typo costs no plug-in start.
    const std::vector<std::string> paths = chainPaths(args);
    const std::vector<PluginSetup> setups = chainSetups(args, paths.size());
    auto chain = std::make_unique<Chain>(sampleRate, blockSize);
    for (const std::string& path : paths)
        chain->add(path);
    setUpChain(*chain, setups);
    return chain;
}

std::vector<std::string> chainPaths(const Arguments& args)
{
    // The default name goes through the same resolving as a given one, and the result is not
    // empty.
    std::vector<std::string> plugins = args.values("--plugin");
    if (plugins.empty())
        plugins.push_back("qlume");
    std::vector<std::string> paths;
    const PluginFormat format = parsePluginFormat(args.value("--plugin-format"));
    for (const std::string& plugin : plugins)
        paths.push_back(resolvePlugin(plugin, format));
    return paths;
}

void setUpChain(Chain& chain, const std::vector<PluginSetup>& setups)
{
    for (size_t k = 0; k < chain.size() && k < setups.size(); ++k) {
        try {
            setUpPlugin(chain.plugin(k), setups[k]);
        } catch (const ToolError& error) {
            // A lone plug-in's error passes unchanged; in a longer chain only the message grows
            // and the exit code is kept.
            if (chain.size() == 1)
                throw;
            // In a chain the message says which plug-in it is about.
            throw ToolError(error.code(),
                            "plug-in " + std::to_string(k + 1) + " ('" + chain.name(k) + "'): " + error.what());
        }
    }
}

}  // namespace qlume
