// MIDI note handling: voice allocation and stealing, note-off matching, the
// sustain pedal, all-notes-off, controllers, pitch bend and the MPE
// per-channel expression. Only state changes here; nothing is rendered.
#include "engine/Voice.h"

#include <algorithm>
#include <cmath>

#include "engine/VoiceEngine.h"

namespace qlume {
inline namespace QLUME_LANE_NAMESPACE {

namespace {

constexpr int32_t kCcModWheel = 1;
constexpr int32_t kCcSustain = 64;
constexpr int32_t kCcSlide = 74;
constexpr int32_t kCcAllSoundOff = 120;
constexpr int32_t kCcResetControllers = 121;
constexpr int32_t kCcAllNotesOff = 123;

// Pitch-bend centre and full scale of the 14-bit bend value.
constexpr float kBendCentre = 8192.0f;

// Start phases and triangle-integrator states of a note started from
// silence: spread out so that the five oscillators do not start in step.
constexpr float kStartPhase[5] = {0.0f, 0.25f, 0.13f, 0.31f, 0.68f};
// Each value is the triangle's height at the phase of the same index, 4t - 1 up to t = 0.5 and 3 -
// 4t after it: phase 0.13 gives -0.48, phase 0.68 gives 0.28. The integrator thus starts on the
// wave, so the two tables have to change together.
constexpr float kStartTriangle[5] = {-1.0f, 0.0f, -0.48f, 0.24f, 0.28f};

float bendFromBytes(int32_t lsb, int32_t msb)
{
    // The low byte comes first and each byte carries seven bits: bytes 0 and 64 make 8192, which
    // is 0. The result runs from -1 to 8191 / 8192, just short of 1.
    return (static_cast<float>(msb * 128 + lsb) - kBendCentre) / kBendCentre;
}

// The length counts the status byte, so note, controller and bend messages need three bytes,
// program change and channel pressure two. Data bytes of 128 or more are refused here, before they
// are used as notes or scaled by 127.
bool messageIsValid(const mpc::MidiEventRecord& event)
{
    const int32_t s = event.status;
    if ((s >= 0x80 && s <= 0xBF) || (s >= 0xE0 && s <= 0xEF)) {
        return event.length >= 3 && event.data1 < 128 && event.data2 < 128;
    }
    if (s >= 0xC0 && s <= 0xDF) {
        return event.length >= 2 && event.data1 < 128;
    }
    return true;  // anything else matches nothing below
}

// A note start from silence: the oscillators start at their spread-out
// phases without a fade, the spectral oscillator at phase 0 (its phasors
// made for it: sin 0 = 0, cos 0 = 1), the filters and the fold from rest.
void restartSound(VoiceState& g, int32_t l)
{
    for (int32_t i = 0; i < kGroupOscillators; ++i) {
        restartOsc(g.osc[i], l, kStartPhase[i], kStartTriangle[i]);
    }
    g.enginePhase.set(l, 0.0);
    g.noteTime.set(l, 0.0);
    g.spectral.sine.set(l, 0.0);
    g.spectral.cosine.set(l, 1.0);
    g.spectral.sweepSine.set(l, 0.0);
    g.spectral.sweepCosine.set(l, 1.0);
    for (FilterIntegrators* f : {&g.mainFilter.integrators, &g.sideFilter}) {
        f->ic1eq.set(l, 0.0f);
        f->ic2eq.set(l, 0.0f);
    }
    g.foldLastMid.set(l, 0.0f);
    g.foldLastSide.set(l, 0.0f);
}

void noteOn(VoiceEngine& engine, int32_t note, int32_t velocity, int32_t channel)
{
    // Read before allocateVoice, which overwrites lastNote with the new note; a glide needs the
    // old one.
    const int32_t previous = engine.allocator.lastNote;
    const int32_t index = allocateVoice(engine.allocator, note, velocity, channel);
    VoiceState& g = groupOf(engine, index);
    const int32_t l = laneOf(index);
    g.note[l] = note;
    // allocateVoice changes only the slot table, so the envelope stage still tells whether a
    // stolen voice is sounding. It has to be read before envStart below.
    const bool wasSounding = g.ampEnv.stage[l] != kEnvIdle;
    g.channel[l] = channel;

    const MpeChannelState& mpe = engine.mpe;
    float pressure = 0.0f;
    float slide = 0.0f;
    if (mpe.enabled) {
        pressure = mpe.pressureRouted ? mpe.channelPressure[channel] : 0.0f;
        // Moves the stored 0..1 slide to -1..1, so a controller value of 127 gives 1 and 0 gives
        // -1.
        slide = mpe.slideRouted ? 2.0f * mpe.channelSlide[channel] - 1.0f : 0.0f;
    }
    // Value and target are set together, so the note begins at its own channel's expression
    // instead of gliding there from the lane's previous note.
    g.pressure.set(l, pressure);
    g.pressureTarget.set(l, pressure);
    g.slide.set(l, slide);
    g.slideTarget.set(l, slide);

    // Sensitivity 0 gives a gain of 1 at every velocity, sensitivity 1 gives velocity / 127.
    // Velocity 64 at 0.5 gives about 0.75.
    g.velocityGain.set(l, 1.0f + (static_cast<float>(velocity) / 127.0f - 1.0f) * engine.params.velocitySens);

    // With glide on, a lane starting from silence begins at the last note played, while a stolen
    // sounding one keeps its present pitch and glides from there. Without glide, or before any
    // earlier note, the pitch starts on the note itself.
    if (previous >= 0 && engine.params.glideMs > 0.0f) {
        if (!wasSounding) {
            g.pitch.set(l, static_cast<float>(previous));
        }
    } else {
        g.pitch.set(l, static_cast<float>(note));
    }
    g.pitchTarget.set(l, static_cast<float>(note));

    // A voice that still sounds keeps its phases and filter states, since resetting them would
    // make its output jump.
    if (!wasSounding) {
        restartSound(g, l);
    }
    envStart(g.ampEnv, l);
    envStart(g.filterEnv, l);
    // The low four bits at 0 mark a control step, so the new note gets one at once instead of up
    // to 15 samples later.
    g.controlCounter[l] = 0;
}

// Ends one voice per call: the oldest still held with this note. A voice stolen since its key went
// down carries another note, so its late note-off may find nothing and is ignored.
void noteOff(VoiceEngine& engine, int32_t note, int32_t channel)
{
    VoiceAllocator& alloc = engine.allocator;
    int32_t found = -1;
    for (int32_t i = 0; i < kVoiceCount; ++i) {
        const VoiceSlot& slot = alloc.slots[i];
        if (!slot.active || !slot.held || slot.note != note) {
            continue;
        }
        // In MPE mode the same note can sound on several channels, so the channel must match too;
        // otherwise it is ignored.
        if (engine.mpe.enabled && slot.channel != channel) {
            continue;
        }
        if (found < 0 || slot.age < alloc.slots[found].age) {
            found = i;
        }
    }
    if (found < 0) {
        return;
    }
    VoiceSlot& slot = alloc.slots[found];
    slot.held = 0;
    // With the pedal down the envelopes go on unreleased; setSustainPedal releases the marked
    // voice when the pedal comes up.
    if (alloc.pedalDown) {
        slot.sustained = 1;
    } else {
        releaseVoice(groupOf(engine, found), laneOf(found));
    }
}

// The zone's master channel, the last for the upper zone and the first for the lower, bends the
// whole instrument. Member bends stay in channelBend and leave this global value alone.
void applyMasterBend(VoiceEngine& engine)
{
    const int32_t master = engine.mpe.upperZone ? kMidiChannels - 1 : 0;
    engine.pitchBend.bendValue = engine.mpe.channelBend[master];
    engine.pitchBend.bendRatio = bendRatioFor(engine.pitchBend.bendValue, engine.pitchBend.bendRange);
}

// The per-channel expression messages of MPE mode; true when consumed.
bool handleMpeMessage(VoiceEngine& engine, int32_t kind, int32_t channel, int32_t d1, int32_t d2)
{
    MpeChannelState& mpe = engine.mpe;
    if (kind == 0xD0) {
        mpe.channelPressure[channel] = static_cast<float>(d1) / 127.0f;
    } else if (kind == 0xE0) {
        mpe.channelBend[channel] = std::clamp(bendFromBytes(d1, d2), -1.0f, 1.0f);
    } else if (kind == 0xB0 && d1 == kCcSlide) {
        mpe.channelSlide[channel] = static_cast<float>(d2) / 127.0f;
    } else {
        return false;
    }
    applyMasterBend(engine);
    return true;
}

void controlChange(VoiceEngine& engine, int32_t controller, int32_t value)
{
    switch (controller) {
    case kCcModWheel:
        engine.controller.modWheelTarget = static_cast<float>(value) / 127.0f;
        break;
    case kCcSustain:
        // Values 64 to 127 press the pedal, 0 to 63 lift it.
        setSustainPedal(engine, value > 63);
        break;
    case kCcAllSoundOff:
    case kCcAllNotesOff:
        allNotesOff(engine);
        break;
    case kCcResetControllers:
        engine.controller.modWheel = engine.controller.modWheelTarget = 0.0f;
        break;
    default:
        break;
    }
}

}  // namespace

int32_t findVoiceToSteal(const VoiceAllocator& allocator, bool includeHeld)
{
    int32_t found = -1;
    for (int32_t i = 0; i < kVoiceCount; ++i) {
        const VoiceSlot& slot = allocator.slots[i];
        if (!slot.active || (!includeHeld && slot.held)) {
            continue;
        }
        // Ages come from the rising note-on counter, so the smallest is the oldest note.
        if (found < 0 || slot.age < allocator.slots[found].age) {
            found = i;
        }
    }
    return found;
}

// Takes the first free slot, then the oldest voice whose key is up, then the oldest held one. If
// no slot is free all are active, so the last search finds one and the index is valid.
int32_t allocateVoice(VoiceAllocator& allocator, int32_t note, int32_t velocity, int32_t channel)
{
    int32_t index = -1;
    for (int32_t i = 0; i < kVoiceCount; ++i) {
        if (!allocator.slots[i].active) {
            index = i;
            break;
        }
    }
    if (index < 0) {
        index = findVoiceToSteal(allocator, false);
    }
    if (index < 0) {
        index = findVoiceToSteal(allocator, true);
    }
    allocator.lastNote = note;
    allocator.noteOnCounter += 1;
    VoiceSlot& slot = allocator.slots[index];
    slot.note = note;
    slot.velocity = velocity;
    slot.channel = channel;
    slot.active = 1;
    slot.held = 1;
    slot.sustained = 0;
    slot.age = allocator.noteOnCounter;
    return index;
}

// Only the envelopes change: the slot stays active while the release sounds, and is reused before
// freeSlot only by stealing.
void releaseVoice(VoiceState& group, int32_t lane)
{
    envRelease(group.ampEnv, lane);
    envRelease(group.filterEnv, lane);
}

void freeSlot(VoiceSlot& slot) { slot = VoiceSlot{}; }

bool isMemberChannel(const MpeChannelState& mpe, int32_t channel)
{
    // With five members the lower zone covers channels 1 to 5 and the upper one 10 to 14.
    const int32_t n = std::clamp(mpe.memberCount, 1, 15);
    if (mpe.upperZone) {
        return channel >= 15 - n && channel <= 14;
    }
    return channel >= 1 && channel <= n;
}

void setSustainPedal(VoiceEngine& engine, bool down)
{
    VoiceAllocator& alloc = engine.allocator;
    alloc.pedalDown = down ? 1 : 0;
    if (down) {
        return;
    }
    for (int32_t i = 0; i < kVoiceCount; ++i) {
        VoiceSlot& slot = alloc.slots[i];
        // Keys still down are not marked sustained, so they sound on after the pedal lifts.
        if (slot.active && slot.sustained) {
            slot.sustained = 0;
            releaseVoice(groupOf(engine, i), laneOf(i));
        }
    }
}

void allNotesOff(VoiceEngine& engine)
{
    for (int32_t i = 0; i < kVoiceCount; ++i) {
        VoiceSlot& slot = engine.allocator.slots[i];
        // Voices already in release are passed over, so their release is not started again. The
        // pedal's own state is kept.
        if (slot.active && (slot.held || slot.sustained)) {
            slot.held = 0;
            slot.sustained = 0;
            releaseVoice(groupOf(engine, i), laneOf(i));
        }
    }
}

void handleMidiInGroups(VoiceEngine& engine, const mpc::MidiEventRecord& event)
{
    if (!messageIsValid(event)) {
        return;
    }
    const int32_t kind = event.status & 0xF0;
    const int32_t channel = event.status & 0x0F;
    const int32_t d1 = event.data1;
    const int32_t d2 = event.data2;

    if (event.status < 0x80 || event.status >= 0xF0) {
        return;  // data bytes and system messages: nothing to do
    }
    // MPE takes pressure, bend and slide first; notes and other controllers fall through to the
    // switch.
    if (engine.mpe.enabled && handleMpeMessage(engine, kind, channel, d1, d2)) {
        return;
    }
    switch (kind) {
    case 0x90:
        // A note-on with velocity 0 is MIDI's other form of note-off.
        if (d2 > 0) {
            noteOn(engine, d1, d2, channel);
        } else {
            noteOff(engine, d1, channel);
        }
        break;
    case 0x80:
        noteOff(engine, d1, channel);
        break;
    case 0xB0:
        controlChange(engine, d1, d2);
        break;
    case 0xE0:
        engine.pitchBend.bendValue = bendFromBytes(d1, d2);
        // The ratio is remade with the value so that the two agree. Outside MPE mode a bend on any
        // channel applies to the whole engine.
        engine.pitchBend.bendRatio = bendRatioFor(engine.pitchBend.bendValue, engine.pitchBend.bendRange);
        break;
    default:
        break;  // program change, pressure: no effect
    }
}

}  // namespace QLUME_LANE_NAMESPACE
}  // namespace qlume
