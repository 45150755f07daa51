// The names of the control page's WebSocket messages, the server's side of
// them in one place; PROTOCOL.md beside this file says what each carries,
// and page.js names them once too (MSG and SAY).
#pragma once

#include <string_view>

namespace qlume::ui::protocol {

// From the page, in the field "t".
inline constexpr std::string_view kSet = "set";
inline constexpr std::string_view kText = "text";
inline constexpr std::string_view kDefault = "default";
inline constexpr std::string_view kNote = "note";
inline constexpr std::string_view kNoteOff = "off";
inline constexpr std::string_view kPanic = "panic";
inline constexpr std::string_view kProgram = "program";
inline constexpr std::string_view kPreset = "preset";
inline constexpr std::string_view kBypass = "bypass";
inline constexpr std::string_view kCompare = "compare";
inline constexpr std::string_view kLearn = "learn";
inline constexpr std::string_view kCancelLearn = "unlearn";
inline constexpr std::string_view kForget = "forget";

// To the page, in the field "type".
inline constexpr std::string_view kHello = "hello";
inline constexpr std::string_view kValues = "values";
inline constexpr std::string_view kPrograms = "programs";
inline constexpr std::string_view kPluginState = "plugin";
inline constexpr std::string_view kMidiMap = "midimap";
inline constexpr std::string_view kStatus = "status";
inline constexpr std::string_view kMeters = "meters";
inline constexpr std::string_view kRefused = "refused";

}  // namespace qlume::ui::protocol
