// The instrument's identity and its 145 parameters: the 64 synthesis
// parameters, then the performance and edit-page parameters of the control
// surface. The voice engine and the output section start from their own
// member initialisers; prepare, reset and process are in Lifecycle.cpp.
#include "instrument/QLume.h"

#include "instrument/ParameterTables.h"

QLume::QLume()
{
    name = "Q-LUME";
    vendor = "Veltrik";
    uniqueId = vst2::fourCc('Q', 'L', '1', '0');
    version = 1600;
    isInstrument = true;
    numInputs = 0;
    numOutputs = 2;
    sampleRate = 44100.0;  // until the host sets its own
    maxBlockSize = 128;

    qlume::addCoreParameters(*this);
    // The block settings read the synthesis parameters by fixed index; a
    // table that lost or gained a row would shift all of them, so say so loudly.
    if (parameterCount() != qlume::kCoreParamCount)
        logMessage("QLume: parameter count mismatch (%d vs %d)", static_cast<int>(parameterCount()),
                   static_cast<int>(qlume::kCoreParamCount));
    qlume::addSurfaceParameters(*this);
}

// The delay lines of the output section and the parameter records are
// owned by members and the base class, which release them in turn.
QLume::~QLume() = default;
