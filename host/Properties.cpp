// Bounded text copies, pin and parameter properties, capability answers.
#include "host/Properties.h"

#include <cstdio>
#include <cstring>

namespace mpc {

void copyBounded(char* destination, const char* source, size_t limit)
{
    // The limit is tested before the character, so source is not read past limit. The destination
    // needs limit + 1 bytes: with a limit of 7, "Feedback" becomes "Feedbac" plus the terminator.
    size_t n = 0;
    if (source != nullptr)
        while (n < limit && source[n] != '\0')
            ++n;
    // Skipped for an empty copy, because source may be null and memcpy must not be given a null
    // pointer.
    if (n != 0)
        std::memcpy(destination, source, n);
    destination[n] = '\0';
}

bool fillPinProperties(vst2::VstPinProperties& pin, const char* prefix, int32_t channel, int32_t count)
{
    if (channel < 0 || channel >= count)
        return false;
    std::memset(&pin, 0, sizeof pin);
    char text[96];
    // Channels count from 0 but labels from 1, so output channel 0 reads "Out 1", with "Out1" as
    // its short label.
    std::snprintf(text, sizeof text, "%s %d", prefix, static_cast<int>(channel) + 1);
    copyBounded(pin.label, text, kLabelLimit);
    std::snprintf(text, sizeof text, "%s%d", prefix, static_cast<int>(channel) + 1);
    copyBounded(pin.shortLabel, text, kShortLabelLimit);
    // The first channel of each complete pair is announced as a stereo pair.
    const bool pairStart = channel % 2 == 0 && channel + 1 < count;
    // With three channels, channel 0 is marked stereo, 1 is the second half of that pair, and 2
    // has no partner, so neither of those gets the flag.
    pin.flags = vst2::kVstPinIsActive | (pairStart ? vst2::kVstPinIsStereo : 0);
    return true;
}

void fillParameterProperties(vst2::VstParameterProperties& properties, const ParamInfo& info)
{
    std::memset(&properties, 0, sizeof properties);
    copyBounded(properties.label, info.name.c_str(), kLabelLimit);
    // The same name cut to 7 characters, so parameters with a common beginning can end up with
    // equal short labels.
    copyBounded(properties.shortLabel, info.name.c_str(), kShortLabelLimit);
    switch (info.kind) {
    case ParamKind::Bool:
        properties.flags = vst2::kVstParameterIsSwitch;
        break;
    case ParamKind::Int:
    case ParamKind::Choice:
        properties.flags = vst2::kVstParameterUsesIntegerMinMax | vst2::kVstParameterUsesIntStep;
        // The cast drops any fraction, so Int and Choice ranges are expected to hold whole
        // numbers.
        properties.minInteger = static_cast<int32_t>(info.min);
        properties.maxInteger = static_cast<int32_t>(info.max);
        properties.stepInteger = 1;
        properties.largeStepInteger = 1;
        break;
    case ParamKind::Float:
    // Float parameters keep flags at 0 from the memset, so just the labels carry information.
    default:
        break;
    }
}

intptr_t canDo(const Plugin& plugin, const char* text)
{
    const auto is = [text](const char* word) { return std::strcmp(text, word) == 0; };
    // An instrument counts as receiving MIDI even when midiInput is false, the same rule as for
    // effGetNumMidiInputChannels.
    if (is("receiveVstEvents") || is("receiveVstMidiEvent"))
        return plugin.isInstrument || plugin.midiInput ? 1 : -1;
    if (is("sendVstEvents") || is("sendVstMidiEvent"))
        return plugin.midiOutput ? 1 : -1;
    if (is("receiveVstTimeInfo"))
        return 1;
    // Without a link the answer is 0, don't know, rather than the firm -1 used for the MIDI
    // questions.
    if (is("MPE") || is("mpcMPESettings"))
        return plugin.mpeLinked() ? 1 : 0;
    if (is("bypass") || is("offline"))
        return -1;
    return 0;
}

}  // namespace mpc
