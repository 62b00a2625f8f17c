// Sample enumeration over time-to-sample and sync-sample tables taken from
// the input: scales, start time, entry counts and entries. Every call must
// answer one of its codes promptly, and a next time must lie past the time
// it was asked for.
#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "Library/ContainerLibs/MMF/IO/CMemoryFileIO.h"
#include "Library/ContainerLibs/MMF/IsoBaseMediaFormat/Utils/EnumerateSamples.h"
#include "Library/ContainerLibs/MMF/MMFAlloc.h"

using namespace MMF;
using namespace MMF::IsoBaseMediaObjects;

namespace
{
void Check(bool condition)
{
    if (!condition) abort();
}

// Fields read big-endian, and every byte past the end reads as 0, so a short input yields zero
// fields.
struct SInput
{
    const uint8_t* data;
    size_t size;
    size_t at;
    uint32_t Byte() { return at < size ? data[at++] : 0; }
    uint32_t Word32()
    {
        uint32_t v = 0;
        for (int i = 0; i < 4; ++i) v = (v << 8) | Byte();
        return v;
    }
    uint64_t Word64() { return (uint64_t(Word32()) << 32) | Word32(); }
};

bool Known(uint32_t code)
{
    return code == MMF_OK || code == MMF_ERROR_ENUMERATION_END || code == MMF_ERROR_ENUMERATION_EMPTY ||
           code == MMF_ERROR_SYNC;
}
} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size > (1u << 20)) return 0;
    SInput in{data, size, 0};
    // The start time keeps only its low 40 bits.
    const uint64_t start = in.Word64() & 0xFFFFFFFFFFull;
    const uint32_t target = in.Word32();
    const uint32_t source = in.Word32();
    const uint32_t sttsCount = in.Word32();
    const uint32_t stssCount = in.Word32();
    const uint32_t flags = in.Byte();
    // The header takes 27 bytes, ending with a 16-bit table length. With 100 bytes left and a
    // length of 300, the first table gets all 100 and the sync table none.
    const uint32_t sttsBytes = (in.Byte() << 8) | in.Byte();
    const size_t rest = in.at < size ? size - in.at : 0;
    const size_t sttsLength = sttsBytes < rest ? sttsBytes : rest;

    CBasicAllocator allocator(20, nullptr);
    IO::CMemoryFileIO stts(1024, &allocator, nullptr);
    IO::CMemoryFileIO stss(1024, &allocator, nullptr);
    if (sttsLength != 0) stts.Write(data + in.at, static_cast<uint32_t>(sttsLength));
    if (rest > sttsLength) stss.Write(data + in.at + sttsLength, static_cast<uint32_t>(rest - sttsLength));
    // Both files are rewound after writing so the enumerator reads them from their first byte.
    stts.SetPosition(0);
    stss.SetPosition(0);
    // Bit 0 of the flags decides whether a sync table is passed at all.
    IO::CFileIO* sync = (flags & 1) != 0 ? &stss : nullptr;

    CBaseMediaEnumerateSamples samples(start, target, source, sttsCount, &stts, stssCount, sync);
    uint64_t time = 0;
    uint32_t code = samples.GetFirstSampleTime(time);
    Check(Known(code));
    uint64_t previous = time;
    for (int i = 0; i < 64 && code == MMF_OK; ++i)
    {
        // With bit 1 set, each ask is 2^(i mod 40) past the previous answer; otherwise it is the
        // previous answer itself, which the next answer must still exceed.
        const uint64_t after = (flags & 2) != 0 ? previous + (uint64_t(1) << (i % 40)) : previous;
        code = samples.GetNextSampleTimeAfter(after, time);
        Check(Known(code));
        if (code == MMF_OK) Check(time > after);
        previous = time;
    }
    uint64_t end = 0;
    Check(Known(samples.GetEndTime(end)));
    // A second enumerator on the same table objects is asked for its end time with no enumeration
    // before.
    CBaseMediaEnumerateSamples fresh(start, target, source, sttsCount, &stts, stssCount, sync);
    Check(Known(fresh.GetEndTime(end)));
    return 0;
}
