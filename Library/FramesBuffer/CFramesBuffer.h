#pragma once

#include "Engine/Linux/Pal/Pal.h"
#include "Library/FramesBuffer/CSourcePayload.h"

#include <cstdint>

// A block of the frames buffer: a header and then frame headers and bytes.
struct SFramesBlock
{
    int32_t refCount;     // stored frames that occupy the block
    SFramesBlock* next;   // next block of the chain
    uint32_t leadIn;      // bytes between this header and the first byte in use
};

// What the caller of AddFrame describes.
struct SFrameDescription
{
    uint32_t streamValue;
    uint32_t unused0;
    uint64_t firstTime;
    uint64_t secondTime;
    uint32_t furtherValue;
    uint32_t unused1[2];
    const uint8_t* data;
    uint32_t size;
};

// Header of a stored frame; the frame's bytes follow it directly and go on at
// the data start of the next blocks of the chain.
struct alignas(8) SFrameHeader
{
    uint32_t streamValue;
    uint32_t unused0;
    uint64_t secondTime;
    uint64_t firstTime;
    uint32_t size;
    uint32_t furtherValue;
    uint32_t zero[2];
    SFramesBlock* block;   // the block that holds this header
    SFrameHeader* prev;    // older frame
    SFrameHeader* next;    // newer frame
    uint32_t zero2;
};

// Frames packed into a chain of 512 KiB blocks shared by many frames; a frame
// can be released from anywhere in the chain. Reference counted (starts at 1).
class CFramesBuffer
{
public:
    static const uint32_t kBlockSize = 512 * 1024;
    // Where the data of a block starts before alignment, and the largest data
    // a frame header leaves in its block, from the real record sizes.
    static const uint32_t kBlockHeaderSize = sizeof(SFramesBlock);
    static const uint32_t kFrameHeaderSize = sizeof(SFrameHeader);

    class CFramesBufferSourcePayload : public CSourcePayload
    {
    public:
        CFramesBufferSourcePayload();
        virtual ~CFramesBufferSourcePayload() {}

        uint32_t GetSize() override;
        void CopyBytes(void* dst, uint32_t sourceOffset, uint32_t bytesNumber) override;
        uint8_t GetByte(uint32_t sourceOffset) override;
        uint32_t GetNextPiece(uint32_t maxBytes, const uint8_t** data, uint32_t* length) override;
        uint32_t ReadBytes(void* dst, uint32_t count) override;

        SFrameHeader* m_frame;
        SFramesBlock* m_block;
        const uint8_t* m_read;
        uint32_t m_blockLeft;
        uint32_t m_frameLeft;
    };

    CFramesBuffer();
    ~CFramesBuffer();

    int32_t AddRef();
    int32_t Release();

    // Stores the frame and gives its header (out may be null). False only when
    // a block cannot be allocated; nothing is stored then.
    bool AddFrame(const SFrameDescription& frame, SFrameHeader** out);
    void ReleaseFrame(SFrameHeader* frame);
    // Sets the write position to the end of the newest frame's bytes.
    void RecomputeWritePosition();

    SFramesBlock* CurrentBlock() const { return m_currentBlock; }
    uint32_t WriteOffset() const { return m_writeOffset; }
    SFrameHeader* NewestFrame() const { return m_newestFrame; }

    // First data offset of a block that follows the header's block, and the
    // data it holds.
    static uint32_t BlockDataStart(const SFramesBlock* block) { return kBlockHeaderSize + block->leadIn; }
    static uint32_t BlockDataCapacity(const SFramesBlock* block) { return kBlockSize - BlockDataStart(block); }
    // Data bytes behind the header in the header's own block.
    static uint32_t FirstPieceCapacity(const SFrameHeader* frame);

private:
    SFramesBlock* AllocateBlock();
    void FreeBlock(SFramesBlock* block);

    volatile int32_t m_refCount;
    SPalMutex m_mutex;
    SFramesBlock* m_currentBlock;
    uint32_t m_writeOffset;
    SFrameHeader* m_newestFrame;
};

// Points payload at frame: its block, its first byte, the bytes left in that
// block and the frame size.
void FrameCursorInit(CFramesBuffer::CFramesBufferSourcePayload& payload, SFrameHeader* frame);
