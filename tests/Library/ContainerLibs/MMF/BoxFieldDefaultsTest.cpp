/*
 * Checks the table of default field values chosen by box id and kind, and the two stream index to
 * track id mappings. Each request either fills a caller's struct or returns a refusal code without
 * touching the buffer.
 */
#include "Library/ContainerLibs/MMF/IsoBaseMediaFormat/Params/TrackIdMapping.h"
#include "Library/ContainerLibs/MMF/IsoBaseMediaFormat/Utils/BoxFieldDefaults.h"
#include "Library/ContainerLibs/MMF/IsoBaseMediaFormat/Utils/BoxTypes.h"

#include <gtest/gtest.h>

#include <cstring>

using namespace MMF::IsoBaseMediaObjects;

namespace {

// The kind selects which variant is filled: tkhd kind 2 gives volume 0x0100 and layer 0, while
// kind 3 gives layer -1 and volume 0.
TEST(BoxFieldDefaultsTest, GroupsByBoxAndKind)
{
    STkhdFieldDefaults tkhd;
    ASSERT_EQ(0u, GetDefaultBoxFieldValues(BOX_ID_TKHD, 2, &tkhd, sizeof(tkhd)));
    EXPECT_EQ(0x0100, tkhd.volume);
    EXPECT_EQ(0, tkhd.layer);
    EXPECT_EQ(0x40000000u, tkhd.matrix[8]);
    ASSERT_EQ(0u, GetDefaultBoxFieldValues(BOX_ID_TKHD, 3, &tkhd, sizeof(tkhd)));
    EXPECT_EQ(-1, tkhd.layer);
    EXPECT_EQ(0, tkhd.volume);

    SMvhdFieldDefaults mvhd;
    ASSERT_EQ(0u, GetDefaultBoxFieldValues(BOX_ID_MVHD, 0, &mvhd, sizeof(mvhd)));
    EXPECT_EQ(0x00FF, mvhd.preferredVolume);
    EXPECT_EQ(0x00010000u, mvhd.rate);
    EXPECT_EQ(0x00010000u, mvhd.matrix[4]);

    SVisualSampleEntryFieldDefaults vse;
    // For stsd, kind 1 fills visual sample entry defaults and kind 3 fills text sample entry
    // defaults.
    ASSERT_EQ(0u, GetDefaultBoxFieldValues(BOX_ID_STSD, 1, &vse, sizeof(vse)));
    EXPECT_EQ(0x00480000u, vse.horizontalResolution);
    EXPECT_EQ(24, vse.depth);

    STextSampleEntryFieldDefaults tse;
    ASSERT_EQ(0u, GetDefaultBoxFieldValues(BOX_ID_STSD, 3, &tse, sizeof(tse)));
    EXPECT_EQ(1u, tse.textJustification);
    EXPECT_EQ(3, tse.values[3]);
    EXPECT_EQ(0xFFFF, tse.values[7]);

    SGminFieldDefaults gmin;
    ASSERT_EQ(0u, GetDefaultBoxFieldValues(BOX_ID_GMIN, 3, &gmin, sizeof(gmin)));
    EXPECT_EQ(0x0040, gmin.values[0]);
    EXPECT_EQ(0, gmin.values[4]);
}

// 40 means the box has defaults but not for that kind. 41 means the kind exists but the size is
// refused. 42 means a box with no defaults; the kind check comes before the size check.
TEST(BoxFieldDefaultsTest, RefusedRequestsLeaveTheBufferAlone)
{
    struct Case
    {
        uint32_t boxId, kind, size, code;
    } cases[] = {
        {BOX_ID_MVHD, 1, 44, 40}, {BOX_ID_TKHD, 0, 56, 40}, {BOX_ID_VMHD, 2, 8, 40},
        {BOX_ID_SMHD, 1, 2, 40},  {BOX_ID_GMIN, 1, 10, 40}, {BOX_ID_STSD, 2, 24, 40},
        {BOX_ID_TKHD, 1, 55, 41}, {BOX_ID_STSD, 1, 36, 41}, {BOX_ID_STSD, 3, 24, 41},
        {BOX_ID_MOOV, 0, 8, 42},  {BOX_ID_MDHD, 1, 8, 42},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(testing::Message() << "box " << c.boxId << " kind " << c.kind << " size " << c.size);
        unsigned char buffer[64];
        std::memset(buffer, 0xAB, sizeof(buffer));
        EXPECT_EQ(c.code, GetDefaultBoxFieldValues(c.boxId, c.kind, buffer, c.size));
        // The first byte keeping 0xAB shows nothing was written before refusing.
        EXPECT_EQ(0xAB, buffer[0]);
    }
    EXPECT_EQ(41u, GetDefaultBoxFieldValues(BOX_ID_SMHD, 2, nullptr, 2));
}

// One-to-one maps index n to track n + 1 and ignores AddPair, so 3 still maps to 4. Custom returns
// 0xFFFFFFFF when unmapped.
TEST(TrackIdMappingTest, OneToOneAndCustomPairs)
{
    CBaseMediaOneToOneMapping plain;
    EXPECT_EQ(1u, plain.StreamIndexToTrackId(0));
    EXPECT_EQ(0u, plain.TrackIdToStreamIndex(1));
    EXPECT_TRUE(plain.AddPair(3, 9));
    EXPECT_EQ(4u, plain.StreamIndexToTrackId(3));

    CBaseMediaCustomMapping custom;
    EXPECT_EQ(0xFFFFFFFFu, custom.StreamIndexToTrackId(0));
    ASSERT_TRUE(custom.AddPair(0, 7));
    ASSERT_TRUE(custom.AddPair(1, 3));
    ASSERT_TRUE(custom.AddPair(1, 4));  // the first pair of an index wins
    EXPECT_EQ(7u, custom.StreamIndexToTrackId(0));
    EXPECT_EQ(3u, custom.StreamIndexToTrackId(1));
    // The second pair for index 1 is still found in the reverse direction.
    EXPECT_EQ(1u, custom.TrackIdToStreamIndex(4));
    EXPECT_EQ(0xFFFFFFFFu, custom.TrackIdToStreamIndex(1));
}

} // namespace
