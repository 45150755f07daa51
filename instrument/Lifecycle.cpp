// QLume's prepare, reset and process: the parameters they need are read into
// the settings records of the voice engine and the output section, which do
// the work (engine/, output/).
#include <atomic>

#include "instrument/BlockSettings.h"
#include "instrument/ParamIds.h"
#include "instrument/QLume.h"
#include "output/RenderLoop.h"

void QLume::prepare(double sampleRate, int32_t /*maxBlockSize: the lines depend on the rate only*/)
{
    qlume::prepareEngine(engine, sampleRate);
    qlume::prepareMaster(master, sampleRate, plainValue(qlume::kHall), plainValue(qlume::kVol));
}

void QLume::reset()
{
    qlume::resetEngine(engine);
    qlume::resetMaster(master, plainValue(qlume::kVol));
}

void QLume::process(const mpc::ProcessContext& context)
{
    // While a state chunk is being applied the block is skipped: silence, its
    // events lost, no clock moved.
    if (loadingState.load(std::memory_order_acquire) != 0)
        return;
    qlume::readBlockSettings(settings, *this);
    qlume::renderBlock(engine, master, settings.engine, settings.master, context);
}
