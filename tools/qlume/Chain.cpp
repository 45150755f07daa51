#include "tools/qlume/Chain.h"

#include <algorithm>
#include <cmath>
#include <filesystem>

namespace qlume {

Chain::Chain(double sampleRate, int32_t maxBlock) : sampleRate_(sampleRate), maxBlock_(maxBlock) {}

Chain::~Chain()
{
    // The last plug-in goes first, as a host takes a rack down.
    while (!stages_.empty())
        stages_.pop_back();
}

PluginHost& Chain::add(const std::string& path)
{
    Stage stage;
    stage.host = PluginHost::load(path);
    stage.host->configure(sampleRate_, maxBlock_);
    stage.name = stage.host->effectName();
    if (stage.name.empty())
        stage.name = std::filesystem::path(path).stem().string();
    stage.events.reserve(PluginHost::kEventCapacity);
    stage.outputs.assign(static_cast<size_t>(stage.host->numOutputs()), nullptr);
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
    if (events.size() >= PluginHost::kEventCapacity)
        return false;
    events.push_back(event);
    return true;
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

void Chain::process(const float* const* input, int32_t inputChannels, int32_t frames)
{
    const float* const* source = input;
    int32_t sourceChannels = input ? inputChannels : 0;
    for (size_t k = 0; k < stages_.size(); ++k) {
        Stage& stage = stages_[k];
        feed(*stage.host, source, sourceChannels, frames);
        stage.host->processBlock(stage.events, frames);
        stage.events.clear();
        if (firstNonFinite_ < 0) {
            for (const float* out : stage.outputs)
                if (!std::all_of(out, out + frames, [](float x) { return std::isfinite(x); })) {
                    firstNonFinite_ = static_cast<int>(k);
                    break;
                }
        }
        source = stage.outputs.data();
        sourceChannels = static_cast<int32_t>(stage.outputs.size());
    }
}

}  // namespace qlume
