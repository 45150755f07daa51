// The host's transport as LV2 delivers it: a time:Position object only when
// something changes (a jump, a new tempo, start or stop), and in between the
// plug-in carries the last one forward itself by frames x speed. This keeps
// that position and hands each block the same time information the VST 2
// binding reads from its host.
#pragma once

#include <cstdint>

#include "framework/BlockSteps.h"

namespace mpc::lv2 {

// The fields of one time:Position object that were present.
struct PositionMessage {
    bool hasFrame = false, hasSpeed = false, hasTempo = false, hasBeat = false;
    bool hasBar = false, hasBarBeat = false, hasBeatsPerBar = false, hasBeatUnit = false;
    double frame = 0.0;
    double speed = 0.0;
    double beatsPerMinute = 0.0;
    double beat = 0.0;
    double bar = 0.0;
    double barBeat = 0.0;
    double beatsPerBar = 0.0;
    int32_t beatUnit = 0;
};

class TransportTracker {
public:
    // Takes a position that holds from now on; fields it leaves out keep
    // their last values (a host sends speed alone to stop, for example).
    void apply(const PositionMessage& message);
    // Carries the position over `frames` frames at the last speed.
    void advance(int32_t frames, double sampleRate);
    // False until the first position arrives: the block then has no time
    // information, like a VST 2 host that answers the time query with null.
    bool known() const { return received; }
    HostTransport current() const;

private:
    void followBar();

    bool received = false;
    bool tempoValid = false, ppqValid = false, barsValid = false, timeSigValid = false;
    double speed = 0.0;
    double frame = 0.0;
    double beatsPerMinute = 120.0;  // in beat units, as the host gives it
    double beatsPerBar = 4.0;
    int32_t beatUnit = 4;
    double ppqPos = 0.0;  // quarter notes
    double barStart = 0.0;
};

}  // namespace mpc::lv2
