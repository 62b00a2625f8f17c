/*
 * Reads one track's stored boxes through the reader interface object: Find asks the reader for a
 * box by a path of four-character codes, FindChild scans a parent's payload for a child of one
 * type, and OpenFullBox reads and checks a full box's version and flags word. Every byte read goes
 * through one window that At opens on first use and repositions; the track owns it and deletes it
 * on destruction. Failures go to the shared error reporting, and Refuse tags them with the track
 * index.
 */
#include "Library/ContainerLibs/MMF/IsoBaseMediaFormat/StoredTrackBoxes.h"

#include "Library/ContainerLibs/MMF/IsoBaseMediaFormat/InterfaceObjects/CBaseMediaReaderInterfaceObject.h"
#include "Library/ContainerLibs/MMF/MMFAlloc.h"
#include "Library/ContainerLibs/MMF/MMFAssert.h"

#include <cstring>

namespace MMF {
namespace IsoBaseMediaObjects {

CStoredBoxPath::CStoredBoxPath(std::initializer_list<const char*> codes) : m_codes(), m_count(0)
{
    for (const char* code : codes)
    {
        Append(code);
    }
}

CStoredBoxPath& CStoredBoxPath::Append(const char* code)
{
    // Only the pointers are stored, so each code string must outlive the path; a code past
    // kMaxCodes stops at the strong assert.
    MMF_STRONG_ASSERT(m_count < kMaxCodes);
    m_codes[m_count++] = code;
    return *this;
}

CBaseMediaStoredTrack::CBaseMediaStoredTrack(CBaseMediaReaderInterfaceObject& reader, uint32_t trackIndex,
                                             CErrorReporting& errors)
    : m_reader(reader), m_trackIndex(trackIndex), m_errors(errors), m_io(nullptr)
{
}

CBaseMediaStoredTrack::~CBaseMediaStoredTrack()
{
    MMF_DELETE(m_io);
}

bool CBaseMediaStoredTrack::Find(const CStoredBoxPath& path, SBaseMediaBoxInfo& info, bool required)
{
    const SBaseMediaBoxPath boxPath = path.AsPath();
    const uint32_t code = m_reader.GetBoxInfo(&boxPath, static_cast<int32_t>(m_trackIndex), 0, &info);
    if (code != MMF_OK)
    {
        // Only a required box's absence is reported; optional lookups fail without an error.
        if (required)
        {
            m_errors.SetError(code, boxPath.pathSize);
        }
        return false;
    }
    return true;
}

bool CBaseMediaStoredTrack::FindChild(const SBaseMediaBoxInfo& parent, const char* type, SBaseMediaBoxInfo& child)
{
    uint64_t at = 0;
    // The subtraction cannot wrap because each box is checked to fit before at advances; with a
    // 20-byte payload and a 12-byte first box, at becomes 12 and the 8 bytes left still hold one
    // header.
    while (parent.payloadSize - at >= 8)
    {
        IO::CFileIO* io = At(parent.payloadPosition + at);
        uint32_t size = 0;
        char code[4] = {};
        if (io == nullptr || !io->ReadUInt32BE(size) || !io->Read(code, 4))
        {
            return false;
        }
        uint64_t whole = size;
        uint32_t header = 8;
        // A size of 1 means a 64-bit size follows the type, making the header 16 bytes.
        if (size == 1)
        {
            if (parent.payloadSize - at < 16 || !io->ReadUInt64BE(whole))
            {
                return Refuse(MMF_ERROR_BOX_MALFORMED);
            }
            header = 16;
        }
        // A size of 0 or any size below its header is refused here, as is a box running past the
        // parent's payload.
        if (whole < header || whole > parent.payloadSize - at)
        {
            return Refuse(MMF_ERROR_BOX_MALFORMED);
        }
        if (std::memcmp(code, type, 4) == 0)
        {
            child.track = parent.track;
            std::memcpy(child.type, code, 4);
            child.payloadPosition = parent.payloadPosition + at + header;
            child.headerSize = header;
            child.payloadSize = whole - header;
            return true;
        }
        at += whole;
    }
    m_errors.SetError(MMF_ERROR_BOX_NOT_FOUND, 0);
    return false;
}

IO::CFileIO* CBaseMediaStoredTrack::At(uint64_t position)
{
    if (m_io == nullptr)
    {
        // One window over the reader's file serves every box of the track.
        const char* codes[1] = {"tkhd"};
        const SBaseMediaBoxPath path{codes, 1, 0};
        // On failure m_io is reset, so a later call tries to open the window again.
        const uint32_t code = m_reader.GetBoxReader(&path, static_cast<int32_t>(m_trackIndex), 0, nullptr, &m_io);
        if (code != MMF_OK || m_io == nullptr)
        {
            m_errors.SetError(code != MMF_OK ? code : MMF_ERROR_NO_MEMORY, 0);
            m_io = nullptr;
            return nullptr;
        }
    }
    return m_io->SetPosition(position) ? m_io : nullptr;
}

IO::CFileIO* CBaseMediaStoredTrack::OpenFullBox(const SBaseMediaBoxInfo& info, uint64_t minimum, uint8_t maxVersion,
                                                uint8_t& version, uint32_t& flags)
{
    if (info.payloadSize < 4)
    {
        Refuse(MMF_ERROR_BOX_MALFORMED);
        return nullptr;
    }
    IO::CFileIO* io = At(info.payloadPosition);
    uint32_t word = 0;
    if (io == nullptr || !io->ReadUInt32BE(word))
    {
        return nullptr;
    }
    // The top byte is the version and the low 24 bits the flags.
    version = static_cast<uint8_t>(word >> 24);
    flags = word & 0xFFFFFF;
    if (version > maxVersion)
    {
        Refuse(MMF_ERROR_BOX_VERSION);
        return nullptr;
    }
    // The size minimum is checked after the version, so a too-new version is reported first even
    // in a short box.
    if (info.payloadSize < minimum)
    {
        Refuse(MMF_ERROR_BOX_MALFORMED);
        return nullptr;
    }
    return io;
}

bool CBaseMediaStoredTrack::Refuse(uint32_t code)
{
    m_errors.SetError(code, m_trackIndex);
    return false;
}

} // namespace IsoBaseMediaObjects
} // namespace MMF
