/*
 * Writes and reads ISO base media box headers. A writer puts down a header, saves its position
 * through startOut and writes the body, and PatchBoxSize or PatchLargeBoxSize then stores the real
 * size at the saved position. A non-zero m_suppressWrites turns these four methods into calls that
 * only report an earlier I/O error. A reader's ReadBoxes walks the boxes that follow one another
 * in a byte range. It reads each header through ReadBoxHeaderEx and hands the payload's position
 * and size to the virtual HandleBox. CheckDepth bounds how deep nested walks may go.
 */
#include "Library/ContainerLibs/MMF/IsoBaseMediaFormat/Utils/BoxBasics.h"

#include "Library/ContainerLibs/MMF/MMFAlloc.h"
#include "Library/ContainerLibs/MMF/MMFAssert.h"

#include <cstring>

namespace MMF {
namespace IsoBaseMediaObjects {

namespace {

// With kNoBoxVersion nothing is written. Otherwise one 32-bit word holds the version in its top
// byte and the flags in its low 24 bits. Example: version 1 with flags 3 gives 0x01000003.
bool WriteVersionAndFlags(IO::CFileIO& io, uint8_t version, uint32_t flags)
{
    if (version == kNoBoxVersion)
    {
        return true;
    }
    return io.WriteUInt32BE((static_cast<uint32_t>(version) << 24) | (flags & 0x00FFFFFF));
}

} // namespace

bool CBaseMediaBoxBasicWriter::WriteBoxHeader(IO::CFileIO& io, const char* type, uint32_t size,
                                              uint64_t* startOut, uint8_t version, uint32_t flags)
{
    if (m_suppressWrites != 0)
    {
        return !io.HasError();
    }
    // The position is taken before any byte is written, so it points at the size field that the
    // patch methods rewrite.
    bool ok = startOut == nullptr || io.GetPosition(*startOut);
    ok = ok && io.WriteUInt32BE(size) && io.Write(type, 4) && WriteVersionAndFlags(io, version, flags);
    return ok && !io.HasError();
}

bool CBaseMediaBoxBasicWriter::WriteLargeBoxHeader(IO::CFileIO& io, const char* type, uint64_t size,
                                                   uint64_t* startOut, uint8_t version, uint32_t flags)
{
    if (m_suppressWrites != 0)
    {
        return !io.HasError();
    }
    bool ok = startOut == nullptr || io.GetPosition(*startOut);
    // A size field of 1 marks a large box, whose real 64-bit size follows the type.
    ok = ok && io.WriteUInt32BE(1) && io.Write(type, 4) && io.WriteUInt64BE(size) &&
         WriteVersionAndFlags(io, version, flags);
    return ok && !io.HasError();
}

bool CBaseMediaBoxBasicWriter::PatchBoxSize(IO::CFileIO& io, uint64_t start)
{
    if (m_suppressWrites != 0)
    {
        return !io.HasError();
    }
    uint64_t end = 0;
    // The size is end - start. Example: a header at 100 with the file now at 180 gets 80 written
    // at 100, and the file goes back to 180 so writing continues after the box.
    bool ok = io.GetPosition(end) && io.SetPosition(start) &&
              io.WriteUInt32BE(static_cast<uint32_t>(end - start)) && io.SetPosition(end);
    return ok && !io.HasError();
}

bool CBaseMediaBoxBasicWriter::PatchLargeBoxSize(IO::CFileIO& io, uint64_t start)
{
    if (m_suppressWrites != 0)
    {
        return !io.HasError();
    }
    uint64_t end = 0;
    // start + 8 skips the 32-bit marker and the type and lands on the 64-bit size field.
    bool ok = io.GetPosition(end) && io.SetPosition(start + 8) && io.WriteUInt64BE(end - start) &&
              io.SetPosition(end);
    return ok && !io.HasError();
}

void WritePascalString(uint8_t* out, uint32_t bufferSize, const char* text)
{
    const size_t slen = std::strlen(text);
    MMF_ASSERT(slen + 1 < bufferSize);
    // Writes only the length byte and the characters, with no terminator.
    out[0] = static_cast<uint8_t>(slen);
    std::memcpy(out + 1, text, slen);
}

bool CBaseMediaBoxBasicReader::CheckDepth(uint32_t depth)
{
    // A depth equal to the limit still passes.
    if (depth <= m_depthLimit)
    {
        return true;
    }
    if (m_errors != nullptr)
    {
        m_errors->SetError(17, 0);
    }
    return false;
}

bool CBaseMediaBoxBasicReader::ReadBoxHeader(IO::CFileIO& io, char* typeOut, uint64_t* sizeOut,
                                             uint32_t* headerSizeOut, uint64_t remaining)
{
    return ReadBoxHeaderEx(io, typeOut, sizeOut, headerSizeOut, remaining, nullptr);
}

bool CBaseMediaBoxBasicReader::ReadBoxHeaderEx(IO::CFileIO& io, char* typeOut, uint64_t* sizeOut,
                                               uint32_t* headerSizeOut, uint64_t remaining, bool* tooShortOut)
{
    if (tooShortOut != nullptr)
    {
        *tooShortOut = false;
    }
    // When fewer than 8 bytes remain, fits stays false and nothing is read, so the too-short path
    // is taken with the file left where it was.
    bool fits = false;
    if (remaining >= 8)
    {
        uint32_t size32 = 0;
        if (!io.ReadUInt32BE(size32) || !io.Read(typeOut, 4))
        {
            return false;
        }
        uint64_t size = size32;
        uint32_t headerSize = 8;
        if (size32 == 1)
        {
            // A large header needs 16 bytes. With fewer, the size is set to 0 so that the fit test
            // below fails.
            if (remaining < 16)
            {
                size = 0;  // does not fit
            }
            else if (!io.ReadUInt64BE(size))
            {
                return false;
            }
            headerSize = 16;
        }
        // The size includes the header and must lie within what remains. Example: with remaining
        // 100, a size of 8 is an empty box and is accepted, while 4, 0 or 120 are refused.
        fits = size >= headerSize && size <= remaining;
        if (fits)
        {
            *sizeOut = size;
            if (headerSizeOut != nullptr)
            {
                *headerSizeOut = headerSize;
            }
            return true;
        }
    }
    // With tooShortOut the caller decides what a short header means, so no error is recorded.
    if (tooShortOut != nullptr)
    {
        *tooShortOut = true;
    }
    else if (m_errors != nullptr)
    {
        m_errors->SetError(400, 0);
    }
    return false;
}

bool CBaseMediaBoxBasicReader::ReadBoxes(IO::CFileIO& io, void* context, uint64_t start, uint64_t length,
                                         uint32_t depth)
{
    if (!CheckDepth(depth))
    {
        return false;
    }
    bool result = true;
    uint64_t offset = 0;
    while (result && offset < length)
    {
        SBoxPathElement box{};
        uint64_t size = 0;
        uint32_t headerSize = 0;
        bool tooShort = false;
        // The remaining count passed is length - offset, so no box may reach past the range.
        if (!ReadBoxHeaderEx(io, box.type, &size, &headerSize, length - offset, &tooShort))
        {
            if (!tooShort)
            {
                return false;  // the I/O object keeps its error
            }
            // A lenient walk skips the short tail by seeking to the range's end and succeeds. A
            // strict walk answers false.
            return m_lenient && io.SetPosition(start + length);
        }
        // Example: with start 1000, offset 24 and an 8-byte header, the payload starts at 1032 and
        // is size - 8 bytes long.
        box.payloadPosition = start + offset + headerSize;
        box.headerSize = headerSize;
        box.payloadSize = size - headerSize;
        result = HandleBox(context, box, depth);
        // offset grows by the header's size and not by the file's position, so the next header
        // read lines up only if HandleBox left the file at this box's end.
        offset += size;
    }
    return result;
}

// The base handler reads nothing and answers true; subclasses override it.
bool CBaseMediaBoxBasicReader::HandleBox(void*, const SBoxPathElement&, uint32_t)
{
    return true;
}

} // namespace IsoBaseMediaObjects
} // namespace MMF
