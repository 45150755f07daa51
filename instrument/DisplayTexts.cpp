// The instrument's own display texts. The shape selectors on "Original
// (preset)" name the wave their oscillator really plays, the pitch wheel shows
// a signed percentage, the octave shift a signed octave and the keyboard-C
// notes a note name. Every other parameter keeps the framework's text.
#include <algorithm>
#include <array>
#include <cmath>
#include <cstdio>

#include "instrument/ParameterTables.h"
#include "instrument/QLume.h"

namespace {

using namespace qlume;

constexpr std::array<const char*, 12> noteNames{"C", "C#", "D", "D#", "E", "F", "F#", "G", "G#", "A", "A#", "B"};
constexpr int kHighestNote = 127;
// Wide enough for any float printed without decimals (39 digits) plus sign and unit.
constexpr std::size_t kTextBuffer = 64;

// The wave parameter a shape selector leaves the choice to.
int32_t waveParameterOf(int32_t shapeIndex)
{
    switch (shapeIndex) {
    case kShape1Named:
        return kOsc1Wave;
    case kShape2Named:
        return kOsc2Wave;
    default:
        return kWaveC;
    }
}

// MIDI note name with octave, note 60 being "C4". The value's fraction is
// dropped; values outside the note range (and NaN) land on its ends.
std::string noteText(float value)
{
    const float whole = std::trunc(value);
    const int note = whole >= 0.0f ? static_cast<int>(std::min(whole, static_cast<float>(kHighestNote))) : 0;
    char text[kTextBuffer];
    std::snprintf(text, sizeof text, "%s%d", noteNames[static_cast<std::size_t>(note % 12)], note / 12 - 1);
    return text;
}

}  // namespace

bool QLume::getParameterDisplay(int32_t index, std::string& text, float plain)
{
    char buffer[kTextBuffer];
    if (index == kShape1Named || index == kShape2Named || index == kShape3Named) {
        if (!(plain < 0.5f))
            return false;  // a named shape (or NaN): the choice name
        const int32_t wave = std::clamp(mpc::roundHalfAway(plainValue(waveParameterOf(index))), 0,
                                        static_cast<int32_t>(shapeWaveNames.size()) - 1);
        text = "Original ";
        text += shapeWaveNames[static_cast<std::size_t>(wave)];
        return true;
    }
    if (index == kPerfPitch) {
        std::snprintf(buffer, sizeof buffer, "%+.0f %%", static_cast<double>(plain * 100.0f));
        text = buffer;
        return true;
    }
    if (index == kPerfOctave) {
        std::snprintf(buffer, sizeof buffer, "OCT %+.0f", static_cast<double>(plain));
        text = buffer;
        return true;
    }
    if (index >= kPerfC0 && index < kPerfC0 + 3) {
        text = noteText(plain);
        return true;
    }
    return false;
}
