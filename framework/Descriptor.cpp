// The JSON self-description the host draws its controls from, and the
// 'MPcs' exchange of all plain values at once.
#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <new>

#include "framework/Plugin.h"

namespace mpc {

namespace {

// Serves three operations through one entry point, valueExchange: handing out a JSON text, setting
// all parameter values and reading them all back. For the text, buildDescriptor refills the
// instance's descriptorText and the helpers append to it strictly in output order, each leaving
// the string ready for the next. The value operations copy raw floats between the caller's block
// and the parameters in index order. Setting also raises resetPending, which prepareForBlock
// consumes.
constexpr int32_t kOpDescriptor = 1;
constexpr int32_t kOpSetAll = 2;
constexpr int32_t kOpGetAll = 3;

// Takes an unsigned byte because UTF-8 bytes from 0x80 up would be negative in a signed char and
// pass for control characters.
bool needsEscape(unsigned char byte) { return byte == '"' || byte == '\\' || byte < 0x20; }

// Copies unescaped stretches in one go, breaking only at a byte that needs escaping: a"b is
// written as a, then \", then b.
void appendString(std::string& out, const std::string& text)
{
    out += '"';
    size_t runStart = 0;
    for (size_t i = 0; i < text.size(); ++i) {
        const auto byte = static_cast<unsigned char>(text[i]);
        if (!needsEscape(byte))
            continue;  // UTF-8 and 0x7F pass through unchanged
        out.append(text, runStart, i - runStart);
        runStart = i + 1;
        if (byte < 0x20) {
            char escaped[8];
            std::snprintf(escaped, sizeof escaped, "\\u%04x", static_cast<unsigned>(byte));
            out += escaped;
        } else {
            out += '\\';
            out += text[i];
        }
    }
    // Adds what follows the last escape. When the text ends in an escaped byte, runStart equals
    // its size and nothing is added.
    out.append(text, runStart, std::string::npos);
    out += '"';
}

// Negative zero is kept off the integer path, where the cast would drop its sign. The bound of 1e9
// also keeps the cast in range and the digits within the buffer.
void appendNumber(std::string& out, double value)
{
    // Whole numbers below 10^9 print the same under %.9g as plain integers;
    // most numbers in the text are such, and this path is far cheaper.
    if (value == std::trunc(value) && std::fabs(value) < 1e9 && !(value == 0.0 && std::signbit(value))) {
        char digits[16];
        const auto end = std::to_chars(digits, digits + sizeof digits, static_cast<long long>(value)).ptr;
        out.append(digits, end);
        return;
    }
    // Nine significant digits in the %g style, always with a decimal point:
    // to_chars ignores the process locale, where printf would write a decimal
    // comma (and so break the JSON) in a host that switched to one.
    char text[32];
    // Nine digits are enough to tell any two floats apart: 0.1f, widened to double, is written as
    // 0.100000001.
    const auto end = std::to_chars(text, text + sizeof text, value, std::chars_format::general, 9).ptr;
    out.append(text, end);
}

void appendBool(std::string& out, bool value) { out += value ? "true" : "false"; }

// Appends ,"key": (or "key": for the first member of an object).
void appendKey(std::string& out, const char* key, bool first = false)
{
    // The key goes out unescaped, so it must hold no quote, backslash or control character.
    if (!first)
        out += ',';
    out += '"';
    out += key;
    out += "\":";
}

const char* kindWord(ParamKind kind)
{
    // A value outside the listed kinds falls to the default and is described as a float.
    switch (kind) {
    case ParamKind::Int:
        return "int";
    case ParamKind::Bool:
        return "bool";
    case ParamKind::Choice:
        return "choice";
    case ParamKind::Float:
    default:
        return "float";
    }
}

void appendParameter(std::string& out, int32_t index, const ParamInfo& info)
{
    out += '{';
    appendKey(out, "index", true);
    appendNumber(out, index);
    appendKey(out, "id");
    appendString(out, info.id);
    appendKey(out, "name");
    appendString(out, info.name);
    appendKey(out, "unit");
    appendString(out, info.unit);
    appendKey(out, "kind");
    appendString(out, kindWord(info.kind));
    appendKey(out, "min");
    appendNumber(out, info.min);
    appendKey(out, "max");
    appendNumber(out, info.max);
    appendKey(out, "default");
    appendNumber(out, info.defaultValue);
    appendKey(out, "skew");
    appendNumber(out, info.skew);
    appendKey(out, "log");
    appendBool(out, info.log);
    appendKey(out, "decimals");
    appendNumber(out, info.decimals);
    appendKey(out, "choices");
    // The array is written for every kind of parameter, so one without choices gets an empty list
    // and the key is always present.
    out += '[';
    for (size_t k = 0; k < info.choices.size(); ++k) {
        if (k != 0)
            out += ',';
        appendString(out, info.choices[k]);
    }
    out += "]}";
}

void appendProgram(std::string& out, const Program& program)
{
    out += '{';
    appendKey(out, "name", true);
    appendString(out, program.name);
    appendKey(out, "values");
    out += '[';
    for (size_t i = 0; i < program.values.size(); ++i) {
        if (i != 0)
            out += ',';
        appendNumber(out, program.values[i]);
    }
    out += "]}";
}

}  // namespace

size_t Plugin::buildDescriptor()
{
    // Running out of memory part way leaves a truncated text, so the handler clears it and returns
    // 0, which valueExchange reads as failure.
    try {
        std::string& out = descriptorText;
        out.clear();
        out += "{\"sdkTools\":1,\"name\":";
        // A null name must be replaced here, since a std::string cannot be built from a null
        // pointer.
        appendString(out, name != nullptr ? name : "");
        appendKey(out, "vendor");
        appendString(out, vendor != nullptr ? vendor : "");
        appendKey(out, "uniqueId");
        char id[16];
        // Printed as an unsigned integer, so -1 gives 4294967295. appendNumber would keep only
        // nine digits of a large id, turning 1234567891 into 1.23456789e+09.
        std::snprintf(id, sizeof id, "%u", static_cast<unsigned>(static_cast<uint32_t>(uniqueId)));
        out += id;
        appendKey(out, "version");
        appendNumber(out, version);
        appendKey(out, "isInstrument");
        appendBool(out, isInstrument);
        appendKey(out, "mpe");
        appendBool(out, mpeLinked());
        appendKey(out, "numInputs");
        appendNumber(out, numInputs);
        appendKey(out, "numOutputs");
        appendNumber(out, numOutputs);
        appendKey(out, "params");
        out += '[';
        for (int32_t i = 0; i < parameterCount(); ++i) {
            if (i != 0)
                out += ',';
            appendParameter(out, i, params[static_cast<size_t>(i)]);
        }
        out += ']';
        appendKey(out, "programs");
        out += '[';
        for (size_t p = 0; p < programs.size(); ++p) {
            if (p != 0)
                out += ',';
            appendProgram(out, programs[p]);
        }
        out += "]}";
        return out.size();
    } catch (const std::bad_alloc&) {
        descriptorText.clear();
        return 0;
    }
}

int32_t Plugin::valueExchange(int32_t operation, void* ptr)
{
    if (ptr == nullptr)
        return 0;
    auto* bytes = static_cast<uint8_t*>(ptr);
    const int32_t count = parameterCount();
    switch (operation) {
    case kOpDescriptor: {
        const size_t length = buildDescriptor();
        if (length == 0)
            return 0;
        const char* text = descriptorText.c_str();
        // Stores the address of the text, not the text, so ptr needs room for one pointer. The
        // string stays owned by the instance, and the address holds only until descriptorText is
        // next changed.
        std::memcpy(ptr, &text, sizeof text);
        return static_cast<int32_t>(length);
    }
    case kOpSetAll: {
        int32_t given;
        std::memcpy(&given, bytes, sizeof given);
        // A count that differs from the instance's own is refused before the first value is set,
        // so a mismatched block changes nothing.
        if (given != count)
            return 0;
        for (int32_t i = 0; i < count; ++i) {
            float plain;
            // Values follow the four-byte count, so value 2 starts at byte 12. Copying with memcpy
            // lets the block have any alignment.
            std::memcpy(&plain, bytes + sizeof(int32_t) + sizeof(float) * static_cast<size_t>(i), sizeof plain);
            setPlain(i, plain);
        }
        // Stored after the last value with release order, so the thread that takes the flag in
        // prepareForBlock also sees the writes made before it.
        resetPending.store(1, std::memory_order_release);
        return count;
    }
    // Unlike the setting block, this one has no leading count: value i goes to byte 4 * i, and the
    // caller must provide room for count floats.
    case kOpGetAll:
        for (int32_t i = 0; i < count; ++i) {
            const float plain = plainValue(i);
            std::memcpy(bytes + sizeof(float) * static_cast<size_t>(i), &plain, sizeof plain);
        }
        return count;
    default:
        return 0;
    }
}

}  // namespace mpc
