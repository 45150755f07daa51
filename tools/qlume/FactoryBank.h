// Q-LUME's factory bank as the tool sees it: a folder of program files
// (<slug>.fxp, the instrument's own state chunk inside) with index.json
// listing every patch's name, slug, category, description, tags and file.
// The folder is the bank built beside this tool (build/<preset>/presets),
// else the one installed for the user or for the system (see searchDirs).
// Patches are found by name or slug ignoring case, or by a prefix that only
// one of them has.
#pragma once

#include <array>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace qlume {

// The bank's eight categories in the order they are listed and previewed.
struct BankCategory {
    std::string_view name;  // as the patch files and the index write it
    std::string_view slug;  // for file names and --category
};
inline constexpr std::array<BankCategory, 8> kBankCategories{{{"Bass", "bass"},
                                                              {"Lead", "lead"},
                                                              {"Pad", "pad"},
                                                              {"Keys", "keys"},
                                                              {"Pluck", "pluck"},
                                                              {"Bell & Mallet", "bell"},
                                                              {"Rhythmic", "rhythmic"},
                                                              {"Effects & Textures", "texture"}}};

// The category named by its name or slug, ignoring case, or by a prefix of
// either that only one category has.
const BankCategory* findBankCategory(const std::string& text);

struct BankPatch {
    std::string name;  // at most 24 characters, unique in the bank
    std::string slug;
    std::string category;
    std::string description;
    std::vector<std::string> tags;
    std::string path;  // the program file, absolute
};

class FactoryBank {
public:
    // Where the bank is looked for, in order: the build tree beside this tool,
    // the install prefix of this tool (PREFIX/share/qlume/presets),
    // ~/.local/share/qlume/presets and /usr/share/qlume/presets.
    static std::vector<std::string> searchDirs();
    // The first of searchDirs holding an index.json. Throws
    // ToolError(kExitFile) naming every place searched when none does.
    static FactoryBank open();
    // The bank in dir. Throws ToolError(kExitFile) for a missing or malformed index.
    static FactoryBank load(const std::string& dir);

    const std::string& dir() const { return dir_; }
    const std::vector<BankPatch>& patches() const { return patches_; }

    // The patch's position, found by name or slug ignoring case, else by a
    // unique prefix of a name or slug. Throws ToolError(kExitUsage) for none
    // (naming the closest) or several (naming them).
    size_t find(const std::string& name) const;
    const BankPatch& patch(const std::string& name) const { return patches_[find(name)]; }

private:
    std::string dir_;
    std::vector<BankPatch> patches_;
};

// The program file of the factory patch --preset NAME names.
std::string factoryPresetFile(const std::string& name);

}  // namespace qlume
