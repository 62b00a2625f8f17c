/*
 * BoxesIn lists the boxes of one level between two offsets, using the big-endian reads of BoxU32
 * and BoxU64, and Slice copies one of those boxes out. ReadTrafs applies BoxesIn twice, to a
 * 'moof' and then to each 'traf', collecting the track id, base decode time and per-sample 'trun'
 * fields.
 */
#pragma once

// Reading back what the fragment writer wrote: the boxes of a segment at
// one level, and the runs of a 'traf'.

#include <cstdint>
#include <string>
#include <vector>

#include "WriterTestComposer.h"

namespace MMFTest
{
struct SBoxAt
{
    std::string type;
    size_t offset;
    size_t size;
};

// The boxes between begin and end, one level; stops at a malformed size.
inline std::vector<SBoxAt> BoxesIn(const std::vector<uint8_t>& bytes, size_t begin = 0, size_t end = SIZE_MAX)
{
    std::vector<SBoxAt> boxes;
    if (end > bytes.size()) end = bytes.size();
    // Needs 8 bytes for size and type. A size under 8, which includes the 64-bit form 1 and the
    // to-end form 0, or a box running past end ends the list.
    for (size_t at = begin; at + 8 <= end;)
    {
        const size_t size = BoxU32(bytes, at);
        if (size < 8 || at + size > end) break;
        boxes.push_back({std::string(bytes.begin() + at + 4, bytes.begin() + at + 8), at, size});
        at += size;
    }
    return boxes;
}

inline std::vector<uint8_t> Slice(const std::vector<uint8_t>& bytes, const SBoxAt& box)
{
    return std::vector<uint8_t>(bytes.begin() + box.offset, bytes.begin() + box.offset + box.size);
}

struct STrafRead
{
    uint32_t trackId = 0;
    uint64_t baseDecodeTime = 0;
    uint32_t trunFlags = 0;
    uint32_t trunSize = 0;
    int32_t dataOffset = 0;
    std::vector<uint32_t> durations;
    std::vector<uint32_t> sizes;
    std::vector<uint32_t> flags;
};

// The 'traf' boxes of a 'moof' (given as its own bytes).
inline std::vector<STrafRead> ReadTrafs(const std::vector<uint8_t>& moof)
{
    std::vector<STrafRead> trafs;
    // Starting at 8 skips the 'moof' header itself.
    for (const SBoxAt& traf : BoxesIn(moof, 8))
    {
        if (traf.type != "traf") continue;
        STrafRead t;
        for (const SBoxAt& box : BoxesIn(moof, traf.offset + 8, traf.offset + traf.size))
        {
            const size_t at = box.offset;
            // Values follow the 8-byte header and the 4-byte version/flags word; 'tfdt' is read as
            // a 64-bit time, the version 1 layout.
            if (box.type == "tfhd") t.trackId = BoxU32(moof, at + 12);
            if (box.type == "tfdt") t.baseDecodeTime = BoxU64(moof, at + 12);
            if (box.type != "trun") continue;
            // Only the low 24 bits of the full-box word are flags. The sample count at +12 and the
            // data offset at +16 are read whatever the flags say.
            t.trunFlags = BoxU32(moof, at + 8) & 0xFFFFFF;
            t.trunSize = static_cast<uint32_t>(box.size);
            const uint32_t count = BoxU32(moof, at + 12);
            t.dataOffset = static_cast<int32_t>(BoxU32(moof, at + 16));
            size_t p = at + 20;
            for (uint32_t i = 0; i < count; ++i)
            {
                // Per sample the fields follow flag order: duration 0x100, size 0x200, flags 0x400
                // and composition offset 0x800 (skipped). E.g. flags 0x301 with 2 samples read
                // duration, size, duration, size from offset 20.
                if (t.trunFlags & 0x100) t.durations.push_back(BoxU32(moof, p)), p += 4;
                if (t.trunFlags & 0x200) t.sizes.push_back(BoxU32(moof, p)), p += 4;
                if (t.trunFlags & 0x400) t.flags.push_back(BoxU32(moof, p)), p += 4;
                if (t.trunFlags & 0x800) p += 4;
            }
        }
        trafs.push_back(t);
    }
    return trafs;
}
} // namespace MMFTest
