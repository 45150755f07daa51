// Builds Q-LUME's factory bank from the patch files in presets/:
//   qlume_presetgen PLUGIN.so SOURCE_DIR BANK_DIR PHRASE_DIR
// checks every file (form, unknown or repeated ids, ids that are not sound
// parameters, values the instrument already has by default, and every value
// exactly as qlume --set judges it, on the built plug-in), then writes into
// BANK_DIR one program file <slug>.fxp per patch (the instrument's state
// chunk, the patch's name as the program name), index.json, and in
// BANK_DIR/lv2 one LV2 preset per patch with its manifest; PHRASE_DIR gets
// the MIDI phrase of each category (<category>.mid). Nothing is written when
// a file is faulty: every fault is printed and the exit code is 1.
#include <algorithm>
#include <cstdio>
#include <cstring>
#include <exception>
#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <string>
#include <vector>

#include <serd/serd.h>
#include <nlohmann/json.hpp>

#include "tools/presetgen/PatchFile.h"
#include "tools/presetgen/Phrases.h"
#include "tools/qlume/FactoryBank.h"
#include "tools/qlume/Parameters.h"
#include "tools/qlume/PluginHost.h"
#include "tools/qlume/StateFile.h"
#include "tools/qlume/Text.h"
#include "tools/qlume/ToolError.h"

namespace fs = std::filesystem;

namespace {

// A program file: the 'CcnK' header, 'FPCh', four 32-bit fields, then the
// 28-byte program name, the chunk's size and the chunk.
constexpr size_t kProgramNameOffset = 28;
constexpr size_t kProgramNameBytes = 28;
// The last 4 bytes are the chunk's size field: 28 + 28 + 4 = 60, so the state chunk starts at byte
// 60.
constexpr size_t kChunkOffset = kProgramNameOffset + kProgramNameBytes + 4;

// Hosts match a preset to its plug-in by this URI, so it must equal the one the plug-in declares.
constexpr const char* kPluginUri = "urn:qlume:synth";
constexpr const char* kChunkProperty = "urn:qlume:synth#chunk";
constexpr const char* kPresetUriPrefix = "urn:qlume:synth:preset:";

// The parameters that shape the sound: the 64 synthesis parameters and the
// three oscillator-shape selectors. The others are a control surface's.
bool isSoundParameter(int32_t index) { return index < 64 || (index >= 125 && index <= 127); }

// What buildPatch hands to the writing stage. The program file and ports stay empty when one of
// the patch's settings was refused.
struct BuiltPatch {
    presetgen::PatchFile source;
    std::vector<uint8_t> programFile;
    std::vector<std::pair<std::string, float>> ports;  // sound parameters' ids and plain values
};

void writeBytes(const fs::path& path, const std::vector<uint8_t>& bytes)
{
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    // One test after close covers every failure: a failed open makes the write do nothing, and
    // data still buffered is only flushed, and can only fail, at close.
    out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
    out.close();
    if (!out)
        throw qlume::ToolError(qlume::kExitFile, "cannot write " + path.string());
}

void writeText(const fs::path& path, const std::string& text)
{
    writeBytes(path, std::vector<uint8_t>(text.begin(), text.end()));
}

// A Turtle string literal of printable ASCII text.
std::string turtleString(const std::string& text)
{
    // Quotes and backslashes are the only characters escaped, which is enough because
    // readPatchFile lets no control characters or line breaks into the patch's texts.
    std::string out = "\"";
    for (const char c : text) {
        if (c == '"' || c == '\\')
            out += '\\';
        out += c;
    }
    return out + "\"";
}

// A Turtle number that reads back as the same float.
std::string turtleNumber(float value)
{
    char text[32];
    // Nine significant digits are enough to restore any finite float: 0.1f becomes 0.100000001. A
    // plain "5200" would be a Turtle integer, so it gets ".0"; text with an exponent is already a
    // double.
    std::snprintf(text, sizeof text, "%.9g", static_cast<double>(value));
    std::string out = text;
    if (out.find_first_of(".e") == std::string::npos)
        out += ".0";
    return out;
}

std::string base64(const uint8_t* bytes, size_t size)
{
    // The false argument turns off line wrapping, since lv2Preset puts the text in a
    // single-quoted-line literal that may not contain a line break. The node owns its buffer, so
    // the text is copied out before the node is freed.
    SerdNode node = serd_node_new_blob(bytes, size, false);
    std::string text(reinterpret_cast<const char*>(node.buf), node.n_bytes);
    serd_node_free(&node);
    return text;
}

// Applies one patch to a fresh instance and takes its state; faults go to errors.
BuiltPatch buildPatch(const std::string& pluginPath, const presetgen::PatchFile& source,
                      std::vector<std::string>& errors)
{
    BuiltPatch built{source, {}, {}};
    // A new instance per patch keeps one patch's settings out of the next; whatever the patch does
    // not set stays at the instrument's default.
    std::unique_ptr<qlume::PluginHost> host = qlume::PluginHost::load(pluginPath);
    host->configure(48000.0, 128);
    const qlume::ParameterTable table = qlume::ParameterTable::read(*host);
    // The error list is shared by all patches, so the count on entry is what tells this patch's
    // faults from earlier ones.
    const size_t before = errors.size();
    std::set<std::string> seen;
    std::vector<const qlume::ParamEntry*> set;
    for (const presetgen::PatchSetting& s : source.settings) {
        auto fault = [&](const std::string& what) {
            errors.push_back(source.path + ":" + std::to_string(s.line) + ": " + what);
        };
        const qlume::ParamEntry* entry = table.find(s.id);
        // The entry's id must equal the written one exactly, so a looser match by the lookup is
        // still reported as unknown.
        if (!entry || entry->id != s.id) {
            const std::vector<std::string> near = table.nearest(s.id, 3);
            std::string list;
            for (const std::string& n : near)
                list += (list.empty() ? "" : ", ") + n;
            fault("unknown parameter id '" + s.id + "'" + (list.empty() ? "" : " (nearest: " + list + ")"));
            continue;
        }
        if (!isSoundParameter(entry->index)) {
            fault("'" + s.id + "' is a control-surface parameter that changes nothing in the sound");
            continue;
        }
        // The repeat is reported and skipped, so it never overwrites the first value.
        if (!seen.insert(s.id).second) {
            fault("'" + s.id + "' is set twice");
            continue;
        }
        // A refused value becomes a fault with its line number and the loop goes on; exceptions of
        // other types leave this function and end the run.
        try {
            qlume::applySetting(*host, table, s.id + "=" + s.value);
            set.push_back(entry);
        } catch (const qlume::ToolError& error) {
            fault(error.what());
        }
    }
    // After a refused setting the instance does not hold the patch as written, so its state is not
    // taken.
    if (errors.size() != before)
        return built;
    const std::vector<float> plain = qlume::readPlainValues(*host, host->numParams());
    if (plain.size() != static_cast<size_t>(host->numParams()))
        throw qlume::ToolError(qlume::kExitPluginRefused, "the plug-in gave no parameter values");
    // This compares the values read back from the plug-in, not the texts, so any spelling that
    // ends up at the default is caught. It has to run after the settings are applied.
    for (const qlume::ParamEntry* entry : set)
        if (plain[static_cast<size_t>(entry->index)] == entry->defaultValue)
            errors.push_back(source.path + ": '" + entry->id +
                             "' repeats the default; a patch lists only what differs from the defaults");
    // All sound parameters are listed, not just those the patch sets, so loading the LV2 preset
    // also resets ports left over from an earlier sound.
    for (const qlume::ParamEntry& entry : table.entries())
        if (isSoundParameter(entry.index))
            built.ports.push_back({entry.id, plain[static_cast<size_t>(entry.index)]});
    built.programFile = qlume::makeProgramFile(*host);
    // The writes into the name field and the size subtraction in lv2Preset both rely on at least
    // 60 bytes being present.
    if (built.programFile.size() < kChunkOffset)
        throw qlume::ToolError(qlume::kExitPluginRefused, "the plug-in's program file is too short");
    // The whole field is cleared first, so nothing of the plug-in's own program name remains.
    // Names are at most 24 characters, which leaves at least 4 zero bytes as the terminator.
    std::fill_n(built.programFile.begin() + kProgramNameOffset, kProgramNameBytes, 0);
    std::copy(source.name.begin(), source.name.end(), built.programFile.begin() + kProgramNameOffset);
    return built;
}

std::string lv2Preset(const BuiltPatch& patch)
{
    // The preset carries the sound twice: as port values, and as the state chunk that the program
    // file also holds.
    const std::vector<uint8_t>& file = patch.programFile;
    std::string ttl =
        "@prefix lv2: <http://lv2plug.in/ns/lv2core#> .\n"
        "@prefix pset: <http://lv2plug.in/ns/ext/presets#> .\n"
        "@prefix rdfs: <http://www.w3.org/2000/01/rdf-schema#> .\n"
        "@prefix state: <http://lv2plug.in/ns/ext/state#> .\n"
        "@prefix xsd: <http://www.w3.org/2001/XMLSchema#> .\n\n";
    // A slug "glass-keys" gives the URI urn:qlume:synth:preset:glass-keys. The manifest must name
    // the same URI, or a host cannot connect its entry with this description.
    for (const std::string& piece :
         {std::string("<"), std::string(kPresetUriPrefix), patch.source.slug, std::string(">\n    a pset:Preset ;\n"),
          std::string("    lv2:appliesTo <"), std::string(kPluginUri), std::string("> ;\n    rdfs:label "),
          turtleString(patch.source.name), std::string(" ;\n    rdfs:comment "), turtleString(patch.source.description),
          std::string(" ;\n")})
        ttl += piece;
    ttl += "    lv2:port";
    for (size_t i = 0; i < patch.ports.size(); ++i) {
        // The first port follows the predicate directly and later ones follow a comma, so all
        // ports form one object list of a single lv2:port statement.
        ttl += i ? " ,\n        [ lv2:symbol " : " [ lv2:symbol ";
        ttl += turtleString(patch.ports[i].first);
        ttl += " ; pset:value ";
        ttl += turtleNumber(patch.ports[i].second);
        ttl += " ]";
    }
    ttl += " ;\n    state:state [\n        <";
    ttl += kChunkProperty;
    ttl += "> \"";
    // Only the bytes from offset 60 on are encoded; the program file's header and name are not
    // part of the state.
    ttl += base64(file.data() + kChunkOffset, file.size() - kChunkOffset);
    ttl += "\"^^xsd:base64Binary\n    ] .\n";
    return ttl;
}

// Works in stages: read and check all sources, build all patches, and only then touch the output
// folders. Anything that can find a fault in a source belongs before the removal of the old bank.
int run(int argc, char** argv)
{
    if (argc != 5) {
        std::fprintf(stderr, "usage: qlume_presetgen PLUGIN.so SOURCE_DIR BANK_DIR PHRASE_DIR\n");
        return 2;
    }
    const std::string pluginPath = argv[1];
    const fs::path sourceDir = argv[2], bankDir = argv[3], phraseDir = argv[4];
    std::vector<std::string> files;
    for (const auto& item : fs::recursive_directory_iterator(sourceDir))
        if (item.is_regular_file() && item.path().extension() == ".patch")
            files.push_back(item.path().string());
    // Directory iteration has no specified order; sorting keeps the fault list, and which file
    // counts as the first owner of a name, the same from run to run.
    std::sort(files.begin(), files.end());
    std::vector<std::string> errors;
    std::vector<presetgen::PatchFile> sources;
    std::map<std::string, std::string> names, slugs;
    for (const std::string& file : files) {
        presetgen::PatchFile patch = presetgen::readPatchFile(file, errors);
        // The category must be the exact display name, because categoryRank compares that name and
        // the index stores it.
        if (!qlume::findBankCategory(patch.category) || qlume::findBankCategory(patch.category)->name != patch.category)
            errors.push_back(file + ": category '" + patch.category +
                             "' is not one of the bank's (Bass, Lead, Pad, Keys, Pluck, Bell & Mallet, "
                             "Rhythmic, Effects & Textures)");
        // Names are compared without case, so "Glass Keys" and "glass keys" clash.
        if (auto [at, fresh] = names.insert({qlume::lowerCase(patch.name), file}); !fresh)
            errors.push_back(file + ": the name '" + patch.name + "' is taken by " + at->second);
        // Sources are searched through subfolders, so two folders can hold the same file name;
        // their outputs would overwrite each other in the flat bank folder.
        if (auto [at, fresh] = slugs.insert({patch.slug, file}); !fresh)
            errors.push_back(file + ": the file name '" + patch.slug + "' is taken by " + at->second);
        sources.push_back(std::move(patch));
    }
    // Counting an empty source folder as a fault also keeps a mistyped path from replacing the
    // bank with an empty one.
    if (sources.empty())
        errors.push_back(sourceDir.string() + ": no .patch files");
    std::vector<BuiltPatch> built;
    // Patches are built only once every file is well formed, so parameter faults appear after the
    // form faults are fixed. One faulty patch does not stop the rest, so their faults are listed
    // together.
    if (errors.empty())
        for (const presetgen::PatchFile& source : sources)
            built.push_back(buildPatch(pluginPath, source, errors));
    if (!errors.empty()) {
        for (const std::string& error : errors)
            std::fprintf(stderr, "%s\n", error.c_str());
        std::fprintf(stderr, "qlume_presetgen: %zu faults in the factory bank's sources; nothing written\n",
                     errors.size());
        return 1;
    }
    // In category order, then by name, as the bank is listed.
    auto categoryRank = [](const std::string& name) {
        for (size_t k = 0; k < qlume::kBankCategories.size(); ++k)
            if (qlume::kBankCategories[k].name == name)
                return k;
        return qlume::kBankCategories.size();
    };
    // Names are unique without regard to case by now, so category and name settle the order
    // completely and index.json comes out in the same order each time.
    std::stable_sort(built.begin(), built.end(), [&](const BuiltPatch& a, const BuiltPatch& b) {
        const size_t ra = categoryRank(a.source.category), rb = categoryRank(b.source.category);
        return ra != rb ? ra < rb : qlume::lowerCase(a.source.name) < qlume::lowerCase(b.source.name);
    });

    // A fresh folder each time, so a patch removed from the sources goes.
    fs::remove_all(bankDir);
    fs::create_directories(bankDir / "lv2");
    // Unlike the bank folder, this one is not emptied; its files are overwritten in place.
    fs::create_directories(phraseDir);
    nlohmann::json index = nlohmann::json::array();
    std::string manifest =
        "@prefix lv2: <http://lv2plug.in/ns/lv2core#> .\n"
        "@prefix pset: <http://lv2plug.in/ns/ext/presets#> .\n"
        "@prefix rdfs: <http://www.w3.org/2000/01/rdf-schema#> .\n";
    for (const BuiltPatch& patch : built) {
        const std::string& slug = patch.source.slug;
        // The slug ties the outputs together: it names the .fxp and .ttl files, ends the preset's
        // URI, and is what the manifest and index refer to.
        writeBytes(bankDir / (slug + ".fxp"), patch.programFile);
        writeText(bankDir / "lv2" / (slug + ".ttl"), lv2Preset(patch));
        // The rdfs:seeAlso reference is relative, so it resolves beside the manifest wherever the
        // lv2 folder is placed.
        for (const std::string& piece :
             {std::string("\n<"), std::string(kPresetUriPrefix), slug,
              std::string(">\n    a pset:Preset ;\n    lv2:appliesTo <"), std::string(kPluginUri),
              std::string("> ;\n    rdfs:label "), turtleString(patch.source.name),
              std::string(" ;\n    rdfs:seeAlso <"), slug, std::string(".ttl> .\n")})
            manifest += piece;
        index.push_back({{"name", patch.source.name},
                         {"slug", slug},
                         {"category", patch.source.category},
                         {"description", patch.source.description},
                         {"tags", patch.source.tags},
                         {"file", slug + ".fxp"}});
    }
    writeText(bankDir / "lv2" / "manifest.ttl", manifest);
    writeText(bankDir / "index.json", index.dump(2) + "\n");
    // A category whose slug has no branch in categoryPhrase still gets a valid MIDI file, holding
    // the tempo but no notes, so a new category needs a phrase there.
    for (const qlume::BankCategory& category : qlume::kBankCategories)
        writeBytes(phraseDir / (std::string(category.slug) + ".mid"),
                   presetgen::phraseMidiFile(presetgen::categoryPhrase(category.slug)));
    std::printf("qlume_presetgen: %zu patches in %s\n", built.size(), bankDir.string().c_str());
    return 0;
}

}  // namespace

int main(int argc, char** argv)
{
    // Failures such as an unwritable file arrive here as exceptions and exit with 1, the same code
    // as faulty sources; a wrong argument count exits with 2.
    try {
        return run(argc, argv);
    } catch (const std::exception& error) {
        std::fprintf(stderr, "qlume_presetgen: %s\n", error.what());
        return 1;
    }
}
