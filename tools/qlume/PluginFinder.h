// Finds a VST 2 plug-in library from a path or a name, the way Linux hosts
// look for them: VST_PATH and LXVST_PATH (colon-separated), then ~/.vst,
// /usr/local/lib/vst, /usr/lib/vst, ~/.lxvst, /usr/local/lib/lxvst and
// /usr/lib/lxvst, each searched recursively.
#pragma once

#include <optional>
#include <string>
#include <vector>

namespace qlume {

// The folders searched for a plug-in given by name, in search order.
std::vector<std::string> pluginSearchDirs();

// Where a plug-in named "name" (with or without ".so") lives, if anywhere in dirs.
std::optional<std::string> findPluginByName(const std::string& name, const std::vector<std::string>& dirs);

// The stems of the library files in dirs closest to name (at most count), for
// a name that was not found.
std::vector<std::string> closestPluginNames(const std::string& name, const std::vector<std::string>& dirs,
                                            size_t count);

// Which plug-in formats a --plugin may name (--plugin-format, or a "vst2:"
// or "lv2:" in front of the name).
enum class PluginFormat { any, vst2, lv2 };
// --plugin-format's value; throws ToolError(kExitUsage) for another word.
PluginFormat parsePluginFormat(const std::optional<std::string>& text);

// Resolves --plugin: an existing path is taken as it is, an LV2 URI or
// bundle folder is an LV2 plug-in, anything else is a name, looked up among
// the VST 2 libraries and the LV2 plug-ins (lv2/Lv2World.h); a name both
// know is refused unless a prefix or the format picks one. LV2 plug-ins come
// back as "lv2:URI". Without one (and for "qlume" unless LV2 is asked for),
// resolveOwnPlugin for this tool's own target. Throws
// ToolError(kExitPluginLoad) listing every place searched when nothing is found.
std::string resolvePlugin(const std::optional<std::string>& given, PluginFormat format = PluginFormat::any);

// The Q-LUME library built for arch (x86_64, aarch64 or armv7): in the build
// tree beside this tool or the sibling tree build/<arch>, under the install
// prefix, then qlume-<arch>.so by name in the search folders. Throws
// ToolError(kExitPluginLoad) listing every place searched when nothing is found.
std::string resolveOwnPlugin(const std::string& arch);

// The folder of the running program (empty when /proc/self/exe cannot be read).
std::string executableDir();

// Default plug-in file name of this build: qlume-<arch>.so.
std::string defaultPluginFileName();

// Plug-in file name of a target: qlume-<arch>.so.
std::string pluginFileName(const std::string& arch);

}  // namespace qlume
