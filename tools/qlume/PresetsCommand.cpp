/*
 * Prints the patches of the factory bank, either as a JSON array or as text grouped under category
 * headings. The options are checked first, then the bank is opened, and an optional category
 * filter applies to both forms. Text output walks the category table and picks the matching
 * patches for each entry, so its order is that of the table; JSON keeps the bank's own order.
 */
#include <cstdio>

#include <nlohmann/json.hpp>

#include "tools/qlume/Commands.h"
#include "tools/qlume/FactoryBank.h"
#include "tools/qlume/ToolError.h"

namespace qlume {

namespace {

constexpr const char* kHelp = R"(usage: qlume presets [--category C] [--json]

Lists Q-LUME's factory bank by category: each patch's name, description and
tags. Load one with --preset NAME in render, play, state save, info, bench and
batch jobs ("preset": "NAME"), or with preset NAME|next|prev at play's prompt;
a name is found ignoring case, and a prefix only one patch has is enough. The
files are standard VST 2 program files (.fxp) that other hosts load too.

The bank is the one built beside this tool (build/<preset>/presets), else
PREFIX/share/qlume/presets of this tool's install prefix,
~/.local/share/qlume/presets (qlume install puts it there) or
/usr/share/qlume/presets (the qlume-vst package).

options:
  --category C   only this category (by name or a unique prefix: bass, lead,
                 pad, keys, pluck, bell, rhythmic, texture)
  --json         print a JSON array of {name, slug, category, description,
                 tags, file} with each file's full path

example:
  qlume presets --category pad
  qlume render examples/demo.mid --preset "warm brass" -o demo.wav
)";

// Width of the name column: the longest name a patch may have.
constexpr int kNameColumn = 24;

}  // namespace

int runPresets(const CommandArgs& argv)
{
    const Arguments args(argv, {{"--category", "", true, false}, {"--json", "", false, false}}, "presets");
    if (args.help()) {
        std::fputs(kHelp, stdout);
        return kExitOk;
    }
    if (!args.positionals().empty())
        throw ToolError(kExitUsage, "presets: unexpected argument '" + args.positionals()[0] + "'");
    const BankCategory* only = nullptr;
    if (const auto category = args.value("--category")) {
        // Null stands for an unknown name as well as for a prefix that fits several categories, so
        // the message says "no single category" and lists the slugs to choose from.
        only = findBankCategory(*category);
        if (!only) {
            std::string names;
            for (const BankCategory& c : kBankCategories)
                names += (names.empty() ? "" : ", ") + std::string(c.slug);
            throw ToolError(kExitUsage, "presets: no single category '" + *category + "' (" + names + ")");
        }
    }
    // Opened after the option checks, so a mistyped category is reported even where no bank can be
    // found.
    const FactoryBank bank = FactoryBank::open();
    if (args.flag("--json")) {
        nlohmann::json list = nlohmann::json::array();
        for (const BankPatch& p : bank.patches())
            if (!only || p.category == only->name)
                list.push_back({{"name", p.name},
                                {"slug", p.slug},
                                {"category", p.category},
                                {"description", p.description},
                                {"tags", p.tags},
                                {"file", p.path}});
        std::printf("%s\n", list.dump(2).c_str());
        return kExitOk;
    }
    for (const BankCategory& category : kBankCategories) {
        // Compares addresses, so findBankCategory has to return a pointer into kBankCategories
        // itself; with a pointer to a copy no category would be printed.
        if (only && only != &category)
            continue;
        bool heading = false;
        for (const BankPatch& p : bank.patches()) {
            if (p.category != category.name)
                continue;
            // The heading waits for the first patch, so a category without patches prints nothing.
            if (!heading) {
                // A blank line parts a heading from the group before it; the table's first
                // category and a single chosen one go without. The name is printed by its length
                // and needs no terminating zero.
                std::printf("%s%.*s\n", only || &category == &kBankCategories.front() ? "" : "\n",
                            static_cast<int>(category.name.size()), category.name.data());
                heading = true;
            }
            std::string tags;
            for (const std::string& tag : p.tags)
                tags += (tags.empty() ? "" : ", ") + tag;
            std::printf("  %-*s %s%s\n", kNameColumn, p.name.c_str(), p.description.c_str(),
                        tags.empty() ? "" : (" [" + tags + "]").c_str());
        }
    }
    // Counts the whole bank, also when --category has limited the list above.
    std::printf("\n%zu patches in %s\n", bank.patches().size(), bank.dir().c_str());
    return kExitOk;
}

}  // namespace qlume
