// Opening and closing: warm (the library stays loaded) and cold (loaded and
// unloaded every time), through the tool's host, without a host callback and
// with a host that answers 0 to the version query; the time to make an
// instance and its descriptor; and what stays allocated after each instance.
#include <dlfcn.h>

#include <algorithm>
#include <chrono>
#include <vector>

#include "tools/qlume/CrashGuard.h"
#include "tools/qlume/lv2/Lv2Path.h"
#include "tools/qlume/validate/AllocationHook.h"
#include "tools/qlume/validate/Session.h"
#include "tools/qlume/validate/Validate.h"

namespace qlume::validate {

namespace {

// Cycles at strictness 10; lower strictness runs a tenth per level.
constexpr int kFullCycles = 100;
// The longest an instance plus its descriptor may take to make.
constexpr double kCreationLimitMs = 100.0;
constexpr int32_t kDescriptorIndex = vst2::fourCc('M', 'P', 'c', 's');

int cyclesFor(int strictness) { return std::max(2, kFullCycles * strictness / 10); }

// One instance's life as a host drives it: open, set up, switch on, a block
// with a note, switch off, close.
void exercise(Session& session)
{
    session.host().effectName();
    session.setUp(44100.0, 256);
    session.queue(0, 0x90, 60, 100);
    session.render(256, "first block");
    session.releaseAll();
    session.render(256, "second block");
    session.host().suspend();
}

// The library, opened by the check itself so that instances come and go
// while it stays loaded (warm), or for VSTPluginMain with our own callbacks.
// An LV2 plug-in's library is lilv's to load: a record of the plug-in held
// open keeps it loaded.
class Library {
public:
    explicit Library(const std::string& path)
    {
        if (lv2::isLv2Path(path)) {
            keeper_ = PluginHost::load(path);
            return;
        }
        PluginCallScope scope("library constructors (dlopen)");
        handle_ = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
        if (!handle_) {
            const char* reason = dlerror();
            fail(std::string("cannot load the library: ") + (reason ? reason : "unknown reason"));
        }
        void* entry = dlsym(handle_, "VSTPluginMain");
        if (!entry)
            entry = dlsym(handle_, "main");
        expect(entry != nullptr, "the library exports no VSTPluginMain");
        main_ = reinterpret_cast<vst2::PluginMainProc>(entry);
    }
    ~Library()
    {
        if (!handle_)
            return;
        PluginCallScope scope("library destructors (dlclose)");
        dlclose(handle_);
    }
    Library(const Library&) = delete;
    Library& operator=(const Library&) = delete;

    vst2::AEffect* create(vst2::AudioMasterCallback callback)
    {
        PluginCallScope scope("VSTPluginMain");
        return main_(callback);
    }

private:
    void* handle_ = nullptr;
    vst2::PluginMainProc main_ = nullptr;
    std::unique_ptr<PluginHost> keeper_;
};

intptr_t refusingHost(vst2::AEffect*, int32_t, int32_t, intptr_t, void*, float) { return 0; }

intptr_t dispatch(vst2::AEffect* effect, int32_t opcode, int32_t index = 0, intptr_t value = 0, void* ptr = nullptr,
                  float opt = 0.0f)
{
    PluginCallScope scope(opcodeName(opcode));
    return effect->dispatcher(effect, opcode, index, value, ptr, opt);
}

// Drives an instance made with our own callback through a block and closes it.
void exerciseRaw(vst2::AEffect* effect)
{
    expect(effect->magic == vst2::kEffectMagic, "the instance lacks the VST 2 magic number");
    dispatch(effect, vst2::effOpen);
    dispatch(effect, vst2::effSetSampleRate, 0, 0, nullptr, 44100.0f);
    dispatch(effect, vst2::effSetBlockSize, 0, 128);
    dispatch(effect, vst2::effMainsChanged, 0, 1);
    std::vector<std::vector<float>> buffers(static_cast<size_t>(std::max(effect->numOutputs, effect->numInputs)),
                                            std::vector<float>(128, 0.0f));
    std::vector<float*> pointers;
    for (auto& buffer : buffers)
        pointers.push_back(buffer.data());
    if (effect->processReplacing) {
        PluginCallScope scope("processReplacing");
        effect->processReplacing(effect, pointers.data(), pointers.data(), 128);
    }
    dispatch(effect, vst2::effMainsChanged, 0, 0);
    dispatch(effect, vst2::effClose);
}

std::string rawCycles(const CheckContext& context, vst2::AudioMasterCallback callback)
{
    Library library(context.pluginPath);
    const int cycles = cyclesFor(context.strictness);
    int made = 0;
    for (int i = 0; i < cycles; ++i)
        if (vst2::AEffect* effect = library.create(callback)) {
            exerciseRaw(effect);
            ++made;
        }
    if (made == 0)
        return format("%d calls, no instance made (refused), nothing crashed", cycles);
    if (made == cycles)
        return format("%d instances made, each processed and closed", cycles);
    return format("%d of %d calls made an instance", made, cycles);
}

std::string warmCycles(const CheckContext& context)
{
    Library keepLoaded(context.pluginPath);
    const int cycles = cyclesFor(context.strictness);
    for (int i = 0; i < cycles; ++i) {
        Session session(context.pluginPath);
        exercise(session);
    }
    return format("%d instances opened, processed and closed with the library loaded", cycles);
}

std::string coldCycles(const CheckContext& context)
{
    const int cycles = cyclesFor(context.strictness);
    for (int i = 0; i < cycles; ++i) {
        Session session(context.pluginPath);
        exercise(session);
    }
    // A library with unique symbols stays mapped after dlclose; that is the loader's choice.
    void* still = dlopen(context.pluginPath.c_str(), RTLD_NOW | RTLD_NOLOAD);
    const bool unloads = still == nullptr;
    if (still)
        dlclose(still);
    return format("%d times loaded, opened, processed, closed and unloaded%s", cycles,
                  unloads ? "" : " (the loader keeps the library mapped)");
}

double millisecondsSince(std::chrono::steady_clock::time_point start)
{
    return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
}

// Instance and descriptor, as a host that shows the plug-in's controls makes them.
double timeCreation(const std::string& path, bool& hasDescriptor)
{
    const auto start = std::chrono::steady_clock::now();
    Session session(path);
    const char* text = nullptr;
    const intptr_t length = session.host().dispatch(vst2::effVendorSpecific, kDescriptorIndex, 1, &text);
    hasDescriptor = length > 0 && text != nullptr;
    return millisecondsSince(start);
}

std::string creationTime(const CheckContext& context)
{
    bool hasDescriptor = false;
    const double cold = timeCreation(context.pluginPath, hasDescriptor);
    Library keepLoaded(context.pluginPath);
    std::vector<double> times;
    for (int i = 0; i < cyclesFor(context.strictness); ++i) {
        times.push_back(timeCreation(context.pluginPath, hasDescriptor));
        expect(times.back() < kCreationLimitMs,
               format("%s %d took %.1f ms, more than %.0f ms", hasDescriptor ? "instance and descriptor" : "instance",
                      i + 1, times.back(), kCreationLimitMs));
    }
    std::sort(times.begin(), times.end());
    const double median = times[times.size() / 2];
    const double slowest = times.back();
    const std::string what = hasDescriptor ? "instance and descriptor" : "instance";
    return format("%s in %.2f ms (median of %zu, slowest %.2f ms; %.1f ms with loading the library)", what.c_str(),
                  median, times.size(), slowest, cold);
}

std::string leakCycles(const CheckContext& context)
{
    Library keepLoaded(context.pluginPath);
    // The first instances may fill caches that live as long as the library.
    for (int i = 0; i < 2; ++i) {
        Session session(context.pluginPath);
        exercise(session);
    }
    const int64_t blocks = liveAllocations();
    const int64_t bytes = liveBytes();
    const int cycles = cyclesFor(context.strictness);
    for (int i = 0; i < cycles; ++i) {
        Session session(context.pluginPath);
        exercise(session);
    }
    const int64_t grownBlocks = liveAllocations() - blocks;
    const int64_t grownBytes = liveBytes() - bytes;
    expect(grownBlocks <= 0 && grownBytes <= 0,
           format("%lld blocks (%lld bytes) more are allocated after %d instances were opened and closed: "
                  "about %lld bytes stay behind per instance",
                  static_cast<long long>(grownBlocks), static_cast<long long>(grownBytes), cycles,
                  static_cast<long long>(grownBytes / cycles)));
    return format("%d instances opened and closed, nothing stays allocated", cycles);
}

}  // namespace

void addLifecycleChecks(std::vector<Check>& checks)
{
    checks.push_back({"open-close-warm", 1, warmCycles});
    checks.push_back({"open-close-cold", 3, coldCycles});
    checks.push_back({"creation-time", 4, creationTime});
    checks.push_back({"open-no-callback", 5, [](const CheckContext& c) { return rawCycles(c, nullptr); }, false, true});
    checks.push_back({"open-no-leak", 6, leakCycles, true});
    checks.push_back(
        {"open-version-zero", 7, [](const CheckContext& c) { return rawCycles(c, &refusingHost); }, false, true});
}

}  // namespace qlume::validate
