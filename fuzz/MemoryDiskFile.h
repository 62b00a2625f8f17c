#pragma once
// The composer's file held in memory, for the file-writing fuzz targets: the
// bytes live in a disk record the target owns, so that no input waits for a
// real disk. Past the disk's limit a write stores what fits and fails, as on
// a full disk.
#include <cstdint>
#include <cstring>
#include <vector>

#include "Library/ContainerLibs/MMF/IO/CFsFileIO.h"
#include "Library/ContainerLibs/MMF/MMFAlloc.h"

struct SFuzzMemoryDisk
{
    std::vector<uint8_t> bytes;
    uint64_t limit = 64u << 20;
};

class CFuzzMemoryFile : public MMF::IO::CFsFileIO
{
public:
    CFuzzMemoryFile(MMF::CErrorReporting* errors, SFuzzMemoryDisk* disk) : CFsFileIO(errors), m_disk(disk) {}
    bool Write(const void* data, uint32_t length) override
    {
        const uint64_t limit = m_disk->limit;
        uint32_t fits = length;
        if (m_position + length > limit) fits = m_position < limit ? static_cast<uint32_t>(limit - m_position) : 0;
        std::vector<uint8_t>& bytes = m_disk->bytes;
        if (m_position + fits > bytes.size()) bytes.resize(m_position + fits);
        if (fits != 0) memcpy(bytes.data() + m_position, data, fits);
        m_position += fits;
        return fits == length;
    }
    bool Read(void* buffer, uint32_t length) override
    {
        const std::vector<uint8_t>& bytes = m_disk->bytes;
        if (m_position + length > bytes.size()) return false;
        if (length != 0) memcpy(buffer, bytes.data() + m_position, length);
        m_position += length;
        return true;
    }
    bool Flush() override { return true; }
    bool SetPosition(uint64_t position) override
    {
        m_position = position;
        return true;
    }
    bool Skip(int64_t distance) override
    {
        if (distance < 0 && static_cast<uint64_t>(-distance) > m_position) return false;
        m_position += distance;
        return true;
    }
    bool GetPosition(uint64_t& position) override
    {
        position = m_position;
        return true;
    }
    bool GetSize(uint64_t& size) override
    {
        size = m_disk->bytes.size();
        return true;
    }
    bool SetAccessType(MMF::IO::EFileAccessType type) override
    {
        if (type == MMF::IO::FILE_ACCESS_READ_WRITE_NEW) m_disk->bytes.clear();
        return true;
    }
    bool SetBypass(bool) override { return true; }
    bool Close() override { return true; }
    bool ControlHandle(uint32_t, const uint32_t*) override { return true; }
    bool SetSize(uint64_t size) override
    {
        if (size > m_disk->limit) return false;
        m_disk->bytes.resize(size);
        return true;
    }

    // The composer's file factory; disk is the SFuzzMemoryDisk given with it.
    static MMF::IO::CFsFileIO* Create(MMF::CErrorReporting* errors, void* disk)
    {
        return MMF_NEW(CFuzzMemoryFile, MMF::MMF_TAG_WRITER_OBJECT, errors, static_cast<SFuzzMemoryDisk*>(disk));
    }

private:
    SFuzzMemoryDisk* m_disk;
    uint64_t m_position = 0;
};
