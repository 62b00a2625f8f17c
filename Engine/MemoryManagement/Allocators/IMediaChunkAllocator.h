#pragma once
// The source of media chunk records (the server's media chunk storage):
// takes a zeroed free record, or null when the storage is exhausted, and
// takes a record back. Giving a record back does not touch its data buffer.

#include "Engine/EngineBaseClasses/CResult.h"
#include "Engine/MemoryManagement/Allocators/SMediaChunk.h"

class IMediaChunkAllocator {
public:
    virtual SMediaChunk* AllocMediaChunk() = 0;
    virtual void FreeMediaChunk(SMediaChunk* chunk) = 0;

protected:
    ~IMediaChunkAllocator() {}
};

// The process's record source (the server's media chunk storage), installed
// by the server while its storages exist; producers below the server
// (containers, muxers) take their records from it. Answers the source
// installed before.
IMediaChunkAllocator* SetMediaChunkAllocator(IMediaChunkAllocator* allocator);
IMediaChunkAllocator* GetMediaChunkAllocator();
// A zeroed record of the process's source, or null.
SMediaChunk* AllocMediaChunkRecord();

// A result that carries a chunk record as its data block: the record is the
// block, and releasing the result's buffer releases the chunk's data and
// gives the record back to the process's record source. Producers
// (containers, muxers) answer their chunks this way.
void MediaChunkResultInit(CResult& result, int32_t code, SMediaChunk* chunk);
// The carried record (null when the result carries none); the result no
// longer owns it, and the caller gives it back (ReleaseMediaChunk).
SMediaChunk* MediaChunkResultTake(CResult& result);
// The carried record without taking it, or null.
SMediaChunk* MediaChunkResultPeek(const CResult& result);
// Releases the chunk's data, then gives the record back. Null does nothing.
void ReleaseMediaChunk(SMediaChunk* chunk, IMediaChunkAllocator* allocator);
