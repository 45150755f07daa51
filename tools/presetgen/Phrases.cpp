#include "tools/presetgen/Phrases.h"

#include <algorithm>
#include <cmath>
#include <initializer_list>

namespace presetgen {

namespace {

constexpr uint16_t kTicksPerQuarter = 480;
// 120 beats per minute, in microseconds per quarter note.
constexpr uint32_t kMicrosPerQuarter = 500000;
constexpr uint8_t kVelocity = 100;

void putBe(std::vector<uint8_t>& out, uint32_t value, int bytes)
{
    for (int shift = 8 * (bytes - 1); shift >= 0; shift -= 8)
        out.push_back(static_cast<uint8_t>(value >> shift));
}

void putVarLen(std::vector<uint8_t>& out, uint32_t value)
{
    uint8_t bytes[5];
    int n = 0;
    do {
        bytes[n++] = static_cast<uint8_t>(value & 0x7F);
        value >>= 7;
    } while (value != 0);
    while (n-- > 0)
        out.push_back(static_cast<uint8_t>(bytes[n] | (n > 0 ? 0x80 : 0)));
}

// Notes of one chord struck together.
void chord(std::vector<PhraseNote>& out, double beat, double length, std::initializer_list<uint8_t> notes,
           uint8_t velocity = kVelocity)
{
    for (const uint8_t n : notes)
        out.push_back({beat, length, n, velocity});
}

}  // namespace

std::vector<PhraseNote> categoryPhrase(std::string_view slug)
{
    std::vector<PhraseNote> p;
    if (slug == "bass") {
        // Two bars of a syncopated line around C2, one note at a time.
        const double beats[] = {0, 1, 1.5, 2, 3, 3.5, 4, 5, 5.5, 6, 7.5};
        const double lengths[] = {0.75, 0.45, 0.45, 0.75, 0.45, 0.45, 0.75, 0.45, 0.45, 1.4, 0.45};
        const uint8_t notes[] = {36, 36, 48, 43, 46, 36, 36, 39, 41, 43, 31};
        for (int i = 0; i < 11; ++i)
            p.push_back({beats[i], lengths[i], notes[i], static_cast<uint8_t>(i % 2 ? 90 : 110)});
    } else if (slug == "lead") {
        // A two-bar melody around C4, legato where the notes touch.
        const double beats[] = {0, 0.5, 1, 1.5, 3, 3.5, 4, 4.5, 5, 6};
        const double lengths[] = {0.5, 0.5, 0.5, 1.5, 0.5, 0.5, 0.5, 0.5, 1, 2};
        const uint8_t notes[] = {60, 63, 67, 70, 68, 67, 65, 63, 65, 67};
        for (int i = 0; i < 10; ++i)
            p.push_back({beats[i], lengths[i], notes[i], kVelocity});
    } else if (slug == "pad") {
        // Two held chords of a bar each, four notes each, so the first one's
        // release and the second one share the eight voices without a steal.
        chord(p, 0, 3.9, {48, 55, 60, 63});
        chord(p, 4, 4, {46, 53, 58, 65});
    } else if (slug == "keys") {
        // Four chords of half a bar each, the last one held.
        chord(p, 0, 1.8, {48, 55, 60, 64});
        chord(p, 2, 1.8, {45, 52, 57, 60});
        chord(p, 4, 1.8, {41, 48, 53, 57});
        chord(p, 6, 2, {43, 50, 55, 59});
    } else if (slug == "pluck") {
        // Two bars of sixteenth-note arpeggio.
        const uint8_t notes[] = {60, 64, 67, 72, 67, 64, 60, 67, 57, 60, 64, 69, 64, 60, 57, 64};
        for (int i = 0; i < 32; ++i)
            p.push_back({0.25 * i, 0.2, notes[i % 16], static_cast<uint8_t>(i % 4 == 0 ? 110 : 88)});
    } else if (slug == "bell") {
        // A few struck notes high up, left to ring.
        const double beats[] = {0, 1, 2, 4, 5};
        const double lengths[] = {0.9, 0.9, 1.8, 0.9, 3};
        const uint8_t notes[] = {72, 79, 76, 84, 67};
        for (int i = 0; i < 5; ++i)
            p.push_back({beats[i], lengths[i], notes[i], kVelocity});
    } else if (slug == "rhythmic") {
        // One chord held for two bars: the gate and the LFO make the rhythm.
        chord(p, 0, 8, {48, 55, 60, 63});
    } else if (slug == "texture") {
        // A low note and a fifth held for three bars.
        chord(p, 0, 12, {43, 50, 57});
    }
    return p;
}

std::vector<uint8_t> phraseMidiFile(const std::vector<PhraseNote>& notes)
{
    struct Message {
        uint32_t tick;
        uint8_t status, note, velocity;
    };
    std::vector<Message> messages;
    auto tick = [](double beats) { return static_cast<uint32_t>(std::lround(beats * kTicksPerQuarter)); };
    for (const PhraseNote& n : notes) {
        messages.push_back({tick(n.beat), 0x90, n.note, n.velocity});
        messages.push_back({tick(n.beat + n.length), 0x80, n.note, 0});
    }
    // Note-offs before note-ons at the same tick, so a repeated note restarts.
    std::stable_sort(messages.begin(), messages.end(), [](const Message& a, const Message& b) {
        return a.tick != b.tick ? a.tick < b.tick : a.status < b.status;
    });
    std::vector<uint8_t> track;
    putVarLen(track, 0);
    track.insert(track.end(), {0xFF, 0x51, 0x03});
    putBe(track, kMicrosPerQuarter, 3);
    uint32_t last = 0;
    for (const Message& m : messages) {
        putVarLen(track, m.tick - last);
        last = m.tick;
        track.insert(track.end(), {m.status, m.note, m.velocity});
    }
    track.insert(track.end(), {0x00, 0xFF, 0x2F, 0x00});
    std::vector<uint8_t> file = {'M', 'T', 'h', 'd', 0, 0, 0, 6, 0, 0, 0, 1};
    putBe(file, kTicksPerQuarter, 2);
    file.insert(file.end(), {'M', 'T', 'r', 'k'});
    putBe(file, static_cast<uint32_t>(track.size()), 4);
    file.insert(file.end(), track.begin(), track.end());
    return file;
}

}  // namespace presetgen
