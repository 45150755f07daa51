// A small, strict command-line parser: long options with a value (given as
// "--opt value" or "--opt=value"), flags, repeatable options and positional
// arguments. Unknown options and missing values are usage errors.
#pragma once

#include <optional>
#include <string>
#include <vector>

namespace qlume {

struct OptionDef {
    std::string name;   // "--rate"
    std::string alias;  // "-o", may be empty
    bool takesValue = true;
    bool repeatable = false;
};

class Arguments {
public:
    // Throws ToolError(kExitUsage) naming the command on any malformed input.
    Arguments(const std::vector<std::string>& args, const std::vector<OptionDef>& optionDefs,
              const std::string& command);

    bool help() const { return help_; }
    bool flag(const std::string& name) const;
    std::optional<std::string> value(const std::string& name) const;
    std::vector<std::string> values(const std::string& name) const;
    const std::vector<std::string>& positionals() const { return positionals_; }

    // Typed values with range checks; throw ToolError(kExitUsage).
    int32_t intValue(const std::string& name, int32_t fallback, int32_t min, int32_t max) const;
    std::optional<double> doubleValue(const std::string& name, double min, double max) const;

private:
    std::string command_;
    bool help_ = false;
    std::vector<std::pair<std::string, std::string>> given_;
    std::vector<std::string> positionals_;
};

}  // namespace qlume
