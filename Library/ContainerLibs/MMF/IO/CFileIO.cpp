/*
 * Implements the behaviour every CFileIO shares: building and destroying a chain of objects, the
 * failed state each object keeps, and the one-byte and multi-byte integer reads and writes.
 * Integers of 2, 3, 4 or 8 bytes are laid out little- or big-endian in a local byte array and
 * passed to the virtual Write, or decoded after the virtual Read through ReadBytes. A subclass
 * therefore gets every typed call by implementing only the raw transfer. Error queries walk the
 * chain and stop at the first object that holds a code.
 */
#include "Library/ContainerLibs/MMF/IO/CFileIO.h"

#include <cstring>

#include "Library/ContainerLibs/MMF/MMFAlloc.h"
#include "Library/ContainerLibs/MMF/MMFAssert.h"

namespace MMF
{
namespace IO
{
namespace
{
// Stores the low `width` bytes of value, least significant first, and drops higher bytes; for
// example 0x010203 with width 3 gives 03 02 01.
void PutLE(uint8_t* out, uint64_t value, uint32_t width)
{
    for (uint32_t i = 0; i < width; ++i) out[i] = static_cast<uint8_t>(value >> (8 * i));
}

// Same bytes, most significant first: 0x010203 with width 3 gives 01 02 03.
void PutBE(uint8_t* out, uint64_t value, uint32_t width)
{
    for (uint32_t i = 0; i < width; ++i) out[i] = static_cast<uint8_t>(value >> (8 * (width - 1 - i)));
}

// Inverse of PutLE; width stays at most 8, since every caller passes 2, 3, 4 or 8.
uint64_t GetLE(const uint8_t* in, uint32_t width)
{
    uint64_t value = 0;
    for (uint32_t i = 0; i < width; ++i) value |= static_cast<uint64_t>(in[i]) << (8 * i);
    return value;
}

// Shifts the sum left one byte per input byte, so 01 02 03 gives 0x010203.
uint64_t GetBE(const uint8_t* in, uint32_t width)
{
    uint64_t value = 0;
    for (uint32_t i = 0; i < width; ++i) value = (value << 8) | in[i];
    return value;
}

// Copies bit 23 into the top byte; for example 0xFFFFFE becomes 0xFFFFFFFE, which is -2, while
// 0x7FFFFF stays 8388607.
int32_t SignExtend24(uint64_t value)
{
    uint32_t v = static_cast<uint32_t>(value) & 0xFFFFFFu;
    if (v & 0x800000u) v |= 0xFF000000u;
    return static_cast<int32_t>(v);
}
} // namespace

// A generic object with no error reporting and no next object.
CFileIO::CFileIO() : CFileIO(FILE_IO_KIND_GENERIC, nullptr, nullptr) {}

CFileIO::CFileIO(uint32_t kind, CErrorReporting* errors, CFileIO* next)
    : m_kind(kind),
      m_errorReporting(errors),
      m_next(next),
      m_error(false),
      m_errorCode(0),
      m_errorDetail(0),
      m_forwardReading(true)
{
}

// m_next is cleared before the delete, so this object never points at an object being destroyed.
// That object's destructor frees its own next in turn, so the whole chain below goes.
CFileIO::~CFileIO()
{
    if (m_next != nullptr)
    {
        CFileIO* next = m_next;
        m_next = nullptr;
        MMF_DELETE(next);
    }
}

// Always returns false so callers can end with `return Fail(...)`.
bool CFileIO::Fail(uint32_t code, int32_t detail)
{
    m_error = true;
    m_errorCode = code;
    m_errorDetail = detail;
    ReportError(code, detail);
    return false;
}

CFileIO* CFileIO::ErrorHolder()
{
    CFileIO* object = this;
    while (object->m_errorCode == 0 && object->m_next != nullptr) object = object->m_next;
    return object;
}

void CFileIO::GetLastError(uint32_t* code, int32_t* detail)
{
    CFileIO* holder = ErrorHolder();
    if (code != nullptr) *code = holder->m_errorCode;
    if (detail != nullptr) *detail = holder->m_errorDetail;
}

void CFileIO::GetErrorInfo(uint32_t* kind, uint32_t* code, int32_t* detail)
{
    CFileIO* holder = ErrorHolder();
    if (kind != nullptr) *kind = holder->m_kind;
    if (code != nullptr) *code = holder->m_errorCode;
    if (detail != nullptr) *detail = holder->m_errorDetail;
}

void CFileIO::ClearError()
{
    m_error = false;
    // m_errorDetail is left as it was.
    m_errorCode = 0;
}

void CFileIO::ReportError(uint32_t code, int32_t detail)
{
    // Without an error-reporting object the error stays only in this object; the detail is passed
    // on as unsigned.
    if (m_errorReporting != nullptr) m_errorReporting->SetError(code, static_cast<uint32_t>(detail));
}

CFileIO* CFileIO::FindByKind(uint32_t kind)
{
    if (m_kind == kind) return this;
    // Searches this object first, then down the chain; null when no object has that kind.
    return m_next != nullptr ? m_next->FindByKind(kind) : nullptr;
}

void CFileIO::Release()
{
    // Only an override may destroy an object this way; reaching the base version is a strong
    // assertion.
    MMFStrongAssertFailed("Library/ContainerLibs/MMF/IO/BaseIo", 409);
}

bool CFileIO::WriteUInt8(uint8_t value)
{
    return Write(&value, 1);
}

bool CFileIO::WriteInt8(int8_t value)
{
    return Write(&value, 1);
}

bool CFileIO::WriteChar(char value)
{
    return Write(&value, 1);
}

bool CFileIO::ReadUInt8(uint8_t& value)
{
    return Read(&value, 1);
}

bool CFileIO::ReadInt8(int8_t& value)
{
    return Read(&value, 1);
}

bool CFileIO::ReadChar(char& value)
{
    return Read(&value, 1);
}

bool CFileIO::WriteFill(uint8_t value, uint32_t count)
{
    uint8_t block[8];
    memset(block, value, sizeof(block));
    bool ok = true;
    // Count 19 gives two writes of 8 bytes and one of 3. The loop stops at the first failed write,
    // and count 0 writes nothing and returns true.
    for (uint32_t i = 0; i < count / 8 && ok; ++i) ok = Write(block, 8);
    if (ok && count % 8 != 0) ok = Write(block, count % 8);
    return ok;
}

// The value goes through uint64_t, so a negative signed value is sign-extended first and then cut
// to `width` bytes; for example, WriteInt24LE(-1) writes FF FF FF.
#define MMF_TYPED_WRITE(name, type, width, put)                                                                  \
    bool CFileIO::name(type value)                                                                             \
    {                                                                                                          \
        uint8_t bytes[8];                                                                                      \
        put(bytes, static_cast<uint64_t>(value), width);                                                      \
        return Write(bytes, width);                                                                           \
    }

// The 24-bit writers drop the top byte of their 32-bit value.
MMF_TYPED_WRITE(WriteUInt16LE, uint16_t, 2, PutLE)
MMF_TYPED_WRITE(WriteInt16LE, int16_t, 2, PutLE)
MMF_TYPED_WRITE(WriteUInt24LE, uint32_t, 3, PutLE)
MMF_TYPED_WRITE(WriteInt24LE, int32_t, 3, PutLE)
MMF_TYPED_WRITE(WriteUInt32LE, uint32_t, 4, PutLE)
MMF_TYPED_WRITE(WriteInt32LE, int32_t, 4, PutLE)
MMF_TYPED_WRITE(WriteUInt64LE, uint64_t, 8, PutLE)
MMF_TYPED_WRITE(WriteInt64LE, int64_t, 8, PutLE)
MMF_TYPED_WRITE(WriteUInt16BE, uint16_t, 2, PutBE)
MMF_TYPED_WRITE(WriteInt16BE, int16_t, 2, PutBE)
MMF_TYPED_WRITE(WriteUInt24BE, uint32_t, 3, PutBE)
MMF_TYPED_WRITE(WriteInt24BE, int32_t, 3, PutBE)
MMF_TYPED_WRITE(WriteUInt32BE, uint32_t, 4, PutBE)
MMF_TYPED_WRITE(WriteInt32BE, int32_t, 4, PutBE)
MMF_TYPED_WRITE(WriteUInt64BE, uint64_t, 8, PutBE)
MMF_TYPED_WRITE(WriteInt64BE, int64_t, 8, PutBE)
#undef MMF_TYPED_WRITE

#define MMF_TYPED_READ(name, type, width, get, convert)                                                          \
    bool CFileIO::name(type& value)                                                                            \
    {                                                                                                          \
        uint8_t bytes[8];                                                                                      \
        if (!ReadBytes(bytes, width)) return false;                                                           \
        value = static_cast<type>(convert(get(bytes, width)));                                                \
        return true;                                                                                           \
    }
#define MMF_AS_IS(v) (v)

MMF_TYPED_READ(ReadUInt16LE, uint16_t, 2, GetLE, MMF_AS_IS)
MMF_TYPED_READ(ReadInt16LE, int16_t, 2, GetLE, MMF_AS_IS)
MMF_TYPED_READ(ReadUInt24LE, uint32_t, 3, GetLE, MMF_AS_IS)
MMF_TYPED_READ(ReadInt24LE, int32_t, 3, GetLE, SignExtend24)
MMF_TYPED_READ(ReadUInt32LE, uint32_t, 4, GetLE, MMF_AS_IS)
MMF_TYPED_READ(ReadInt32LE, int32_t, 4, GetLE, MMF_AS_IS)
MMF_TYPED_READ(ReadUInt64LE, uint64_t, 8, GetLE, MMF_AS_IS)
MMF_TYPED_READ(ReadInt64LE, int64_t, 8, GetLE, MMF_AS_IS)
MMF_TYPED_READ(ReadUInt16BE, uint16_t, 2, GetBE, MMF_AS_IS)
MMF_TYPED_READ(ReadInt16BE, int16_t, 2, GetBE, MMF_AS_IS)
MMF_TYPED_READ(ReadUInt24BE, uint32_t, 3, GetBE, MMF_AS_IS)
MMF_TYPED_READ(ReadInt24BE, int32_t, 3, GetBE, SignExtend24)
MMF_TYPED_READ(ReadUInt32BE, uint32_t, 4, GetBE, MMF_AS_IS)
MMF_TYPED_READ(ReadInt32BE, int32_t, 4, GetBE, MMF_AS_IS)
MMF_TYPED_READ(ReadUInt64BE, uint64_t, 8, GetBE, MMF_AS_IS)
MMF_TYPED_READ(ReadInt64BE, int64_t, 8, GetBE, MMF_AS_IS)
#undef MMF_TYPED_READ
#undef MMF_AS_IS
} // namespace IO
} // namespace MMF
