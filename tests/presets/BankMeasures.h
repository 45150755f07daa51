// Every factory patch rendered once and measured, shared by the bank's
// quality tests: its category's phrase (loudness, true peak, DC, sample
// health, the silence after the last note), one probe note (clicks at its
// edges, the spectrum and envelope that tell patches apart), its parameter
// values and its work per frame against the heavy scenario's.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace banktest {

struct PatchMeasures {
    std::string name, slug, category, path;
    // The phrase.
    double loudness = 0.0;   // integrated, LUFS
    double truePeak = 0.0;   // dBTP, the louder channel
    long badSamples = 0;     // NaN, infinity or denormal
    double tail = 0.0;       // seconds from the last note-off until below -90 dBFS for good
    double tailBound = 0.0;  // what the patch's release, reverb and echo allow (at most 30 s)
    bool tailCut = false;    // still sounding when the render gave up
    // The probe note.
    double onsetJump = 0.0;        // largest step in the first 2 ms over the largest in the next 48 ms
    double releaseJump = 0.0;      // largest step in the 2 ms after note-off over the 48 ms before it
    double dcOffset = 0.0;         // largest channel mean over the held note
    std::vector<double> spectrum;  // band levels in dB relative to their mean
    std::vector<double> envelope;  // frame levels in dB relative to the loudest frame
    // Normalized values of the sound parameters, and which are choices or switches.
    std::vector<double> values;
    std::vector<bool> discrete;
    double insnsPerFrame = 0.0;
};

struct BankMeasures {
    std::vector<PatchMeasures> patches;
    double heavyInsnsPerFrame = 0.0;
};

// Measured on first use (a few seconds), then kept for every test.
const BankMeasures& bankMeasures();

// The click measures of a note edge at frame on (off): the largest step
// between neighbouring samples in the 2 ms from the edge on, over the largest
// in the 48 ms after that (before the note-off).
double onsetJump(const std::vector<float>& left, const std::vector<float>& right, int64_t on);
double releaseJump(const std::vector<float>& left, const std::vector<float>& right, int64_t off);

// Distances of two patches: over the parameters (choices and switches count
// 1 when they differ) and over the probe's spectrum and envelope (in dB).
double parameterDistance(const PatchMeasures& a, const PatchMeasures& b);
double soundDistance(const PatchMeasures& a, const PatchMeasures& b);

}  // namespace banktest
