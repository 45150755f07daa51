// The bundle through lilv, as an LV2 host reads and loads it: the ports and
// patch parameters its Turtle describes, renders bit for bit equal to the
// VST 2 library's, state both ways, patch messages, and the binding's answers
// to bad input.
#include <gtest/gtest.h>
#include <lilv/lilv.h>
#include <lv2/atom/util.h>
#include <lv2/port-groups/port-groups.h>
#include <lv2/port-props/port-props.h>
#include <lv2/units/units.h>

#include <cmath>
#include <limits>

#include "instrument/ParamIds.h"
#include "tests/lv2/Lv2Rig.h"

using namespace lv2test;

namespace {

constexpr const char* kUri = "urn:qlume:synth";
const std::string kBundle = QLUME_BINARY_DIR "/lv2/qlume.lv2/";

// Maps a parameter index to its LV2 port index. Indices 0 to 63 keep their order and 125 onwards
// follow directly, so 125 lands on kFirstControlPort + 64. Indices 64 to 124 must not be passed:
// 100 would give 64 + (100 - 125) = 39, the port of another parameter.
uint32_t port(int index) { return kFirstControlPort + static_cast<uint32_t>(index < 64 ? index : 64 + (index - 125)); }

// Gives each test its own lilv world, with the plug-in found in it, and a VST 2 instance as the
// reference to compare with. The fixture owns the lilv instances and nodes, so the tests can use
// them without freeing them; both have to go before the world does.
class Bundle : public ::testing::Test {
protected:
    // The path option must be set before lilv_world_load_all, which searches it. A fatal failure
    // here keeps the test body from running, but TearDown still runs.
    void SetUp() override
    {
        // A private LV2 path: our bundle and the core vocabulary (for the
        // plug-in classes), nothing a user installed.
        const std::string path = dir.path();
        // Each entry of an LV2 path is a directory of bundles, so the links go side by side under
        // dir.
        std::filesystem::create_directory_symlink(kBundle, dir.file("qlume.lv2"));
        std::filesystem::create_directory_symlink("/usr/lib/lv2/core.lv2", dir.file("core.lv2"));
        world = lilv_world_new();
        LilvNode* lv2Path = lilv_new_string(world, path.c_str());
        lilv_world_set_option(world, LILV_OPTION_LV2_PATH, lv2Path);
        lilv_node_free(lv2Path);
        lilv_world_load_all(world);
        uri = lilv_new_uri(world, kUri);
        plugin = lilv_plugins_get_by_uri(lilv_world_get_all_plugins(world), uri);
        ASSERT_NE(plugin, nullptr) << "no " << kUri << " in " << kBundle;
    }
    // Frees in the reverse order of dependence: instances, then nodes, then the world. The members
    // are destroyed only after this, so without the explicit clear the nodes would be freed when
    // their world is already gone.
    void TearDown() override
    {
        for (LilvInstance* i : instances)
            lilv_instance_free(i);
        nodes.clear();
        lilv_node_free(uri);
        lilv_world_free(world);
    }
    // Each call makes a new node and keeps it until TearDown, so the result can be passed straight
    // into a lilv call without a variable to free.
    LilvNode* node(const char* u)
    {
        nodes.emplace_back(lilv_new_uri(world, u), &lilv_node_free);
        return nodes.back().get();
    }
    // An instance through lilv, its ports on buffers of the rig, set to the
    // plug-in's own values.
    std::unique_ptr<Lv2Instance> instantiate(const LV2_Feature* const* features)
    {
        // A refused instantiation comes back as a null pointer, which the tests assert on.
        LilvInstance* instance = lilv_plugin_instantiate(plugin, kRate, features);
        if (instance == nullptr)
            return nullptr;
        instances.push_back(instance);
        auto lv2 = std::make_unique<Lv2Instance>(lilv_instance_get_descriptor(instance),
                                                 lilv_instance_get_handle(instance), map);
        // The wrapper must not clean up the plug-in: lilv_instance_free does that in TearDown, and
        // a second cleanup would act on a dead handle.
        lv2->owned = false;
        syncControls(*lv2);
        return lv2;
    }
    std::vector<uint8_t> chunkOf(Lv2Instance& lv2) { return lv2.saveState(); }

    PrivateDir dir;
    LilvWorld* world = nullptr;
    LilvNode* uri = nullptr;
    const LilvPlugin* plugin = nullptr;
    std::vector<LilvInstance*> instances;
    std::vector<std::unique_ptr<LilvNode, void (*)(LilvNode*)>> nodes;
    UridMap map;
    // Built from map, so it has to be declared after it.
    HostFeatures features{map};
    VstInstance vst{QLUME_PLUGIN_PATH};
};

// Reads the description only; the plug-in is never instantiated through lilv here. The expected
// ids and defaults come from the state of a freshly opened VST 2 instance, which still holds its
// default values.
TEST_F(Bundle, DescribesAnInstrumentWithOnePortPerSoundShapingParameter)
{
    EXPECT_STREQ(lilv_node_as_uri(lilv_plugin_class_get_uri(lilv_plugin_get_class(plugin))),
                 LV2_CORE__InstrumentPlugin);
    // The size is asserted first because the next check reads the first element.
    LilvNodes* required = lilv_plugin_get_required_features(plugin);
    ASSERT_EQ(lilv_nodes_size(required), 1u);
    EXPECT_STREQ(lilv_node_as_uri(lilv_nodes_get(required, lilv_nodes_begin(required))), LV2_URID__map);
    lilv_nodes_free(required);
    EXPECT_FALSE(lilv_plugin_has_latency(plugin));
    ASSERT_EQ(lilv_plugin_get_num_ports(plugin), kFirstControlPort + kControlPortCount);

    // Symbols, ranges and defaults against the VST 2 build's own records:
    // its state names every parameter in index order with its value.
    const auto records = chunkPlainValues(vst.chunk());
    ASSERT_EQ(records.size(), 145u);
    for (uint32_t p = kFirstControlPort; p < kFirstControlPort + kControlPortCount; ++p) {
        const LilvPort* lp = lilv_plugin_get_port_by_index(plugin, p);
        // parameterOfPort goes the opposite way to port(): from the port index back to the
        // record's index.
        const auto& [id, plain] = records[static_cast<size_t>(parameterOfPort(p))];
        EXPECT_EQ(lilv_node_as_string(lilv_port_get_symbol(plugin, lp)), id);
        LilvNode *def = nullptr, *min = nullptr, *max = nullptr;
        lilv_port_get_range(plugin, lp, &def, &min, &max);
        // The tolerance grows with the value, as the description holds decimal text: a default of
        // 4000 may differ by 1e-5 * 4001, about 0.04.
        EXPECT_NEAR(lilv_node_as_float(def), plain, 1e-5f * (1.0f + std::fabs(plain))) << id;
        EXPECT_LT(lilv_node_as_float(min), lilv_node_as_float(max)) << id;
        lilv_node_free(def);
        lilv_node_free(min);
        lilv_node_free(max);
    }

    // Units, properties, choices and groups of a few kinds of parameter.
    struct Case {
        // Parameter index, turned into a port index by port() in the loop.
        int index;
        const char* unit;  // null: none
        // Null means that no property is checked, not that the port must have none.
        const char* property;
        bool logarithmic;
        size_t scalePoints;
        const char* group;
    };
    const Case cases[] = {
        {qlume::kCutoff, LV2_UNITS__hz, nullptr, true, 0, "filter"},
        {qlume::kGlide, LV2_UNITS__ms, nullptr, false, 0, "osc12"},  // skewed, but linear here
        {qlume::kFmode, nullptr, LV2_CORE__enumeration, false, 4, "filter"},
        {qlume::kLfoSync, nullptr, LV2_CORE__toggled, false, 0, "lfo"},
        {qlume::kOsc2Semi, LV2_UNITS__semitone12TET, LV2_CORE__integer, false, 0, "osc12"},
        {qlume::kOsc2Det, LV2_UNITS__cent, nullptr, false, 0, "osc12"},
        {qlume::kVol, LV2_UNITS__db, nullptr, false, 0, "amp"},
        {qlume::kRt, LV2_UNITS__s, nullptr, false, 0, "reverb"},
        {qlume::kReso, LV2_UNITS__pc, nullptr, false, 0, "filter"},
        {125, nullptr, LV2_CORE__enumeration, false, 261, "shapes"},
    };
    for (const Case& c : cases) {
        const LilvPort* lp = lilv_plugin_get_port_by_index(plugin, port(c.index));
        const std::string id = records[static_cast<size_t>(c.index)].first;
        LilvNodes* units = lilv_port_get_value(plugin, lp, node(LV2_UNITS__unit));
        // Holds both ways: a port has exactly one unit if the case names one, and otherwise must
        // not have one.
        EXPECT_EQ(units != nullptr && lilv_nodes_size(units) == 1, c.unit != nullptr) << id;
        if (units != nullptr && c.unit != nullptr) {
            EXPECT_STREQ(lilv_node_as_uri(lilv_nodes_get(units, lilv_nodes_begin(units))), c.unit) << id;
        }
        lilv_nodes_free(units);
        if (c.property != nullptr) {
            EXPECT_TRUE(lilv_port_has_property(plugin, lp, node(c.property))) << id;
        }
        EXPECT_EQ(lilv_port_has_property(plugin, lp, node(LV2_PORT_PROPS__logarithmic)), c.logarithmic) << id;
        LilvScalePoints* points = lilv_port_get_scale_points(plugin, lp);
        // lilv returns null for a port without scale points, which counts as zero here.
        EXPECT_EQ(points != nullptr ? lilv_scale_points_size(points) : 0u, c.scalePoints) << id;
        lilv_scale_points_free(points);
        LilvNodes* group = lilv_port_get_value(plugin, lp, node(LV2_PORT_GROUPS__group));
        ASSERT_NE(group, nullptr) << id;
        // Groups are named by a fragment of the plug-in's URI, as in urn:qlume:synth#filter.
        EXPECT_EQ(lilv_node_as_uri(lilv_nodes_get(group, lilv_nodes_begin(group))), std::string(kUri) + "#" + c.group);
        lilv_nodes_free(group);
    }

    // The parameters that change nothing in the sound are patch parameters.
    LilvNodes* writable = lilv_world_find_nodes(world, uri, node(LV2_PATCH__writable), nullptr);
    // Together with the port count above, this makes the two kinds add up to all 145 parameters.
    EXPECT_EQ(lilv_nodes_size(writable), 145u - kControlPortCount);
    lilv_nodes_free(writable);
}

// Both instances start from their default values and get the same song in the same uneven blocks,
// down to a single frame, so a result that depends on block boundaries in one binding alone shows
// up.
TEST_F(Bundle, RendersBitForBitAsTheVst2Library)
{
    auto lv2 = instantiate(features.list);
    ASSERT_TRUE(lv2 && vst.ok());
    Render a, b;
    const auto song = songScenario({256, 17, 128, 1, 300, 256, 64}, true);
    vst.render(song, a);
    lv2->render(song, b);
    EXPECT_TRUE(a == b);
    // Two silent renders would be equal as well, so the output must also be audible.
    EXPECT_GT(b.peak(), 1e-3);
}

// Carries a state from the VST 2 instance to the LV2 one and follows it through saving, running
// and rendering. The order matters: the ports are synced after the restore, because ports still
// holding older values would count as changes made by the host on the next run.
TEST_F(Bundle, RestoresTheVst2StateAndSavesItsExactBytes)
{
    vst.setPlain(qlume::kCutoff, 700.0f);
    vst.setPlain(qlume::kPerfOctave, 2.0f);  // a patch parameter: kept in the state all the same
    std::string mode = "HP";
    // The call takes a mutable char pointer, hence the std::string instead of a literal.
    vst.call(vst2::effString2Parameter, qlume::kFmode, 0, mode.data());
    const std::vector<uint8_t> chunk = vst.chunk();
    auto lv2 = instantiate(features.list);
    ASSERT_TRUE(lv2);
    ASSERT_EQ(lv2->restoreState(chunk, lv2->input.urids.atomChunk), LV2_STATE_SUCCESS);
    EXPECT_EQ(lv2->saveState(), chunk);
    EXPECT_EQ(lv2->savedType, lv2->input.urids.atomChunk);

    // The ports as a host restoring the state sets them: nothing is written,
    // the state stays the very bytes restored.
    syncControls(*lv2);
    lv2->run({16, {}, {}, {}}, nullptr);
    EXPECT_EQ(lv2->saveState(), chunk);
    // The LV2 instance has already run 16 frames, so it is restored again to start the comparison
    // from a fresh state.
    ASSERT_EQ(lv2->restoreState(chunk, lv2->input.urids.atomChunk), LV2_STATE_SUCCESS);
    ASSERT_TRUE(vst.setChunk(chunk));  // the same reset on both sides
    Render a, b;
    const auto song = songScenario({128, 128, 128, 128}, false);
    vst.render(song, a);
    lv2->render(song, b);
    EXPECT_TRUE(a == b);
    // The render must not have moved the cutoff, even though its port was read on each run.
    EXPECT_EQ(chunkPlainValues(lv2->saveState())[qlume::kCutoff].second,
              chunkPlainValues(chunk)[qlume::kCutoff].second);

    // A port the host moves afterwards is heard from that run on.
    lv2->controls[port(qlume::kCutoff) - kFirstControlPort] = 5000.0f;
    lv2->run({16, {}, {}, {}}, nullptr);
    EXPECT_NEAR(chunkPlainValues(lv2->saveState())[qlume::kCutoff].second, 5000.0f, 0.01f);
}

TEST_F(Bundle, RefusesBadStateAndKeepsItsOwn)
{
    auto lv2 = instantiate(features.list);
    ASSERT_TRUE(lv2);
    // Moves one value away from its default first, so a refused restore that falls back to the
    // defaults is caught as well as one that applies half of the bad data.
    lv2->controls[port(qlume::kReso) - kFirstControlPort] = 42.0f;
    lv2->run({8, {}, {}, {}}, nullptr);
    const std::vector<uint8_t> before = lv2->saveState();
    std::vector<uint8_t> truncated(before.begin(), before.end() - 3);
    std::vector<uint8_t> badMagic = before;
    badMagic[0] = 'X';
    struct Case {
        const char* what;
        std::vector<uint8_t> bytes;
        uint32_t type;
    };
    const Case cases[] = {
        {"truncated", truncated, lv2->input.urids.atomChunk},
        {"wrong magic", badMagic, lv2->input.urids.atomChunk},
        {"empty", {}, lv2->input.urids.atomChunk},
        {"not a chunk type", before, lv2->input.urids.atomFloat},
    };
    // The cases share one instance and each must leave it at the same bytes. The last one passes a
    // valid chunk under the wrong type, so the type alone must be enough to refuse it.
    for (const Case& c : cases) {
        EXPECT_NE(lv2->restoreState(c.bytes, c.type), LV2_STATE_SUCCESS) << c.what;
        EXPECT_EQ(lv2->saveState(), before) << c.what;
    }
}

TEST_F(Bundle, IgnoresNonFiniteAndClampsOutOfRangePortValues)
{
    auto lv2 = instantiate(features.list);
    ASSERT_TRUE(lv2);
    const std::vector<uint8_t> before = lv2->saveState();
    // A reference into the buffer the port is connected to: assigning to it is what a host does,
    // and the value takes effect at the next run.
    float& cutoff = lv2->controls[port(qlume::kCutoff) - kFirstControlPort];
    for (float bad : {std::numeric_limits<float>::quiet_NaN(), std::numeric_limits<float>::infinity(),
                      -std::numeric_limits<float>::infinity()}) {
        cutoff = bad;
        lv2->run({4, {}, {}, {}}, nullptr);
        // The whole state is compared, so a bad cutoff must not disturb any other parameter
        // either.
        EXPECT_EQ(lv2->saveState(), before) << bad;
    }
    cutoff = 1e9f;
    lv2->run({4, {}, {}, {}}, nullptr);
    // Exact, since clamping has to give the upper limit itself: 1e9 becomes 18000.
    EXPECT_EQ(chunkPlainValues(lv2->saveState())[qlume::kCutoff].second, 18000.0f);
}

TEST_F(Bundle, NeedsOnlyUridMap)
{
    // Feature lists end with a null pointer, so this one is empty.
    const LV2_Feature* none[] = {nullptr};
    const LV2_Feature* optionsOnly[] = {&features.optionsFeature, nullptr};
    EXPECT_EQ(lilv_plugin_instantiate(plugin, kRate, none), nullptr);
    EXPECT_EQ(lilv_plugin_instantiate(plugin, kRate, optionsOnly), nullptr);
    const LV2_Feature* mapOnly[] = {&features.mapFeature, nullptr};
    // Made without the fixture's instantiate(), so it is not in instances and has to be freed
    // here.
    LilvInstance* instance = lilv_plugin_instantiate(plugin, kRate, mapOnly);
    EXPECT_NE(instance, nullptr);
    lilv_instance_free(instance);
    EXPECT_EQ(lilv_plugin_instantiate(plugin, 0.0, mapOnly), nullptr);  // no sample rate to run at
}

// Writes a patch message on the atom input of the next run.
void patchMessage(AtomInput& in, LV2_URID otype, LV2_URID property, const float* value)
{
    lv2_atom_forge_frame_time(&in.forge, 0);
    lv2_atom_forge_object(&in.forge, &in.object, 0, otype);
    // Zero is never a valid URID, so it stands for leaving the property out. A Get without one
    // asks for every patch parameter.
    if (property != 0) {
        lv2_atom_forge_key(&in.forge, in.urids.patchProperty);
        lv2_atom_forge_urid(&in.forge, property);
    }
    if (value != nullptr) {
        lv2_atom_forge_key(&in.forge, in.urids.patchValue);
        lv2_atom_forge_float(&in.forge, *value);
    }
    // Closes the object. Without the pop, the forge would count the next event as part of this
    // one.
    lv2_atom_forge_pop(&in.forge, &in.object);
}

// The patch:Set answers on the notify output: property -> value.
std::map<LV2_URID, float> answers(const Lv2Instance& lv2)
{
    std::map<LV2_URID, float> out;
    LV2_ATOM_SEQUENCE_FOREACH(lv2.notify(), event)
    {
        const auto* object = reinterpret_cast<const LV2_Atom_Object*>(&event->body);
        if (object->body.otype != lv2.input.urids.patchSet)
            continue;
        const LV2_Atom *property = nullptr, *value = nullptr;
        // The list of keys ends with the 0. A key that the object lacks leaves its pointer null,
        // which the check below relies on.
        lv2_atom_object_get(object, lv2.input.urids.patchProperty, &property, lv2.input.urids.patchValue, &value, 0);
        if (property != nullptr && value != nullptr)
            out[reinterpret_cast<const LV2_Atom_URID*>(property)->body] =
                reinterpret_cast<const LV2_Atom_Float*>(value)->body;
    }
    return out;
}

// Each round forges its messages by hand between begin() and runPrepared(), and the messages take
// effect in the order written: the Get at the end answers with what the Sets before it left.
TEST_F(Bundle, PatchParametersAreSetAndAnswered)
{
    auto lv2 = instantiate(features.list);
    ASSERT_TRUE(lv2);
    const LV2_URID octave = map.map("urn:qlume:synth#perf_octave");
    const LV2_URID cutoff = map.map("urn:qlume:synth#cutoff");  // a port, not a patch parameter
    const float three = 3.0f, huge = 99.0f, nan = std::numeric_limits<float>::quiet_NaN(), low = 100.0f;
    auto& in = lv2->input;

    in.begin();
    patchMessage(in, in.urids.patchSet, octave, &three);
    patchMessage(in, in.urids.patchSet, cutoff, &low);  // skipped
    patchMessage(in, in.urids.patchGet, octave, nullptr);
    lv2->runPrepared(32, nullptr);
    // The whole map is compared, so an answer for the cutoff would fail here too.
    EXPECT_EQ(answers(*lv2), (std::map<LV2_URID, float>{{octave, 3.0f}}));
    const auto values = chunkPlainValues(lv2->saveState());
    EXPECT_EQ(values[qlume::kPerfOctave].second, 3.0f);
    // Still the default: the Set of 100 had no effect on a parameter that has a port.
    EXPECT_EQ(values[qlume::kCutoff].second, 4000.0f);

    in.begin();
    patchMessage(in, in.urids.patchSet, octave, &nan);   // ignored
    patchMessage(in, in.urids.patchSet, octave, &huge);  // clamped
    patchMessage(in, in.urids.patchGet, 0, nullptr);     // every patch parameter
    lv2->runPrepared(32, nullptr);
    const auto all = answers(*lv2);
    EXPECT_EQ(all.size(), 145u - kControlPortCount);
    // The range ends at 5, so 99 is answered as 5.
    EXPECT_EQ(all.at(octave), 5.0f);
}

// Three instances with equal starting states play the same note. The first render is the
// reference; the others must match it bit for bit although one gets unusable atoms before the note
// and the other gets the note in a run of no frames.
TEST_F(Bundle, SkipsUnknownAtomsAndKeepsNotesOfAnEmptyRun)
{
    auto clean = instantiate(features.list);
    auto noisy = instantiate(features.list);
    auto late = instantiate(features.list);
    ASSERT_TRUE(clean && noisy && late);
    Render a, b, c;
    clean->run({64, {{0, 0x90, 60, 100}}, {}, {}}, &a);

    auto& in = noisy->input;
    in.begin();
    lv2_atom_forge_frame_time(&in.forge, 0);
    lv2_atom_forge_string(&in.forge, "hello", 5);
    lv2_atom_forge_frame_time(&in.forge, 0);
    // A well-formed object of a type the plug-in does not know, with a key it does not know
    // either.
    lv2_atom_forge_object(&in.forge, &in.object, 0, map.map("urn:example:unknown-object"));
    lv2_atom_forge_key(&in.forge, map.map("urn:example:key"));
    lv2_atom_forge_int(&in.forge, 7);
    lv2_atom_forge_pop(&in.forge, &in.object);
    const float one = 1.0f;
    patchMessage(in, in.urids.patchSet, map.map("urn:qlume:synth#no_such_parameter"), &one);
    patchMessage(in, in.urids.patchSet, 0, &one);
    lv2_atom_forge_frame_time(&in.forge, 0);
    lv2_atom_forge_atom(&in.forge, 0, in.urids.midiEvent);  // an empty MIDI event
    // Comes last, at the same frame as the rest, so it is heard only if reading goes on past each
    // atom before it.
    in.midi(0, 0x90, 60, 100);
    noisy->runPrepared(64, &b);
    EXPECT_TRUE(a == b);

    // A note in a run of no frames sounds from the start of the next run.
    late->input.begin();
    late->input.midi(0, 0x90, 60, 100);
    // No frames are rendered here, so the note has to be kept for the next call.
    late->runPrepared(0, nullptr);
    late->run({64, {}, {}, {}}, &c);
    EXPECT_TRUE(a == c);
    EXPECT_GT(a.peak(), 0.0);
}

// Runs the generator as a separate process on one broken layout after another and expects both a
// failing exit and the message naming the fault.
TEST(TurtleGenerator, RefusesALayoutThatDoesNotMatchTheParameters)
{
    PrivateDir folder;
    const std::string dir = folder.path();
    struct Case {
        const char* what;
        const char* sections;
        const char* message;
    };
    // The first layout also leaves parameters out, yet the unknown id is what must be reported. In
    // the last, the section marked rest does not excuse osc1wave: a sound-shaping parameter has to
    // be listed by name.
    const Case cases[] = {
        {"unknown id", R"([{"id":"a","title":"A","params":["cutoff","nosuch"]},{"id":"r","title":"R","rest":true}])",
         "unknown parameter nosuch"},
        {"twice", R"([{"id":"a","title":"A","params":["cutoff"]},{"id":"b","title":"B","params":["cutoff"]}])",
         "cutoff is in two sections"},
        {"left out", R"([{"id":"a","title":"A","params":["cutoff"]},{"id":"r","title":"R","rest":true}])",
         "sound-shaping parameter osc1wave is in no section"},
    };
    for (const Case& c : cases) {
        const std::string layout = dir + "/layout.json";
        FILE* f = std::fopen(layout.c_str(), "w");
        ASSERT_NE(f, nullptr);
        std::fprintf(f, "{\"sections\": %s}\n", c.sections);
        // Closed before the generator starts, so that the buffered text is in the file when it
        // reads it.
        std::fclose(f);
        // popen passes on standard output alone, so 2>&1 brings the error messages in with it.
        const std::string command =
            std::string(QLUME_BINARY_DIR "/tools/lv2turtle/qlume-lv2-turtle ") + layout + " " + dir + " 2>&1";
        FILE* run = popen(command.c_str(), "r");
        ASSERT_NE(run, nullptr);
        std::string output;
        char buffer[512];
        // Reads to the end before pclose, so the generator can write all its output without
        // blocking on a full pipe.
        while (std::fgets(buffer, sizeof buffer, run) != nullptr)
            output += buffer;
        const int status = pclose(run);
        EXPECT_NE(status, 0) << c.what;
        EXPECT_NE(output.find(c.message), std::string::npos) << c.what << ": " << output;
    }
}

}  // namespace
