// One factory patch as its source file in presets/ holds it: a few header
// lines and the parameters that differ from the instrument's defaults.
//
//     # comments and blank lines are ignored
//     name: Glass Keys
//     category: Keys
//     description: Bright tine keys on a bell table with a short room.
//     tags: electric, bright, tine
//     shape1_named = Chrome Bell 03
//     cutoff = 5200
//
// A header line is "key: text" (name, category and description once each,
// tags optional, comma-separated); a parameter line is "id = value", the
// value as qlume --set takes it (a number in the parameter's unit or a
// display text such as "1/8 D"). The file's stem is the patch's slug.
#pragma once

#include <string>
#include <vector>

namespace presetgen {

struct PatchSetting {
    std::string id;
    std::string value;
    int line = 0;
};

struct PatchFile {
    std::string path;
    std::string slug;
    std::string name;
    std::string category;
    std::string description;
    std::vector<std::string> tags;
    std::vector<PatchSetting> settings;
};

// Reads and checks the file's form (not the parameters, which the plug-in
// judges). Every fault is appended to errors as "PATH:LINE: what".
PatchFile readPatchFile(const std::string& path, std::vector<std::string>& errors);

}  // namespace presetgen
