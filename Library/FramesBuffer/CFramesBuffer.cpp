/*
 * Packs frames into a chain of fixed-size blocks shared by many frames. Each frame is a header at
 * an 8-aligned offset followed by its bytes, which go on at the data start of newly allocated
 * blocks when the block runs out. A block's refCount counts the stored frames whose header or
 * bytes lie in it; releasing a frame unlinks it from the oldest-to-newest list and drops the count
 * of every block it spans, freeing blocks that reach zero. m_currentBlock and m_writeOffset mark
 * where the next frame is appended and are recomputed when the newest frame goes. The nested
 * payload reads a frame's bytes along the same layout, at random through CopyBytes and GetByte, or
 * sequentially after FrameCursorInit.
 */
#include "Library/FramesBuffer/CFramesBuffer.h"

#include "Library/Util/MediaLog.h"
#include "Engine/MemoryManagement/TrackedAllocation.h"

#include <cstring>

namespace
{
uint32_t AlignUp8(uint32_t value)
{
    // Rounds up to a multiple of 8, for example 13 + 7 = 20, masked to 16.
    return (value + 7u) & ~7u;
}

uint8_t* BlockBytes(SFramesBlock* block)
{
    return reinterpret_cast<uint8_t*>(block);
}

uint32_t OffsetInBlock(const SFrameHeader* frame)
{
    return static_cast<uint32_t>(reinterpret_cast<const uint8_t*>(frame) -
                                 reinterpret_cast<const uint8_t*>(frame->block));
}

uint32_t Min(uint32_t a, uint32_t b)
{
    return a < b ? a : b;
}
} // namespace

// Headers are placed at 8-aligned offsets, so a header size that is a multiple of 8 keeps the
// frame bytes behind it 8-aligned too.
static_assert(CFramesBuffer::kFrameHeaderSize % 8 == 0, "frame bytes start 8-aligned");

// The creator holds the first reference; the mutex guards the chain, the frame list and the write
// position.
CFramesBuffer::CFramesBuffer() : m_refCount(1), m_currentBlock(nullptr), m_writeOffset(0), m_newestFrame(nullptr)
{
    PalMutexCreate(&m_mutex, nullptr);
}

CFramesBuffer::~CFramesBuffer()
{
    PalMutexDelete(&m_mutex);
}

int32_t CFramesBuffer::AddRef()
{
    return PalAtomicIncrement(&m_refCount);
}

int32_t CFramesBuffer::Release()
{
    const int32_t count = PalAtomicDecrement(&m_refCount);
    // At zero the object destroys itself, so the caller must not touch it after this Release.
    if (count == 0)
        TrackedDestroy(this, TAVO_HERE);
    return count;
}

uint32_t CFramesBuffer::FirstPieceCapacity(const SFrameHeader* frame)
{
    return kBlockSize - OffsetInBlock(frame) - kFrameHeaderSize;
}

SFramesBlock* CFramesBuffer::AllocateBlock()
{
    void* memory = nullptr;
    // The block is raw memory whose first bytes are used as the SFramesBlock header.
    memory = TrackedNewArrayNothrow(kBlockSize, TAVO_HERE);
    if (memory == nullptr)
        return nullptr;
    SFramesBlock* block = static_cast<SFramesBlock*>(memory);
    // The new block starts counted for the frame that caused its allocation.
    block->refCount = 1;
    block->next = nullptr;
    // Padding that puts the block's data start on an 8-byte boundary.
    block->leadIn = AlignUp8(kBlockHeaderSize) - kBlockHeaderSize;
    return block;
}

void CFramesBuffer::FreeBlock(SFramesBlock* block)
{
    TrackedDeleteArray(block, TAVO_HERE);
}

bool CFramesBuffer::AddFrame(const SFrameDescription& description, SFrameHeader** out)
{
    PalMutexLock(&m_mutex, PAL_WAIT_FOREVER);
    bool justAllocated = false;
    // The first frame creates the first block; its data begins right behind the block header and
    // is aligned at the next step.
    if (m_currentBlock == nullptr)
    {
        m_currentBlock = AllocateBlock();
        if (m_currentBlock == nullptr)
        {
            PalMutexUnlock(&m_mutex);
            return false;
        }
        m_writeOffset = kBlockHeaderSize;
        justAllocated = true;
    }

    uint32_t place = AlignUp8(m_writeOffset);
    // A header needs room for itself and at least one data byte; otherwise the rest of the block
    // stays unused and a new block is chained.
    if (place + kFrameHeaderSize + 1 > kBlockSize)
    {
        SFramesBlock* block = AllocateBlock();
        if (block == nullptr)
        {
            PalMutexUnlock(&m_mutex);
            return false;
        }
        m_currentBlock->next = block;
        m_currentBlock = block;
        place = BlockDataStart(block);
        justAllocated = true;
    }
    // A fresh block already counts this frame through its initial 1; an existing block gains one
    // more frame.
    if (!justAllocated)
        ++m_currentBlock->refCount;

    SFrameHeader* frame = reinterpret_cast<SFrameHeader*>(BlockBytes(m_currentBlock) + place);
    // Zeroing fills the reserved fields and leaves next null for the newest frame.
    memset(frame, 0, sizeof(*frame));
    frame->streamValue = description.streamValue;
    frame->secondTime = description.secondTime;
    frame->firstTime = description.firstTime;
    frame->size = description.size;
    frame->furtherValue = description.furtherValue;
    frame->block = m_currentBlock;
    frame->prev = m_newestFrame;
    if (m_newestFrame != nullptr)
        m_newestFrame->next = frame;
    m_newestFrame = frame;
    m_writeOffset = place + kFrameHeaderSize;

    const uint8_t* source = description.data;
    // Without data the frame stores no bytes whatever size was described, and the header size is
    // made to match.
    uint32_t left = (source != nullptr) ? description.size : 0;
    frame->size = left;
    uint32_t room = kBlockSize - m_writeOffset;
    // The first piece fills what is left of this block: with 100 bytes of room and a size of 250,
    // 100 bytes go here and 150 go on in the next block.
    uint32_t piece = Min(left, room);
    if (piece != 0)
        memcpy(BlockBytes(m_currentBlock) + m_writeOffset, source, piece);
    m_writeOffset += piece;
    source += piece;
    left -= piece;
    // Each spill block is allocated for this frame alone and starts with refCount 1, which this
    // frame owns.
    while (left != 0)
    {
        SFramesBlock* block = AllocateBlock();
        if (block == nullptr)
        {
            // Keep what was stored consistent, then give the frame up.
            frame->size -= left;
            ReleaseFrame(frame);
            PalMutexUnlock(&m_mutex);
            return false;
        }
        m_currentBlock->next = block;
        m_currentBlock = block;
        m_writeOffset = BlockDataStart(block);
        piece = Min(left, kBlockSize - m_writeOffset);
        memcpy(BlockBytes(block) + m_writeOffset, source, piece);
        m_writeOffset += piece;
        source += piece;
        left -= piece;
    }
    PalMutexUnlock(&m_mutex);
    if (out != nullptr)
        *out = frame;
    return true;
}

// Walks the newest frame's pieces from its header to find where its last byte ends, because blocks
// may have been freed or the end may lie in a later block.
void CFramesBuffer::RecomputeWritePosition()
{
    PalMutexLock(&m_mutex, PAL_WAIT_FOREVER);
    SFrameHeader* frame = m_newestFrame;
    if (frame == nullptr)
    {
        m_currentBlock = nullptr;
        m_writeOffset = 0;
        PalMutexUnlock(&m_mutex);
        return;
    }
    SFramesBlock* block = frame->block;
    // For example, with 100 bytes behind the header and a size of 250, the end is first the block
    // end; the loop then moves into the next block, where 150 bytes end at its data start plus
    // 150.
    uint32_t piece = Min(frame->size, FirstPieceCapacity(frame));
    uint32_t end = OffsetInBlock(frame) + kFrameHeaderSize + piece;
    uint32_t left = frame->size - piece;
    while (left != 0)
    {
        block = block->next;
        piece = Min(left, BlockDataCapacity(block));
        end = BlockDataStart(block) + piece;
        left -= piece;
    }
    m_currentBlock = block;
    m_writeOffset = end;
    PalMutexUnlock(&m_mutex);
}

void CFramesBuffer::ReleaseFrame(SFrameHeader* frame)
{
    if (frame == nullptr)
        return;
    PalMutexLock(&m_mutex, PAL_WAIT_FOREVER);
    if (frame->prev != nullptr)
        frame->prev->next = frame->next;
    if (frame->next != nullptr)
        frame->next->prev = frame->prev;
    // The frame is already unlinked, so the recomputation sees the new newest frame, or none and
    // resets the write position.
    if (frame == m_newestFrame)
    {
        m_newestFrame = frame->prev;
        RecomputeWritePosition();
    }

    SFramesBlock* block = frame->block;
    // left counts the bytes lying past the header's block; the loop visits the header's block and
    // then each block holding its remaining bytes.
    uint32_t left = frame->size - Min(frame->size, FirstPieceCapacity(frame));
    for (;;)
    {
        // next is read before the decrement because the block's memory may be freed in this pass.
        SFramesBlock* next = block->next;
        if (--block->refCount == 0)
        {
            // When the append block goes, the next AddFrame starts a new chain.
            if (block == m_currentBlock)
            {
                m_currentBlock = nullptr;
                m_writeOffset = 0;
            }
            FreeBlock(block);
        }
        if (left == 0)
            break;
        block = next;
        left -= Min(left, BlockDataCapacity(block));
    }
    PalMutexUnlock(&m_mutex);
}

CFramesBuffer::CFramesBufferSourcePayload::CFramesBufferSourcePayload()
    : m_frame(nullptr), m_block(nullptr), m_read(nullptr), m_blockLeft(0), m_frameLeft(0)
{
}

// A null frame gives an empty cursor, on which GetNextPiece answers 0.
void FrameCursorInit(CFramesBuffer::CFramesBufferSourcePayload& payload, SFrameHeader* frame)
{
    payload.m_frame = frame;
    if (frame == nullptr)
    {
        payload.m_block = nullptr;
        payload.m_read = nullptr;
        payload.m_blockLeft = 0;
        payload.m_frameLeft = 0;
        return;
    }
    payload.m_block = frame->block;
    payload.m_read = reinterpret_cast<const uint8_t*>(frame) + CFramesBuffer::kFrameHeaderSize;
    payload.m_blockLeft = CFramesBuffer::FirstPieceCapacity(frame);
    payload.m_frameLeft = frame->size;
}

uint32_t CFramesBuffer::CFramesBufferSourcePayload::GetSize()
{
    return m_frame ? m_frame->size : 0;
}

void CFramesBuffer::CFramesBufferSourcePayload::CopyBytes(void* dst, uint32_t sourceOffset, uint32_t bytesNumber)
{
    const uint32_t size = GetSize();
    // Written as a subtraction so that a large offset plus count cannot wrap past the check.
    if (sourceOffset > size || bytesNumber > size - sourceOffset)
    {
        MediaStrongAssertFailed("sourceOffset + bytesNumber <= m_frame->size", TavoRelativeSourcePath(__FILE__), __LINE__);
        return;
    }
    SFramesBlock* block = m_frame->block;
    const uint8_t* data = reinterpret_cast<const uint8_t*>(m_frame) + kFrameHeaderSize;
    uint32_t capacity = FirstPieceCapacity(m_frame);
    uint8_t* out = static_cast<uint8_t*>(dst);
    uint32_t skip = sourceOffset;
    // Whole pieces before the offset are skipped: with 100 bytes in the first piece and offset
    // 150, skip becomes 50 and copying starts 50 bytes into the next block's data.
    while (bytesNumber != 0)
    {
        if (skip < capacity)
        {
            const uint32_t piece = Min(bytesNumber, capacity - skip);
            memcpy(out, data + skip, piece);
            out += piece;
            bytesNumber -= piece;
            skip = 0;
        }
        else
        {
            skip -= capacity;
        }
        // Stops before stepping to the next block, which may not exist once the range is done.
        if (bytesNumber == 0)
            break;
        block = block->next;
        data = reinterpret_cast<const uint8_t*>(block) + BlockDataStart(block);
        capacity = BlockDataCapacity(block);
    }
}

uint8_t CFramesBuffer::CFramesBufferSourcePayload::GetByte(uint32_t sourceOffset)
{
    if (sourceOffset >= GetSize())
    {
        MediaStrongAssertFailed("sourceOffset < m_frame->size", TavoRelativeSourcePath(__FILE__), __LINE__);
        return 0;
    }
    uint8_t value = 0;
    CopyBytes(&value, sourceOffset, 1);
    return value;
}

uint32_t CFramesBuffer::CFramesBufferSourcePayload::GetNextPiece(uint32_t maxBytes, const uint8_t** data,
                                                                 uint32_t* length)
{
    uint32_t piece = 0;
    const uint8_t* start = nullptr;
    if (m_frameLeft != 0)
    {
        // The piece in the current block is used up while frame bytes remain, so the read moves to
        // the next block's data start.
        if (m_blockLeft == 0)
        {
            m_block = m_block->next;
            m_read = reinterpret_cast<const uint8_t*>(m_block) + BlockDataStart(m_block);
            m_blockLeft = BlockDataCapacity(m_block);
        }
        // A piece never crosses a block boundary, so callers may get less than maxBytes before the
        // frame ends.
        piece = Min(maxBytes, Min(m_frameLeft, m_blockLeft));
        start = m_read;
        m_read += piece;
        m_blockLeft -= piece;
        m_frameLeft -= piece;
    }
    if (data != nullptr)
        *data = start;
    if (length != nullptr)
        *length = piece;
    return piece;
}

uint32_t CFramesBuffer::CFramesBufferSourcePayload::ReadBytes(void* dst, uint32_t count)
{
    uint8_t* out = static_cast<uint8_t*>(dst);
    uint32_t copied = 0;
    while (copied < count)
    {
        const uint8_t* piece = nullptr;
        // Repeated because each piece stops at a block boundary; 0 means the frame is exhausted.
        const uint32_t n = GetNextPiece(count - copied, &piece, nullptr);
        if (n == 0)
            break;
        memcpy(out + copied, piece, n);
        copied += n;
    }
    return copied;
}
