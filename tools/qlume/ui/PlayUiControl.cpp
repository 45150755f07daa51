/*
 * Adapts one plug-in of a ControlSurface to the calls a control page makes. The constructor takes
 * a snapshot of the plug-in's name and parameter entries, makes a temporary directory and
 * subscribes to changes; later calls reach the surface with plugin_, a position counted from zero.
 * Lookups in entries_ and keys_ go through at(), so an index outside the snapshot throws
 * std::out_of_range. State passes between bytes and the surface by way of files in directory_.
 */
#include "tools/qlume/ui/PlayUiControl.h"

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>

#include "tools/qlume/TemporaryFile.h"
#include "tools/qlume/ToolError.h"

namespace qlume {

namespace {

std::string replaceAll(std::string text, const std::string& what, const std::string& with)
{
    // The search resumes after the inserted text, so a replacement that contains what is not
    // expanded again: "a" to "aa" turns "aba" into "aabaa" and ends. An empty what would match at
    // every position without end, hence the check.
    for (size_t at = text.find(what); !what.empty() && at != std::string::npos; at = text.find(what, at + with.size()))
        text.replace(at, what.size(), with);
    return text;
}

// The plug-in the factory bank's program files are for.
constexpr const char* kBankPlugin = "Q-LUME";

}  // namespace

PlayUiControl::PlayUiControl(ControlSurface& surface, int32_t plugin, std::function<void()> onChange)
    : surface_(surface), plugin_(plugin)
{
    const std::vector<LivePlugin> plugins = surface_.plugins();
    // The message counts from one: plugin 2 in a chain of two is reported as plug-in 3.
    if (plugin < 0 || static_cast<size_t>(plugin) >= plugins.size())
        throw ToolError(kExitUsage, "there is no plug-in " + std::to_string(plugin + 1) + " to show on the page");
    name_ = plugins[static_cast<size_t>(plugin)].name;
    entries_ = surface_.parameters(plugin);
    for (const ParamEntry& entry : entries_) {
        // The id where there is one (found first); else the index, which no
        // name can shadow unless a parameter is named by a bare number.
        keys_.push_back(entry.id.empty() ? std::to_string(entry.index) : entry.id);
    }
    const std::filesystem::path base = std::filesystem::temp_directory_path() / "qlume-page-XXXXXX";
    std::string pattern = base.string();
    // mkdtemp overwrites the trailing X characters in place, so it needs a writable string;
    // directory_ is set only once it has succeeded.
    if (!mkdtemp(pattern.data()))
        throw ToolError(kExitFile,
                        "cannot make a private directory for the page's state files in " + base.parent_path().string());
    directory_ = pattern;
    // Values are polled anyway; what the page needs told is a program change
    // or a state load, which may rename the programs.
    // The factory bank is Q-LUME's; a bank that is not there leaves the
    // programs and state files.
    if (plugins[static_cast<size_t>(plugin)].hasDescriptor && name_ == kBankPlugin) {
        try {
            bank_ = FactoryBank::open();
            // By category in the bank's order of categories, then any other.
            std::vector<bool> listed(bank_->patches().size(), false);
            // Patches of one category keep their order in the bank, and listed stops a patch from
            // being added twice. With categories Bass, Lead and patches of Lead, Other, Bass,
            // bankOrder_ becomes 2, 0, 1.
            for (const BankCategory& category : kBankCategories)
                for (size_t k = 0; k < listed.size(); ++k)
                    if (!listed[k] && bank_->patches()[k].category == category.name) {
                        bankOrder_.push_back(k);
                        listed[k] = true;
                    }
            for (size_t k = 0; k < listed.size(); ++k)
                if (!listed[k])
                    bankOrder_.push_back(k);
        } catch (const ToolError&) {
            // When open() throws, bankOrder_ is still empty, so presets() returns an empty list
            // without touching bank_.
            bank_.reset();
        }
    }
    // The callback captures copies and not this, so it reads no member of the object. An empty
    // onChange is allowed.
    subscription_ = surface_.subscribe([plugin, onChange](const LiveChange& change) {
        if (change.plugin == plugin && change.kind != LiveChange::Kind::Parameter && onChange)
            onChange();
    });
}

PlayUiControl::~PlayUiControl()
{
    surface_.unsubscribe(subscription_);
    std::error_code ignored;
    // The error_code overload keeps a file system failure from throwing out of the destructor.
    std::filesystem::remove_all(directory_, ignored);
}

std::optional<std::string> PlayUiControl::descriptorText() { return surface_.descriptor(plugin_); }

std::string PlayUiControl::parameterName(int32_t index) { return entries_.at(static_cast<size_t>(index)).name; }

std::string PlayUiControl::parameterLabel(int32_t index) { return entries_.at(static_cast<size_t>(index)).unit; }

UiValue PlayUiControl::value(int32_t index)
{
    const LiveValue v = surface_.get(plugin_, keys_.at(static_cast<size_t>(index)));
    return {v.normalized, v.display};
}

bool PlayUiControl::setNormalized(int32_t index, float value) { return surface_.setNormalized(plugin_, index, value); }

std::string PlayUiControl::setText(int32_t index, const std::string& text)
{
    try {
        // The surface takes key and value as one string: key "cutoff" with text "440" is sent as
        // "cutoff=440". Only a ToolError becomes a returned message; the std::out_of_range of a
        // bad index passes through.
        surface_.set(plugin_, keys_.at(static_cast<size_t>(index)) + "=" + text);
        return {};
    } catch (const ToolError& error) {
        return error.what();
    }
}

bool PlayUiControl::sendMidi(uint8_t status, uint8_t data1, uint8_t data2)
{
    return surface_.midi(status, data1, data2);
}

void PlayUiControl::panic() { surface_.panic(); }

std::vector<uint8_t> PlayUiControl::saveState()
{
    // The file name is fixed, so saves on one object have to take turns.
    const std::string path = directory_ + "/download.fxp";
    surface_.saveState(plugin_, path);
    std::ifstream in(path, std::ios::binary);
    // The extra parentheses keep this line from being parsed as a function declaration.
    std::vector<uint8_t> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    std::error_code ignored;
    std::filesystem::remove(path, ignored);
    return bytes;
}

void PlayUiControl::loadState(std::span<const uint8_t> bytes)
{
    const std::string path = directory_ + "/upload.fxp";
    try {
        writeFileWhole(path, bytes);
    } catch (const ToolError&) {
        throw ToolError(kExitFile, "cannot keep the uploaded state");
    }
    try {
        surface_.loadState(plugin_, path);
    } catch (const ToolError& error) {
        std::error_code ignored;
        // The throw below skips the removal at the end of the method, so the file is removed here
        // as well. The error code is passed on unchanged.
        std::filesystem::remove(path, ignored);
        // The message names our private file; the page knows it as its upload.
        throw ToolError(error.code(), replaceAll(error.what(), path, "the uploaded file"));
    }
    std::error_code ignored;
    std::filesystem::remove(path, ignored);
}

std::vector<std::string> PlayUiControl::programNames() { return surface_.programNames(plugin_); }

int32_t PlayUiControl::currentProgram() { return surface_.currentProgram(plugin_); }

// The number goes to the surface as text without a shift: program 4 is sent as "4".
void PlayUiControl::selectProgram(int32_t program) { surface_.selectProgram(plugin_, std::to_string(program)); }

UiStatus PlayUiControl::status()
{
    const LiveStatus s = surface_.status();
    UiStatus out;
    out.dspLoad = s.dspLoad;
    out.pluginShare = s.pluginShare;
    out.xruns = s.xruns;
    out.notesHeld = s.notesHeld;
    out.sampleRate = static_cast<uint32_t>(s.sampleRate);
    out.periodFrames = static_cast<uint32_t>(s.periodFrames);
    out.droppedEvents = s.droppedEvents;
    return out;
}

std::string PlayUiControl::parameterCategory(int32_t index) { return entries_.at(static_cast<size_t>(index)).category; }

bool PlayUiControl::automatable(int32_t index)
{
    const ParamEntry& entry = entries_.at(static_cast<size_t>(index));
    // The entry's flag counts only when the entry is described; otherwise the parameter is taken
    // as automatable.
    return !entry.described || entry.automatable;
}

UiMeters PlayUiControl::meters()
{
    LiveMeters m = surface_.meters();
    return {std::move(m.peak), std::move(m.rms)};
}

int32_t PlayUiControl::learning()
{
    const auto armed = surface_.learning();
    // With plugin_ 1, an armed pair of (1, 5) gives 5, while (0, 5) belongs to another plug-in and
    // gives -1.
    return armed && armed->first == plugin_ ? armed->second : -1;
}

std::vector<UiMapping> PlayUiControl::mappings()
{
    std::vector<UiMapping> out;
    for (const MidiMapping& m : surface_.mappings())
        if (m.plugin == plugin_)
            out.push_back({m.index, m.channel, m.cc});
    return out;
}

std::vector<UiPreset> PlayUiControl::presets()
{
    std::vector<UiPreset> out;
    for (size_t k : bankOrder_) {
        const BankPatch& patch = bank_->patches()[k];
        out.push_back({patch.name, patch.category, patch.description});
    }
    return out;
}

// preset is a position in the list presets() returns, not in the bank: with bankOrder_ 2, 0, 1,
// preset 0 loads patch 2. The surface reads the patch from its own path, so directory_ is not
// involved.
void PlayUiControl::loadPreset(size_t preset)
{
    surface_.loadState(plugin_, bank_->patches()[bankOrder_.at(preset)].path);
}

}  // namespace qlume
