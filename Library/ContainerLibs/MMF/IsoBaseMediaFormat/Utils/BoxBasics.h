#pragma once

#include "Library/ContainerLibs/MMF/IsoBaseMediaFormat/Utils/BoxTypes.h"
#include "Library/ContainerLibs/MMF/IO/CFileIO.h"

#include <cstdint>

namespace MMF {
namespace IsoBaseMediaObjects {

// Version value that writes a plain box header without version and flags.
constexpr uint8_t kNoBoxVersion = 0xFF;

// Writes box headers and patches a box's size once its body is written.
class CBaseMediaBoxBasicWriter
{
public:
    CBaseMediaBoxBasicWriter() : m_suppressWrites(0) {}
    virtual ~CBaseMediaBoxBasicWriter() = default;

    // Each answers true when the I/O object reports no error afterwards.
    // startOut (may be null) receives the position of the header.
    virtual bool WriteBoxHeader(IO::CFileIO& io, const char* type, uint32_t size, uint64_t* startOut,
                                uint8_t version = kNoBoxVersion, uint32_t flags = 0);
    virtual bool WriteLargeBoxHeader(IO::CFileIO& io, const char* type, uint64_t size, uint64_t* startOut,
                                     uint8_t version = kNoBoxVersion, uint32_t flags = 0);
    // Writes the size of the box that starts at `start` and ends at the
    // current position, then returns to that end.
    virtual bool PatchBoxSize(IO::CFileIO& io, uint64_t start);
    virtual bool PatchLargeBoxSize(IO::CFileIO& io, uint64_t start);

protected:
    // Non-zero: headers and patches write nothing.
    uint32_t m_suppressWrites;
};

// One length byte and the characters, no terminator; the text must leave
// room for the length byte and one more in `out`.
void WritePascalString(uint8_t* out, uint32_t bufferSize, const char* text);

// Reads box headers and walks the boxes of a byte range.
class CBaseMediaBoxBasicReader
{
public:
    CBaseMediaBoxBasicReader() : m_errors(nullptr), m_depthLimit(kMaxBoxPathSize), m_lenient(true) {}
    explicit CBaseMediaBoxBasicReader(CErrorReporting* errors)
        : m_errors(errors), m_depthLimit(kMaxBoxPathSize), m_lenient(true)
    {
    }
    virtual ~CBaseMediaBoxBasicReader() = default;

    // True up to the depth limit; beyond it error 17.
    virtual bool CheckDepth(uint32_t depth);
    // A header that does not fit in `remaining` bytes is error 400.
    virtual bool ReadBoxHeader(IO::CFileIO& io, char* typeOut, uint64_t* sizeOut, uint32_t* headerSizeOut,
                               uint64_t remaining);
    // With tooShortOut a header that does not fit sets it and reports nothing.
    virtual bool ReadBoxHeaderEx(IO::CFileIO& io, char* typeOut, uint64_t* sizeOut, uint32_t* headerSizeOut,
                                 uint64_t remaining, bool* tooShortOut);
    // Hands every box of [start, start + length) to HandleBox; the file must
    // stand at start. Trailing bytes too short for a box end a lenient walk
    // at the range's end.
    virtual bool ReadBoxes(IO::CFileIO& io, void* context, uint64_t start, uint64_t length, uint32_t depth);
    // The per-box handler: false stops the walk. It must leave the file at
    // the box's end (payload position + payload size).
    virtual bool HandleBox(void* context, const SBoxPathElement& box, uint32_t depth);

    void SetLenient(bool lenient) { m_lenient = lenient; }

protected:
    CErrorReporting* m_errors;
    uint32_t m_depthLimit;
    bool m_lenient;
};

} // namespace IsoBaseMediaObjects
} // namespace MMF
