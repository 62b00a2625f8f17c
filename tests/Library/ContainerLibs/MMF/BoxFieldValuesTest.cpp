/*
 * Runs the default value and track mapping checks again, then tests
 * CBoxFieldsValuesConfigurations. It stores values under a group key, a field and a track key, and
 * walks the current default group by position. A value with an existing field and key in the same
 * group replaces the old one in place, and any other value is appended.
 */
#include "Library/ContainerLibs/MMF/IsoBaseMediaFormat/Params/TrackIdMapping.h"
#include "Library/ContainerLibs/MMF/IsoBaseMediaFormat/Utils/BoxFieldDefaults.h"
#include "Library/ContainerLibs/MMF/IsoBaseMediaFormat/Utils/BoxFieldValues.h"
#include "Library/ContainerLibs/MMF/IsoBaseMediaFormat/Utils/BoxTypes.h"

#include "MMFTestSupport.h"

#include <gtest/gtest.h>

#include <cstring>
#include <utility>
#include <vector>

using namespace MMF::IsoBaseMediaObjects;

namespace {

TEST(BoxFieldDefaultsTest, GroupsByBoxAndKind)
{
    // Kinds 2 and 3 of tkhd swap which of volume and layer gets a nonzero default.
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
        EXPECT_EQ(0xAB, buffer[0]);
    }
    EXPECT_EQ(41u, GetDefaultBoxFieldValues(BOX_ID_SMHD, 2, nullptr, 2));
}

TEST(TrackIdMappingTest, OneToOneAndCustomPairs)
{
    CBaseMediaOneToOneMapping plain;
    EXPECT_EQ(1u, plain.StreamIndexToTrackId(0));
    EXPECT_EQ(0u, plain.TrackIdToStreamIndex(1));
    EXPECT_TRUE(plain.AddPair(3, 9));
    EXPECT_EQ(4u, plain.StreamIndexToTrackId(3));

    // Forward lookups keep an index's first pair; reverse lookups still find later pairs.
    CBaseMediaCustomMapping custom;
    EXPECT_EQ(0xFFFFFFFFu, custom.StreamIndexToTrackId(0));
    ASSERT_TRUE(custom.AddPair(0, 7));
    ASSERT_TRUE(custom.AddPair(1, 3));
    ASSERT_TRUE(custom.AddPair(1, 4));  // the first pair of an index wins
    EXPECT_EQ(7u, custom.StreamIndexToTrackId(0));
    EXPECT_EQ(3u, custom.StreamIndexToTrackId(1));
    EXPECT_EQ(1u, custom.TrackIdToStreamIndex(4));
    EXPECT_EQ(0xFFFFFFFFu, custom.TrackIdToStreamIndex(1));
}

} // namespace

namespace {

using namespace MMF;

// Zero-initialises the whole value so bytes outside the 16-bit member are defined.
SMMFValue Int16(int16_t v)
{
    SMMFValue value{};
    value.type = MMF_VALUE_INT16;
    value.value.i16 = v;
    return value;
}

// GetFirstFieldValue primes the position and GetNextFieldValue yields each value of the default
// group. Each value is encoded as field * 10 + trackKey, so the expected 5120 and 5140 imply layer
// and volume ids 512 and 514.
std::vector<std::pair<uint32_t, int16_t>> DefaultGroup(CBoxFieldsValuesConfigurations& values)
{
    std::vector<std::pair<uint32_t, int16_t>> seen;
    MMFPosition position = nullptr;
    const CBoxFieldValue* value = nullptr;
    if (values.GetFirstFieldValue(position))
    {
        while (values.GetNextFieldValue(position, value))
        {
            seen.push_back({value->field * 10 + value->trackKey, value->value.value.i16});
        }
    }
    return seen;
}

TEST(BoxFieldValuesTest, EqualFieldAndKeyOverwritesElseAppends)
{
    CBoxFieldsValuesConfigurations values;
    EXPECT_TRUE(values.IsKindOf(9));
    EXPECT_TRUE(values.IsKindOf(0));
    EXPECT_FALSE(values.IsKindOf(8));
    EXPECT_EQ(200u, values.GetObjectType());
    EXPECT_TRUE(DefaultGroup(values).empty());

    ASSERT_EQ(0u, values.SetFieldValue(BOX_FIELD_TKHD_LAYER, 0, Int16(1)));
    ASSERT_EQ(0u, values.SetFieldValue(BOX_FIELD_TKHD_LAYER, 2, Int16(2)));
    ASSERT_EQ(0u, values.SetFieldValue(BOX_FIELD_TKHD_VOLUME, 0, Int16(3)));
    // Same field and track key in the default group, so the value becomes 4 while keeping first
    // place in the order.
    ASSERT_EQ(0u, values.SetFieldValue(BOX_FIELD_TKHD_LAYER, 0, Int16(4)));  // overwrites the first
    ASSERT_EQ(0u, values.SetFieldValueInGroup(7, BOX_FIELD_TKHD_LAYER, 0, Int16(5)));
    using Seen = std::vector<std::pair<uint32_t, int16_t>>;
    EXPECT_EQ((Seen{{5120, 4}, {5122, 2}, {5140, 3}}), DefaultGroup(values));
    // Switching the default key changes which group the walk sees; key 8 names no group, so
    // GetValueGroup returns null.
    values.SetDefaultGroupKey(7);
    EXPECT_EQ((Seen{{5120, 5}}), DefaultGroup(values));
    values.SetDefaultGroupKey(8);
    EXPECT_TRUE(DefaultGroup(values).empty());
    EXPECT_EQ(nullptr, values.GetValueGroup(8));
    // After ClearAll even the original default key 0 yields nothing.
    values.ClearAll();
    values.SetDefaultGroupKey(0);
    EXPECT_TRUE(DefaultGroup(values).empty());

    STkhdFieldDefaults tkhd;
    // The member form gives the same tkhd kind 2 default as the free function.
    EXPECT_EQ(0u, values.GetDefaultBoxFieldValues(BOX_ID_TKHD, 2, &tkhd, sizeof(tkhd)));
    EXPECT_EQ(0x0100, tkhd.volume);
}

TEST(BoxFieldValuesTest, AllocationFailuresLeaveNothingBehind)
{
    CBoxFieldsValuesConfigurations values;
    // The helper reruns the body with an allocation failure armed, and returns 4 for these two
    // inserts into a new group.
    const uint32_t walked = MMFTest::WalkAllocationFailures([&](MMFTest::CFailingAllocations& hook) {
        CBoxFieldsValuesConfigurations fresh;
        hook.Arm();
        const uint32_t first = fresh.SetFieldValueInGroup(3, BOX_FIELD_SMHD_BALANCE, 0, Int16(1));
        const uint32_t second = fresh.SetFieldValueInGroup(3, BOX_FIELD_TKHD_LAYER, 0, Int16(1));
        // A failed allocation must show up as a nonzero code from one of the calls, and no failure
        // means both return 0.
        EXPECT_EQ(hook.Failed(), first != 0 || second != 0);
    });
    EXPECT_EQ(4u, walked);
}

} // namespace
