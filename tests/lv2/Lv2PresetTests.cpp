// The factory bank's presets in the bundle, as an LV2 host loads them with
// lilv: each one's ports and state restore the very state of the patch's
// program file, and the ports it sets leave that state as it is.
#include <gtest/gtest.h>
#include <lilv/lilv.h>
#include <lv2/presets/presets.h>

#include <fstream>
#include <iterator>

#include "tests/lv2/Lv2Rig.h"

using namespace lv2test;

namespace {

// What follows the prefix in a preset's URI is also the name of its program file without the
// extension.
constexpr const char* kPresetPrefix = "urn:qlume:synth:preset:";
// A program file (.fxp) holds the state chunk after its 60-byte header.
constexpr size_t kProgramChunkOffset = 60;
constexpr size_t kFactoryPatches = 64;

// What setPortValue needs, passed through lilv's untyped user pointer. It owns nothing, and its
// targets must outlive the restore call.
struct PortTarget {
    const LilvPlugin* plugin;
    LilvWorld* world;
    Lv2Instance* lv2;
};

// lilv's port-value callback: the value into our port buffer, as a host does.
void setPortValue(const char* symbol, void* user, const void* value, uint32_t size, uint32_t)
{
    auto* target = static_cast<PortTarget*>(user);
    LilvNode* name = lilv_new_string(target->world, symbol);
    const LilvPort* port = lilv_plugin_get_port_by_symbol(target->plugin, name);
    lilv_node_free(name);
    // An unknown symbol or a value that is not the size of a float is skipped without an error;
    // the state comparison in the test shows whether anything was lost.
    if (port == nullptr || size != sizeof(float))
        return;
    const uint32_t index = lilv_port_get_index(target->plugin, port);
    // Keeps ports that are not control ports from indexing outside the control buffer.
    if (index >= kFirstControlPort && index < kFirstControlPort + kControlPortCount)
        target->lv2->controls[index - kFirstControlPort] = *static_cast<const float*>(value);
}

// For each preset, the VST 2 instance loads the program file to give the expected state, then a
// new LV2 instance restores the preset and must save the same bytes, both before and after its
// first run.
TEST(FactoryPresets, RestoreTheStateOfTheirProgramFiles)
{
    PrivateDir dir;
    std::filesystem::create_directory_symlink(QLUME_BINARY_DIR "/lv2/qlume.lv2", dir.file("qlume.lv2"));
    std::filesystem::create_directory_symlink("/usr/lib/lv2/core.lv2", dir.file("core.lv2"));
    std::filesystem::create_directory_symlink("/usr/lib/lv2/presets.lv2", dir.file("presets.lv2"));
    LilvWorld* world = lilv_world_new();
    LilvNode* path = lilv_new_string(world, dir.path().c_str());
    lilv_world_set_option(world, LILV_OPTION_LV2_PATH, path);
    lilv_node_free(path);
    lilv_world_load_all(world);
    LilvNode* uri = lilv_new_uri(world, "urn:qlume:synth");
    const LilvPlugin* plugin = lilv_plugins_get_by_uri(lilv_world_get_all_plugins(world), uri);
    ASSERT_NE(plugin, nullptr);
    LilvNode* presetClass = lilv_new_uri(world, LV2_PRESETS__Preset);
    LilvNodes* presets = lilv_plugin_get_related(plugin, presetClass);
    EXPECT_EQ(lilv_nodes_size(presets), kFactoryPatches);

    UridMap map;
    HostFeatures features(map);
    VstInstance vst(QLUME_PLUGIN_PATH);
    ASSERT_TRUE(vst.ok());
    LILV_FOREACH(nodes, i, presets)
    {
        const LilvNode* preset = lilv_nodes_get(presets, i);
        const std::string presetUri = lilv_node_as_uri(preset);
        // rfind with position 0 matches only at the start, so this tests for the prefix.
        ASSERT_EQ(presetUri.rfind(kPresetPrefix, 0), 0u) << presetUri;
        const std::string slug = presetUri.substr(std::strlen(kPresetPrefix));
        std::ifstream file(QLUME_BINARY_DIR "/presets/" + slug + ".fxp", std::ios::binary);
        const std::vector<uint8_t> program{std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>()};
        // A missing file reads as empty and stops here, before the header is skipped.
        ASSERT_GT(program.size(), kProgramChunkOffset) << slug;
        ASSERT_TRUE(vst.setChunk({program.begin() + kProgramChunkOffset, program.end()})) << slug;
        // Saved again by the plug-in instead of taken from the file, so that both sides are
        // compared as states written after loading.
        const std::vector<uint8_t> expected = vst.chunk();

        // The plug-in's data only names its presets; the contents must be loaded before a state
        // can be made from them.
        lilv_world_load_resource(world, preset);
        LilvState* state = lilv_state_new_from_world(world, &map.feature, preset);
        ASSERT_NE(state, nullptr) << slug;
        // A new instance each time, so no value is left over from the preset before.
        LilvInstance* instance = lilv_plugin_instantiate(plugin, kRate, features.list);
        ASSERT_NE(instance, nullptr);
        {
            Lv2Instance lv2(lilv_instance_get_descriptor(instance), lilv_instance_get_handle(instance), map);
            lv2.owned = false;
            syncControls(lv2);
            PortTarget target{plugin, world, &lv2};
            // Hands the saved state to the plug-in and each port value to setPortValue.
            lilv_state_restore(state, instance, &setPortValue, &target, 0, nullptr);
            EXPECT_EQ(lv2.saveState(), expected) << slug;
            // The ports are read in this run; values that differ from the restored state would now
            // change it.
            lv2.run({64, {}, {}, {}}, nullptr);
            EXPECT_EQ(lv2.saveState(), expected) << slug << ": the preset's ports changed its state";
        }
        lilv_instance_free(instance);
        lilv_state_free(state);
    }
    lilv_nodes_free(presets);
    lilv_node_free(presetClass);
    lilv_node_free(uri);
    lilv_world_free(world);
}

}  // namespace
