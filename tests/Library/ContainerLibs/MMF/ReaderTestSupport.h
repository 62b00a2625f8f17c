/*
 * Builds big-endian byte strings for boxes in both the 32-bit size form and the 64-bit large form,
 * plus ready-made mvhd and ftyp boxes. The bytes are then either written to disk through stdio or
 * loaded into a memory file that is read from its start. Every helper returns a new string, so
 * larger boxes are built by nesting calls and joining the results.
 */
#pragma once

// Small files for the reader's tests: boxes built as byte strings, written
// to disk or held in a memory file.

#include <cstdint>
#include <cstdio>
#include <string>

#include "Library/ContainerLibs/MMF/IO/CMemoryFileIO.h"
#include "Library/ContainerLibs/MMF/MMFAlloc.h"

namespace ReaderTest
{
inline std::string U8(uint32_t v) { return std::string(1, static_cast<char>(v & 0xFF)); }
// Writes the most significant byte first, so 0x01020304 becomes 01 02 03 04.
inline std::string U32(uint32_t v)
{
    std::string s;
    for (int shift = 24; shift >= 0; shift -= 8) s += static_cast<char>((v >> shift) & 0xFF);
    return s;
}
inline std::string U64(uint64_t v) { return U32(static_cast<uint32_t>(v >> 32)) + U32(static_cast<uint32_t>(v)); }

// The size counts the 8-byte header, so a 4-byte payload gives size 12.
inline std::string Box(const char* type, const std::string& payload)
{
    return U32(static_cast<uint32_t>(8 + payload.size())) + std::string(type, 4) + payload;
}

inline std::string LargeBox(const char* type, const std::string& payload)
{
    // A size field of 1 means a 64-bit size follows the type, so the header is 16 bytes and the
    // size counts all of them.
    return U32(1) + std::string(type, 4) + U64(16 + payload.size()) + payload;
}

// mvhd version 0 or 1 with the times and scale, padded to its full size.
inline std::string Mvhd(uint32_t version, uint64_t creation, uint64_t modification, uint32_t scale)
{
    // The version sits in the top byte of the first word, with flags 0; version 0 keeps only the
    // low 32 bits of each time.
    std::string payload = U32(version << 24);
    if (version == 1)
        payload += U64(creation) + U64(modification) + U32(scale) + U64(0);
    else
        payload += U32(static_cast<uint32_t>(creation)) + U32(static_cast<uint32_t>(modification)) + U32(scale) +
                   U32(0);
    payload += std::string(80, '\0');
    return Box("mvhd", payload);
}

inline std::string Ftyp() { return Box("ftyp", std::string("isom") + U32(512) + "isomiso2"); }

// Returns true only when every byte was written and the close succeeded; the file is closed even
// after a short write.
inline bool WriteFile(const std::string& path, const std::string& bytes)
{
    FILE* f = fopen(path.c_str(), "wb");
    if (f == nullptr) return false;
    bool ok = fwrite(bytes.data(), 1, bytes.size(), f) == bytes.size();
    return fclose(f) == 0 && ok;
}

// A memory file holding bytes, positioned at 0.
class CMemoryFile
{
public:
    explicit CMemoryFile(const std::string& bytes, MMF::CErrorReporting* errors)
        : m_allocator(0, errors), m_io(4096, &m_allocator, errors)
    {
        // An empty string skips the write, and the position goes back to 0 because writing moves
        // it.
        if (!bytes.empty()) m_io.Write(bytes.data(), static_cast<uint32_t>(bytes.size()));
        m_io.SetPosition(0);
    }
    MMF::IO::CMemoryFileIO& Io() { return m_io; }

private:
    // Declared before m_io, so it already exists when m_io is given its address, and it is
    // destroyed after m_io.
    MMF::CBasicAllocator m_allocator;
    MMF::IO::CMemoryFileIO m_io;
};
} // namespace ReaderTest
