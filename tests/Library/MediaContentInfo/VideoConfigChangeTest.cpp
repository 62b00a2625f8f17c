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

// H.264 SPS of ids from to to - 1: kSps720's first bytes and ue(id).
std::vector<Bytes> SpsOfIds(uint32_t from, uint32_t to)
{
    std::vector<Bytes> sps;
    for (uint32_t id = from; id < to; ++id)
    {
        Bytes unit = {0x67, 0x42, 0xC0, 0x1F};
        const Bytes coded = PpsOfId(id);
        unit.insert(unit.end(), coded.begin() + 1, coded.end());
        sps.push_back(unit);
    }
    return sps;
}

// Each set with pad bytes more (zeros behind its stop bit).
std::vector<Bytes> Padded(std::vector<Bytes> units, size_t pad)
{
    for (Bytes& unit : units)
        unit.resize(unit.size() + pad, 0);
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
    const std::vector<Bytes> manySps = SpsOfIds(0, 32);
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

// A publisher that repeats every set it has in front of each key frame,
// more than a record holds (by its counts or its 10000 bytes): the first
// key frame may make a configuration, every later one changes nothing. A
// set that the record does take is still a change.
TEST(VideoConfigChangeTest, SetsThatNeverChangeStayOneConfiguration)
{
    const std::vector<Bytes> all = Joined(Joined({kSps360}, SpsOfIds(1, 32)), PpsOfIds(0, 256));
    // 31 SPS and 255 PPS, each PPS but id 0 with 40 bytes more: 12,000
    // bytes of sets.
    const std::vector<Bytes> heavy =
        Joined(Joined(Joined({kSps360}, SpsOfIds(1, 31)), {kPps0}), Padded(PpsOfIds(1, 255), 40));
    // H.265: every PPS id, 200 bytes more each.
    const std::vector<Bytes> hevcHeavy = Joined({kVps, kHSps, kHPps0}, Padded(PpsOfIds(1, 64, true), 200));
    const struct
    {
        const char* name;
        bool h265;
        Bytes header;                // the publisher's record, or none
        std::vector<Bytes> carried;  // in front of every key frame
        const char* first;           // the first key frame's outcome
    } cases[] = {
        {"32 SPS and 256 PPS over a header of one each", false, AvcC({kSps360}, {kPps0}), all, "changed"},
        {"31 SPS and 255 PPS past 10000 bytes over a header of one each", false, AvcC({kSps360}, {kPps0}), heavy,
         "changed"},
        {"a relay: its configuration made of those sets", false, {}, heavy, "same"},
        {"a relay of every set H.264 names", false, {}, all, "same"},
        {"H.265 64 PPS past 10000 bytes over a header of one each", true, HvcC({kVps}, {kHSps}, {kHPps0}), hevcHeavy,
         "changed"},
        {"H.265 a relay of those sets", true, {}, hevcHeavy, "same"},
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.name);
        const SVideoConfigSets found = Carried(c.h265, c.carried);
        SVideoConfigRecord made;
        Bytes inUse = c.header;
        if (inUse.empty())
        {
            // As the SDP reader or the RTP receiver makes it.
            ASSERT_TRUE(VideoConfigMakeRecord(c.h265, found, made));
            const SContentVideoStream& stream = made.Stream();
            inUse.assign(stream.extradata, stream.extradata + stream.extradataSize);
            VideoConfigRecordRelease(made);
        }
        EXPECT_STREQ(c.first, Name(VideoConfigCompare(c.h265, inUse.data(), uint32_t(inUse.size()), found, made)));
        EXPECT_TRUE(made.trimmed);
        if (made.Stream().extradata != nullptr)
        {
            const SContentVideoStream& stream = made.Stream();
            inUse.assign(stream.extradata, stream.extradata + stream.extradataSize);
            VideoConfigRecordRelease(made);
        }
        EXPECT_LE(inUse.size(), 10000u);
        for (int frame = 1; frame <= 3; ++frame)
        {
            EXPECT_STREQ("same", Name(VideoConfigCompare(c.h265, inUse.data(), uint32_t(inUse.size()), found, made)))
                << "key frame " << frame;
            EXPECT_TRUE(made.trimmed);
            EXPECT_EQ(nullptr, made.Stream().extradata);
        }
        // PPS 0 changed, every other set again: a new configuration.
        std::vector<Bytes> changed = c.carried;
        for (Bytes& unit : changed)
            if (VideoSetKind(c.h265, unit.data(), uint32_t(unit.size())) == int32_t(VIDEO_SET_PPS) &&
                VideoSetId(c.h265, VIDEO_SET_PPS, unit.data(), uint32_t(unit.size())) == 0)
                unit = c.h265 ? kHPps0b : kPps0b;
        const SVideoConfigSets again = Carried(c.h265, changed);
        EXPECT_STREQ("changed",
                     Name(VideoConfigCompare(c.h265, inUse.data(), uint32_t(inUse.size()), again, made)));
        VideoConfigRecordRelease(made);
    }
}

// A record that names a kind and id twice is read by its last set of it, as
// a decoder of the record reads it, in the place of the first: a key frame
// that carries that last one changes nothing.
TEST(VideoConfigChangeTest, AnIdNamedTwiceIsItsLastSet)
{
    const struct
    {
        const char* name;
        bool h265;
        Bytes record;
        std::vector<Bytes> read;
        uint32_t kind, id;  // named twice
    } cases[] = {
        {"PPS 0 twice", false, AvcC({kSps360}, {kPps0, kPps1, kPps0b}), {kSps360, kPps0b, kPps1}, VIDEO_SET_PPS, 0},
        {"the other way", false, AvcC({kSps360}, {kPps0b, kPps0}), {kSps360, kPps0}, VIDEO_SET_PPS, 0},
        {"SPS 0 twice", false, AvcC({kSps360, kSps720}, {kPps0}), {kSps720, kPps0}, VIDEO_SET_SPS, 0},
        {"H.265 PPS 0 twice", true, HvcC({kVps}, {kHSps}, {kHPps0b, kHPps0}), {kVps, kHSps, kHPps0}, VIDEO_SET_PPS,
         0},
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.name);
        SVideoConfigSets sets;
        ASSERT_TRUE(VideoConfigRecordSets(c.h265, c.record.data(), uint32_t(c.record.size()), sets));
        EXPECT_EQ(c.read, Units(sets));
        EXPECT_TRUE(sets.repeated);
        EXPECT_EQ(c.kind, sets.repeatedKind);
        EXPECT_EQ(c.id, sets.repeatedId);
        const SVideoConfigSets carried = Carried(c.h265, c.read);
        SVideoConfigRecord made;
        EXPECT_STREQ("same",
                     Name(VideoConfigCompare(c.h265, c.record.data(), uint32_t(c.record.size()), carried, made)));
    }
    // The same set twice is no repeat worth a word.
    const Bytes twice = AvcC({kSps360}, {kPps0, kPps0});
    SVideoConfigSets sets;
    ASSERT_TRUE(VideoConfigRecordSets(false, twice.data(), uint32_t(twice.size()), sets));
    EXPECT_EQ((std::vector<Bytes>{kSps360, kPps0}), Units(sets));
    EXPECT_FALSE(sets.repeated);
}

}  // namespace
