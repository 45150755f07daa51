/*
 * Prints the JSON description of an LV2 plug-in as text for a terminal: its features, presets, a
 * table of ports and the notes. The data comes ready made from describe(), so nothing here touches
 * lilv; keys that describe() adds only for some ports are tested before they are read.
 */
#include <algorithm>
#include <cstdio>
#include <string>

#include "tools/qlume/lv2/Lv2Plugin.h"

namespace qlume::lv2 {

namespace {

// Turns a range value into a short cell of the table. Ports without the key and control ports
// whose range is null both arrive as a JSON null and give "-"; numbers keep six significant
// digits, so a float 0.1 widened to double still prints as 0.1.
std::string numberText(const nlohmann::json& value)
{
    if (!value.is_number())
        return "-";
    char text[32];
    std::snprintf(text, sizeof text, "%g", value.get<double>());
    return text;
}

}  // namespace

void printDescription(const nlohmann::json& d)
{
    std::printf("LV2 plug-in %s\n  bundle %s\n", d["uri"].get<std::string>().c_str(),
                d["bundle"].get<std::string>().c_str());
    for (const char* kind : {"requiredFeatures", "optionalFeatures"}) {
        std::printf("  %s features:", kind[0] == 'r' ? "required" : "optional");
        if (d[kind].empty())
            std::printf(" -");
        for (const auto& feature : d[kind]) {
            const std::string uri = feature.get<std::string>();
            const auto& ours = supportedFeatures();
            // Compares with the very list open() uses to accept required features.
            const bool offered = std::find(ours.begin(), ours.end(), uri) != ours.end();
            std::printf("\n    %s%s", uri.c_str(), offered ? "" : " (qlume does not offer it)");
        }
        std::printf("\n");
    }
    std::printf("  presets (%zu):", d["presets"].size());
    for (const auto& preset : d["presets"])
        std::printf("\n    '%s'  %s", preset["label"].get<std::string>().c_str(),
                    preset["uri"].get<std::string>().c_str());
    std::printf("\n  ports (%zu):\n", d["ports"].size());
    std::printf("  %5s  %-7s %-6s %-18s %-24s %-10s %-10s %-10s %s\n", "index", "type", "dir", "symbol", "name", "min",
                "max", "default", "notes");
    for (const auto& p : d["ports"]) {
        std::string notes;
        if (p.contains("parameter"))
            notes += "parameter " + std::to_string(p["parameter"].get<int>());
        // The separator is added only when a note already stands before it, so a port reads for
        // example "parameter 3, Hz, 5 scale points".
        if (p.contains("unit") && !p["unit"].get<std::string>().empty())
            notes += (notes.empty() ? "" : ", ") + p["unit"].get<std::string>();
        if (p.contains("scalePoints"))
            notes += (notes.empty() ? "" : ", ") + std::to_string(p["scalePoints"].size()) + " scale points";
        if (p.contains("midi"))
            notes += (notes.empty() ? "" : ", ") + std::string("MIDI");
        if (p.contains("timePosition"))
            notes += (notes.empty() ? "" : ", ") + std::string("time:Position");
        if (p.contains("designation"))
            notes += (notes.empty() ? "" : ", ") + p["designation"].get<std::string>();
        // value() supplies a null where a key is absent, which is the case for audio and atom
        // ports, so the row keeps all its columns.
        std::printf("  %5d  %-7s %-6s %-18s %-24s %-10s %-10s %-10s %s\n", p["index"].get<int>(),
                    p["type"].get<std::string>().c_str(), p["direction"].get<std::string>() == "input" ? "in" : "out",
                    p["symbol"].get<std::string>().c_str(), p["name"].get<std::string>().c_str(),
                    numberText(p.value("min", nlohmann::json())).c_str(),
                    numberText(p.value("max", nlohmann::json())).c_str(),
                    numberText(p.value("default", nlohmann::json())).c_str(), notes.c_str());
    }
    for (const auto& note : d["notes"])
        std::printf("  note: %s\n", note.get<std::string>().c_str());
    std::printf("\n");
}

}  // namespace qlume::lv2
