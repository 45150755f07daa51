// The plug-in's state through its chunk: saved, changed, restored to the same
// values bit for bit and to the same sound after a reset; and chunks no host
// should send (random bytes, cut short, corrupted) refused without a change.
#include <cmath>
#include <cstring>
#include <vector>

#include "tools/qlume/validate/Session.h"
#include "tools/qlume/validate/Validate.h"

namespace qlume::validate {

namespace {

constexpr int32_t kBlock = 256;
constexpr int kReferenceBlocks = 4;
// Random chunks: 1 MiB at strictness 8 and above, 64 KiB below.
constexpr size_t kLargeGarbage = 1024 * 1024;
constexpr size_t kSmallGarbage = 64 * 1024;

using Bytes = std::vector<uint8_t>;

Bytes saveChunk(PluginHost& host)
{
    void* data = nullptr;
    const intptr_t size = host.dispatch(vst2::effGetChunk, 0, 0, &data);
    expect(size > 0 && data != nullptr, format("effGetChunk gives no chunk (size %ld)", static_cast<long>(size)));
    const auto* bytes = static_cast<const uint8_t*>(data);
    return Bytes(bytes, bytes + size);
}

// The answer to effSetChunk: plug-ins that accept a chunk mostly say 1, but
// the interface never required an answer, so what counts is what changed.
bool loadChunk(PluginHost& host, Bytes bytes)
{
    // The host's own copy: the plug-in may not keep the pointer.
    return host.dispatch(vst2::effSetChunk, 0, static_cast<intptr_t>(bytes.size()),
                         bytes.empty() ? nullptr : bytes.data()) != 0;
}

bool sameBits(const std::vector<float>& a, const std::vector<float>& b)
{
    return a.size() == b.size() && std::memcmp(a.data(), b.data(), a.size() * sizeof(float)) == 0;
}

// The first position where a and b differ: in their bits, or by more than
// tolerance when one is given.
int firstDifference(const std::vector<float>& a, const std::vector<float>& b, float tolerance = 0.0f)
{
    for (size_t i = 0; i < a.size() && i < b.size(); ++i)
        if (tolerance > 0.0f ? !(std::fabs(a[i] - b[i]) <= tolerance) : std::memcmp(&a[i], &b[i], sizeof(float)) != 0)
            return static_cast<int>(i);
    return -1;
}

void randomise(Session& session, Random& random)
{
    for (int32_t i = 0; i < session.numParams(); ++i)
        session.host().setParameter(i, random.unit());
}

// A reset (switch off and on), then a chord over a few blocks; all of it.
std::vector<float> renderReference(Session& session)
{
    session.host().suspend();
    session.host().resume();
    std::vector<float> samples;
    session.queue(0, 0x90, 48, 110);
    session.queue(7, 0x90, 55, 90);
    session.queue(31, 0x90, 64, 80);
    for (int block = 0; block < kReferenceBlocks; ++block) {
        if (block == 2)
            session.queue(100, 0x80, 55, 0);
        session.render(kBlock, "a reference block");
        for (int32_t c = 0; c < session.numOutputs(); ++c) {
            const std::vector<float>& out = session.output(c);
            samples.insert(samples.end(), out.begin(), out.begin() + kBlock);
        }
    }
    session.releaseAll();
    session.queue(0, 0x80, 48, 0);
    session.queue(0, 0x80, 64, 0);
    session.render(kBlock, "the release block");
    return samples;
}

// A plug-in's state as a host keeps it: its chunk, or without chunks the
// value of every parameter.
struct SavedState {
    Bytes chunk;
    std::vector<float> values;
};

SavedState saveState(Session& session)
{
    if (session.host().hasChunks())
        return {saveChunk(session.host()), {}};
    return {{}, session.parameterValues()};
}

void restoreState(Session& session, const SavedState& state)
{
    if (session.host().hasChunks()) {
        loadChunk(session.host(), state.chunk);
        return;
    }
    for (size_t i = 0; i < state.values.size(); ++i)
        session.host().setParameter(static_cast<int32_t>(i), state.values[i]);
}

std::string restore(const CheckContext& context)
{
    Session session(context.pluginPath);
    Random random(context.seed, "state-restore");
    PluginHost& host = session.host();
    const bool chunks = host.hasChunks();
    session.setUp(44100.0, kBlock);

    // The state as the plug-in starts: values and sound after a reset.
    const SavedState initial = saveState(session);
    const std::vector<float> initialValues = session.parameterValues();
    const std::vector<float> initialSound = renderReference(session);
    // Some plug-ins keep their delay lines through a reset (MVerb does): then
    // even the unchanged state sounds different the second time, and the
    // sound cannot judge a restore. At the exact levels that is a fault of
    // the reset; below them the restore is judged by the values alone.
    const float tolerance = silenceFloor(context);
    const std::vector<float> sameStateAgain = renderReference(session);
    const int unsteady = firstDifference(initialSound, sameStateAgain, tolerance);
    randomise(session, random);
    session.render(kBlock, "a block of the randomised state");
    restoreState(session, initial);
    session.render(kBlock, "the block after the restore");  // a plug-in may apply a state at its next block
    const std::vector<float> restoredValues = session.parameterValues();
    const int changed = firstDifference(initialValues, restoredValues);
    if (changed >= 0)
        fail(format("parameter %d is %.9g after the restore, %.9g when saved", changed,
                    static_cast<double>(restoredValues[static_cast<size_t>(changed)]),
                    static_cast<double>(initialValues[static_cast<size_t>(changed)])));
    if (unsteady >= 0 && tolerance == 0.0f)
        fail(
            format("a reset does not clear the sound: two references of the unchanged state differ at sample %d "
                   "(%.9g, then %.9g)",
                   unsteady, static_cast<double>(initialSound[static_cast<size_t>(unsteady)]),
                   static_cast<double>(sameStateAgain[static_cast<size_t>(unsteady)])));
    const std::vector<float> restoredSound = renderReference(session);
    const int sample = unsteady >= 0 ? -1 : firstDifference(initialSound, restoredSound, tolerance);
    if (sample >= 0)
        fail(format("after the restore and a reset, sample %d of the reference differs (%.9g, saved %.9g)", sample,
                    static_cast<double>(restoredSound[static_cast<size_t>(sample)]),
                    static_cast<double>(initialSound[static_cast<size_t>(sample)])));

    // Random states round trip too.
    const int rounds = context.strictness >= 8 ? 10 : 3;
    for (int round = 0; round < rounds; ++round) {
        randomise(session, random);
        const SavedState saved = saveState(session);
        const std::vector<float> values = session.parameterValues();
        randomise(session, random);
        session.render(kBlock, "a block between save and restore");
        restoreState(session, saved);
        const int differs = firstDifference(values, session.parameterValues());
        expect(differs < 0, format("random state %d: parameter %d is not restored bit for bit", round + 1, differs));
        session.render(kBlock, "a block after a restore");
    }
    const std::string kept = chunks ? format("its own chunk (%zu bytes)", initial.chunk.size())
                                    : std::string("setting every parameter back (it keeps no chunk)");
    const std::string sound =
        unsteady >= 0 ? std::string("(its reset keeps earlier sound, so the sound was not compared)")
                      : format(tolerance > 0.0f ? "and the same %d-block reference (within -200 dBFS) after a reset"
                                                : "and a bit-identical %d-block reference after a reset",
                               kReferenceBlocks);
    return format("%s restores every value bit for bit %s; %d random states round trip", kept.c_str(), sound.c_str(),
                  rounds);
}

std::string refuse(const CheckContext& context)
{
    Session session(context.pluginPath);
    if (!session.host().hasChunks())
        throw CheckSkipped("the plug-in keeps no chunk (effFlagsProgramChunks clear)");
    Random random(context.seed, "state-refusal");
    PluginHost& host = session.host();
    session.setUp(44100.0, kBlock);
    randomise(session, random);
    const Bytes good = saveChunk(host);
    const std::vector<float> values = session.parameterValues();

    auto expectUnchanged = [&](const std::string& what) {
        expect(sameBits(values, session.parameterValues()), what + " changed a value");
        expect(saveChunk(host) == good, what + " changed the state the plug-in saves");
    };
    auto expectRefused = [&](const Bytes& bytes, const std::string& what) {
        const bool accepted = loadChunk(host, bytes);
        expectUnchanged(what);
        expect(!accepted, what + " changed nothing but was answered as accepted");
    };

    const size_t garbageSize = context.strictness >= 8 ? kLargeGarbage : kSmallGarbage;
    for (int i = 0; i < 3; ++i) {
        Bytes garbage(garbageSize);
        for (uint8_t& b : garbage)
            b = random.byte();
        expectRefused(garbage, format("a chunk of %zu random bytes", garbageSize));
    }
    expectRefused(Bytes{}, "an empty chunk");
    // Cut short: every length up to 64 bytes, then random lengths.
    int truncated = 0;
    for (size_t length = 1; length < good.size() && length <= 64; ++length, ++truncated)
        expectRefused(Bytes(good.begin(), good.begin() + static_cast<std::ptrdiff_t>(length)),
                      format("the chunk cut to %zu of %zu bytes", length, good.size()));
    for (int i = 0; i < 40 && good.size() > 1; ++i, ++truncated) {
        const size_t length = static_cast<size_t>(random.range(1, static_cast<int32_t>(good.size()) - 1));
        expectRefused(Bytes(good.begin(), good.begin() + static_cast<std::ptrdiff_t>(length)),
                      format("the chunk cut to %zu of %zu bytes", length, good.size()));
    }
    // A different header: the first four bytes are what every format checks first.
    for (int i = 0; i < 8; ++i) {
        Bytes corrupt = good;
        for (size_t b = 0; b < 4 && b < corrupt.size(); ++b)
            corrupt[b] = static_cast<uint8_t>(corrupt[b] ^ random.range(1, 255));
        expectRefused(corrupt, "the chunk with a corrupted header");
    }
    // Bytes flipped anywhere: refused unchanged, or accepted and still sane.
    int acceptedFlips = 0;
    for (int i = 0; i < 60; ++i) {
        Bytes corrupt = good;
        for (int flips = random.range(1, 4); flips > 0; --flips)
            corrupt[static_cast<size_t>(random.range(0, static_cast<int32_t>(corrupt.size()) - 1))] ^=
                static_cast<uint8_t>(random.range(1, 255));
        loadChunk(host, corrupt);
        if (sameBits(values, session.parameterValues()) && saveChunk(host) == good)
            continue;
        ++acceptedFlips;
        for (float v : session.parameterValues())
            expect(v >= 0.0f && v <= 1.0f, "an accepted corrupted chunk left a value outside 0..1");
        session.render(kBlock, "a block after an accepted corrupted chunk");
        loadChunk(host, good);
        expect(sameBits(values, session.parameterValues()),
               "the good chunk does not restore the values after a corrupted one");
    }
    return format(
        "3 random chunks of %zu bytes, an empty one, %d cut short and 8 with a corrupted header refused "
        "without a change; 60 with flipped bytes left the state as it was or sane (%d changed it)",
        garbageSize, truncated, acceptedFlips);
}

}  // namespace

void addStateChecks(std::vector<Check>& checks)
{
    checks.push_back({"state-restore", 3, restore});
    checks.push_back({"state-refusal", 6, refuse});
}

}  // namespace qlume::validate
