// Note handling: allocation and stealing as event sequences with the slot
// table they must leave, pedal and all-notes-off, controllers, pitch bend,
// malformed messages, and the MPE paths of an instrument that links MPE.
#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include "tests/engine/EngineRig.h"

using namespace qlume;
using namespace enginetest;

namespace {

// One letter per slot: the note, then H held, S sustained, R released;
// "-" for a free slot.
std::string slotTable(const VoiceEngine& engine)
{
    std::string out;
    for (const VoiceSlot& slot : engine.allocator.slots) {
        if (!out.empty()) {
            out += ' ';
        }
        if (!slot.active) {
            out += '-';
            continue;
        }
        out += std::to_string(slot.note);
        // Held is tested first, so a key still down reads H whatever its sustained flag says. An
        // active slot with neither flag is fading out.
        out += slot.held ? 'H' : (slot.sustained ? 'S' : 'R');
    }
    return out;
}

// Fills the eight voices in slot order, note 60 in slot 0 being the oldest, so the next note has
// to steal.
std::vector<mpc::MidiEventRecord> eightHeld()
{
    std::vector<mpc::MidiEventRecord> events;
    for (int n = 60; n < 68; ++n) {
        events.push_back(noteOn(n));
    }
    return events;
}

std::vector<mpc::MidiEventRecord> concat(std::vector<mpc::MidiEventRecord> a,
                                         const std::vector<mpc::MidiEventRecord>& b)
{
    // Order matters: the allocation test derives each event's frame from its position in the list.
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

}  // namespace

// Plays each event list on a new rig and compares the whole slot table, so a change to a slot the
// case does not aim at fails too.
TEST(Voices, AllocationAndStealingLeaveTheExpectedSlots)
{
    struct Case {
        const char* name;
        std::vector<mpc::MidiEventRecord> events;
        const char* slots;
    };
    const mpc::MidiEventRecord pedalDown = controller(64, 127);
    const mpc::MidiEventRecord pedalUp = controller(64, 0);
    // A new note takes a free slot first, then the oldest released or pedal-sustained voice, then
    // the oldest held one. Age counts from the note's start, not its release: with 65 released
    // before 62, note 70 still takes 62's slot. A note-off goes to the first held voice of its
    // note. The malformed list mixes short messages, data bytes above 127 and a missing status
    // byte with valid messages that start no note.
    const Case cases[] = {
        {"ninth held note takes the oldest", concat(eightHeld(), {noteOn(70)}), "70H 61H 62H 63H 64H 65H 66H 67H"},
        {"released voice goes before an older held one", concat(eightHeld(), {noteOff(63), noteOn(70)}),
         "60H 61H 62H 70H 64H 65H 66H 67H"},
        {"oldest of the released voices", concat(eightHeld(), {noteOff(65), noteOff(62), noteOn(70)}),
         "60H 61H 70H 63H 64H 65R 66H 67H"},
        {"pedal-sustained voice counts as released", concat(eightHeld(), {pedalDown, noteOff(66), noteOn(70)}),
         "60H 61H 62H 63H 64H 65H 70H 67H"},
        {"same note twice: first off releases the first", {noteOn(60), noteOn(60), noteOff(60)}, "60R 60H - - - - - -"},
        {"same note twice: both off", {noteOn(60), noteOn(60), noteOff(60), noteOff(60)}, "60R 60R - - - - - -"},
        {"velocity 0 is a note off", {noteOn(60), noteOn(64), noteOn(64, 0)}, "60H 64R - - - - - -"},
        {"unmatched note off is ignored", {noteOn(60), noteOff(61), noteOff(60, 0), noteOff(60)}, "60R - - - - - - -"},
        {"pedal keeps a released key", {pedalDown, noteOn(60), noteOff(60)}, "60S - - - - - - -"},
        {"pedal up releases it", {pedalDown, noteOn(60), noteOff(60), pedalUp}, "60R - - - - - - -"},
        {"same key again under the pedal",
         {pedalDown, noteOn(60), noteOff(60), noteOn(60), pedalUp},
         "60R 60H - - - - - -"},
        {"held keys survive pedal up",
         {noteOn(60), pedalDown, noteOn(62), noteOff(62), pedalUp},
         "60H 62R - - - - - -"},
        {"all notes off (123) with pedal",
         {noteOn(60), noteOn(61), pedalDown, noteOff(60), controller(123, 0)},
         "60R 61R - - - - - -"},
        {"all sound off (120) too",
         {noteOn(60), pedalDown, noteOn(61), noteOff(61), controller(120, 0), noteOff(60)},
         "60R 61R - - - - - -"},
        {"omni: every channel plays", {noteOn(60, 100, 3), noteOn(62, 100, 15), noteOff(60, 9)}, "60R 62H - - - - - -"},
        {"malformed messages change nothing",
         {midi(0x90, 60, 100, 0, 2), midi(0x90, 128, 100), midi(0x90, 60, 200), midi(0xC0, 200, 0, 0, 2),
          midi(0x3C, 0x64, 0), midi(0xF8, 0, 0), midi(0xA0, 60, 100), midi(0xD0, 100, 0, 0, 2)},
         "- - - - - - - -"},
    };
    for (const Case& c : cases) {
        // Events 32 frames apart, so that a voice is sounding when released.
        std::vector<mpc::MidiEventRecord> events = c.events;
        for (size_t i = 0; i < events.size(); ++i) {
            // The ninth event lands at frame 256. Even the longest list ends within a few hundred
            // frames, far less than the 200 ms default release, so released voices still show as
            // R.
            events[i].frameOffset = static_cast<int32_t>(32 * i);
        }
        EngineRig rig;
        // The extra length leaves 64 frames after the last event.
        rig.block(static_cast<int32_t>(32 * events.size() + 32), events);
        EXPECT_EQ(slotTable(rig.engine), c.slots) << c.name;
    }
}

TEST(Voices, StolenVoiceKeepsItsLevelAndPhases)
{
    EngineRig rig;
    rig.block(512, eightHeld());
    // A copy, because the next block overwrites the live state; the later one can be a reference.
    const VoiceState before = groupOf(rig.engine, 0);
    const int32_t beforeLane = laneOf(0);
    // The level must be well above 0, or a restart from 0 could not be told from a rise that
    // continues.
    ASSERT_GT(before.ampEnv.value[beforeLane], 0.5f);
    // A single frame, so that the state is read one step after the steal. All eight keys are held,
    // which makes slot 0, the oldest, the one taken.
    rig.block(1, {noteOn(80)});
    const VoiceState& after = groupOf(rig.engine, 0);
    const int32_t afterLane = laneOf(0);
    EXPECT_EQ(after.note[afterLane], 80);
    // Stage 1 is the attack: the envelope starts again while its value carries on.
    EXPECT_EQ(after.ampEnv.stage[afterLane], 1);
    // One frame later: it rose from where it was, not from 0, with running phases.
    EXPECT_GT(after.ampEnv.value[afterLane], before.ampEnv.value[beforeLane]);
    // The phase moves by the new note's increment and wraps into 0 to 1: 0.99 + 0.02 would give
    // 0.01.
    const float advanced = before.osc[kOsc2].phase[beforeLane] + after.osc[kOsc2].increment[afterLane];
    EXPECT_NEAR(after.osc[kOsc2].phase[afterLane], advanced - std::floor(advanced), 1e-5f);
}

TEST(Voices, NoteFromSilenceRestartsTheSoundState)
{
    EngineRig rig;
    // Lets the phases run away from their start values, so that the later checks can see a
    // restart.
    rig.block(300, {noteOn(60)});
    rig.block(12000, {noteOff(60)});  // 200 ms release, then free
    ASSERT_EQ(groupOf(rig.engine, 0).ampEnv.stage[laneOf(0)], 0);
    rig.block(1, {noteOn(64)});
    const VoiceState& v = groupOf(rig.engine, 0);
    const int32_t vLane = laneOf(0);
    // Oscillator 2 starts at phase 0.25 and has advanced by one frame.
    EXPECT_NEAR(v.osc[kOsc2].phase[vLane], 0.25f + v.osc[kOsc2].increment[vLane], 1e-6f);
    EXPECT_NEAR(v.osc[kUnisonHigh].phase[vLane], 0.68f, 1e-6f);  // unison off: not advanced
    // Note time is in seconds and starts again from 0, so one frame gives 1/48000.
    EXPECT_NEAR(v.noteTime[vLane], 1.0 / 48000.0, 1e-12);
}

TEST(Voices, ControllersAndPitchBend)
{
    EngineRig rig;
    rig.settings.bendRange = 12.0f;
    // 64 frames are about 1.3 ms, a small part of the wheel's glide, so the target is reached at
    // once but the wheel value is still between 0 and 1.
    rig.block(64, {controller(1, 127), midi(0xE0, 0x7F, 0x7F)});
    EXPECT_EQ(rig.engine.controller.modWheelTarget, 1.0f);
    EXPECT_FLOAT_EQ(rig.engine.pitchBend.bendValue, 8191.0f / 8192.0f);
    // Full bend up over 12 semitones falls one step short of an octave, a ratio of about 1.99983.
    EXPECT_NEAR(rig.engine.pitchBend.bendRatio, std::exp2(12.0f * 8191.0f / 8192.0f / 12.0f), 1e-6f);
    const float wheel = rig.engine.controller.modWheel;
    EXPECT_GT(wheel, 0.0f);
    EXPECT_LT(wheel, 1.0f);  // the 10 ms glide is running

    // Controller 121 resets the controllers. It must set value and target together, or the wheel
    // would glide down.
    rig.block(64, {controller(121, 0)});
    EXPECT_EQ(rig.engine.controller.modWheel, 0.0f);  // at once
    EXPECT_EQ(rig.engine.controller.modWheelTarget, 0.0f);
    EXPECT_FLOAT_EQ(rig.engine.pitchBend.bendValue, 8191.0f / 8192.0f);  // bend untouched

    // A bend on channel 5 reaches the same global value, because the channel is ignored without
    // MPE.
    rig.block(64, {midi(0xE5, 0, 0)});
    EXPECT_EQ(rig.engine.pitchBend.bendValue, -1.0f);
    rig.settings.bendRange = 0.0f;
    rig.block(64);
    // The bend is still held at -1, but a range of 0 turns it into a ratio of 1.
    EXPECT_EQ(rig.engine.pitchBend.bendRatio, 1.0f);
    rig.settings.bendRange = 2.0f;  // a new range reaches a held bend at the next block
    rig.block(64);
    // Two semitones down: 2^(-2/12).
    EXPECT_FLOAT_EQ(rig.engine.pitchBend.bendRatio, 0.8908987f);
}

TEST(Voices, VelocityGainFollowsSensitivity)
{
    struct Case {
        float sens;
        int velocity;
        float gain;
    };
    // The gain is 1 - sens + sens * velocity / 127. Sensitivity 0 ignores velocity, and 0.5 with
    // velocity 1 gives about 0.504.
    for (const Case& c :
         {Case{0, 1, 1.0f}, Case{1, 127, 1.0f}, Case{1, 64, 64.0f / 127.0f}, Case{0.5f, 1, 0.5f + 0.5f / 127.0f}}) {
        EngineRig rig;
        rig.params.velocitySens = c.sens;
        rig.block(8, {noteOn(60, c.velocity)});
        EXPECT_NEAR(groupOf(rig.engine, 0).velocityGain[laneOf(0)], c.gain, 1e-6f);
    }
}

TEST(Voices, GlideStartsFromThePreviousNote)
{
    EngineRig rig;
    rig.params.glideMs = 200.0f;
    rig.block(64, {noteOn(60)});
    EXPECT_EQ(groupOf(rig.engine, 0).pitch[laneOf(0)], 60.0f);  // first note after reset: no glide
    // Note 60 is still held, so the new note uses voice 1 while the glide start comes from the
    // last note played, not from that voice's own past.
    rig.block(64, {noteOn(72)});
    EXPECT_GT(groupOf(rig.engine, 1).pitch[laneOf(1)], 60.0f);  // idle voice glides from 60
    // 64 frames of a 200 ms glide over 12 semitones cover less than 0.1 semitone.
    EXPECT_LT(groupOf(rig.engine, 1).pitch[laneOf(1)], 61.0f);
    EXPECT_EQ(groupOf(rig.engine, 1).pitchTarget[laneOf(1)], 72.0f);

    EngineRig noGlide;
    noGlide.block(64, {noteOn(60), noteOn(72)});
    EXPECT_EQ(groupOf(noGlide.engine, 1).pitch[laneOf(1)], 72.0f);
}

TEST(Voices, ResetSilencesAndForgetsNotes)
{
    EngineRig rig;
    rig.params.glideMs = 100.0f;
    // Leaves a sounding voice, a pressed pedal and a quarter bend up (0x50 * 128 = 10240, 2048
    // above centre), so the reset has something to clear in each.
    rig.block(64, {noteOn(60), controller(64, 127), midi(0xE0, 0, 0x50)});
    resetEngine(rig.engine);
    EXPECT_EQ(slotTable(rig.engine), "- - - - - - - -");
    // -1 stands for no previous note, which is why the next one starts without a glide.
    EXPECT_EQ(rig.engine.allocator.lastNote, -1);
    EXPECT_EQ(rig.engine.allocator.pedalDown, 0);
    EXPECT_EQ(rig.engine.pitchBend.bendRatio, 1.0f);
    // Drops the sound made before the reset, so the silence check covers what follows it.
    rig.mid.clear();
    rig.block(256);
    for (float x : rig.mid) {
        ASSERT_EQ(x, 0.0f);
    }
    rig.block(8, {noteOn(67)});
    EXPECT_EQ(groupOf(rig.engine, 0).pitch[laneOf(0)], 67.0f);  // lastNote forgotten: no glide
    // The age counter starts again as well, so the first note after a reset has age 1.
    EXPECT_EQ(rig.engine.allocator.slots[0].age, 1u);
}

// MPE is dormant in QLume; the configuration of an instrument that links it
// switches the per-channel paths on.
TEST(VoicesMpe, PerChannelExpressionDrivesOnlyItsVoice)
{
    EngineRig rig;
    rig.linkMpe();
    // The MPE link takes effect when a block is processed, so one must run before the flag is
    // read.
    rig.block(16);
    ASSERT_TRUE(rig.engine.mpe.enabled);
    // Member channel 2 bends up half (24 semitones at range 48); master channel 0 not.
    rig.block(256, {noteOn(60, 100, 2), noteOn(60, 100, 0), midi(0xE2, 0x00, 0x60)});
    const float member = groupOf(rig.engine, 0).osc[kOsc1].frequency[laneOf(0)];
    const float master = groupOf(rig.engine, 1).osc[kOsc1].frequency[laneOf(1)];
    EXPECT_NEAR(master, 261.6256f, 0.01f);
    // 0x60 * 128 = 12288 is 4096 above centre, half of 48 semitones: two octaves, a ratio of 4.
    // Both voices play note 60, so any other ratio would mean the bend was scaled wrongly or
    // reached the other voice.
    EXPECT_NEAR(member / master, 4.0f, 1e-4f);
    EXPECT_EQ(rig.engine.pitchBend.bendRatio, 1.0f);  // the master's bend is still 0

    // Pressure on channel 2 is smoothed in over 15 ms.
    rig.block(12000, {midi(0xD2, 127, 0, 0, 2)});
    // 12000 frames are 250 ms, long enough for the smoothing to land on exactly 1.
    EXPECT_EQ(groupOf(rig.engine, 0).pressure[laneOf(0)], 1.0f);
    EXPECT_EQ(groupOf(rig.engine, 1).pressure[laneOf(1)], 0.0f);

    // Note-off must match the channel too.
    rig.block(16, {noteOff(60, 5)});
    // Without MPE this note-off would release a voice, as the omni case above shows; here no voice
    // belongs to channel 5.
    EXPECT_EQ(slotTable(rig.engine), "60H 60H - - - - - -");
    rig.block(16, {noteOff(60, 0)});
    EXPECT_EQ(slotTable(rig.engine), "60H 60R - - - - - -");

    // A bend on the master channel is the global bend.
    rig.block(64, {midi(0xE0, 0x00, 0x00)});
    EXPECT_EQ(rig.engine.pitchBend.bendValue, -1.0f);
}

TEST(VoicesMpe, SlideAtNoteStartAndDormantWithoutLinks)
{
    EngineRig mpe;
    mpe.linkMpe();
    // The slide arrives before the note on the same channel, so the voice must pick up the
    // channel's stored value when it starts.
    mpe.block(16, {controller(74, 127, 4), noteOn(50, 100, 4)});
    EXPECT_FLOAT_EQ(groupOf(mpe.engine, 0).slide[laneOf(0)], 1.0f);  // 2 * 127/127 - 1

    EngineRig plain;
    // The same kinds of message without the link: slide and pressure must leave the voice at 0,
    // and the bend goes to the global value.
    plain.block(16, {controller(74, 127, 4), midi(0xD4, 127, 0, 0, 2), noteOn(50, 100, 4), midi(0xE4, 0, 0x60)});
    EXPECT_FALSE(plain.engine.mpe.enabled);
    EXPECT_EQ(groupOf(plain.engine, 0).slide[laneOf(0)], 0.0f);
    EXPECT_EQ(groupOf(plain.engine, 0).pressure[laneOf(0)], 0.0f);
    EXPECT_EQ(plain.engine.pitchBend.bendValue, 0.5f);  // any channel bends globally
}
