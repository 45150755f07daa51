// Q-LUME's names on the LV2 side, shared by the library and the Turtle
// generator.
#pragma once

namespace qlume::lv2 {

inline constexpr const char* kPluginUri = "urn:qlume:synth";
inline constexpr const char* kBinaryName = "qlume.so";
inline constexpr const char* kTurtleName = "qlume.ttl";

}  // namespace qlume::lv2
