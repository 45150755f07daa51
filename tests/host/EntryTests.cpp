// Instance creation through the host binding and the parameter callbacks.
#include <gtest/gtest.h>

#include <cmath>
#include <new>

#include "tests/framework/TestInstrument.h"

using namespace testing_fw;

namespace {

// Creates instruments through mpc::createEffect and checks the AEffect record that comes back, the
// failures that give null instead, and the parameter callbacks stored in the record. Some tests go
// through Instance; others call createEffect with a factory of their own. The two counters are
// shared by the whole file, so a test sets those it reads to 0 first. CountedInstrument raises
// them, which shows whether an instrument was built at all and destroyed once.
int constructed = 0;
int destroyed = 0;

struct CountedInstrument : TestInstrument {
    CountedInstrument() { ++constructed; }
    ~CountedInstrument() override { ++destroyed; }
};

mpc::Plugin* makeCounted() { return new CountedInstrument(); }

mpc::Plugin* makeThrowing() { throw std::bad_alloc(); }

struct Bare : mpc::Plugin {
    Bare()
    {
        isInstrument = true;
        numOutputs = 2;
    }
    void process(const mpc::ProcessContext&) override {}
};

mpc::Plugin* makeBare() { return new Bare(); }

}  // namespace

TEST(Entry, RecordTakesTheInstrumentsIdentity)
{
    Instance instance;
    vst2::AEffect* e = instance.effect;
    ASSERT_NE(e, nullptr);
    EXPECT_EQ(instance.host.versionCalls, 1);
    EXPECT_EQ(e->magic, vst2::fourCc('V', 's', 't', 'P'));
    EXPECT_EQ(e->flags, 48);  // not an instrument: replacing + chunks only
    EXPECT_EQ(e->numPrograms, 3);
    EXPECT_EQ(e->numParams, kParamCount);
    EXPECT_EQ(e->numInputs, 2);
    EXPECT_EQ(e->numOutputs, 2);
    EXPECT_EQ(e->initialDelay, 5);
    EXPECT_EQ(e->ioRatio, 1.0f);
    EXPECT_EQ(e->uniqueID, vst2::fourCc('T', 's', 't', '1'));
    EXPECT_EQ(e->version, 7);
    EXPECT_EQ(e->process, nullptr);
    EXPECT_EQ(e->processDoubleReplacing, nullptr);
    EXPECT_NE(e->processReplacing, nullptr);
    EXPECT_EQ(instance.plugin().effect, e);
    EXPECT_EQ(instance.plugin().audioMaster, &testHost);
    EXPECT_FALSE(instance.plugin().prepared);
}

TEST(Entry, SynthWithoutProgramsGets304AndOneProgram)
{
    Instance instance(&makeBare);
    ASSERT_NE(instance.effect, nullptr);
    // 304 is 256 + 32 + 16: the synth flag on top of the chunk and replacing flags that make up
    // 48.
    EXPECT_EQ(instance.effect->flags, 304);
    EXPECT_EQ(instance.effect->numPrograms, 1);
    EXPECT_EQ(instance.effect->numParams, 0);
}

TEST(Entry, RefusedVersionQueryBuildsNothing)
{
    constructed = 0;
    HostLog host;
    host.version = 0;
    // testHost is a plain function, so it finds its log through this pointer, which is cleared
    // before host goes out of scope.
    currentHost = &host;
    EXPECT_EQ(mpc::createEffect(&testHost, &makeCounted), nullptr);
    EXPECT_EQ(constructed, 0);
    currentHost = nullptr;
}

TEST(Entry, NullHostStillWorksAndCloseDestroysOnce)
{
    constructed = destroyed = 0;
    vst2::AEffect* e = mpc::createEffect(nullptr, &makeCounted);
    ASSERT_NE(e, nullptr);
    EXPECT_EQ(instrumentOf(e).audioMaster, nullptr);
    float left[8], right[8];
    float* outputs[] = {left, right};
    e->processReplacing(e, nullptr, outputs, 8);
    EXPECT_FALSE(instrumentOf(e).lastContext.timeInfoValid);
    // effClose destroys the instrument, so e is not used after this; the counts are read from the
    // globals.
    EXPECT_EQ(e->dispatcher(e, vst2::effClose, 0, 0, nullptr, 0.0f), 0);
    EXPECT_EQ(constructed, 1);
    EXPECT_EQ(destroyed, 1);
}

TEST(Entry, ThrowingConstructorGivesNull)
{
    EXPECT_EQ(mpc::createEffect(nullptr, &makeThrowing), nullptr);
    EXPECT_EQ(mpc::createEffect(nullptr, nullptr), nullptr);
}

TEST(ParameterCallbacks, SetParameterChecks)
{
    Instance instance;
    vst2::AEffect* e = instance.effect;
    TestInstrument& plugin = instance.plugin();
    // 64 and 124 are the ends of the range that setParameter ignores; 63 and 125 just outside it
    // are accepted.
    for (int32_t locked : {64, 100, 124}) {
        e->setParameter(e, locked, 0.9f);
        EXPECT_EQ(e->getParameter(e, locked), 0.5f) << locked;  // the filler's default
    }
    EXPECT_TRUE(plugin.notices.empty());
    e->setParameter(e, 63, 0.9f);
    e->setParameter(e, 125, 0.1f);
    EXPECT_FLOAT_EQ(plugin.normalizedValue(63), 0.9f);
    EXPECT_FLOAT_EQ(plugin.normalizedValue(125), 0.1f);

    // Non-finite values are dropped and leave the default of 0.0625, whereas finite ones are
    // limited to 0..1: 1.7 becomes 1 and -0.2 becomes 0.
    for (float bad : {NAN, INFINITY, -INFINITY})
        e->setParameter(e, kDrive, bad);
    EXPECT_FLOAT_EQ(plugin.normalizedValue(kDrive), 0.0625f);
    e->setParameter(e, kDrive, 1.7f);
    EXPECT_EQ(e->getParameter(e, kDrive), 1.0f);
    e->setParameter(e, kDrive, -0.2f);
    EXPECT_EQ(e->getParameter(e, kDrive), 0.0f);
    EXPECT_EQ(plugin.resetPending.load(), 0);  // single changes never reset

    const size_t notices = plugin.notices.size();
    e->setParameter(e, -1, 0.5f);
    e->setParameter(e, kParamCount, 0.5f);
    e->setParameter(nullptr, 0, 0.5f);
    EXPECT_EQ(plugin.notices.size(), notices);

    // The record's count is a bound of its own.
    e->numParams = 10;
    // Index 20 exists in the instrument but lies beyond the record's 10, so the write is ignored
    // and 0.5 stays.
    e->setParameter(e, 20, 0.0f);
    EXPECT_FLOAT_EQ(plugin.normalizedValue(20), 0.5f);
    e->numParams = kParamCount;
}

TEST(ParameterCallbacks, GetParameterBounds)
{
    Instance instance;
    vst2::AEffect* e = instance.effect;
    EXPECT_EQ(e->getParameter(e, -1), 0.0f);
    EXPECT_EQ(e->getParameter(e, kParamCount), 0.0f);
    EXPECT_EQ(e->getParameter(nullptr, 0), 0.0f);
    // Index 70 is locked against setParameter, but the instrument can set it directly and
    // getParameter reads it back.
    instance.plugin().setNormalized(70, 0.3f);
    EXPECT_FLOAT_EQ(e->getParameter(e, 70), 0.3f);
    void* object = e->object;
    e->object = nullptr;
    EXPECT_EQ(e->getParameter(e, 70), 0.0f);
    e->setParameter(e, 0, 1.0f);
    e->object = object;
}
