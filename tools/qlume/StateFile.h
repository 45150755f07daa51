// Plug-in state files: standard VST 2 program files (.fxp) in the opaque-chunk
// form ('FPCh'), or the parameter-list form ('FxCk') for plug-ins without
// chunks; bank files (.fxb) with every program, as one bank chunk ('FBCh') or
// as a list of parameter-list programs ('FxBk'); and the bare chunk (.bin).
// A load is judged by what it did: a state the plug-in refuses is an error,
// never a silent default.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "tools/qlume/PluginHost.h"

namespace qlume {

// A state chunk larger than this is a plug-in's mistake, not a state.
constexpr size_t kMaxChunkBytes = 64u * 1024 * 1024;

// Builds the bytes of a program file (.fxp) or bank file (.fxb) for this
// plug-in's current state.
std::vector<uint8_t> makeProgramFile(PluginHost& host);
std::vector<uint8_t> makeBankFile(PluginHost& host);
// Applies a program or bank file's bytes; "name" prefixes errors. Throws
// ToolError: kExitFile for a malformed file, kExitPluginRefused for a file of
// another plug-in or one the plug-in rejects.
void applyProgramFile(PluginHost& host, std::span<const uint8_t> bytes, const std::string& name);
void applyBankFile(PluginHost& host, std::span<const uint8_t> bytes, const std::string& name);

// By extension: .fxp (program file), .fxb (bank file) or .bin (bare chunk).
void saveState(PluginHost& host, const std::string& path);
void loadState(PluginHost& host, const std::string& path);

}  // namespace qlume
