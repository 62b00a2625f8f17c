/*
 * Keeps file content in memory as a singly linked chain of blocks, each a link word followed by
 * m_blockSize content bytes. The position is held twice, as a byte count and as the current block
 * with an offset in it; Locate rebuilds the pair from the count by walking the chain, and Read and
 * Write advance both as they copy. Write appends blocks from the allocator when it runs past the
 * chain; a file laid over a caller's buffer cannot grow, and FreeBlocks leaves that buffer alone.
 * WriteToFileIOObject and ReadFromFileIOObject copy whole blocks to and from another CFileIO.
 */
#include "Library/ContainerLibs/MMF/IO/CMemoryFileIO.h"

#include <cstring>

#include "Library/ContainerLibs/MMF/MMFAssert.h"

namespace MMF
{
namespace IO
{
CMemoryFileIO::CMemoryFileIO(uint32_t blockSize, CAllocator* allocator, CErrorReporting* errors)
    : CFileIO(FILE_IO_KIND_MEMORY, errors, nullptr),
      m_blockSize(blockSize),
      m_blockAllocSize(blockSize + static_cast<uint32_t>(sizeof(SBlock))),
      m_firstBlock(nullptr),
      m_lastBlock(nullptr),
      m_position(0),
      m_fileSize(0),
      m_currentBlock(nullptr),
      m_offsetInBlock(0),
      m_allocator(allocator),
      m_external(false)
{
    // The upper bound keeps the block size plus the link word from overflowing 32 bits.
    MMF_ASSERT(blockSize > 0 && blockSize <= UINT32_MAX - sizeof(SBlock));
}

CMemoryFileIO::CMemoryFileIO(void* buffer, uint32_t bufferSize, CErrorReporting* errors)
    : CMemoryFileIO(1, nullptr, errors)
{
    // The delegated block size of 1 only satisfies the constructor's assert; the real sizes are
    // set here and below.
    m_blockAllocSize = bufferSize;
    m_external = true;
    MMF_STRONG_ASSERT(buffer != nullptr && bufferSize >= GetMinimumBufferSize());
    m_firstBlock = m_lastBlock = static_cast<SBlock*>(buffer);
    // Readers of several threads may lay files over one shared block: a link
    // that is already clear is left unwritten.
    if (m_firstBlock->next != nullptr) m_firstBlock->next = nullptr;
    // Example: a 64-byte buffer with 8-byte pointers holds 56 content bytes, all counted as file
    // size, so the buffer's bytes are readable from the start.
    m_blockSize = bufferSize - GetMinimumBufferSize();
    m_fileSize = m_blockSize;
    Locate();
}

CMemoryFileIO::~CMemoryFileIO()
{
    FreeBlocks();
}

uint32_t CMemoryFileIO::GetBlockCount() const
{
    uint32_t count = 0;
    for (SBlock* block = m_firstBlock; block != nullptr; block = block->next) ++count;
    return count;
}

CMemoryFileIO::SBlock* CMemoryFileIO::NewBlock()
{
    void* memory = nullptr;
    // External files and files without an allocator never grow; the allocator's answer of 1 is its
    // success.
    if (m_allocator == nullptr || m_external ||
        m_allocator->Alloc(m_blockAllocSize, &memory, __FILE__, __LINE__) != 1 || memory == nullptr)
    {
        Fail(MMF_ERROR_NO_MEMORY, 0);
        return nullptr;
    }
    SBlock* block = static_cast<SBlock*>(memory);
    block->next = nullptr;
    // Write asks for a block when its current one is null after running off the chain's end, so
    // the new block is linked at the end.
    if (m_lastBlock != nullptr)
        m_lastBlock->next = block;
    else
        m_firstBlock = block;
    m_lastBlock = block;
    return block;
}

void CMemoryFileIO::FreeBlocks()
{
    // A caller's buffer is never freed; afterwards the object owns no blocks and m_external is
    // reset.
    if (!m_external)
    {
        SBlock* block = m_firstBlock;
        while (block != nullptr)
        {
            SBlock* next = block->next;
            m_allocator->Free(block, __FILE__, __LINE__);
            block = next;
        }
    }
    m_external = false;
    m_firstBlock = m_lastBlock = m_currentBlock = nullptr;
}

void CMemoryFileIO::Locate()
{
    m_currentBlock = nullptr;
    m_offsetInBlock = 0;
    if (m_blockSize == 0) return;
    // Example: block size 100 and position 250 give offset 50 and index 2, the third block; a
    // chain of only two blocks leaves the current block null.
    m_offsetInBlock = m_position % m_blockSize;
    uint32_t index = m_position / m_blockSize;
    SBlock* block = m_firstBlock;
    for (uint32_t i = 0; i < index && block != nullptr; ++i) block = block->next;
    m_currentBlock = block;  // null at a block boundary past the chain's end
}

bool CMemoryFileIO::Write(const void* data, uint32_t length)
{
    if (m_error) return false;
    // The sum is taken in 64 bits so it cannot wrap; when it fails nothing is written.
    if (static_cast<uint64_t>(m_position) + length > UINT32_MAX) return Fail(MMF_ERROR_POSITION_PAST_END, 0);
    const uint8_t* bytes = static_cast<const uint8_t*>(data);
    while (length > 0)
    {
        if (m_currentBlock == nullptr)
        {
            m_currentBlock = NewBlock();
            if (m_currentBlock == nullptr) return false;
            m_offsetInBlock = 0;
        }
        // Copies up to the block's end at most; a filled block moves on to the next, which may be
        // null and is then appended on the next pass.
        uint32_t room = m_blockSize - m_offsetInBlock;
        uint32_t n = length < room ? length : room;
        memcpy(m_currentBlock->Content() + m_offsetInBlock, bytes, n);
        bytes += n;
        length -= n;
        m_position += n;
        m_offsetInBlock += n;
        // The size grows only when writing past it; overwriting inside the file keeps the size.
        if (m_position > m_fileSize) m_fileSize = m_position;
        if (m_offsetInBlock == m_blockSize)
        {
            m_currentBlock = m_currentBlock->next;
            m_offsetInBlock = 0;
        }
    }
    return true;
}

bool CMemoryFileIO::Read(void* buffer, uint32_t length)
{
    if (m_error) return false;
    // The whole read is checked against the size first, so a failing read copies nothing and the
    // chain cannot run out inside the loop.
    if (static_cast<uint64_t>(m_position) + length > m_fileSize) return Fail(MMF_ERROR_READ_PAST_END, 0);
    uint8_t* bytes = static_cast<uint8_t*>(buffer);
    while (length > 0)
    {
        MMF_STRONG_ASSERT(m_currentBlock != nullptr);
        uint32_t room = m_blockSize - m_offsetInBlock;
        uint32_t n = length < room ? length : room;
        memcpy(bytes, m_currentBlock->Content() + m_offsetInBlock, n);
        bytes += n;
        length -= n;
        m_position += n;
        m_offsetInBlock += n;
        if (m_offsetInBlock == m_blockSize)
        {
            m_currentBlock = m_currentBlock->next;
            m_offsetInBlock = 0;
        }
    }
    return true;
}

bool CMemoryFileIO::SetPosition(uint64_t target)
{
    if (m_error) return false;
    if (target > m_fileSize) return Fail(MMF_ERROR_POSITION_PAST_END, 0);
    if (target == m_position) return true;
    uint32_t oldIndex = m_blockSize != 0 ? m_position / m_blockSize : 0;
    m_position = static_cast<uint32_t>(target);
    // Inside the same block only the offset changes: with blocks of 100, moving from 30 to 70
    // keeps block 0 and sets offset 70. At the file's end the block may lie past the chain, so
    // Locate runs instead.
    if (m_blockSize != 0 && m_currentBlock != nullptr && m_position / m_blockSize == oldIndex &&
        m_position != m_fileSize)
    {
        m_offsetInBlock = m_position % m_blockSize;
        return true;
    }
    Locate();
    return true;
}

bool CMemoryFileIO::Skip(int64_t distance)
{
    if (m_error) return false;
    if (distance == 0) return true;
    int64_t target = static_cast<int64_t>(m_position) + distance;
    // A negative target fails here; one past the size fails in SetPosition.
    if (target < 0) return Fail(MMF_ERROR_POSITION_PAST_END, 0);
    return SetPosition(static_cast<uint64_t>(target));
}

bool CMemoryFileIO::GetPosition(uint64_t& position)
{
    if (m_error) return false;
    position = m_position;
    return true;
}

bool CMemoryFileIO::GetSize(uint64_t& size)
{
    if (m_error) return false;
    size = m_fileSize;
    return true;
}

bool CMemoryFileIO::SetSize(uint64_t size)
{
    // SetSize only shrinks: a size at or above the current one is accepted and changes nothing.
    if (size >= m_fileSize) return true;
    uint32_t newSize = static_cast<uint32_t>(size);
    // A caller's buffer keeps its block; only the size shrinks.
    if (!m_external)
    {
        // The kept count is the size over the block size, rounded up: 250 with blocks of 100 keeps
        // 3, 200 keeps 2, and 0 keeps none and empties the chain.
        uint32_t keep = newSize / m_blockSize + (newSize % m_blockSize != 0 ? 1 : 0);
        SBlock* last = nullptr;
        SBlock* block = m_firstBlock;
        for (uint32_t i = 0; i < keep && block != nullptr; ++i)
        {
            last = block;
            block = block->next;
        }
        while (block != nullptr)
        {
            SBlock* next = block->next;
            m_allocator->Free(block, __FILE__, __LINE__);
            block = next;
        }
        if (last != nullptr) last->next = nullptr;
        m_lastBlock = last;
        if (last == nullptr) m_firstBlock = nullptr;
    }
    m_fileSize = newSize;
    // Only a position beyond the new end moves, to the end, with its block located again.
    if (m_position >= newSize)
    {
        m_position = newSize;
        Locate();
    }
    return true;
}

bool CMemoryFileIO::Flush()
{
    return !m_error;
}

bool CMemoryFileIO::SetBypass(bool /*bypass*/)
{
    return !m_error;
}

bool CMemoryFileIO::Close()
{
    m_error = false;
    m_errorCode = 0;
    // Close drops a caller's buffer as well, leaving the object with no blocks.
    FreeBlocks();
    m_position = 0;
    m_fileSize = 0;
    m_offsetInBlock = 0;
    return true;
}

bool CMemoryFileIO::ControlHandle(uint32_t /*operation*/, const uint32_t* /*maskAndValue*/)
{
    if (m_errorReporting != nullptr) m_errorReporting->SetError(MMF_ERROR_HANDLE_COMMAND, 0);
    return false;
}

bool CMemoryFileIO::SetAccessType(EFileAccessType /*type*/)
{
    // Memory files have no access type; reaching this trips the assert.
    MMF_ASSERT(0);
    return false;
}

bool CMemoryFileIO::WriteToFileIOObject(CFileIO& target)
{
    if (m_error) return false;
    uint32_t position = 0;
    for (SBlock* block = m_firstBlock; block != nullptr && position < m_fileSize; block = block->next)
    {
        // Each block gives m_blockSize bytes except the last, which gives only what remains: size
        // 250 with blocks of 100 writes 100, 100, 50.
        uint32_t n = m_fileSize - position < m_blockSize ? m_fileSize - position : m_blockSize;
        if (!target.Write(block->Content(), n)) return false;
        position += n;
    }
    MMF_ASSERT(position == m_fileSize);
    return true;
}

bool CMemoryFileIO::ReadFromFileIOObject(CFileIO& source, uint32_t length)
{
    if (m_error) return false;
    // With a block size of 0 the loop would never progress, so the load fails unless nothing is
    // asked.
    if (m_blockSize == 0 && length != 0) return Fail(MMF_ERROR_NO_MEMORY, 0);
    uint32_t done = 0;
    SBlock* block = m_firstBlock;
    bool ok = true;
    while (done < length)
    {
        // Existing blocks are reused from the first on, and new ones appended once the chain runs
        // out.
        if (block == nullptr)
        {
            block = NewBlock();
            if (block == nullptr)
            {
                ok = false;
                break;
            }
        }
        uint32_t n = length - done < m_blockSize ? length - done : m_blockSize;
        if (!source.Read(block->Content(), n))
        {
            ok = false;
            break;
        }
        done += n;
        block = block->next;
    }
    // The size only grows, so loading fewer bytes than the file holds keeps the old tail counted;
    // the position is unchanged and Locate rebuilds its block.
    if (done > m_fileSize) m_fileSize = done;
    Locate();
    return ok;
}
} // namespace IO
} // namespace MMF
