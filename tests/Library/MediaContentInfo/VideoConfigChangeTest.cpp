// The parameter sets a key picture carries against the configuration in
// use, by kind and id: a publisher that keeps several PPS (or SPS) and
// repeats them all in band changes nothing; a changed set is replaced in
// place and a new id appended, every other set kept; sets that cannot be
// placed or are too many change nothing, with their own outcome.
#include "Library/MediaContentInfo/VideoConfigChange.h"

#include "ParameterSetUnits.h"

#include "Engine/MemoryManagement/TrackedAllocation.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace
{
using namespace parameter_sets;

// x264's SPS of 640x360 and 1280x720 (id 0), the 1280x720 one with id 1, a
// PPS of id 0, the same id changed, and one of id 1.
const Bytes kSps360 = {0x67, 0x42, 0xC0, 0x1E, 0xDA, 0x02, 0x80, 0xBF, 0xE5, 0xC0, 0x44, 0x00, 0x00,
                       0x03, 0x00, 0x04, 0x00, 0x00, 0x03, 0x00, 0xC8, 0x3C, 0x58, 0xBA, 0x80};
const Bytes kSps720 = {0x67, 0x42, 0xC0, 0x1F, 0xDA, 0x01, 0x40, 0x16, 0xEC, 0x04, 0x40, 0x00,
                       0x00, 0x03, 0x00, 0x40, 0x00, 0x00, 0x0C, 0x83, 0xC6, 0x0C, 0xA8};
const Bytes kSps720Id1 = {0x67, 0x42, 0xC0, 0x1F, 0x56, 0x80, 0x50, 0x05, 0xBB, 0x01, 0x10, 0x00,
                          0x00, 0x03, 0x00, 0x10, 0x00, 0x00, 0x03, 0x03, 0x20, 0xF1, 0x83, 0x2A};
const Bytes kPps0 = {0x68, 0xCE, 0x0F, 0xC8};
const Bytes kPps0b = {0x68, 0xCE, 0x0F, 0xC9};
const Bytes kPps1 = {0x68, 0x53, 0x83, 0xF2};
// An SPS too short to hold its id.
const Bytes kNoIdSps = {0x67, 0x42, 0xC0};
// x265's VPS and SPS of 640x360, its PPS (id 0), the same id changed, and
// one of id 1.
const Bytes kVps = {0x40, 0x01, 0x0C, 0x01, 0xFF, 0xFF, 0x01, 0x60, 0x00, 0x00, 0x03, 0x00,
                    0x90, 0x00, 0x00, 0x03, 0x00, 0x00, 0x03, 0x00, 0x3F, 0x95, 0x98, 0x09};
const Bytes kHSps = {0x42, 0x01, 0x01, 0x01, 0x60, 0x00, 0x00, 0x03, 0x00, 0x90, 0x00, 0x00, 0x03, 0x00,
                     0x00, 0x03, 0x00, 0x3F, 0xA0, 0x05, 0x02, 0x01, 0x69, 0x65, 0x95, 0x9A, 0x49, 0x32,
                     0xBC, 0x05, 0xA0, 0x20, 0x00, 0x00, 0x03, 0x00, 0x20, 0x00, 0x00, 0x03, 0x03, 0x21};
const Bytes kHPps0 = {0x44, 0x01, 0xC1, 0x72, 0xB4, 0x62, 0x40};
const Bytes kHPps0b = {0x44, 0x01, 0xC1, 0x72, 0xB4, 0x63, 0x40};
const Bytes kHPps1 = {0x44, 0x01, 0x50, 0x5C, 0xAD, 0x18, 0x90};

// A publisher's avcC: every SPS, then every PPS.
Bytes AvcC(const std::vector<Bytes>& sps, const std::vector<Bytes>& pps)
{
    Bytes r = {1, sps[0][1], sps[0][2], sps[0][3], 0xFF, uint8_t(0xE0 | sps.size())};
    const auto put = [&](const Bytes& unit) {
        r.push_back(uint8_t(unit.size() >> 8));
        r.push_back(uint8_t(unit.size()));
        r.insert(r.end(), unit.begin(), unit.end());
    };
    for (const Bytes& unit : sps)
        put(unit);
    r.push_back(uint8_t(pps.size()));
    for (const Bytes& unit : pps)
        put(unit);
    return r;
}

// An hvcC: the VPS, SPS and PPS arrays.
Bytes HvcC(const std::vector<Bytes>& vps, const std::vector<Bytes>& sps, const std::vector<Bytes>& pps)
{
    Bytes r = {0x01, 0x01, 0x60, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00,
               0x5D, 0xF0, 0x00, 0xFC, 0xFD, 0xF8, 0xF8, 0x00, 0x00, 0x0F, 0x03};
    const std::vector<Bytes>* arrays[3] = {&vps, &sps, &pps};
    for (int i = 0; i < 3; ++i)
    {
        r.insert(r.end(), {uint8_t(0x20 + i), 0, uint8_t(arrays[i]->size())});
        for (const Bytes& unit : *arrays[i])
        {
            r.push_back(uint8_t(unit.size() >> 8));
            r.push_back(uint8_t(unit.size()));
            r.insert(r.end(), unit.begin(), unit.end());
        }
    }
    return r;
}

// The sets among units (which must outlive them).
SVideoConfigSets Carried(bool h265, const std::vector<Bytes>& units)
{
    SVideoConfigSets sets;
    VideoConfigSetsClear(sets);
    for (const Bytes& unit : units)
        EXPECT_TRUE(VideoConfigTake(h265, unit.data(), uint32_t(unit.size()), sets));
    return sets;
}

std::vector<Bytes> Units(const SVideoConfigSets& sets)
{
    std::vector<Bytes> units;
    for (uint32_t i = 0; i < sets.count; ++i)
        units.emplace_back(sets.sets[i].data, sets.sets[i].data + sets.sets[i].size);
    return units;
}

const char* Name(EVideoConfigChange change)
{
    switch (change)
    {
        case EVideoConfigChange::kSame: return "same";
        case EVideoConfigChange::kChanged: return "changed";
        case EVideoConfigChange::kUnreadable: return "unreadable";
    }
    return "?";
}

TEST(VideoConfigChangeTest, SetsComparedByKindAndId)
{
    // PPS ids 0 to 288: H.264 names 256 of them (0 to 255), an avcC holds
    // 255. H.265 names 64.
    const std::vector<Bytes> manyPps = PpsOfIds(0, VIDEO_CONFIG_MAX_SETS + 1);
    const std::vector<Bytes> manyHPps = PpsOfIds(0, 70, true);
    const struct
    {
        const char* name;
        bool h265;
        Bytes inUse;
        std::vector<Bytes> carried;
        const char* change;
        std::vector<Bytes> made;  // the new record's sets, in order
        const char* size;
        bool trimmed;  // sets were left out
    } cases[] = {
        {"one SPS and two PPS repeated in band", false, AvcC({kSps360}, {kPps0, kPps1}), {kSps360, kPps0, kPps1},
         "same", {}, "", false},
        {"the same in another order", false, AvcC({kSps360}, {kPps0, kPps1}), {kPps1, kSps360, kPps0}, "same", {}, "",
         false},
        {"the second PPS alone", false, AvcC({kSps360}, {kPps0, kPps1}), {kPps1}, "same", {}, "", false},
        {"a changed PPS 0 keeps PPS 1", false, AvcC({kSps360}, {kPps0, kPps1}), {kSps360, kPps0b, kPps1}, "changed",
         {kSps360, kPps0b, kPps1}, "640x360", false},
        {"a new id appended", false, AvcC({kSps360}, {kPps0}), {kSps360, kPps0, kPps1}, "changed",
         {kSps360, kPps0, kPps1}, "640x360", false},
        // The SPS is replaced in its place, the new PPS goes after the one
        // in use; the size is the replaced SPS's.
        {"the record's order kept", false, AvcC({kSps360}, {kPps1}), {kPps0, kSps720}, "changed",
         {kSps720, kPps1, kPps0}, "1280x720", false},
        {"a new SPS id keeps the size of the SPS in use", false, AvcC({kSps360}, {kPps0}), {kSps720Id1}, "changed",
         {kSps360, kSps720Id1, kPps0}, "640x360", false},
        {"H.265 with two PPS repeated", true, HvcC({kVps}, {kHSps}, {kHPps0, kHPps1}), {kVps, kHSps, kHPps0, kHPps1},
         "same", {}, "", false},
        {"H.265 a changed PPS 0 keeps PPS 1", true, HvcC({kVps}, {kHSps}, {kHPps0, kHPps1}), {kHPps0b}, "changed",
         {kVps, kHSps, kHPps0b, kHPps1}, "640x360", false},
        {"H.265 a new PPS id appended", true, HvcC({kVps}, {kHSps}, {kHPps0}), {kVps, kHSps, kHPps0, kHPps1},
         "changed", {kVps, kHSps, kHPps0, kHPps1}, "640x360", false},
        {"a set whose id cannot be read", false, AvcC({kSps360}, {kPps0}), {kNoIdSps, kPps0}, "unreadable", {}, "",
         false},
        {"17 sets in a picture", false, AvcC({kSps360}, {kPps0}), Joined({kSps360}, PpsOfIds(0, 16)), "changed",
         Joined({kSps360}, PpsOfIds(0, 16)), "640x360", false},
        // The record takes the ones in front, as many as its count holds.
        {"more sets in a picture than a configuration keeps", false, AvcC({kSps360}, {kPps0}), manyPps, "changed",
         Joined({kSps360}, PpsOfIds(0, 255)), "640x360", true},
        {"H.265 more sets in use than a configuration keeps", true, HvcC({kVps}, {kHSps}, manyHPps), {kVps, kHSps},
         "same", {}, "", true},
        {"H.265 a changed PPS among more than are kept", true, HvcC({kVps}, {kHSps}, manyHPps), {kHPps0b}, "changed",
         Joined({kVps, kHSps, kHPps0b}, PpsOfIds(1, 64, true)), "640x360", true},
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.name);
        SVideoConfigSets found;
        VideoConfigSetsClear(found);
        for (const Bytes& unit : c.carried)
            VideoConfigTake(c.h265, unit.data(), uint32_t(unit.size()), found);
        SVideoConfigRecord made;
        const EVideoConfigChange change =
            VideoConfigCompare(c.h265, c.inUse.data(), uint32_t(c.inUse.size()), found, made);
        EXPECT_STREQ(c.change, Name(change));
        EXPECT_EQ(c.trimmed, made.trimmed);
        if (change != EVideoConfigChange::kChanged)
        {
            EXPECT_EQ(nullptr, made.Stream().extradata);
            continue;
        }
        const SContentVideoStream& stream = made.Stream();
        SVideoConfigSets sets;
        ASSERT_TRUE(VideoConfigRecordSets(c.h265, stream.extradata, stream.extradataSize, sets));
        EXPECT_EQ(c.made, Units(sets));
        EXPECT_EQ(c.size, std::to_string(stream.width) + "x" + std::to_string(stream.height));
        VideoConfigRecordRelease(made);
    }
}

// The ids, read past the emulation prevention bytes, and the readers' limits.
TEST(VideoConfigChangeTest, IdsAndLimits)
{
    // 00 00 03 between the level and the id: read without the 03, the id is 1.
    const Bytes escaped = {0x67, 0x42, 0x00, 0x00, 0x03, 0x48};
    EXPECT_EQ(1u, VideoSetId(false, VIDEO_SET_SPS, escaped.data(), uint32_t(escaped.size())));
    EXPECT_EQ(0u, VideoSetId(true, VIDEO_SET_SPS, kHSps.data(), uint32_t(kHSps.size())));
    EXPECT_EQ(1u, VideoSetId(true, VIDEO_SET_PPS, kHPps1.data(), uint32_t(kHPps1.size())));
    EXPECT_EQ(uint32_t(VIDEO_SET_NO_ID), VideoSetId(false, VIDEO_SET_SPS, kNoIdSps.data(), uint32_t(kNoIdSps.size())));
    const Bytes pps256 = PpsOfId(256);  // ids go up to 255
    EXPECT_EQ(uint32_t(VIDEO_SET_NO_ID), VideoSetId(false, VIDEO_SET_PPS, pps256.data(), uint32_t(pps256.size())));
    EXPECT_EQ(255u, VideoSetId(false, VIDEO_SET_PPS, PpsOfId(255).data(), uint32_t(PpsOfId(255).size())));

    // A picture with more distinct sets than a kind's ids name: the first
    // ones, and overflow; the same set again takes no room.
    SVideoConfigSets sets;
    VideoConfigSetsClear(sets);
    const std::vector<Bytes> pps = PpsOfIds(0, VIDEO_CONFIG_MAX_SETS + 1);
    for (const Bytes& unit : pps)
        VideoConfigTake(false, unit.data(), uint32_t(unit.size()), sets);
    EXPECT_EQ(std::vector<Bytes>(pps.begin(), pps.begin() + 256), Units(sets));
    EXPECT_TRUE(sets.overflow);
    const std::vector<Bytes> again = {kPps0, kPps0b, kPps0};
    sets = Carried(false, again);
    EXPECT_EQ(std::vector<Bytes>{kPps0}, Units(sets));
    EXPECT_FALSE(sets.overflow);

    // A record of every set, in order; one with more than a kind keeps
    // gives the ones in front.
    const Bytes record = AvcC({kSps360}, {kPps0, kPps1});
    ASSERT_TRUE(VideoConfigRecordSets(false, record.data(), uint32_t(record.size()), sets));
    EXPECT_EQ((std::vector<Bytes>{kSps360, kPps0, kPps1}), Units(sets));
    EXPECT_FALSE(sets.overflow);
    const std::vector<Bytes> hpps = PpsOfIds(0, 70, true);
    const Bytes tooMany = HvcC({kVps}, {kHSps}, hpps);
    ASSERT_TRUE(VideoConfigRecordSets(true, tooMany.data(), uint32_t(tooMany.size()), sets));
    EXPECT_TRUE(sets.overflow);
    EXPECT_EQ(Joined({kVps, kHSps}, std::vector<Bytes>(hpps.begin(), hpps.begin() + 64)), Units(sets));
}

// A record made of sets keeps the ones in front of what its counts (avcC:
// 31 SPS, 255 PPS) and its 10000 bytes hold, never fewer than the first of
// each kind; sets that do not make one give none.
TEST(VideoConfigChangeTest, RecordsKeepTheSetsInFront)
{
    // PPS of 300 bytes: 32 of them fill a record past 10000 bytes.
    std::vector<Bytes> bigPps = PpsOfIds(0, 40);
    for (Bytes& unit : bigPps)
        unit.resize(300, 0x80);
    const auto padded = [](Bytes unit, size_t size) {
        unit.resize(size, 0x80);
        return unit;
    };
    std::vector<Bytes> manySps;
    for (uint8_t id = 0; id < 32; ++id)
    {
        // kSps720 with ids 0 to 31 behind its level byte: ue(id).
        Bytes sps = {0x67, 0x42, 0xC0, 0x1F};
        const Bytes id_ = PpsOfId(id);
        sps.insert(sps.end(), id_.begin() + 1, id_.end());
        manySps.push_back(sps);
    }
    const struct
    {
        const char* name;
        bool h265;
        std::vector<Bytes> sets;
        bool made;
        std::vector<Bytes> kept;
        bool trimmed;
    } cases[] = {
        {"1 SPS and 16 PPS", false, Joined({kSps360}, PpsOfIds(0, 16)), true, Joined({kSps360}, PpsOfIds(0, 16)),
         false},
        {"PPS first, then SPS", false, {kPps1, kSps360}, true, {kSps360, kPps1}, false},
        {"256 PPS: the avcC's count holds 255", false, Joined({kSps360}, PpsOfIds(0, 256)), true,
         Joined({kSps360}, PpsOfIds(0, 255)), true},
        {"32 SPS: the avcC's count holds 31", false, Joined(manySps, {kPps0}), true,
         Joined(std::vector<Bytes>(manySps.begin(), manySps.begin() + 31), {kPps0}), true},
        {"PPS past 10000 bytes", false, Joined({kSps360}, bigPps), true,
         Joined({kSps360}, std::vector<Bytes>(bigPps.begin(), bigPps.begin() + 33)), true},
        {"a large SPS keeps its first PPS only", false, {padded(kSps360, 9980), kPps0, kPps1}, true,
         {padded(kSps360, 9980), kPps0}, true},
        {"the first sets alone past 10000 bytes", false, {padded(kSps360, 9990), kPps0}, false, {}, false},
        {"H.265 1 VPS, 1 SPS and 20 PPS", true, Joined({kVps, kHSps}, PpsOfIds(0, 20, true)), true,
         Joined({kVps, kHSps}, PpsOfIds(0, 20, true)), false},
        {"no PPS", false, {kSps360}, false, {}, false},
        {"H.265 without its VPS", true, {kHSps, kHPps0}, false, {}, false},
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.name);
        const SVideoConfigSets sets = Carried(c.h265, c.sets);
        SVideoConfigRecord made;
        ASSERT_EQ(c.made, VideoConfigMakeRecord(c.h265, sets, made));
        EXPECT_EQ(c.trimmed, made.trimmed);
        if (!c.made)
            continue;
        const SContentVideoStream& stream = made.Stream();
        EXPECT_LE(stream.extradataSize, 10000u);
        SVideoConfigSets read;
        ASSERT_TRUE(VideoConfigRecordSets(c.h265, stream.extradata, stream.extradataSize, read));
        EXPECT_EQ(c.kept, Units(read));
        VideoConfigRecordRelease(made);
    }
}

}  // namespace
