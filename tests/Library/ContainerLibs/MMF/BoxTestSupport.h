#pragma once

// An in-memory file with its own allocator whose bytes a box test can look at.

#include <cstdint>
#include <string>
#include <vector>

#include "Library/ContainerLibs/MMF/IO/CMemoryFileIO.h"
#include "Library/ContainerLibs/MMF/MMFAlloc.h"

namespace MMFTest
{
struct SOwnAllocator
{
    MMF::CBasicAllocator allocator{20, nullptr};
};

class CTestFile : private SOwnAllocator, public MMF::IO::CMemoryFileIO
{
public:
    explicit CTestFile(uint32_t blockSize = 64, MMF::CErrorReporting* errors = nullptr)
        : CMemoryFileIO(blockSize, &allocator, errors)
    {
    }
    CTestFile(const std::vector<uint8_t>& bytes, uint32_t blockSize = 4096) : CTestFile(blockSize)
    {
        if (!bytes.empty()) Write(bytes.data(), static_cast<uint32_t>(bytes.size()));
        SetPosition(0);
    }
    // The whole content; the position stays where it was.
    std::vector<uint8_t> Bytes()
    {
        uint64_t position = 0, size = 0;
        GetPosition(position);
        GetSize(size);
        std::vector<uint8_t> bytes(size);
        SetPosition(0);
        if (size != 0) Read(bytes.data(), static_cast<uint32_t>(size));
        SetPosition(position);
        return bytes;
    }
    std::string Text()
    {
        std::vector<uint8_t> bytes = Bytes();
        return std::string(bytes.begin(), bytes.end());
    }
};
} // namespace MMFTest
