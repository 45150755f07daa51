/*
 * Runs audio through a row of plug-ins, block by block. add() does the allocating for a stage
 * ahead of time; process() then feeds each stage from the one before, hands over its queued
 * events, blends in the bypass and looks for NaN or infinity. The control side and the audio
 * thread share the atomic bypass flag, while the fade level belongs to the audio thread.
 */
#include "tools/qlume/Chain.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <filesystem>

namespace qlume {

namespace {

// Long enough that switching a bypass does not click, short enough to hear
// as immediate.
constexpr double kBypassFadeSeconds = 0.01;

}  // namespace

Chain::Chain(double sampleRate, int32_t maxBlock) : sampleRate_(sampleRate), maxBlock_(maxBlock) {}

Chain::~Chain()
{
    // The last plug-in goes first, as a host takes a rack down.
    while (!stages_.empty())
        stages_.pop_back();
}

PluginHost& Chain::add(const std::string& path)
{
    // Built as a local first, so if loading or configuring throws, the chain stays as it was.
    Stage stage;
    stage.host = PluginHost::load(path);
    stage.host->configure(sampleRate_, maxBlock_);
    stage.name = stage.host->effectName();
    if (stage.name.empty())
        stage.name = std::filesystem::path(path).stem().string();
    stage.events.reserve(PluginHost::kEventCapacity);
    // An atomic cannot be moved, but a Stage must be when the vector grows, so the flag lives on
    // the heap.
    stage.bypass = std::make_unique<std::atomic<bool>>(false);
    stage.outputs.assign(static_cast<size_t>(stage.host->numOutputs()), nullptr);
    // process() reads these stored pointers for every block, so the host's output buffers must
    // stay where they are from here on.
    for (int32_t c = 0; c < stage.host->numOutputs(); ++c)
        stage.outputs[static_cast<size_t>(c)] = stage.host->output(c);
    stages_.push_back(std::move(stage));
    return *stages_.back().host;
}

void Chain::setOffline(bool offline)
{
    for (Stage& stage : stages_)
        stage.host->setOffline(offline);
}

void Chain::resume()
{
    for (Stage& stage : stages_)
        stage.host->resume();
}

void Chain::suspend()
{
    for (Stage& stage : stages_)
        stage.host->suspend();
}

bool Chain::addEvent(size_t position, const BlockEvent& event)
{
    std::vector<BlockEvent>& events = stages_[position].events;
    // Keeps push_back() within the capacity reserved in add(), so it does not allocate on the
    // audio thread.
    if (events.size() >= PluginHost::kEventCapacity)
        return false;
    events.push_back(event);
    return true;
}

void Chain::setBypass(size_t position, bool bypassed)
{
    // Relaxed order is enough, as no other data is published through the flag.
    stages_[position].bypass->store(bypassed, std::memory_order_relaxed);
}

bool Chain::bypassed(size_t position) const { return stages_[position].bypass->load(std::memory_order_relaxed); }

void Chain::fadeBypass(Stage& stage, int32_t frames) const
{
    const float target = stage.bypass->load(std::memory_order_relaxed) ? 0.0f : 1.0f;
    // Only the fully open state can be skipped. A fully bypassed stage still has the plug-in's
    // sound in its outputs, which must be replaced in each block.
    if (stage.wet == target && target == 1.0f)
        return;
    PluginHost& host = *stage.host;
    // At 48000 Hz the fade takes 480 samples, so it spans several blocks of 128.
    const auto step = static_cast<float>(1.0 / (kBypassFadeSeconds * sampleRate_));
    // An instrument's inputs (a vocoder's carrier, say) are not its sound:
    // bypassed, it falls silent.
    const bool instrument = (host.effect().flags & vst2::effFlagsIsSynth) != 0;
    const int32_t inputs = instrument ? 0 : host.numInputs();
    float wet = stage.wet;
    for (int32_t c = 0; c < host.numOutputs(); ++c) {
        float* out = host.output(c);
        // The dry signal is read after the plug-in has run, so the input buffers must still hold
        // what feed() wrote.
        const float* dry = inputs == 1 ? host.input(0) : c < inputs ? host.input(c) : nullptr;
        // Each channel starts from the same level, so all get the same ramp; stage.wet moves on
        // once, after the last channel.
        wet = stage.wet;
        for (int32_t i = 0; i < frames; ++i) {
            // The clamp makes the fade land exactly on 0 or 1, which the equality test above
            // depends on.
            wet = target > wet ? std::min(target, wet + step) : std::max(target, wet - step);
            out[i] = wet * out[i] + (dry ? (1.0f - wet) * dry[i] : 0.0f);
        }
    }
    stage.wet = wet;
}

void Chain::setTransport(const Transport& transport)
{
    for (Stage& stage : stages_)
        stage.host->setTransport(transport);
}

void Chain::feed(PluginHost& into, const float* const* source, int32_t sourceChannels, int32_t frames)
{
    const auto n = static_cast<size_t>(frames);
    for (int32_t i = 0; i < into.numInputs(); ++i) {
        float* to = into.input(i);
        const float* from = nullptr;
        if (source && sourceChannels == 1)
            from = source[0];
        else if (source && i < sourceChannels)
            from = source[i];
        if (from)
            std::copy(from, from + n, to);
        else
            std::fill(to, to + n, 0.0f);
    }
}

namespace {

// Whether no sample is NaN or infinite (all exponent bits set), with no
// branch per sample, so the check runs in the vector units.
bool allFinite(const float* samples, int32_t frames)
{
    constexpr uint32_t kExponent = 0x7F800000u;
    uint32_t bad = 0;
    for (int32_t i = 0; i < frames; ++i) {
        uint32_t bits;
        // memcpy reads the float's bits without breaking the aliasing rules. 1.0f is 0x3F800000
        // and passes; infinity is 0x7F800000 and is caught.
        std::memcpy(&bits, samples + i, sizeof bits);
        bad |= (bits & kExponent) == kExponent ? 1u : 0u;
    }
    return bad == 0;
}

}  // namespace

void Chain::process(const float* const* input, int32_t inputChannels, int32_t frames)
{
    const float* const* source = input;
    int32_t sourceChannels = input ? inputChannels : 0;
    for (size_t k = 0; k < stages_.size(); ++k) {
        Stage& stage = stages_[k];
        feed(*stage.host, source, sourceChannels, frames);
        stage.host->processBlock(stage.events, frames);
        stage.events.clear();
        fadeBypass(stage, frames);
        // The first find is kept for good, and the scan stops. Going in chain order names the
        // earliest stage, not a later one that was merely fed its bad samples.
        if (firstNonFinite_ < 0) {
            for (const float* out : stage.outputs)
                if (!allFinite(out, frames)) {
                    firstNonFinite_ = static_cast<int>(k);
                    break;
                }
        }
        source = stage.outputs.data();
        sourceChannels = static_cast<int32_t>(stage.outputs.size());
    }
}

}  // namespace qlume
