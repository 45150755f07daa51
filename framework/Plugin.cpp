// mpc::Plugin: default virtual operations, parameter values, lifecycle and
// the framework's log.
#include "framework/Plugin.h"

#include <algorithm>
#include <cmath>
#include <cstdarg>
#include <cstdio>

namespace mpc {

// Cells are read and written from two threads without a lock; that is only
// sound if every access is one untorn 32-bit word.
static_assert(std::atomic<float>::is_always_lock_free && sizeof(std::atomic<float>) == 4);
// A cell takes the heap's smallest chunk (12 usable bytes on 32-bit targets,
// 24 on 64-bit ones), as the bare atomic float before it did.
static_assert(sizeof(ParamCell) == 12);

Plugin::Plugin() { mpeLinks.fill(-1); }

Plugin::~Plugin() = default;

void Plugin::prepare(double, int32_t) {}

void Plugin::reset() {}

void Plugin::parameterChanged(int32_t, float) {}

void Plugin::saveExtraState(std::vector<uint8_t>&) {}

void Plugin::loadExtraState(const uint8_t*, uint32_t) {}

bool Plugin::getParameterDisplay(int32_t, std::string&, float) { return false; }

int32_t Plugin::addParameter(const ParamInfo& info)
{
    // Allocate everything that can fail before either list grows, so the two
    // lists keep the same length even when memory runs out.
    auto cell = std::make_unique<ParamCell>(toNormalized(info, info.defaultValue));
    normalizedValues.reserve(normalizedValues.size() + 1);
    params.push_back(info);
    normalizedValues.push_back(std::move(cell));
    return static_cast<int32_t>(params.size() - 1);
}

float Plugin::normalizedValue(int32_t index) const
{
    return normalizedValues[static_cast<size_t>(index)]->normalized.load(std::memory_order_relaxed);
}

float Plugin::plainValue(int32_t index) const
{
    return toPlain(params[static_cast<size_t>(index)], normalizedValue(index));
}

float Plugin::convertForBlock(ParamCell& cell, int32_t index, uint32_t bits)
{
    const float plain = toPlain(params[static_cast<size_t>(index)], std::bit_cast<float>(bits));
    cell.memoPlain = plain;
    cell.memoBits = bits;
    return plain;
}

void Plugin::setNormalized(int32_t index, float normalized)
{
    if (index < 0 || index >= parameterCount() || std::isnan(normalized))
        return;
    const float stored = std::clamp(normalized, 0.0f, 1.0f);
    normalizedValues[static_cast<size_t>(index)]->normalized.store(stored, std::memory_order_relaxed);
    valueWrites.fetch_add(1, std::memory_order_release);
    parameterChanged(index, toPlain(params[static_cast<size_t>(index)], stored));
}

void Plugin::setPlain(int32_t index, float plain)
{
    // NaN has no place in any range; every other value is clamped into it.
    if (index < 0 || index >= parameterCount() || std::isnan(plain))
        return;
    const ParamInfo& info = params[static_cast<size_t>(index)];
    const float stored = std::clamp(toNormalized(info, plain), 0.0f, 1.0f);
    normalizedValues[static_cast<size_t>(index)]->normalized.store(stored, std::memory_order_relaxed);
    valueWrites.fetch_add(1, std::memory_order_release);
    parameterChanged(index, toPlain(info, stored));
}

void Plugin::resetToDefaults()
{
    for (int32_t i = 0; i < parameterCount(); ++i)
        setPlain(i, params[static_cast<size_t>(i)].defaultValue);
}

std::string Plugin::displayText(int32_t index)
{
    const float plain = plainValue(index);
    std::string text;
    if (getParameterDisplay(index, text, plain))
        return text;
    return formatValue(params[static_cast<size_t>(index)], plain);
}

void Plugin::activate()
{
    if (!prepared) {
        prepare(sampleRate, maxBlockSize);
        prepared = true;
    }
    reset();
    midiInCount = 0;
}

void Plugin::setSampleRate(double rate)
{
    sampleRate = rate;
    prepared = false;
}

void Plugin::setBlockSize(int32_t size)
{
    maxBlockSize = size;
    prepared = false;
}

void Plugin::logMessage(const char* format, ...)
{
    std::fputs("[plugin] ", stderr);
    va_list args;
    va_start(args, format);
    std::vfprintf(stderr, format, args);
    va_end(args);
    std::fputc('\n', stderr);
}

}  // namespace mpc
