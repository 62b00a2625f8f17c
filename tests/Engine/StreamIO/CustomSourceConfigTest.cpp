// Codec configurations of custom sources built from packet bytes: the ADTS
// header lengths at their edges, and the hvcC of real H.265 parameter sets.
#include <gtest/gtest.h>

#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "Engine/MemoryManagement/TrackedAllocation.h"
#include "Engine/StreamIO/CCustomSourceConfig.h"

namespace {

std::vector<uint8_t> Nal(const std::vector<uint8_t>& unit)
{
    std::vector<uint8_t> out = {0, 0, static_cast<uint8_t>(unit.size() >> 8), static_cast<uint8_t>(unit.size())};
    out.insert(out.end(), unit.begin(), unit.end());
    return out;
}

TEST(CustomSourceConfigTest, AdtsHeadersAreSevenOrNineBytesAndOnlyInsideThePacket)
{
    struct Case {
        std::vector<uint8_t> bytes;
        uint32_t expected;
    };
    const Case cases[] = {
        {{0xFF, 0xF1, 0x50, 0x80, 0x01, 0x1F}, 0},              // 6 bytes: too short
        {{0xFF, 0xF1, 0x50, 0x80, 0x01, 0x1F, 0xFC, 0x21}, 7},  // no CRC
        {{0xFF, 0xF0, 0x50, 0x80, 0x01, 0x1F, 0xFC, 0xAB}, 0},  // CRC cut off
        {{0xFF, 0xF0, 0x50, 0x80, 0x01, 0x1F, 0xFC, 0xAB, 0xCD, 0x21}, 9},
        // A header alone is no frame: nothing would be left of the packet.
        {{0xFF, 0xF1, 0x50, 0x80, 0x01, 0x1F, 0xFC}, 0},
        {{0xFF, 0xF0, 0x50, 0x80, 0x1F, 0x80, 0x7E, 0x02, 0x03}, 0},
        {{0xFF, 0xE1, 0x50, 0x80, 0x01, 0x1F, 0xFC, 0x00}, 0},  // no sync word
        {{0x21, 0x1A, 0x50, 0x80, 0x01, 0x1F, 0xFC, 0x00}, 0},  // raw AAC
    };
    for (const Case& c : cases)
        EXPECT_EQ(c.expected, CustomAdtsHeaderLength(c.bytes.data(), static_cast<uint32_t>(c.bytes.size())));
    // Which packets are refused as a header without payload.
    const struct {
        std::vector<uint8_t> bytes;
        bool refused;
    } payloads[] = {
        {{0xFF, 0xF1, 0x50, 0x80, 0x01, 0x1F, 0xFC}, true},
        {{0xFF, 0xF0, 0x50, 0x80, 0x1F, 0x80, 0x7E, 0x02, 0x03}, true},
        {{0xFF, 0xF0, 0x50, 0x80, 0x01, 0x1F, 0xFC, 0xAB}, false},  // CRC cut off: no ADTS
        {{0xFF, 0xF1, 0x50, 0x80, 0x01, 0x1F, 0xFC, 0x21}, false},
        {{0xFF, 0xF1, 0x50, 0x80, 0x01, 0x1F}, false},        // too short for ADTS: raw
        {{0x21, 0x1A, 0x50, 0x80, 0x01, 0x1F, 0xFC}, false},  // raw AAC
    };
    for (const auto& c : payloads)
        EXPECT_EQ(c.refused, CustomAdtsWithoutPayload(c.bytes.data(), static_cast<uint32_t>(c.bytes.size())));
    uint8_t config[2];
    // HE profile index 3 -> object type 4; 48000 Hz (index 3); 6 channels.
    const uint8_t header[] = {0xFF, 0xF1, (3 << 6) | (3 << 2) | 1, (2 << 6), 0x01, 0x1F, 0xFC, 0x21};
    ASSERT_TRUE(CustomAacConfigFromAdts(header, sizeof(header), config));
    EXPECT_EQ((4 << 3) | (3 >> 1), config[0]);
    EXPECT_EQ(((3 & 1) << 7) | (6 << 3), config[1]);
}

TEST(CustomSourceConfigTest, H265ConfigurationIsBuiltFromTheFirstParameterSetsOfAPacket)
{
    // The sequence, picture and video parameter sets of a 1080p stream, each
    // behind a one-byte length.
    std::ifstream in(std::string(TAVO_SOURCE_DIR) + "/fuzz/corpus/hevc_param_sets/hevc_1080p420", std::ios::binary);
    std::vector<uint8_t> file((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    ASSERT_GT(file.size(), 3u);
    std::vector<std::vector<uint8_t>> sets;
    size_t at = 0;
    for (int i = 0; i < 3; i++) {
        ASSERT_LT(at, file.size());
        size_t n = file[at];
        ASSERT_LE(at + 1 + n, file.size());
        sets.emplace_back(file.begin() + at + 1, file.begin() + at + 1 + n);
        at += 1 + n;
    }
    const std::vector<uint8_t>& sps = sets[0];
    const std::vector<uint8_t>& pps = sets[1];
    const std::vector<uint8_t>& vps = sets[2];
    std::vector<uint8_t> packet;
    for (const auto* unit : {&vps, &sps, &pps}) {
        std::vector<uint8_t> nal = Nal(*unit);
        packet.insert(packet.end(), nal.begin(), nal.end());
    }
    // A second picture set is not taken; the slice is skipped.
    for (const std::vector<uint8_t>& unit : {std::vector<uint8_t>{0x44, 0x01, 0xFF, 0xFF, 0xFF},
                                             std::vector<uint8_t>{0x26, 0x01, 0xAF, 0x1C}}) {
        std::vector<uint8_t> nal = Nal(unit);
        packet.insert(packet.end(), nal.begin(), nal.end());
    }
    HevcConfig reader;
    uint8_t* record = nullptr;
    uint32_t size = 0;
    SCustomHevcProfile profile;
    ASSERT_TRUE(CustomBuildHevcConfig(packet.data(), static_cast<uint32_t>(packet.size()), reader, &record, &size,
                                      profile));
    ASSERT_EQ(23u + 3 * 5 + vps.size() + sps.size() + pps.size(), size);
    EXPECT_EQ(3, record[21] & 3);  // 4-byte lengths
    EXPECT_EQ(3, record[22]);      // three arrays
    EXPECT_EQ(record[1], profile.profile);
    EXPECT_EQ(record[12], profile.level);
    EXPECT_NE(0u, profile.level);
    // The picture set written is the first one.
    const uint8_t* last = record + size - pps.size();
    EXPECT_EQ(pps, std::vector<uint8_t>(last, last + pps.size()));
    TrackedDeleteArray(record, TAVO_HERE);

    // Without its video parameter set nothing is built.
    std::vector<uint8_t> partial = Nal(sps);
    std::vector<uint8_t> nal = Nal(pps);
    partial.insert(partial.end(), nal.begin(), nal.end());
    EXPECT_FALSE(CustomBuildHevcConfig(partial.data(), static_cast<uint32_t>(partial.size()), reader, &record, &size,
                                       profile));
    EXPECT_EQ(nullptr, record);
}

}  // namespace
