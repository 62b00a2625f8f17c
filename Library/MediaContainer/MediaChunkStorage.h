#pragma once
// The process-wide storage of media chunk records. The server installs its
// storage at start-up; muxers and receivers that hand out chunk records take
// them here and whoever consumes a record gives it back here.

#include <cstdint>

struct SMediaChunk;

class IMediaContainerAllocHelper
{
public:
    // A zeroed record, or null when the storage is exhausted.
    virtual SMediaChunk* AllocMediaChunk() = 0;
    // Takes a record back (its data buffer is not touched); null is ignored.
    virtual void FreeMediaChunk(SMediaChunk* chunk) = 0;

protected:
    ~IMediaContainerAllocHelper() {}
};

// Installs the storage (null removes it); answers the one installed before.
IMediaContainerAllocHelper* SetMediaContainerAllocHelper(IMediaContainerAllocHelper* helper);
IMediaContainerAllocHelper* GetMediaContainerAllocHelper();

// A record from the installed storage, or null (also without a storage).
SMediaChunk* MediaChunkRecordAlloc();
// Releases the record's data buffer and gives the record back.
void MediaChunkRecordFree(SMediaChunk* chunk);
// Free function of a CBuffer that carries one record (see InitExternal).
void MediaChunkRecordBufferFree(void* record, uintptr_t unused);
