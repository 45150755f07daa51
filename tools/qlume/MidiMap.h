// The file of `qlume play --midi-map`: which MIDI controllers the tool takes
// to move which parameters (MIDI learn), kept between sessions because a
// plug-in's state has no room for it. A small JSON document:
//     {"controllers": [{"channel": 1, "cc": 74, "plugin": 1, "parameter": "cutoff", "name": "Cutoff"}]}
// channel 1..16, plugin the chain position from 1, parameter the id (or the
// index, as a number, for a plug-in without ids); "name" is for the reader.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "tools/qlume/ControlSurface.h"

namespace qlume {

struct MidiMapEntry {
    int32_t plugin = 0;     // 0-based here
    std::string parameter;  // id or index, as the control surface finds it
    int32_t channel = 0;    // 0..15
    int32_t cc = 0;
};

// The entries of the file; none when it does not exist yet. Throws
// ToolError(kExitFile) for a file that is not such a document, or when it
// does not exist and its folder does not either (it could not be written).
std::vector<MidiMapEntry> readMidiMap(const std::string& path);

// Maps every entry on the surface. Throws ToolError(kExitUsage) naming the
// entry whose plug-in or parameter the chain does not have.
void applyMidiMap(ControlSurface& surface, const std::vector<MidiMapEntry>& entries, const std::string& path);

// Writes the surface's mappings to path (through a temporary file, so a
// failed write leaves the old one). Throws ToolError(kExitFile).
void writeMidiMap(ControlSurface& surface, const std::string& path);

}  // namespace qlume
