/*
 * Lets box writers write into a data-thread block through the file interface. Each operation
 * forwards to the attached block and passes the block's result code through Check. Check turns 0
 * into success; it records the first non-zero code and reports it once through Fail. From then on,
 * or while no block is attached, each operation fails with the kept code, or MMF_ERROR_SYNC,
 * without reaching the block. Attach on another block clears that state.
 */
#include "Library/ContainerLibs/MMF/IsoBaseMediaFormat/Composers/BlockObjectByFileIO.h"

namespace MMF {
namespace IsoBaseMediaObjects {

void CBlockObjectByFileIO::Attach(CMMFBlockObject* block)
{
    m_block = block;
    m_sticky = false;
    m_firstError = 0;
    ClearError();
}

bool CBlockObjectByFileIO::Check(uint32_t code)
{
    if (code == 0)
    {
        return true;
    }
    // Only the first failure is reported; later ones return false silently.
    if (!m_sticky)
    {
        m_sticky = true;
        m_firstError = code;
        Fail(code, 0);
    }
    return false;
}

bool CBlockObjectByFileIO::Write(const void* data, uint32_t length)
{
    // Without a block, MMF_ERROR_SYNC becomes the first error and is reported. When a failure is
    // already kept, that code is passed again and nothing new is reported.
    if (m_sticky || m_block == nullptr) return Check(m_sticky ? m_firstError : MMF_ERROR_SYNC);
    return Check(m_block->Write(data, length));
}

bool CBlockObjectByFileIO::Read(void* buffer, uint32_t length)
{
    if (m_sticky || m_block == nullptr) return Check(m_sticky ? m_firstError : MMF_ERROR_SYNC);
    return Check(m_block->Read(buffer, length));
}

bool CBlockObjectByFileIO::SetPosition(uint64_t position)
{
    if (m_sticky || m_block == nullptr) return Check(m_sticky ? m_firstError : MMF_ERROR_SYNC);
    return Check(m_block->SetPosition(position));
}

bool CBlockObjectByFileIO::Skip(int64_t distance)
{
    if (m_sticky || m_block == nullptr) return Check(m_sticky ? m_firstError : MMF_ERROR_SYNC);
    return Check(m_block->Skip(distance));
}

bool CBlockObjectByFileIO::GetPosition(uint64_t& position)
{
    if (m_sticky || m_block == nullptr) return Check(m_sticky ? m_firstError : MMF_ERROR_SYNC);
    return Check(m_block->GetPosition(&position));
}

bool CBlockObjectByFileIO::GetSize(uint64_t& size)
{
    if (m_sticky || m_block == nullptr) return Check(m_sticky ? m_firstError : MMF_ERROR_SYNC);
    return Check(m_block->GetSize(&size));
}

bool CBlockObjectByFileIO::SetAccessType(IO::EFileAccessType type)
{
    if (m_sticky || m_block == nullptr) return Check(m_sticky ? m_firstError : MMF_ERROR_SYNC);
    uint64_t size = 0;
    switch (type)
    {
    case IO::FILE_ACCESS_READ_WRITE_NEW:
    case IO::FILE_ACCESS_APPEND_NEW:
        // Only an empty block (nothing past the reserve) may start anew.
        if (!Check(m_block->GetSize(&size))) return false;
        // A block holding exactly kMMFBlockReserve bytes counts as empty. Anything larger refuses
        // a fresh start with MMF_ERROR_NOT_AVAILABLE.
        return size <= kMMFBlockReserve || Check(MMF_ERROR_NOT_AVAILABLE);
    case IO::FILE_ACCESS_APPEND:
        // Appending moves the position to the block's current end.
        return Check(m_block->GetSize(&size)) && Check(m_block->SetPosition(size));
    default:
        return true;
    }
}

bool CBlockObjectByFileIO::ControlHandle(uint32_t operation, const uint32_t*)
{
    // Release and reopen succeed without touching the block; any other operation fails.
    if (operation == IO::FILE_HANDLE_RELEASE || operation == IO::FILE_HANDLE_REOPEN)
    {
        return true;
    }
    return Fail(MMF_ERROR_HANDLE_COMMAND, 0);
}

} // namespace IsoBaseMediaObjects
} // namespace MMF
