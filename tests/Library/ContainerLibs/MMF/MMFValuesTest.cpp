// Values, parameter lists, shared buffers, stream descriptions and sets,
// stream settings and the once-only guard.

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <thread>

#include "Library/ContainerLibs/MMF/MMFStreamInfo.h"
#include "Library/ContainerLibs/MMF/MMFStreamSettings.h"
#include "Library/ContainerLibs/MMF/MMFValues.h"
#include "MMFTestSupport.h"

using namespace MMF;
using MMFTest::CRecordingErrors;

// The test expects a mismatch to return false and record one error, code 505 with the caller's 17
// as detail, and a match to return true and record nothing more.
TEST(MMFValuesTest, WrongValueTypeReports500PlusTheExpectedType)
{
    // The recorder keeps every report, so the count after the matching call shows whether that
    // call reported anything.
    CRecordingErrors errors;
    SMMFValue value{};
    value.type = MMF_VALUE_UINT32;
    EXPECT_FALSE(CBasicMMFValue::CheckMMFValueHasTheType(17, value, MMF_VALUE_INT16, errors));
    ASSERT_EQ(1u, errors.m_errors.size());
    EXPECT_EQ(505u, errors.LastCode());
    EXPECT_EQ(17u, errors.LastDetail());
    value.type = MMF_VALUE_INT16;
    EXPECT_TRUE(CBasicMMFValue::CheckMMFValueHasTheType(17, value, MMF_VALUE_INT16, errors));
    EXPECT_EQ(1u, errors.m_errors.size());
}

// Ten entries fill the reserved room, so the eleventh Add must grow the capacity, and the test
// expects it to go from 10 to 15; entries with the same id 13 are all kept.
TEST(MMFValuesTest, ParametersKeepDuplicatesAndGrowByFiveAfterTen)
{
    CBasicParamsContainer params;
    ASSERT_TRUE(params.Reserve(10));
    for (uint32_t i = 0; i < 10; ++i) ASSERT_EQ(0u, params.Add(13, i));
    EXPECT_EQ(10u, params.GetCapacity());
    int pointee = 0;
    ASSERT_EQ(0u, params.Add(13, reinterpret_cast<uintptr_t>(&pointee)));  // a pointer survives whole
    EXPECT_EQ(15u, params.GetCapacity());
    uint32_t id = 0;
    uintptr_t value = 0;
    // Get reads by position; entry 3 was added with i = 3, so it answers id 13 and value 3.
    params.Get(3, &id, &value);
    EXPECT_EQ(13u, id);
    EXPECT_EQ(3u, value);
    params.Get(10, &id, &value);
    // Entry 10 is the pointer, read back as the same address, so the value slot holds a full
    // uintptr_t.
    EXPECT_EQ(&pointee, reinterpret_cast<int*>(value));
    // The used flag is per entry, and ClearUsedFlags resets it on every entry.
    params.SetUsed(4, 1);
    EXPECT_EQ(1, params.IsUsed(4));
    params.ClearUsedFlags();
    EXPECT_EQ(0, params.IsUsed(4));
}

namespace
{
// Counts calls of the release callback; it is global to the file, so the test resets it before
// use.
int g_releases = 0;
void CountRelease(void*)
{
    ++g_releases;
}
} // namespace

// First, buffer containers share one payload through CopyFrom. Then a data unit list and its copy
// hold one attached payload, and its release callback is expected to run only when the last holder
// clears.
TEST(MMFValuesTest, SharedPayloadIsReleasedOnceByTheLastHolder)
{
    g_releases = 0;
    // Static, so the bytes outlive every container; CountRelease only counts and frees nothing.
    static char bytes[] = "abc";
    CBasicBuffersContainer second(MMF_TAG_STREAMS);
    ASSERT_TRUE(second.Reset());
    {
        // first is destroyed at the end of this scope, and second must still read the three bytes
        // afterwards.
        CBasicBuffersContainer first(MMF_TAG_STREAMS);
        ASSERT_TRUE(first.Reset());
        ASSERT_EQ(0u, first.Add(bytes, 3));
        ASSERT_EQ(0u, second.CopyFrom(first));
        SMMFBuffer a = first.GetBuffer(0), b = second.GetBuffer(0);
        EXPECT_EQ(a.data, b.data);  // shared, not copied
    }
    SMMFBuffer kept = second.GetBuffer(0);
    ASSERT_EQ(3u, kept.size);
    EXPECT_EQ(0, memcmp(kept.data, "abc", 3));

    CMMFDataUnitList list(MMF_TAG_STREAMS, nullptr), copy(MMF_TAG_STREAMS, nullptr);
    {
        CDataUnit unit;
        // The unit's data being null after AddElement (false) shows the list took the payload, so
        // destroying the unit at scope end releases nothing.
        ASSERT_TRUE(unit.Attach(bytes, 3, CountRelease));
        ASSERT_TRUE(list.AddElement(&unit, false));
        EXPECT_EQ(nullptr, unit.GetData());  // moved into the list
    }
    ASSERT_TRUE(copy.CopyFrom(list));
    // The copy still holds the payload, so clearing the list must not call the release callback.
    list.Clear();
    EXPECT_EQ(0, g_releases);
    ASSERT_TRUE(copy.First());
    EXPECT_EQ(bytes, copy.GetCurrent()->GetData());
    // The copy is the last holder, so this Clear brings the release count to exactly 1.
    copy.Clear();
    EXPECT_EQ(1, g_releases);
}

// ------------------------------------------------------ stream descriptions

namespace
{
// Fills the fields these tests give an AAC audio description: stream type, codec and a 48000 Hz
// sample rate.
void FillAac(SAudioStreamInfo& a)
{
    a.streamType = MMF_LIB_STREAM_TYPE_AUDIO;
    a.codec = MMF_CODEC_AAC;
    a.sampleRate = 48000;
}
} // namespace

// Each case writes a stream type and codec into a description of some class and expects
// AddStream's code; the set's count grows only on code 0.
TEST(MMFStreamsInfoTest, AddStreamChecksTypeCodecAndClass)
{
    SVideoStreamInfo video;
    video.streamType = MMF_LIB_STREAM_TYPE_VIDEO;
    SStreamInfo common;
    SAudioStreamInfo audio;
    SH264StreamInfo h264;
    h264.streamType = MMF_LIB_STREAM_TYPE_VIDEO;
    h264.codec = MMF_CODEC_H264;
    SH265StreamInfo h265;
    struct Case
    {
        const char* what;
        SStreamInfo* info;
        uint32_t streamType, codec;
        uint32_t code;
    } cases[] = {
        {"video codec 5", &video, 1, 5, 48},
        {"stream type 4", &common, 4, 0, 47},
        {"audio in a common description", &common, 2, 10, 45},
        {"text in an audio description", &audio, 3, 0, 46},
        {"generic video in an H.264 description", &h264, 1, 1, 43},
        {"H.265 in a video description", &video, 1, 11, 44},
        {"H.264 in a video description", &video, 1, 2, 44},
        {"H.264 in an H.265 description", &h265, 1, 2, 44},
        {"text", &common, 3, 0, 0},
        {"H.264", &h264, 1, 2, 0},
        {"H.265", &h265, 1, 11, 0},
        {"generic video", &video, 1, 1, 0},
    };
    CBasicStreamsInfo set;
    ASSERT_TRUE(set.Reset());
    uint32_t expectedCount = 0;
    for (const Case& c : cases)
    {
        // The description objects are shared between cases, so both fields are written every time
        // and no earlier case's values remain.
        c.info->streamType = c.streamType;
        c.info->codec = c.codec;
        EXPECT_EQ(c.code, set.AddStream(*c.info)) << c.what;
        if (c.code == 0) ++expectedCount;
        EXPECT_EQ(expectedCount, set.GetCount()) << c.what;
    }
    // The four accepted streams are expected to carry their position in the set as index, 0 to 3.
    for (uint32_t i = 0; i < set.GetCount(); ++i) EXPECT_EQ(static_cast<int32_t>(i), set[i].index);
    // Entry 2 is the H.265 case (text 0, H.264 1, H.265 2, generic video 3); its profile and level
    // are values the test never set.
    EXPECT_EQ(1, static_cast<SH265StreamInfo&>(set[2]).profile);
    EXPECT_EQ(123, static_cast<SH265StreamInfo&>(set[2]).level);
}

// The set keeps its own copies of the descriptions and their buffer blocks, read after the locals
// are gone. It also round-trips through the plain description.
TEST(MMFStreamsInfoTest, CopiesShareBlocksAndOutliveTheCallersDescription)
{
    CBasicStreamsInfo set;
    ASSERT_TRUE(set.Reset());
    {
        SH264StreamInfo local;
        local.streamType = MMF_LIB_STREAM_TYPE_VIDEO;
        local.codec = MMF_CODEC_H264;
        local.width = 640;
        local.profile = 66;
        // The description's buffer containers exist only after CreateBuffers, so it must come
        // before spsBuffers and ppsBuffers are used.
        ASSERT_EQ(0u, local.CreateBuffers());
        const uint8_t sps[] = {0x67, 0x42}, pps[] = {0x68};
        ASSERT_EQ(0u, local.spsBuffers->Add(sps, 2));
        ASSERT_EQ(0u, local.ppsBuffers->Add(pps, 1));
        ASSERT_EQ(0u, set.AddStream(local));
        SAudioStreamInfo aac;
        FillAac(aac);
        ASSERT_EQ(0u, aac.CreateBuffers());
        ASSERT_EQ(0u, aac.buffers->Add("\x12\x10", 2));
        // The same AAC description is added twice, so the set holds H.264 at 0 and AAC at 1 and 2.
        ASSERT_EQ(0u, set.AddStream(aac));
        ASSERT_EQ(0u, set.AddStream(aac));
    }
    // The scope has ended, so width, profile and the SPS bytes can only come from the set's own
    // copy.
    SH264StreamInfo& copy = static_cast<SH264StreamInfo&>(set[0]);
    EXPECT_EQ(640u, copy.width);
    EXPECT_EQ(66, copy.profile);
    ASSERT_EQ(1u, copy.spsBuffers->GetCount());
    EXPECT_EQ(0, memcmp(copy.spsBuffers->GetBuffer(0).data, "\x67\x42", 2));
    EXPECT_EQ(0, memcmp(set[2].buffers->GetBuffer(0).data, "\x12\x10", 2));

    // With audio type 2 at 1 and 2, the test expects 2 for a second argument of -1, 1 for 0 and 2
    // for 1, and -1 for absent type 3.
    EXPECT_EQ(2, set.FindStreamIndex(2, -1));
    EXPECT_EQ(1, set.FindStreamIndex(2, 0));
    EXPECT_EQ(2, set.FindStreamIndex(2, 1));
    EXPECT_EQ(-1, set.FindStreamIndex(3, 0));

    // Through the plain description and back.
    SMMFApiStreamsInfo plain{};
    // AssignTo allocates the plain records; they stay owned by plain until its release callback
    // runs at the end.
    ASSERT_EQ(0u, set.AssignTo(plain));
    ASSERT_EQ(3u, plain.count);
    CBasicStreamsInfo back;
    ASSERT_TRUE(back.Reset());
    ASSERT_EQ(0u, back.AssignFrom(plain));
    ASSERT_EQ(3u, back.GetCount());
    SH264StreamInfo& again = static_cast<SH264StreamInfo&>(back[0]);
    EXPECT_EQ(640u, again.width);
    ASSERT_EQ(1u, again.ppsBuffers->GetCount());
    EXPECT_EQ(0x68, *static_cast<const uint8_t*>(again.ppsBuffers->GetBuffer(0).data));
    EXPECT_EQ(48000u, static_cast<SAudioStreamInfo&>(back[1]).sampleRate);
    // A record whose size does not match its kind is refused, the set emptied.
    plain.records[1]->size = 32;
    // Code 45 here is the same code the table test expects for audio in a common description.
    EXPECT_EQ(45u, back.AssignFrom(plain));
    EXPECT_EQ(0u, back.GetCount());
    // Frees what AssignTo allocated; the callback takes the structure itself.
    plain.release(&plain);
}

TEST(MMFStreamsInfoTest, EveryAllocationFailureLeavesTheSetUnchangedAndNothingBehind)
{
    SAudioStreamInfo aac;
    FillAac(aac);
    ASSERT_EQ(0u, aac.CreateBuffers());
    ASSERT_EQ(0u, aac.buffers->Add("\x12\x10", 2));
    // Each attempt builds a fresh set and adds 20 streams before Arm, so only the allocations of
    // the 21st AddStream, the one that grows the set, are counted and failed.
    uint32_t walked = MMFTest::WalkAllocationFailures([&](MMFTest::CFailingAllocations& hook) {
        CBasicStreamsInfo set;
        ASSERT_TRUE(set.Reset());
        for (int i = 0; i < 20; ++i) ASSERT_EQ(0u, set.AddStream(aac));  // the next one grows the set
        hook.Arm();
        uint32_t code = set.AddStream(aac);
        // A failed allocation must give code 1 and leave 20 streams; without a failure the code is
        // 0 and the count is 21.
        EXPECT_EQ(hook.Failed() ? 1u : 0u, code);
        EXPECT_EQ(hook.Failed() ? 20u : 21u, set.GetCount());
    });
    EXPECT_GE(walked, 4u);

    walked = MMFTest::WalkAllocationFailures([&](MMFTest::CFailingAllocations& hook) {
        CBasicStreamsInfo set;
        ASSERT_TRUE(set.Reset());
        for (int i = 0; i < 3; ++i) ASSERT_EQ(0u, set.AddStream(aac));
        hook.Arm();
        SMMFApiStreamsInfo plain{};
        uint32_t code = set.AssignTo(plain);
        EXPECT_EQ(hook.Failed() ? 1u : 0u, code);
        // plain starts zeroed, so release is still null if AssignTo failed before setting it.
        if (plain.release != nullptr) plain.release(&plain);
    });
    EXPECT_GE(walked, 7u);
}

// ------------------------------------------------------- stream settings

TEST(MMFStreamSettingsTest, KnownRatesMatchWithinTolerance)
{
    CStreamSettingsObject settings;
    uint32_t n = 0, d = 0;
    // The settings have not been started, so no rate can be found yet.
    EXPECT_FALSE(settings.FindFrameRate(&n, &d, 29.97003, 0.001));  // empty
    ASSERT_EQ(0u, settings.Start());
    // Adding 30000/1001 right after Start is expected to return false with a count of 2, and 59.94
    // is found as 60000/1001 without being added, so Start supplies both rates.
    EXPECT_FALSE(settings.AddFrameRate(30000, 1001));
    EXPECT_EQ(2u, settings.GetCount());
    struct Case
    {
        double rate;
        bool found;
        uint32_t n, d;
    } cases[] = {{29.97003, true, 30000, 1001}, {59.94006, true, 60000, 1001}, {25.0, false, 0, 0}};
    for (const Case& c : cases)
    {
        // n and d are reset so the not-found case shows they are left at 0.
        n = d = 0;
        EXPECT_EQ(c.found, settings.FindFrameRate(&n, &d, c.rate, 0.001)) << c.rate;
        EXPECT_EQ(c.n, n);
        EXPECT_EQ(c.d, d);
    }
    EXPECT_TRUE(settings.AddFrameRate(25, 1));
    EXPECT_TRUE(settings.FindFrameRate(&n, &d, 25.0, 0.001));
    EXPECT_EQ(25u, n);
    EXPECT_TRUE(settings.IsKindOf(10));
    EXPECT_TRUE(settings.IsKindOf(0));
    EXPECT_FALSE(settings.IsKindOf(8));
    EXPECT_EQ(200u, settings.GetObjectType());

    CRecordingErrors errors;
    settings.SetErrorReporting(&errors);
    // The hook fails the first library allocation made from here on, so AddFrameRate (24, 1) must
    // fail and report code 1 to the recorder.
    MMFTest::CFailingAllocations hook(1);
    EXPECT_FALSE(settings.AddFrameRate(24, 1));
    EXPECT_EQ(1u, errors.LastCode());
}

// Release on this object must halt the process with exit code 1, and the halt message must reach
// the error log that the child opened.
TEST(MMFStreamSettingsTest, ReleaseHalts)
{
    ::testing::FLAGS_gtest_death_test_style = "fast";
    // The directory is made in the parent and outlives EXPECT_EXIT, so the parent can read the log
    // after the child exits.
    MMFTest::CTempDir dir;
    std::string log = dir.File("error.log");
    EXPECT_EXIT(
        {
            MMFTest::OpenErrorLog(log);
            CStreamSettingsObject settings;
            settings.Release();
        },
        ::testing::ExitedWithCode(1), "");
    EXPECT_NE(std::string::npos,
              MMFTest::ReadFile(log).find("SYS HALT: Its not expected the CMMFStreamSettingsObject to be released\\x0d\\x0a"));
}

// The first Begin returns false with success true, so that caller does the work and must call End.
// A thread waiting in Begin returns true with the recorded failure, and a later Begin reports code
// 29.
TEST(MMFStreamSettingsTest, OnceGuardRunsTheWorkOnceAndRemembersAFailure)
{
    CRecordingErrors errors;
    CMMFOnceGuard guard(&errors);
    bool success = false;
    ASSERT_FALSE(guard.Begin(&success, &errors));  // first caller does the work
    EXPECT_TRUE(success);
    bool waiterSuccess = true, waiterDone = false;
    std::thread waiter([&] { waiterDone = guard.Begin(&waiterSuccess, nullptr); });
    // End (false) records the failure and lets the waiting thread's Begin return.
    guard.End(false);
    waiter.join();
    EXPECT_TRUE(waiterDone);
    EXPECT_FALSE(waiterSuccess);
    EXPECT_TRUE(guard.Begin(&success, &errors));
    EXPECT_FALSE(success);
    EXPECT_EQ(29u, errors.LastCode());
}
