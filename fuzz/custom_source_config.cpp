// Codec configurations of a custom source built from packet bytes: the
// first byte picks the reader (0 H.264, 1 H.265, 2 ADTS, 3 the records a
// host gives), the rest is the packet. Every reader must stay inside the
// packet, and a record it builds must be well formed: the avcC's sets fill
// it exactly and carry the profile bytes answered, the hvcC reads back to
// the profile answered, the AudioSpecificConfig matches its ADTS header.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "Engine/MemoryManagement/TrackedAllocation.h"
#include "Engine/StreamIO/CCustomSourceConfig.h"

namespace {

void Check(bool condition)
{
    if (!condition)
        abort();
}

void CheckAvcRecord(const uint8_t* record, uint32_t size, const SCustomAvcProfile& profile)
{
    Check(size >= 7 && record[0] == 1 && record[4] == 0xFF);
    Check(record[1] == profile.profile && record[2] == profile.compatibility && record[3] == profile.level);
    uint32_t at = 5;
    for (int kind = 0; kind < 2; kind++) {
        Check(at < size);
        uint32_t count = kind == 0 ? (record[at] & 0x1Fu) : record[at];
        Check(count > 0);
        at++;
        for (uint32_t i = 0; i < count; i++) {
            Check(at + 2 <= size);
            uint32_t length = (static_cast<uint32_t>(record[at]) << 8) | record[at + 1];
            at += 2;
            Check(length >= 4 && at + length <= size);
            Check((record[at] & 0x1F) == (kind == 0 ? 7 : 8));
            if (kind == 0)
                Check(record[at + 3] <= profile.level && (record[at + 2] & profile.compatibility) == profile.compatibility);
            at += length;
        }
    }
    Check(at == size);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size < 1 || size > 1u << 20)
        return 0;
    const uint8_t mode = data[0] & 3;
    // A copy of its own size, so that a read past the packet is caught.
    std::vector<uint8_t> packet(data + 1, data + size);
    const uint8_t* bytes = packet.empty() ? nullptr : packet.data();
    const uint32_t length = static_cast<uint32_t>(packet.size());
    uint8_t* record = nullptr;
    uint32_t recordSize = 0;
    switch (mode) {
    case 0: {
        SCustomAvcProfile profile;
        if (CustomBuildAvcConfig(bytes, length, &record, &recordSize, profile)) {
            CheckAvcRecord(record, recordSize, profile);
            TrackedDeleteArray(record, TAVO_HERE);
        }
        break;
    }
    case 1: {
        HevcConfig reader;
        SCustomHevcProfile profile;
        if (CustomBuildHevcConfig(bytes, length, reader, &record, &recordSize, profile)) {
            SCustomHevcProfile again;
            Check(CustomHevcProfileFromRecord(record, recordSize, again));
            Check(memcmp(&again, &profile, sizeof(again)) == 0);
            Check((record[21] & 3) == 3);
            TrackedDeleteArray(record, TAVO_HERE);
        }
        break;
    }
    case 2: {
        const uint32_t header = CustomAdtsHeaderLength(bytes, length);
        Check(header == 0 || header == 7 || header == 9);
        Check(header < length || header == 0);
        // A packet refused for holding a header alone has no header to strip.
        Check(!CustomAdtsWithoutPayload(bytes, length) || header == 0);
        uint8_t config[2];
        const bool built = CustomAacConfigFromAdts(bytes, length, config);
        Check(built == (header != 0));
        if (built)
            Check(((config[0] >> 3) & 0x1F) == ((bytes[2] >> 6) & 3u) + 1u);
        break;
    }
    default: {
        SCustomAvcProfile avc;
        if (CustomAvcProfileFromRecord(bytes, length, avc))
            Check(length >= 4 && avc.level == bytes[3]);
        SCustomHevcProfile hevc;
        if (CustomHevcProfileFromRecord(bytes, length, hevc))
            Check(length >= 13 && hevc.level == bytes[12]);
        break;
    }
    }
    return 0;
}
