#pragma once
// A gathered buffer: bytes that lie in several places, handed on as one
// CBuffer so that they can be written with one gathered send instead of
// being copied together first. Its bytes are a head buffer of its own (an
// answer's header) followed by pieces of memory that an owner keeps alive
// (a segment's blocks); the owner is released with the buffer.
//
// The CBuffer is external (its free function releases the record, the head
// and the owner); m_size is the count of bytes not yet written, so the
// bytes still to go are always the last m_size of the record's total.
// m_data and m_cursor point at the record, never at bytes: whoever takes
// bytes out of a CBuffer that may be gathered asks IsGatheredBuffer first
// and reads through GatheredBufferSlices, or flattens it.

#include <sys/uio.h>

#include <cstdint>

#include "Engine/EngineBaseClasses/CBuffer.h"

typedef void (*GatheredOwnerRelease)(void* owner);

// An empty gathered buffer of head, with room for pieceCapacity pieces;
// owner is released (release(owner)) with the buffer. The head is taken in
// any case; false without memory (out empty, the owner not taken).
bool GatheredBufferCreate(CBuffer head, uint32_t pieceCapacity, void* owner, GatheredOwnerRelease release,
                          CBuffer& out);
// Adds size bytes at data behind the bytes so far; false when the room is
// used up or the total would pass 4 GiB. Only before anything is written.
bool GatheredBufferAdd(CBuffer& buffer, const uint8_t* data, uint32_t size);

bool IsGatheredBuffer(const CBuffer& buffer);

// The bytes still to go, from skip bytes further on, as up to max slices;
// the count filled.
uint32_t GatheredBufferSlices(const CBuffer& buffer, uint32_t skip, struct iovec* slices, uint32_t max);
// Copies count bytes still to go, from skip bytes further on, to to; the
// count copied.
uint32_t GatheredBufferCopy(const CBuffer& buffer, uint32_t skip, uint32_t count, uint8_t* to);
// Marks n more bytes as written (n at most m_size); the buffer is released
// once none is left.
void GatheredBufferConsume(CBuffer& buffer, uint32_t n);
// Replaces a gathered buffer by a plain array of the bytes still to go
// (for writers that cannot gather); false without memory (buffer untouched).
// Other buffers are left as they are.
bool GatheredBufferFlatten(CBuffer& buffer);
