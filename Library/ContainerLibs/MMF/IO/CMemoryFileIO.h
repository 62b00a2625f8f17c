#pragma once

// A file whose content lives in a chain of equal memory blocks that grows by
// one block whenever a write runs past the last one. Each block starts with a
// link word (a pointer to the next block). Positions and sizes are 32-bit.
// A file over a caller's buffer has that buffer as its only block: a write or
// a load past it fails, and nothing ever frees it.

#include "Library/ContainerLibs/MMF/IO/CFileIO.h"
#include "Library/ContainerLibs/MMF/MMFAlloc.h"

namespace MMF
{
namespace IO
{
class CMemoryFileIO : public CFileIO
{
public:
    CMemoryFileIO(uint32_t blockSize, CAllocator* allocator, CErrorReporting* errors);
    // The buffer's first link word is the block's, the rest is the content.
    CMemoryFileIO(void* buffer, uint32_t bufferSize, CErrorReporting* errors);
    ~CMemoryFileIO() override;

    // The bytes a caller reserves in front of the content of its buffer.
    static uint32_t GetMinimumBufferSize() { return sizeof(void*); }

    // Writes the content at the target's position; this file's position stays.
    bool WriteToFileIOObject(CFileIO& target);
    // Fills the content from the start with length bytes of the source.
    bool ReadFromFileIOObject(CFileIO& source, uint32_t length);

    bool Write(const void* data, uint32_t length) override;
    bool Read(void* buffer, uint32_t length) override;
    bool Flush() override;
    bool SetPosition(uint64_t position) override;
    bool Skip(int64_t distance) override;
    bool GetPosition(uint64_t& position) override;
    bool GetSize(uint64_t& size) override;
    bool SetAccessType(EFileAccessType type) override;
    bool SetBypass(bool bypass) override;
    // Frees the blocks and empties the file.
    bool Close() override;
    bool ControlHandle(uint32_t operation, const uint32_t* maskAndValue) override;
    bool SetSize(uint64_t size) override;

    uint32_t GetBlockCount() const;

private:
    struct SBlock
    {
        SBlock* next;
        uint8_t* Content() { return reinterpret_cast<uint8_t*>(this + 1); }
    };

    SBlock* NewBlock();
    void FreeBlocks();
    // Current block and offset for the position.
    void Locate();

    uint32_t m_blockSize;
    uint32_t m_blockAllocSize;
    SBlock* m_firstBlock;
    SBlock* m_lastBlock;
    uint32_t m_position;
    uint32_t m_fileSize;
    SBlock* m_currentBlock;
    uint32_t m_offsetInBlock;
    CAllocator* m_allocator;
    bool m_external;
};
} // namespace IO
} // namespace MMF
