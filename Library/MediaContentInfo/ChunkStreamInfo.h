#pragma once
// The description a chunk carries: the first key frame of a new decoder
// configuration (SMediaChunk::kFlagNewConfig) holds, on its data, the stream
// description made for that configuration. Every copy of the chunk shares the
// data and so the description, which goes with the data's last reference.
// The source, the muxer stages and the recorders take it from the chunk, so
// that each key frame meets its own description even while a later change
// is already on its way.

#include "Engine/MemoryManagement/Allocators/SMediaChunk.h"
#include "Library/MediaContentInfo/CStreamInfo.h"

// Hangs info (one reference taken) on the chunk's data. The chunk's only
// holder calls it before the chunk is shared. False, and nothing taken, when
// the data cannot carry it (not an allocator chunk, or one that already
// carries something).
bool AttachChunkStreamInfo(SMediaChunk& chunk, CStreamInfo* info);

// The description the chunk carries, with a reference for the caller, or null.
CStreamInfo* ChunkStreamInfo(const SMediaChunk& chunk);
