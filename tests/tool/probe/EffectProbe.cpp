// A tiny VST 2 effect for testing the qlume host's chains: two inputs, two
// outputs, output = input x Gain. It logs each block's song position, length
// and Gain to the file named by QLUME_EFFECT_LOG, and puts out NaN while its
// parameter "Poison" is on.
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "host/Vst2Abi.h"

namespace {

using namespace vst2;

// The entry point allocates one Effect per call and returns the AEffect embedded in it, whose
// object field points back to that Effect. The callbacks find their state through this pointer:
// setParameter stores values, the dispatcher turns them into text for the host, and
// processReplacing reads them once per block. The instance lives until effClose, which closes the
// log and deletes it, so no callback may follow that opcode.
constexpr int kParams = 2;
constexpr const char* kNames[kParams] = {"Gain", "Poison"};
constexpr const char* kCategories[kParams] = {"Level", "Faults"};

struct Effect {
    AEffect effect{};
    AudioMasterCallback master = nullptr;
    float values[kParams] = {1.0f, 0.0f};
    // Frames processed since creation. Nothing resets it, so after two blocks of 512 the third is
    // logged at 1024.
    double samplePos = 0.0;
    FILE* log = nullptr;
};

Effect* effectOf(AEffect* e) { return static_cast<Effect*>(e->object); }

void copyText(void* ptr, const std::string& text)
{
    // The limit of 24 counts the terminator, so at most 23 characters are copied and longer text
    // is cut.
    if (ptr)
        std::snprintf(static_cast<char*>(ptr), 24, "%s", text.c_str());
}

intptr_t dispatcher(AEffect* e, int32_t opcode, int32_t index, intptr_t, void* ptr, float)
{
    Effect* p = effectOf(e);
    switch (opcode) {
    case effClose:
        if (p->log)
            std::fclose(p->log);
        // The AEffect is a member of the Effect, so the host's pointer dies here too.
        delete p;
        return 0;
    case effGetParamName:
        if (index >= 0 && index < kParams)
            copyText(ptr, kNames[index]);
        return 0;
    case effGetParamDisplay:
        if (index >= 0 && index < kParams) {
            char text[32];
            if (index == 0)
                std::snprintf(text, sizeof text, "%.3f", p->values[0]);
            else
                std::snprintf(text, sizeof text, "%s", p->values[1] >= 0.5f ? "On" : "Off");
            copyText(ptr, text);
        }
        return 0;
    case effGetEffectName:
    case effGetProductString:
        copyText(ptr, "Effect Probe");
        return 1;
    case effGetVendorString:
        copyText(ptr, "Tests");
        return 1;
    case effGetPlugCategory:
        return kPlugCategEffect;
    case effGetParameterProperties:
        // Each parameter in a category of its own, as hosts group them.
        if (index >= 0 && index < kParams && ptr) {
            auto* properties = static_cast<VstParameterProperties*>(ptr);
            *properties = VstParameterProperties{};
            std::snprintf(properties->label, sizeof properties->label, "%s", kNames[index]);
            properties->flags = kVstParameterSupportsDisplayCategory;
            // Categories count from 1, because 0 means no category in VST 2: Gain gets 1 and
            // Poison 2.
            properties->category = static_cast<int16_t>(index + 1);
            properties->numParametersInCategory = 1;
            std::snprintf(properties->categoryLabel, sizeof properties->categoryLabel, "%s", kCategories[index]);
            return 1;
        }
        return 0;
    default:
        return 0;
    }
}

void setParameter(AEffect* e, int32_t index, float value)
{
    // The value is kept as given, without clamping to 0..1; an index outside the list is ignored.
    if (index >= 0 && index < kParams)
        effectOf(e)->values[index] = value;
}

float getParameter(AEffect* e, int32_t index)
{
    return index >= 0 && index < kParams ? effectOf(e)->values[index] : 0.0f;
}

void processReplacing(AEffect* e, float** inputs, float** outputs, int32_t frames)
{
    Effect* p = effectOf(e);
    // Written before samplePos advances, so the line carries the position of the block's first
    // frame. Gain is logged as set, even while the output is NaN.
    if (p->log)
        std::fprintf(p->log, "block %.0f %d %.9f\n", p->samplePos, frames, p->values[0]);
    // A NaN factor makes every product NaN, so even silent input comes out poisoned.
    const float gain = p->values[1] >= 0.5f ? NAN : p->values[0];
    for (int c = 0; c < 2; ++c)
        for (int32_t i = 0; i < frames; ++i)
            outputs[c][i] = inputs[c][i] * gain;
    p->samplePos += frames;
}

}  // namespace

extern "C" __attribute__((visibility("default"))) AEffect* VSTPluginMain(AudioMasterCallback master)
{
    auto* p = new Effect();
    p->master = master;
    // Without the variable, or when the file cannot be opened, log stays null and the effect runs
    // without logging.
    if (const char* path = std::getenv("QLUME_EFFECT_LOG"))
        p->log = std::fopen(path, "w");
    AEffect& e = p->effect;
    e.magic = kEffectMagic;
    e.dispatcher = dispatcher;
    e.setParameter = setParameter;
    e.getParameter = getParameter;
    e.numPrograms = 1;
    e.numParams = kParams;
    e.numInputs = 2;
    e.numOutputs = 2;
    e.flags = effFlagsCanReplacing;
    e.ioRatio = 1.0f;
    // Must be set before the host gets the AEffect, since effectOf relies on it in each callback.
    e.object = p;
    e.uniqueID = fourCc('P', 'r', 'b', 'E');
    e.version = 1;
    e.processReplacing = processReplacing;
    return &e;
}
