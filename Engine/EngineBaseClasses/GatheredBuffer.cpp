/*
 * Builds and reads gathered buffers: a heap record that holds a head CBuffer, a list of borrowed
 * pieces and the owner that keeps them alive, wrapped in an external CBuffer whose free function
 * is FreeGathered. Creation sizes the record for the wanted piece count, and Add appends pieces
 * while growing the total. The readers (Slices, Copy, Flatten) walk the head and then the pieces
 * through Walk, starting at the first unwritten byte, total - m_size. Consume only shrinks m_size,
 * so the start moves forward without the record changing, and the consume that empties the buffer
 * releases everything.
 */
#include "Engine/EngineBaseClasses/GatheredBuffer.h"

#include <cstddef>
#include <cstring>
#include <new>

#include "Engine/MemoryManagement/TrackedAllocation.h"

namespace {

struct SGatherPiece {
    const uint8_t* data;
    uint32_t size;
};

// pieces is declared with one element but allocated with room for capacity elements behind the
// fixed fields; total is the head's size plus every piece added.
struct SGatheredRecord {
    CBuffer head;
    void* owner;
    GatheredOwnerRelease release;
    uint32_t total;
    uint32_t count;
    uint32_t capacity;
    SGatherPiece pieces[1];
};

// Releases the head, then the owner, then destroys the record and returns its memory; the argument
// is unused.
void FreeGathered(void* data, uintptr_t)
{
    SGatheredRecord* record = static_cast<SGatheredRecord*>(data);
    record->head.Release();
    if (record->release != nullptr)
        record->release(record->owner);
    record->~SGatheredRecord();
    TrackedDeleteArray(reinterpret_cast<uint8_t*>(record), TAVO_HERE);
}

SGatheredRecord* RecordOf(const CBuffer& buffer)
{
    // Only a buffer recognised as gathered yields its record; any other yields null, which each
    // public function treats as not gathered.
    return IsGatheredBuffer(buffer) ? reinterpret_cast<SGatheredRecord*>(buffer.m_data) : nullptr;
}

// Walks the slices of the bytes from offset on: visit(data, size) for each
// until it answers false.
template <class Visit>
void Walk(const SGatheredRecord& record, uint32_t offset, Visit visit)
{
    // The head counts as the first slice. Example: head 100 bytes, pieces 50 and 70, offset 130:
    // the head is skipped; piece 0 ends at 150 > 130, so from = 30 and 20 bytes are visited; piece
    // 1 starts at 150, past the offset, so all 70 bytes are visited.
    uint32_t at = 0;
    const uint32_t headSize = record.head.m_size;
    if (offset < headSize) {
        if (!visit(record.head.m_cursor + offset, headSize - offset))
            return;
        // After the head, offset is moved to its end so that every piece that follows is visited
        // from its first byte.
        offset = headSize;
    }
    at = headSize;
    for (uint32_t i = 0; i < record.count; i++) {
        const SGatherPiece& piece = record.pieces[i];
        const uint32_t end = at + piece.size;
        if (end > offset) {
            const uint32_t from = offset > at ? offset - at : 0;
            if (!visit(piece.data + from, piece.size - from))
                return;
        }
        at = end;
    }
}

}  // namespace

bool GatheredBufferCreate(CBuffer head, uint32_t pieceCapacity, void* owner, GatheredOwnerRelease release,
                          CBuffer& out)
{
    out = CBuffer();
    const size_t bytes = offsetof(SGatheredRecord, pieces) +
                         static_cast<size_t>(pieceCapacity != 0 ? pieceCapacity : 1) * sizeof(SGatherPiece);
    void* memory = TrackedNewArrayNothrow(bytes, TAVO_HERE);
    if (memory == nullptr) {
        // The head is released on failure as well, so the caller never releases it itself.
        head.Release();
        return false;
    }
    SGatheredRecord* record = new (memory) SGatheredRecord;
    record->head = head;
    record->owner = owner;
    record->release = release;
    record->total = head.m_size;
    record->count = 0;
    record->capacity = pieceCapacity;
    // m_data and m_cursor both point at the record, and m_size starts at the head's size.
    out.InitExternal(record, record->total, FreeGathered, 0);
    return true;
}

bool GatheredBufferAdd(CBuffer& buffer, const uint8_t* data, uint32_t size)
{
    SGatheredRecord* record = RecordOf(buffer);
    // Once any byte is consumed m_size differs from total, so pieces can no longer be added. The
    // last test keeps total within 32 bits: total 0xFFFFFFF0 leaves room for 0xF more bytes, so a
    // 0x20-byte piece is refused.
    if (record == nullptr || record->count == record->capacity || buffer.m_size != record->total ||
        size > 0xffffffffu - record->total)
        return false;
    // An empty piece takes no slot.
    if (size == 0)
        return true;
    record->pieces[record->count].data = data;
    record->pieces[record->count].size = size;
    record->count++;
    record->total += size;
    buffer.m_size = record->total;
    return true;
}

bool IsGatheredBuffer(const CBuffer& buffer)
{
    return buffer.m_chunk == nullptr && buffer.m_freeFunction == FreeGathered && buffer.m_data != nullptr;
}

uint32_t GatheredBufferSlices(const CBuffer& buffer, uint32_t skip, struct iovec* slices, uint32_t max)
{
    const SGatheredRecord* record = RecordOf(buffer);
    if (record == nullptr || skip >= buffer.m_size || max == 0)
        return 0;
    uint32_t filled = 0;
    // The walk starts at the bytes already written plus skip; e.g. total 300, m_size 120, skip 20
    // starts at byte 200 of the head-and-pieces sequence.
    Walk(*record, record->total - buffer.m_size + skip, [&](const uint8_t* data, uint32_t size) {
        slices[filled].iov_base = const_cast<uint8_t*>(data);
        slices[filled].iov_len = size;
        // The pre-increment counts the slice just filled, and the walk stops once max slices are
        // filled.
        return ++filled < max;
    });
    return filled;
}

uint32_t GatheredBufferCopy(const CBuffer& buffer, uint32_t skip, uint32_t count, uint8_t* to)
{
    const SGatheredRecord* record = RecordOf(buffer);
    if (record == nullptr || skip >= buffer.m_size)
        return 0;
    uint32_t copied = 0;
    Walk(*record, record->total - buffer.m_size + skip, [&](const uint8_t* data, uint32_t size) {
        // Each copy is bounded by what remains of count, so the walk stops exactly at count bytes.
        const uint32_t take = size < count - copied ? size : count - copied;
        memcpy(to + copied, data, take);
        copied += take;
        return copied < count;
    });
    return copied;
}

void GatheredBufferConsume(CBuffer& buffer, uint32_t n)
{
    if (RecordOf(buffer) == nullptr)
        return;
    // n is clamped to m_size, so consuming too much simply empties the buffer.
    buffer.m_size -= n < buffer.m_size ? n : buffer.m_size;
    // Releasing at zero frees the record and the head and releases the owner.
    if (buffer.m_size == 0)
        buffer.Release();
}

bool GatheredBufferFlatten(CBuffer& buffer)
{
    if (RecordOf(buffer) == nullptr)
        return true;
    const uint32_t size = buffer.m_size;
    // At least one byte is allocated, so even an empty gathered buffer gives a non-null array.
    uint8_t* flat = static_cast<uint8_t*>(TrackedNewArrayNothrow(size != 0 ? size : 1, TAVO_HERE));
    if (flat == nullptr)
        return false;
    // The bytes are copied before Release, because Release releases the owner of the pieces and
    // frees the head.
    const uint32_t copied = GatheredBufferCopy(buffer, 0, size, flat);
    buffer.Release();
    // The result is a plain heap array, which CBuffer::Release frees with array delete.
    buffer.InitArray(flat, copied);
    return true;
}
