// What the rest of the tool sees of the LV2 host. The host itself (lilv and
// its libraries, Lv2Plugin.h and Lv2World.h) is the tool's lv2 module
// (Module.h), opened the first time an LV2 plug-in is looked up or loaded,
// so a command that hosts only VST 2 plug-ins never loads lilv.
#pragma once

#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "host/Vst2Abi.h"
#include "tools/qlume/PluginHost.h"
#include "tools/qlume/lv2/Lv2Path.h"

namespace qlume::lv2 {

// An LV2 plug-in behind its plug-in record (PluginHost::lv2()): what the
// commands ask of it beyond the record's VST 2 calls.
class Lv2Hosted : public ForeignRecord {
public:
    Lv2Hosted* lv2() override { return this; }
    virtual const std::string& uri() const = 0;
    virtual const std::string& name() const = 0;
    // Ports, presets, features and the notes of the set-up, for qlume info.
    virtual nlohmann::json describe() = 0;
    // What the set-up does with ports the chain does not use, one line each (for -v).
    virtual std::vector<std::string> notes() const = 0;
    // Presets by label (exact, or ignoring case when unique) or URI.
    virtual void loadPreset(const std::string& labelOrUri) = 0;
    // An LV2 preset bundle: FILE.ttl with a manifest.ttl beside it, files
    // the state names copied into that folder.
    virtual void saveStateFile(const std::string& path) = 0;
    virtual void loadStateFile(const std::string& path) = 0;
};

// Lets PluginHost::load open "lv2:URI" paths (through the module): called
// once at the tool's start.
void installLv2Host();

// Each of the following opens the module: the tool's definitions call the
// module's own, which do the work.
// The folders lilv searches, for messages.
std::vector<std::string> searchPath();

// A plug-in given as an LV2 URI ("http://...", "urn:..."), a bundle folder,
// or a name: its "lv2:URI", or nothing when nothing matches. A name is
// matched ignoring case on the plug-in's name, then on the last part of its
// URI ("#stereo", ".../parEQ"), then on its bundle's folder name ("fil4");
// several plug-ins matching at the first level that has any is an error
// listing them (ToolError kExitPluginLoad), and so is a bundle folder whose
// Turtle defines no plug-in or several. Without readNames the names are not
// looked at: reading them means reading every plug-in's whole description
// (a second or so for a few hundred plug-ins), where the URIs and bundles
// come from the manifests alone.
std::optional<std::string> find(const std::string& given, bool readNames = true);
// Names (and URIs) closest to the given one (a few edits away, or holding
// it), for "not found" messages.
std::vector<std::string> closestNames(const std::string& given, size_t count);

// Prints describe()'s ports, presets and features for qlume info.
void printDescription(const nlohmann::json& description);
// For qlume info on a plug-in that did not open: where path is an LV2
// plug-in whose Turtle can be read, prints its description (as JSON, or as
// text) so the features it lacks can be seen; nothing otherwise.
void printUnopened(const std::string& path, bool json);

// The module's table (Module.h).
struct Lv2Module {
    std::unique_ptr<ForeignRecord> (*open)(const std::string& uri, vst2::AudioMasterCallback master);
    std::optional<std::string> (*find)(const std::string& given, bool readNames);
    std::vector<std::string> (*closestNames)(const std::string& given, size_t count);
    std::vector<std::string> (*searchPath)();
    void (*printDescription)(const nlohmann::json& description);
    void (*printUnopened)(const std::string& path, bool json);
};

}  // namespace qlume::lv2
