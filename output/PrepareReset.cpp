// QLume's prepare and reset: the voice engine's steps, then the output section's.
#include "instrument/ParamIds.h"
#include "instrument/QLume.h"
#include "output/MasterChain.h"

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
