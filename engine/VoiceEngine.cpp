// Construction of the voice engine: the lane width its voices are kept at,
// chosen when the instance is made.
#include "engine/VoiceEngine.h"

#include "engine/lanes/Target.h"

namespace qlume {

#if defined(QLUME_ENGINE_BASELINE_LANES)
// The engine built four lanes wide beside the eight-lane one, for x86_64
// processors without AVX2: eight lanes there take two registers each and no
// longer fit the register file.
namespace lanes4 {
extern const EngineLanes kEngineLanes;
}
#endif

const EngineLanes* const kBuiltWidths[] = {
    &kEngineLanes,
#if defined(QLUME_ENGINE_BASELINE_LANES)
    &lanes4::kEngineLanes,
#endif
};

namespace {

// The width of this build's own engine (that of this file's lanes), or the
// four-lane engine where it was built beside it and the processor lacks the
// instructions the eight lanes are made for: its place in kBuiltWidths.
uint8_t widthFor(int32_t width)
{
#if defined(QLUME_ENGINE_BASELINE_LANES)
    if (width == lanes4::kEngineLanes.width) {
        return 1;
    }
    if (width != kEngineLanes.width && !processorRunsWidestLanes()) {
        return 1;
    }
#endif
    (void)width;
    return 0;
}

}  // namespace

VoiceEngine::VoiceEngine() : VoiceEngine(0) {}

VoiceEngine::VoiceEngine(int32_t width) : widthIndex(widthFor(width)) { lanesOf(*this).start(*this); }

}  // namespace qlume
