#pragma once

// A file object for the buffered-file tests: an in-memory file that logs
// every transfer and positioning it is asked for, and can be told to fail
// its reads with a code of its own.

#include <string>
#include <vector>

#include "Library/ContainerLibs/MMF/IO/CMemoryFileIO.h"

namespace MMFTest
{
struct SCall
{
    char op;  // 'W' write, 'R' read, 'P' set position, 'F' flush, 'C' close
    uint64_t at;
    uint32_t length;
    bool operator==(const SCall& o) const { return op == o.op && at == o.at && length == o.length; }
};

inline std::ostream& operator<<(std::ostream& out, const SCall& c)
{
    return out << c.op << "@" << c.at << "+" << c.length;
}

class CLoggingFile : public MMF::IO::CMemoryFileIO
{
public:
    explicit CLoggingFile(MMF::CAllocator* allocator) : CMemoryFileIO(4096, allocator, nullptr) {}

    bool Write(const void* data, uint32_t length) override
    {
        m_calls.push_back({'W', Here(), length});
        return CMemoryFileIO::Write(data, length);
    }
    bool Read(void* buffer, uint32_t length) override
    {
        m_calls.push_back({'R', Here(), length});
        if (m_failReadsWith != 0)
        {
            m_error = true;
            m_errorCode = m_failReadsWith;
            m_errorDetail = static_cast<int32_t>(m_failReadsWith);
            return false;
        }
        return CMemoryFileIO::Read(buffer, length);
    }
    bool SetPosition(uint64_t position) override
    {
        m_calls.push_back({'P', position, 0});
        return CMemoryFileIO::SetPosition(position);
    }
    bool Flush() override
    {
        m_calls.push_back({'F', Here(), 0});
        return CMemoryFileIO::Flush();
    }
    bool Close() override
    {
        m_calls.push_back({'C', 0, 0});
        return true;  // keeps the content for the test to look at
    }

    // Transfers only (writes and reads).
    std::vector<SCall> Transfers() const
    {
        std::vector<SCall> out;
        for (const SCall& c : m_calls)
            if (c.op == 'W' || c.op == 'R') out.push_back(c);
        return out;
    }
    std::string Content()
    {
        uint64_t size = 0, position = 0;
        GetPosition(position);
        GetSize(size);
        std::string text(size, '\0');
        CMemoryFileIO::SetPosition(0);
        CMemoryFileIO::Read(&text[0], static_cast<uint32_t>(size));
        CMemoryFileIO::SetPosition(position);
        return text;
    }
    void ClearFailure()
    {
        m_failReadsWith = 0;
        ClearError();
    }

    std::vector<SCall> m_calls;
    uint32_t m_failReadsWith = 0;

private:
    uint64_t Here()
    {
        uint64_t position = 0;
        CMemoryFileIO::GetPosition(position);
        return position;
    }
};
} // namespace MMFTest
