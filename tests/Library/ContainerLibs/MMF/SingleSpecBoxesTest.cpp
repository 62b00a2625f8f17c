/*
 * Checks that the single-spec box writer, writer track, reader track and reader keep their
 * defaults: each query returns true but clears its handled flag, nothing is written to the file
 * and no error is recorded. Also checks how a writer track accepts or rejects a track parameter by
 * track id and value type, and that its box-position brackets and box start and end notifications
 * reach a position handler object.
 */
#include "Library/ContainerLibs/MMF/IsoBaseMediaFormat/DerivedSpecs/Utils/SingleSpecBoxes.h"

#include "MMFTestSupport.h"

#include "BoxTestSupport.h"

#include <gtest/gtest.h>

using namespace MMF;
using namespace MMF::IsoBaseMediaObjects;

namespace {

SMMFValue Value(uint32_t type)
{
    // The value is zero-initialised so that only its type is set.
    SMMFValue value{};
    value.type = type;
    return value;
}

// Plug-ins that keep every default: no stream claimed, nothing handled,
// nothing written.
TEST(SingleSpecBoxesTest, DefaultsHandleNothing)
{
    MMFTest::CRecordingErrors errors;
    MMFTest::CTestFile io;
    CSingleSpecBoxesWriter writer(nullptr, &io, nullptr, &errors);
    SAudioStreamInfo aac;
    aac.streamType = MMF_LIB_STREAM_TYPE_AUDIO;
    aac.codec = MMF_CODEC_AAC;
    // The flag is set to true before each call, so a false afterwards shows the call cleared it.
    bool flag = true;
    EXPECT_TRUE(writer.SupportsStream(aac, &flag));
    EXPECT_FALSE(flag);
    flag = true;
    EXPECT_TRUE(writer.SetFileParameter(1, Value(2), &flag));
    EXPECT_FALSE(flag);
    flag = true;
    EXPECT_TRUE(writer.SetTrackParameter(3, 0, Value(2), &flag));
    EXPECT_FALSE(flag);
    flag = true;
    EXPECT_TRUE(writer.SetBoxFieldValue(0, BOX_FIELD_TKHD_LAYER, Value(5), &flag));
    EXPECT_FALSE(flag);
    EXPECT_FALSE(writer.AcceptsBoxPosition(SBoxPositionSpec{14, 0, 0, 2, 14, 0, 0}));
    EXPECT_TRUE(writer.BeforeMovieWritten());
    EXPECT_TRUE(writer.NotifyBoxStart(BOX_ID_HDLR, 0));

    CSingleSpecBoxesWriterTrack track(nullptr, nullptr, &aac, &errors);
    EXPECT_FALSE(track.HandlesTrack());
    EXPECT_TRUE(track.WriteAudioSampleEntryBoxes(io));
    EXPECT_TRUE(track.WriteVisualSampleEntryBoxes(io));
    EXPECT_EQ(0u, track.GetSampleEntryBoxesSize());
    flag = true;
    EXPECT_TRUE(track.GetTrackParameter(6, nullptr, &flag));
    EXPECT_FALSE(flag);
    // The size starts at 1 so that a 0 proves the writer and track wrote nothing to the file.
    uint64_t size = 1;
    io.GetSize(size);
    EXPECT_EQ(0u, size);

    CSingleSpecBoxesReaderTrack readerTrack(nullptr, &aac, nullptr, &errors, 0);
    SBoxPathElement entry{};
    flag = true;
    EXPECT_TRUE(readerTrack.HandleSampleEntry(nullptr, entry, 0, 1, nullptr, nullptr, &flag));
    EXPECT_FALSE(flag);
    CSingleSpecBoxesReader reader(nullptr, &errors);
    flag = true;
    EXPECT_TRUE(reader.GetTrackParameter(3, 0, nullptr, &flag));
    EXPECT_FALSE(flag);
    // None of the default calls may record an error.
    EXPECT_TRUE(errors.m_errors.empty());
}

TEST(SingleSpecBoxesTest, TrackParameterValues)
{
    struct Case
    {
        uint32_t trackId, type;
        bool accepted;
        uint32_t code, detail;
    } cases[] = {
        {0, MMF_VALUE_INT16, true, 0, 0},            // any track
        {3, MMF_VALUE_INT16, true, 0, 0},            // this track
        {4, MMF_VALUE_INT16, false, 38, 512},        // another track
        {3, MMF_VALUE_UINT32, false, 505, 512},      // wrong type
    };
    for (const Case& c : cases)
    {
        MMFTest::CRecordingErrors errors;
        // A fresh error list per case keeps LastCode and LastDetail at 0 unless this call records
        // something.
        CSingleSpecBoxesWriterTrack track(nullptr, nullptr, nullptr, &errors);
        EXPECT_EQ(c.accepted, track.CheckTrackParamValue(BOX_FIELD_TKHD_LAYER, c.trackId, 3, MMF_VALUE_INT16,
                                                         Value(c.type)));
        EXPECT_EQ(c.code, errors.LastCode());
        EXPECT_EQ(c.detail, errors.LastDetail());
    }
}

// Position brackets reach the format object's position handlers.
class CCountingPositions : public CBaseMediaBoxPositionHandlers
{
public:
    CCountingPositions() : CBaseMediaBoxPositionHandlers(nullptr, 0xFFFFFFFF) {}
    // Counts every position handed to it and accepts each one.
    bool HandleBoxPosition(SBoxPosition&) override
    {
        ++handled;
        return true;
    }
    bool BoxPositionBelongsToTrailer(const SBoxPosition&) override { return false; }
    int handled = 0;
};

TEST(SingleSpecBoxesTest, BracketsAreDelegated)
{
    CCountingPositions positions;
    SBoxPositionHandlerData data{};
    // Two entries are registered for position 8 and the hdlr box, differing only in their last
    // field; the bracketed run below must reach HandleBoxPosition twice.
    positions.AddBoxPosition({8, 0xFFFFFFFF, 2, 2, BOX_ID_HDLR, 0, 0}, data, 1, nullptr);
    positions.AddBoxPosition({8, 0xFFFFFFFF, 2, 2, BOX_ID_HDLR, 0, 1}, data, 2, nullptr);
    CSingleSpecBoxesWriterTrack track(&positions, nullptr, nullptr, nullptr);
    uint32_t previous = 0;
    EXPECT_TRUE(track.BeginBoxPosition(8, &previous));
    EXPECT_TRUE(track.NotifyBoxStart(BOX_ID_HDLR, 0));
    EXPECT_TRUE(track.NotifyBoxEnd(BOX_ID_HDLR, 0));
    EXPECT_TRUE(track.EndBoxPosition(&previous));
    EXPECT_EQ(2, positions.handled);
    // After EndBoxPosition no position remains current, so the id is back at 0.
    EXPECT_EQ(0u, positions.GetCurrentPositionId());
}

} // namespace
