// The steps of an audio block that every plug-in binding takes the same way,
// whatever format the host speaks: event intake into the instance's queue,
// preparation and reset when due, the stable sort and clamp of the queued
// events, the host's transport as the instrument sees it, and the clearing
// of output buffers. The bindings translate their host's records into these.
#pragma once

#include <cstdint>

#include "framework/Plugin.h"
#include "framework/ProcessContext.h"

namespace mpc {

// Number of meaningful bytes of a MIDI message, 1..3, from its status byte.
uint8_t midiMessageLength(uint8_t status);

// Appends one message to the instance's input queue (negative offsets become
// 0). False, queueing nothing, when the queue already holds 1024 records.
bool queueMidiEvent(Plugin& plugin, int32_t frameOffset, uint8_t status, uint8_t data1, uint8_t data2);

// Prepares the instance when it is unprepared (with its block size, or this
// block's when none was set), resets it when a reset is pending, and raises
// the stored block size to this block's.
void prepareForBlock(Plugin& plugin, int32_t frames);

// Stable sort by frame offset (equal offsets keep arrival order), then every
// offset at or past the block's end moved to its last frame.
void orderEvents(MidiEventRecord* records, int32_t count, int32_t frames);

// The host's transport in the binding-neutral form: each group of fields
// counts only when its flag is set; the play flags and the sample position
// always do.
struct HostTransport {
    bool playing = false;
    bool recording = false;
    bool cycleActive = false;
    bool tempoValid = false;
    bool ppqPosValid = false;
    bool barsValid = false;
    bool cyclePosValid = false;
    bool timeSigValid = false;
    double tempo = 0.0;
    double ppqPos = 0.0;
    double barStartPos = 0.0;
    double cycleStartPos = 0.0;
    double cycleEndPos = 0.0;
    double samplePos = 0.0;
    int32_t timeSigNumerator = 0;
    int32_t timeSigDenominator = 0;
};

// Marks the context's time information valid and fills each field from the
// transport under the flag that guards it; unguarded fields keep the
// context's defaults (tempo 120, 4/4, position 0).
void applyTransport(ProcessContext& context, const HostTransport& transport);

// Clears every output buffer except one that is also an input (in place).
void clearOutputs(float** inputs, float** outputs, int32_t numInputs, int32_t numOutputs, int32_t frames);

}  // namespace mpc
