// The phrase each category of the factory bank is heard and measured with: a
// bass line, a melody, held chords, ... at 120 beats per minute, written as
// Standard MIDI Files for the preview and the bank's quality test.
#pragma once

#include <cstdint>
#include <string_view>
#include <vector>

namespace presetgen {

struct PhraseNote {
    double beat;    // start, in beats from the phrase's start
    double length;  // in beats
    uint8_t note;
    uint8_t velocity;
};

// The phrase of a category slug (one of kBankCategories); empty for another.
std::vector<PhraseNote> categoryPhrase(std::string_view slug);

// A type-0 Standard MIDI File of the notes on channel 1 at the phrases' tempo.
std::vector<uint8_t> phraseMidiFile(const std::vector<PhraseNote>& notes);

}  // namespace presetgen
