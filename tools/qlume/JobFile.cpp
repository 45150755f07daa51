/*
 * Turns the lines of a batch file into render jobs. JobReader::next delivers one non-blank line at
 * a time with its line number, and parseJob parses it as a JSON object and rewrites its members as
 * the argument list of a render command. The option table passed in decides which keys are known,
 * which are flags and which may repeat, so a key is mostly checked here by shape and its value
 * left to render. Errors name the line, counted from 1 with blank lines included.
 */
#include "tools/qlume/JobFile.h"

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cmath>
#include <cstring>
#include <set>

#include <nlohmann/json.hpp>

#include "tools/qlume/Parameters.h"
#include "tools/qlume/ToolError.h"

namespace qlume {

namespace {

// Thrown from the parser's callback: the line is refused for this reason.
struct Refused {
    // Not derived from the JSON library's exceptions, so parseJob can catch it separately and give
    // the reason without the "not valid JSON" prefix.
    std::string reason;
};

std::string optionValue(const nlohmann::json& value, const std::string& where, const std::string& key)
{
    if (value.is_string())
        return value.get<std::string>();
    // Unsigned is tested before signed, because the library counts unsigned numbers as integers
    // too and a value above the signed range would not survive the second conversion.
    if (value.is_number_unsigned())
        return std::to_string(value.get<unsigned long long>());
    if (value.is_number_integer())
        return std::to_string(value.get<long long>());
    if (value.is_number()) {
        char text[40];
        // Seventeen significant digits bring back the same double when read again; 0.1 is written
        // as 0.10000000000000001.
        std::snprintf(text, sizeof text, "%.17g", value.get<double>());
        return text;
    }
    throw ToolError(kExitUsage, where + "\"" + key + "\" wants a string or a number (or a list of them)");
}

// The parser's message without its exception prefix: "column 12: syntax error ...".
std::string parserReason(const std::string& what)
{
    std::string text = what;
    if (text.starts_with("[json.exception.")) {
        const size_t close = text.find("] ");
        if (close != std::string::npos)
            text = text.substr(close + 2);
    }
    if (text.starts_with("parse error at line 1, "))
        text = text.substr(23);
    return text;
}

// Accepts only integers: -1 is refused, and so is 5.0, which the parser stores as a floating-point
// number.
uint64_t wholeNumber(const nlohmann::json& value, const std::string& where, const std::string& key)
{
    if (value.is_number_unsigned())
        return value.get<uint64_t>();
    if (value.is_number_integer() && value.get<long long>() >= 0)
        return static_cast<uint64_t>(value.get<long long>());
    throw ToolError(kExitUsage, where + "\"" + key + "\" wants a whole number from 0");
}

}  // namespace

// Returns false only at the end of the input; a last line without a newline still counts as a
// line. Blank lines raise line_ but not jobs_, so line numbers match the file while the job count
// does not include them.
bool JobReader::next(std::string& text, size_t& line)
{
    for (;;) {
        text.clear();
        // An int, so that EOF stays distinct from every byte value.
        int c = 0;
        bool any = false;
        while ((c = std::getc(file_)) != EOF) {
            any = true;
            if (c == '\n')
                break;
            // Tested before the byte is stored, so text never grows past the cap; a line of
            // exactly maxLineBytes_ passes, its newline not counted.
            if (text.size() == maxLineBytes_) {
                throw ToolError(kExitUsage, "batch: line " + std::to_string(line_ + 1) + " of " + name_ +
                                                " is longer than " + std::to_string(maxLineBytes_) +
                                                " bytes; split its settings over several jobs or use --state");
            }
            text.push_back(static_cast<char>(c));
        }
        // getc returns EOF for a read error as well as for the end of the file; without this test
        // an error would look like a shorter batch.
        if (std::ferror(file_))
            throw ToolError(kExitFile, "batch: cannot read " + name_ + ": " + std::strerror(errno));
        if (!any)
            return false;
        ++line_;
        if (text.find_first_not_of(" \t\r") == std::string::npos)
            continue;
        line = line_;
        ++jobs_;
        return true;
    }
}

Job parseJob(const std::string& text, size_t line, uint64_t number, const std::vector<OptionDef>& options)
{
    const std::string where = "batch: line " + std::to_string(line) + ": ";
    // Duplicate keys are refused (a silently kept last value hides a typo) and
    // the values counted, so no line builds an unbounded document.
    std::vector<std::set<std::string>> keys;
    // Counts scalars, objects and arrays, but not keys: {"set": {"a": 1}, "note": [60, 64]} makes
    // 6, two objects, one array and three numbers.
    size_t values = 0;
    const nlohmann::json::parser_callback_t check = [&](int, nlohmann::json::parse_event_t event,
                                                        nlohmann::json& parsed) {
        using Event = nlohmann::json::parse_event_t;
        // The stack holds one key set per open object, so the same key may appear in an outer and
        // an inner object but not twice in one.
        if (event == Event::object_start)
            keys.emplace_back();
        else if (event == Event::object_end && !keys.empty())
            keys.pop_back();
        else if (event == Event::key && !keys.empty()) {
            const std::string key = parsed.get<std::string>();
            if (!keys.back().insert(key).second)
                throw Refused{"the key \"" + key + "\" is given twice"};
        }
        if ((event == Event::value || event == Event::object_start || event == Event::array_start) &&
            ++values > kMaxJobValues)
            throw Refused{"more than " + std::to_string(kMaxJobValues) + " values in one job"};
        return true;
    };
    nlohmann::json object;
    try {
        object = nlohmann::json::parse(text, check);
    } catch (const Refused& refused) {
        throw ToolError(kExitUsage, where + refused.reason);
    } catch (const nlohmann::json::exception& error) {
        throw ToolError(kExitUsage, where + "not valid JSON: " + parserReason(error.what()));
    }
    if (!object.is_object())
        throw ToolError(kExitUsage, where + "not a JSON object");
    Job job;
    job.line = line;
    job.number = number;
    job.args.push_back("render");
    std::vector<std::string> positionals;
    // nlohmann::json keeps members sorted by key, so the arguments follow that order and not the
    // order in the line.
    for (const auto& [key, value] : object.items()) {
        if (key == "midi") {
            if (!value.is_string())
                throw ToolError(kExitUsage, where + "\"midi\" wants the MIDI file's name as a string");
            positionals.push_back(value.get<std::string>());
            continue;
        }
        // These two are stored in the job itself and never become render arguments.
        if (key == "index" || key == "seed") {
            (key == "index" ? job.index : job.seed) = wholeNumber(value, where, key);
            continue;
        }
        const std::string option = "--" + key;
        const auto def = std::find_if(options.begin(), options.end(),
                                      [&](const OptionDef& d) { return d.name == option && option != "--help"; });
        if (def == options.end()) {
            std::string nearest;
            // The strict comparison below keeps the first of several equally close names.
            size_t best = SIZE_MAX;
            for (const OptionDef& d : options)
                if (const size_t distance = editDistance(key, d.name.substr(2)); distance < best) {
                    best = distance;
                    nearest = d.name.substr(2);
                }
            throw ToolError(kExitUsage, where + "\"" + key + "\" is not an option of qlume render" +
                                            (nearest.empty() ? "" : " (nearest: \"" + nearest + "\")"));
        }
        if (!def->takesValue) {
            if (!value.is_boolean())
                throw ToolError(kExitUsage, where + "\"" + key + "\" is a flag: give true or false");
            // False adds nothing, the same as leaving the key out.
            if (value.get<bool>())
                job.args.push_back(option);
            continue;
        }
        std::vector<std::string> given;
        // The nested form becomes ID=VALUE texts: {"cutoff": 300} gives "cutoff=300", and true or
        // false is written as On or Off. The odd key passed to optionValue makes its error message
        // show both the outer and the inner key.
        if (key == "set" && value.is_object()) {
            // {"cutoff": 300, "fmode": "BP"}: one --set per member, in order.
            for (const auto& [id, setting] : value.items())
                given.push_back(id + "=" +
                                (setting.is_boolean() ? std::string(setting.get<bool>() ? "On" : "Off")
                                                      : optionValue(setting, where, key + "\": {\"" + id)));
        } else if (value.is_array()) {
            // A list of one is accepted even for an option that takes a single value, and an empty
            // list adds no argument.
            if (!def->repeatable && value.size() > 1)
                throw ToolError(kExitUsage, where + "\"" + key + "\" takes one value, not a list");
            for (const auto& item : value)
                given.push_back(optionValue(item, where, key));
        } else {
            given.push_back(optionValue(value, where, key));
        }
        // Some values are also copied into the job's own fields; all of them still go into the
        // argument list.
        for (std::string& item : given) {
            if (key == "output")
                job.output = item;
            else if (key == "note")
                job.notes.push_back(item);
            else if (key == "length" || key == "timeout") {
                // Render checks the value; here it only sizes the job.
                char* end = nullptr;
                const double seconds = std::strtod(item.c_str(), &end);
                // The whole text must be a finite number: "2.5" counts, while "3s" stops at the s
                // and leaves the field as it was.
                const bool number = end != item.c_str() && *end == '\0' && std::isfinite(seconds);
                if (number && key == "length")
                    job.length = seconds;
                else if (number)
                    job.timeout = seconds;
            }
            // The move comes last, after the fields above have taken their copies of the text.
            job.args.insert(job.args.end(), {option, std::move(item)});
        }
    }
    if (job.output.empty())
        throw ToolError(kExitUsage, where + "no \"output\": every job names its output file");
    // After "--" nothing is read as an option, whatever the file name.
    if (!positionals.empty()) {
        job.args.push_back("--");
        job.args.insert(job.args.end(), positionals.begin(), positionals.end());
    }
    return job;
}

}  // namespace qlume
