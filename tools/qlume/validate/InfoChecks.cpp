// What a plug-in says about itself must hold together: identity texts within
// the host's buffers, a category that matches the flags, pins for every
// channel, parameter texts within their limits, properties that agree with
// what the display and the text parser do, and (where the plug-in offers
// one) a JSON descriptor that agrees with the plain VST 2 answers.
#include <algorithm>
#include <cmath>
#include <set>
#include <vector>

#include <nlohmann/json.hpp>

#include "tools/qlume/validate/HostText.h"
#include "tools/qlume/validate/Session.h"
#include "tools/qlume/validate/Validate.h"

namespace qlume::validate {

namespace {

// Host buffer sizes, less the terminating zero.
constexpr size_t kEffectNameLimit = 32;
// Serves the product string as well. expectTextWithin adds the byte for the zero, so 65 bytes may
// be written.
constexpr size_t kVendorLimit = 64;
// checkDescriptor also cuts the descriptor's names and units to this length before it compares
// them.
constexpr size_t kParamTextLimit = 31;
constexpr size_t kProgramNameLimit = 24;
// This plus one is the size of the label array in the pin and parameter records, and
// kShortLabelLimit plus one that of the short label. terminatedWithin searches that many bytes, so
// a larger value would read past the field.
constexpr size_t kPinLabelLimit = 63;
constexpr size_t kShortLabelLimit = 7;
// More channels or parameters than this is a misread record, not a plug-in.
constexpr int32_t kMaxChannels = 64;
constexpr int32_t kMaxParams = 100000;
// Program names checked at most (some plug-ins offer thousands).
constexpr int32_t kMaxProgramsChecked = 4096;
// Sent as the index of effVendorSpecific to ask for the descriptor. A plug-in that answers zero or
// less, or leaves the pointer null, is taken to have none.
constexpr int32_t kDescriptorIndex = vst2::fourCc('M', 'P', 'c', 's');
// Positions a parameter is swept through to learn its display texts.
constexpr int kSweepSteps = 101;

// std::find returns the end of the range if there is no zero, and it looks at no byte beyond size.
bool terminatedWithin(const char* field, size_t size) { return std::find(field, field + size, '\0') != field + size; }

// Asks everything without a setUp or a rendered block, since a host reads these answers before it
// plays anything. The record's counts are checked first because the loops further down run over
// them.
std::string identity(const CheckContext& context)
{
    Session session(context.pluginPath);
    PluginHost& host = session.host();
    const vst2::AEffect& e = session.effect();
    expect(e.numInputs >= 0 && e.numInputs <= kMaxChannels && e.numOutputs >= 0 && e.numOutputs <= kMaxChannels,
           format("implausible channel counts: %d inputs, %d outputs", e.numInputs, e.numOutputs));
    expect(e.numOutputs > 0, "the plug-in has no outputs");
    expect(e.numParams >= 0 && e.numParams <= kMaxParams, format("implausible parameter count %d", e.numParams));
    expect(e.numPrograms >= 0, format("negative program count %d", e.numPrograms));
    // The flag promises the function, but not the other way round: a plug-in with processReplacing
    // and a clear flag passes.
    expect(e.processReplacing != nullptr || !(e.flags & vst2::effFlagsCanReplacing),
           "effFlagsCanReplacing is set but processReplacing is null");
    expect(e.processReplacing != nullptr || e.process != nullptr, "neither processReplacing nor process is set");

    const HostText name = readHostText(host, vst2::effGetEffectName);
    expectTextWithin(name, kEffectNameLimit, "effGetEffectName");
    const HostText vendor = readHostText(host, vst2::effGetVendorString);
    expectTextWithin(vendor, kVendorLimit, "effGetVendorString");
    const HostText product = readHostText(host, vst2::effGetProductString);
    expectTextWithin(product, kVendorLimit, "effGetProductString");
    expect(!name.text.empty() || !product.text.empty(), "neither an effect name nor a product string");

    const intptr_t category = host.dispatch(vst2::effGetPlugCategory);
    const bool synth = (e.flags & vst2::effFlagsIsSynth) != 0;
    // An unknown category claims nothing and is not judged. Any other has to match in both
    // directions: the synth flag with an effect category fails, and so does the synth category
    // without the flag.
    if (category != vst2::kPlugCategUnknown)
        expect(synth == (category == vst2::kPlugCategSynth),
               format("category %ld does not match effFlagsIsSynth (%s)", static_cast<long>(category),
                      synth ? "set" : "clear"));
    if (synth) {
        // Only -1, a plain no, fails; 0 means the plug-in does not know and is accepted.
        const intptr_t receives = host.dispatch(vst2::effCanDo, 0, 0, const_cast<char*>("receiveVstMidiEvent"));
        expect(receives != -1, "a synth that says it cannot receive MIDI events");
    }
    // A plug-in that says yes to whatever it is asked is caught here, because 1 is not among the
    // accepted answers.
    const intptr_t nonsense = host.dispatch(vst2::effCanDo, 0, 0, const_cast<char*>("noSuchCapabilityAtAll"));
    expect(nonsense == 0 || nonsense == -1,
           format("effCanDo answers %ld for an unknown capability", static_cast<long>(nonsense)));

    int pins = 0;
    // The first pass covers the inputs, the second the outputs.
    for (int output = 0; output < 2; ++output) {
        const int32_t count = output ? e.numOutputs : e.numInputs;
        const int32_t opcode = output ? vst2::effGetOutputProperties : vst2::effGetInputProperties;
        for (int32_t i = 0; i < count; ++i) {
            vst2::VstPinProperties pin{};
            // pin{} is all zeros and would end any label by itself. The filling makes sure that a
            // zero found later was written by the plug-in.
            std::fill(std::begin(pin.label), std::end(pin.label), 'x');
            std::fill(std::begin(pin.shortLabel), std::end(pin.shortLabel), 'x');
            // Describing pins is optional: a 0 means no answer, and the pin is neither checked nor
            // counted.
            if (host.dispatch(opcode, i, 0, &pin) == 0)
                continue;
            ++pins;
            expect(terminatedWithin(pin.label, kPinLabelLimit + 1) &&
                       terminatedWithin(pin.shortLabel, kShortLabelLimit + 1),
                   format("%s pin %d: a label without a terminating zero", output ? "output" : "input", i));
        }
    }
    const intptr_t programs = e.numPrograms;
    // The count is known not to be negative here; a plug-in with 10000 programs has its first 4096
    // names read.
    const int32_t checked = static_cast<int32_t>(std::min<intptr_t>(programs, kMaxProgramsChecked));
    for (int32_t i = 0; i < checked; ++i) {
        const HostText program = readHostText(host, vst2::effGetProgramNameIndexed, i);
        expectTextWithin(program, kProgramNameLimit, format("effGetProgramNameIndexed %d", i));
    }
    // Asked even when the plug-in has no programs and the loop above did not run.
    expectTextWithin(readHostText(host, vst2::effGetProgramName), kProgramNameLimit, "effGetProgramName");
    return format("'%s' by '%s', %s, %d in / %d out, %d parameters, %d programs, %d pins described", name.text.c_str(),
                  vendor.text.c_str(), synth ? "synth" : "effect", e.numInputs, e.numOutputs, e.numParams,
                  e.numPrograms, pins);
}

// Every display text a parameter shows over its range. Some parameters are
// not the host's to set (they ignore setParameter): "moved" tells.
struct Sweep {
    std::set<std::string> texts;
    // Set as soon as one position reads back differently from the starting value, so a single
    // position that equals it does no harm.
    bool moved = false;
};

// Steps through 101 positions and collects the distinct texts, so no parameter can yield more than
// 101. A parameter that ignores setParameter still gives the text it shows, with moved left false.
Sweep sweepTexts(PluginHost& host, int32_t index)
{
    Sweep sweep;
    const float first = host.getParameter(index);
    for (int step = 0; step < kSweepSteps; ++step) {
        // Step 0 gives 0.0, step 50 gives 0.5 and step 100 exactly 1.0, so both ends of the range
        // are included.
        host.setParameter(index, static_cast<float>(step) / (kSweepSteps - 1));
        if (host.getParameter(index) != first)
            sweep.moved = true;
        sweep.texts.insert(readHostText(host, vst2::effGetParamDisplay, index).text);
    }
    // Puts the old value back, so that the checks of later parameters do not start from a plug-in
    // left at full scale.
    host.setParameter(index, first);
    return sweep;
}

// Without a descriptor it returns quietly and leaves the summary as it is; the closing words are
// added only after every parameter agrees.
void checkDescriptor(Session& session, std::string& summary)
{
    PluginHost& host = session.host();
    const char* text = nullptr;
    // The plug-in stores a pointer to its own text in text and returns the length. The text stays
    // the plug-in's and is not freed here.
    const intptr_t length = host.dispatch(vst2::effVendorSpecific, kDescriptorIndex, 1, &text);
    if (length <= 0 || !text)
        return;
    // The length must leave out the terminating zero, and a zero inside the text fails as well,
    // because counting stops there.
    expect(std::char_traits<char>::length(text) == static_cast<size_t>(length),
           "the descriptor's length is not the length of its text");
    nlohmann::json descriptor;
    try {
        descriptor = nlohmann::json::parse(std::string(text, static_cast<size_t>(length)));
    } catch (const nlohmann::json::exception& error) {
        fail(std::string("the descriptor is not valid JSON: ") + error.what());
    }
    const auto& params = descriptor.at("params");
    // The count has to match before the loop, which indexes params without a bounds check of its
    // own.
    expect(params.is_array() && static_cast<int32_t>(params.size()) == session.numParams(),
           format("the descriptor lists %zu parameters, the record %d", params.size(), session.numParams()));
    for (int32_t i = 0; i < session.numParams(); ++i) {
        const auto& p = params[static_cast<size_t>(i)];
        expect(p.at("index").get<int32_t>() == i,
               format("descriptor entry %d has index %d", i, p.at("index").get<int32_t>()));
        const std::string name = readHostText(host, vst2::effGetParamName, i).text;
        const std::string unit = readHostText(host, vst2::effGetParamLabel, i).text;
        // The descriptor may hold a longer name than the VST call can return: of a 40-byte name
        // only the first 31 bytes are compared.
        expect(p.at("name").get<std::string>().substr(0, kParamTextLimit) == name,
               format("parameter %d: the descriptor names it '%s', effGetParamName '%s'", i,
                      p.at("name").get<std::string>().c_str(), name.c_str()));
        expect(p.at("unit").get<std::string>().substr(0, kParamTextLimit) == unit,
               format("parameter %d: the descriptor's unit '%s', effGetParamLabel '%s'", i,
                      p.at("unit").get<std::string>().c_str(), unit.c_str()));
        const std::string kind = p.at("kind").get<std::string>();
        vst2::VstParameterProperties properties{};
        // Properties are optional; without them the flags and ranges are skipped, but the choice
        // texts below are still checked.
        if (host.dispatch(vst2::effGetParameterProperties, i, 0, &properties) == 1) {
            const bool isSwitch = (properties.flags & vst2::kVstParameterIsSwitch) != 0;
            const bool isInteger = (properties.flags & vst2::kVstParameterUsesIntegerMinMax) != 0;
            expect(isSwitch == (kind == "bool"), format("parameter %d: kind %s but the switch flag is %s", i,
                                                        kind.c_str(), isSwitch ? "set" : "clear"));
            expect(isInteger == (kind == "int" || kind == "choice"),
                   format("parameter %d: kind %s but the integer range flag is %s", i, kind.c_str(),
                          isInteger ? "set" : "clear"));
            // The limits are read as doubles because JSON may write them as 12 or 12.0; both
            // become 12.
            if (isInteger)
                expect(properties.minInteger == static_cast<int32_t>(p.at("min").get<double>()) &&
                           properties.maxInteger == static_cast<int32_t>(p.at("max").get<double>()),
                       format("parameter %d: integer range %d..%d, the descriptor's %g..%g", i, properties.minInteger,
                              properties.maxInteger, p.at("min").get<double>(), p.at("max").get<double>()));
        }
        if (kind == "choice") {
            const size_t choices = p.at("choices").size();
            // Five choices must show five different texts. For 250 choices the sweep can meet only
            // 101, so that is the number expected.
            const Sweep sweep = sweepTexts(host, i);
            // A parameter the host cannot set shows one text whatever its choices, so it is not
            // judged.
            if (sweep.moved)
                expect(sweep.texts.size() == std::min<size_t>(choices, kSweepSteps),
                       format("parameter %d shows %zu different texts over its range, the descriptor lists %zu choices",
                              i, sweep.texts.size(), choices));
        }
    }
    summary += ", descriptor agrees";
}

// Checks texts and values for every parameter, and flags and ranges only where properties are
// given. The descriptor comes last, as an addition to a summary that is already complete.
std::string parameterInfo(const CheckContext& context)
{
    Session session(context.pluginPath);
    PluginHost& host = session.host();
    int switches = 0;
    int integers = 0;
    int described = 0;
    for (int32_t i = 0; i < session.numParams(); ++i) {
        const std::string which = format("parameter %d", i);
        expectTextWithin(readHostText(host, vst2::effGetParamName, i), kParamTextLimit, which + " name");
        expectTextWithin(readHostText(host, vst2::effGetParamLabel, i), kParamTextLimit, which + " label");
        expectTextWithin(readHostText(host, vst2::effGetParamDisplay, i), kParamTextLimit, which + " display");
        const float value = host.getParameter(i);
        expect(std::isfinite(value) && value >= 0.0f && value <= 1.0f,
               format("%s: getParameter gives %g, not a value in 0..1", which.c_str(), static_cast<double>(value)));
        const intptr_t automatable = host.dispatch(vst2::effCanBeAutomated, i);
        expect(automatable == 0 || automatable == 1,
               format("%s: effCanBeAutomated answers %ld", which.c_str(), static_cast<long>(automatable)));

        vst2::VstParameterProperties properties{};
        // Same precaution as for the pin labels: the zeroed record must not supply the ending.
        std::fill(std::begin(properties.label), std::end(properties.label), 'x');
        std::fill(std::begin(properties.shortLabel), std::end(properties.shortLabel), 'x');
        if (host.dispatch(vst2::effGetParameterProperties, i, 0, &properties) != 1)
            continue;
        ++described;
        expect(terminatedWithin(properties.label, kPinLabelLimit + 1) &&
                   terminatedWithin(properties.shortLabel, kShortLabelLimit + 1),
               which + ": parameter properties with an unterminated label");
        if (properties.flags & vst2::kVstParameterIsSwitch) {
            ++switches;
            // One text is allowed too, since a switch that ignores setParameter never shows its
            // other state.
            const size_t texts = sweepTexts(host, i).texts.size();
            expect(texts <= 2, format("%s is a switch but shows %zu different texts", which.c_str(), texts));
        }
        // Not an else branch: a parameter with both flags is counted and swept under each.
        if (properties.flags & vst2::kVstParameterUsesIntegerMinMax) {
            ++integers;
            expect(properties.minInteger <= properties.maxInteger,
                   format("%s: integer range %d..%d", which.c_str(), properties.minInteger, properties.maxInteger));
            const size_t texts = sweepTexts(host, i).texts.size();
            // Computed in 64 bits because the full int32_t range holds 4294967296 values, too many
            // for 32 bits. A range of 0 to 4 gives 5.
            const int64_t span = int64_t{properties.maxInteger} - properties.minInteger + 1;
            // Only an upper limit: a range of 1000 values can show no more than 101 texts in a
            // sweep, but more texts than values means that the range and the display disagree.
            expect(static_cast<int64_t>(texts) <= span,
                   format("%s: integer range %d..%d but %zu different texts", which.c_str(), properties.minInteger,
                          properties.maxInteger, texts));
        }
    }
    std::string summary = format(
        "%d parameters: texts within %zu characters, values in 0..1; %d with properties "
        "(%d switches, %d integer ranges) that agree with their display",
        session.numParams(), kParamTextLimit, described, switches, integers);
    checkDescriptor(session, summary);
    return summary;
}

}  // namespace

// Both checks have low strictness numbers, 1 and 2; neither renders any audio.
void addInfoChecks(std::vector<Check>& checks)
{
    checks.push_back({"identity", 1, identity});
    checks.push_back({"parameter-info", 2, parameterInfo});
}

}  // namespace qlume::validate
