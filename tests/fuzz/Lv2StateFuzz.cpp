// The check qlume's LV2 host makes before lilv reads a state's Turtle, with
// arbitrary text: whatever it lets through, lilv must read without a crash
// (lilv trusts that the text parses and names a preset; a text cut short or
// made up can crash it, which is what the check is for).
#include <lilv/lilv.h>

#include <deque>
#include <string>
#include <unordered_map>

#include "tools/qlume/lv2/Lv2Turtle.h"

namespace {

constexpr const char* kPlugin = "urn:qlume:test:fuzz";

LV2_URID map(LV2_URID_Map_Handle, const char* uri)
{
    static std::unordered_map<std::string, LV2_URID> ids;
    return ids.try_emplace(uri, static_cast<LV2_URID>(ids.size() + 1)).first->second;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    static LilvWorld* world = lilv_world_new();
    static LV2_URID_Map uridMap{nullptr, map};
    const std::string text(reinterpret_cast<const char*>(data), size);
    if (text.find('\0') != std::string::npos)
        return 0;  // the host refuses such a text before this check
    if (qlume::lv2::stateProblem(text, "urn:qlume:lv2-state", kPlugin))
        return 0;
    LilvState* state = lilv_state_new_from_string(world, &uridMap, text.c_str());
    if (state) {
        const LilvNode* plugin = lilv_state_get_plugin_uri(state);
        (void)plugin;
        lilv_state_free(state);
    }
    return 0;
}
