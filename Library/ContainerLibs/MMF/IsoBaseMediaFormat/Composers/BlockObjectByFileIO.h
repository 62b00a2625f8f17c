#pragma once

// A data-thread block seen as a file object, so that box writers can write
// into it. The first failure is sticky: its code is kept and reported, and
// every later operation fails at once without touching the block.

#include <cstdint>

#include "Library/ContainerLibs/MMF/IO/CFileIO.h"
#include "Library/ContainerLibs/MMF/MMFDataThreads.h"

namespace MMF {
namespace IsoBaseMediaObjects {

class CBlockObjectByFileIO : public IO::CFileIO
{
public:
    explicit CBlockObjectByFileIO(CErrorReporting* errors) : IO::CFileIO(IO::FILE_IO_KIND_GENERIC, errors, nullptr) {}

    // Starts over on another block (or none), without an error.
    void Attach(CMMFBlockObject* block);
    CMMFBlockObject* GetBlock() const { return m_block; }
    uint32_t GetFirstError() const { return m_firstError; }

    bool Write(const void* data, uint32_t length) override;
    bool Read(void* buffer, uint32_t length) override;
    bool Flush() override { return true; }
    bool SetPosition(uint64_t position) override;
    bool Skip(int64_t distance) override;
    bool GetPosition(uint64_t& position) override;
    bool GetSize(uint64_t& size) override;
    bool SetAccessType(IO::EFileAccessType type) override;
    bool SetBypass(bool) override { return !m_sticky; }
    bool Close() override { return true; }
    // Operations 1 and 2 are accepted; others 49.
    bool ControlHandle(uint32_t operation, const uint32_t* maskAndValue) override;
    bool SetSize(uint64_t) override { return Fail(MMF_ERROR_NOT_AVAILABLE, 0); }

private:
    bool Check(uint32_t code);

    CMMFBlockObject* m_block = nullptr;
    bool m_sticky = false;
    uint32_t m_firstError = 0;
};

} // namespace IsoBaseMediaObjects
} // namespace MMF
