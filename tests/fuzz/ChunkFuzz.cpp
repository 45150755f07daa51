// The state-chunk loader with arbitrary bytes. A refused chunk must leave
// every value as it was; an accepted one must leave values within 0..1, a
// block that renders clean samples, and a chunk of its own that loads back
// to the very same values.
#include <cstring>
#include <vector>

#include "tests/fuzz/FuzzInstance.h"

namespace {

std::vector<float> values(vst2::AEffect* effect)
{
    std::vector<float> out(static_cast<size_t>(effect->numParams));
    for (int32_t i = 0; i < effect->numParams; ++i)
        out[static_cast<size_t>(i)] = effect->getParameter(effect, i);
    return out;
}

bool sameBits(const std::vector<float>& a, const std::vector<float>& b)
{
    return a.size() == b.size() && std::memcmp(a.data(), b.data(), a.size() * sizeof(float)) == 0;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    static vst2::AEffect* effect = [] {
        vst2::AEffect* e = fuzz::openInstance();
        fuzz::dispatch(e, vst2::effSetSampleRate, 0, 0, nullptr, 48000.0f);
        fuzz::dispatch(e, vst2::effSetBlockSize, 0, 64);
        fuzz::dispatch(e, vst2::effMainsChanged, 0, 1);
        return e;
    }();
    static fuzz::Outputs outputs;

    // A copy of exactly the input's size: any read past its end is caught.
    std::vector<uint8_t> chunk(data, data + size);
    const std::vector<float> before = values(effect);
    const intptr_t accepted =
        fuzz::dispatch(effect, vst2::effSetChunk, 0, static_cast<intptr_t>(size), size ? chunk.data() : nullptr);
    if (!accepted) {
        if (!sameBits(before, values(effect)))
            fuzz::fault("a refused chunk changed a value");
        return 0;
    }
    fuzz::checkParameters(effect);
    const std::vector<float> loaded = values(effect);
    outputs.render(effect, 64);

    void* own = nullptr;
    const intptr_t ownSize = fuzz::dispatch(effect, vst2::effGetChunk, 0, 0, &own);
    if (ownSize <= 0 || !own)
        fuzz::fault("no chunk after an accepted load");
    std::vector<uint8_t> copy(static_cast<const uint8_t*>(own), static_cast<const uint8_t*>(own) + ownSize);
    if (fuzz::dispatch(effect, vst2::effSetChunk, 0, ownSize, copy.data()) != 1)
        fuzz::fault("the plug-in's own chunk was refused");
    if (!sameBits(loaded, values(effect)))
        fuzz::fault("the plug-in's own chunk did not restore its values");
    return 0;
}
