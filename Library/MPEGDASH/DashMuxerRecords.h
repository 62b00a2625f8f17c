#pragma once

// The records of CDashMuxer, shared by its two source files: a segment
// record (one segment of the streams that share it) and a stream context.

#include <cstdint>

#include "Engine/MemoryManagement/Allocators/SMediaChunk.h"
#include "Library/MPEGDASH/DashMuxer.h"
#include "Library/MPEGDASH/SegmentPackage.h"

namespace MMF {
namespace IsoBaseMediaObjects {
class CBaseMediaWriterInterfaceObject;
}
} // namespace MMF

struct CDashMuxer::SSegment
{
    SSegment* next;
    SegmentPackage* packagesFirst;  // in the order the streams finished
    SegmentPackage* packagesLast;
    int64_t start;
    uint32_t users;
    int64_t minEnd;
    int64_t maxEnd;      // -1: none
    int64_t end;         // simple mode: the grid point that ends it
    uint64_t size;
    uint32_t gopsSegment;
    uint32_t gopsFragment;
    uint32_t gopsRun;
    bool open;           // still the current record of its streams
    bool referenceKeyStart;  // the reference stream began it with a key frame
    bool referenceJoined;
    int64_t latestEnd;
    // The period its packages belong to (one reference), null in the first.
    CMpegDashStreamsHeaders* period;
};

struct CDashMuxer::SStream
{
    MMF::IsoBaseMediaObjects::CBaseMediaWriterInterfaceObject* writer;
    uint32_t index;       // in the stream table
    uint32_t mediaType;
    uint32_t codec;
    uint32_t maxSampleMs;
    SSegment* segment;
    bool splitPending;
    int64_t splitTime;
    bool hasLast;
    int64_t lastTime;
    uint32_t lastSize;
    bool started;
    bool followsReference;
    bool held;
    SMediaChunk heldChunk;
    int64_t fragmentStart;
    int64_t nextFragment;  // -1: none
    int64_t nextRun;       // -1: none
    bool cutFragment;      // a GOP-counted fragment (or run) ends before the next sample
    bool cutRun;
};
