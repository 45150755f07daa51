// One parameter's description and the mappings between its normalized form
// (0..1, what hosts exchange) and its plain form (the parameter's own unit).
#pragma once

#include <cmath>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace mpc {

enum class ParamKind : int32_t { Float = 0, Int = 1, Bool = 2, Choice = 3 };

struct ParamInfo {
    ParamKind kind = ParamKind::Float;
    std::string id;
    std::string name;
    std::string unit;
    float min = 0.0f;
    float max = 1.0f;
    float defaultValue = 0.0f;  // the record's `default`
    float skew = 1.0f;
    bool log = false;
    int32_t decimals = 2;
    bool automatable = true;
    std::vector<std::string> choices;
};

// A choice parameter from a list of names with the given default index.
ParamInfo makeChoice(std::string id, std::string name, std::vector<std::string> choices, int defaultIndex);

float toPlain(const ParamInfo& info, float normalized);
float toNormalized(const ParamInfo& info, float plain);
std::string formatValue(const ParamInfo& info, float plain);
std::optional<float> parseValue(const ParamInfo& info, const char* text);

// Nearest integer, halves away from zero, as every rounding of plain values.
// Values beyond the 32-bit range saturate and NaN gives 0, so no caller can
// reach an undefined float-to-integer conversion.
inline int32_t roundHalfAway(float x)
{
    if (!(x == x))
        return 0;
    if (x >= 2147483648.0f)
        return INT32_MAX;
    if (x <= -2147483648.0f)
        return INT32_MIN;
    return static_cast<int32_t>(std::round(x));
}

}  // namespace mpc
