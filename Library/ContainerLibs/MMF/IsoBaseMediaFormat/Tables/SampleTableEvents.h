#pragma once

// Records carried by the events that the sample tables answer or raise
// (EBaseMediaEvent). Events with a single value carry a pointer to it:
//   0 (new chunk), 2 (media data moved to), 3, 4, 11, 13, 22: uint64_t
//   9 (cut to n chunks): uint32_t in; 14, 15, 19, 56: uint32_t out
//   16 (sample count): uint64_t out
//   1, 5, 6, 18, 21: no record

#include "Library/ContainerLibs/MMF/IO/CFileIO.h"

#include <cstdint>

namespace MMF {
namespace IsoBaseMediaObjects {

// stco: the first chunk offset (base shift added), 0 on an empty table.
constexpr uint32_t EVENT_FIRST_CHUNK_OFFSET_ANY = 22;

// Event 7: delete the last samplesCount samples of every table. stts
// answers where the track now ends, which the track hands to the timing
// parameters (UpdateAfterDeletingLastSamples).
struct SDeleteLastSamplesEventData
{
    uint64_t samplesCount;
    uint64_t pendingStart;   // out: decoding time of the last sample left
    uint32_t pendingCount;   // out: samples held as the last packet (0: none left)
    uint32_t currentDelta;   // out: duration of the last sample left (0: none left)
};

// Event 8: overwrite the media data of the last samplesCount samples with
// fillByte in the media-data stream.
struct SOverwriteLastSamplesEventData
{
    uint64_t samplesCount;
    uint8_t fillByte;
    IO::CFileIO* mediaData;
};

// Event 10: bytes of the last samplesCount samples.
struct SLastSamplesSizeEventData
{
    uint64_t samplesCount;
    uint64_t size;  // out
};

// Event 12: the largest chunk offset (base shift added) and its index.
struct SLargestChunkOffsetEventData
{
    uint64_t offset;  // out
    uint32_t index;   // out
};

// Event 20: entry `index` of stts during a walk that event 19 started.
struct SSttsEntryEventData
{
    uint32_t index;
    uint8_t forward;  // read-direction hint
    uint32_t count;   // out
    uint32_t delta;   // out
};

// Event 29: size of sample `index` (0-based).
struct SSampleSizeEventData
{
    uint64_t index;
    uint32_t size;  // out
};

// Event 55: one chunk per call, walking backwards from the last chunk.
// stco answers the chunk's offset, stsz the bytes of its samples.
struct SChunkInfoEventData
{
    bool firstCall;
    bool lastCall;
    uint64_t keptCount;      // samples of the chunk that stay in front of the affected ones
    uint64_t affectedCount;  // samples at the end of the chunk
    uint64_t chunkOffset;    // out: the file offset of the chunk (base shift added)
    uint64_t keptBytes;      // out
    uint64_t affectedBytes;  // out
};

} // namespace IsoBaseMediaObjects
} // namespace MMF
