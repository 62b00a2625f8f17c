#pragma once

// The one byte-stream interface of the ISO media library. Objects may wrap
// and own a next object (a buffered object over a POSIX file); error queries
// and FindByKind walk that chain towards the innermost object. Every bool
// result means success. Once an object is in the failed state its guarded
// operations fail without touching the resource until ClearError or Close.

#include <cstdint>

#include "Library/ContainerLibs/MMF/MMFErrors.h"

namespace MMF
{
// Bases of the file objects; they carry no data.
class CMMFFileIO
{
};

namespace IO
{
class CBaseIO
{
};

enum EFileIOKind : uint32_t
{
    FILE_IO_KIND_GENERIC = 0,
    FILE_IO_KIND_FS = 1,
    FILE_IO_KIND_BUFFER = 2,
    FILE_IO_KIND_MEMORY = 3,
};

enum EFileAccessType : uint32_t
{
    FILE_ACCESS_READ = 0,
    FILE_ACCESS_READ_WRITE = 1,
    FILE_ACCESS_READ_WRITE_NEW = 2,
    FILE_ACCESS_APPEND = 3,
    FILE_ACCESS_APPEND_NEW = 4,
};

// ControlHandle operations.
enum : uint32_t
{
    FILE_HANDLE_RELEASE = 1,
    FILE_HANDLE_REOPEN = 2,
};

class CFileIO : public CMMFFileIO, public CBaseIO
{
public:
    CFileIO();
    CFileIO(uint32_t kind, CErrorReporting* errors, CFileIO* next);
    // Destroys and frees the next object, if still set.
    virtual ~CFileIO();
    CFileIO(const CFileIO&) = delete;
    CFileIO& operator=(const CFileIO&) = delete;

    virtual bool Write(const void* data, uint32_t length) = 0;
    // Reading fewer bytes than asked is a failure.
    virtual bool Read(void* buffer, uint32_t length) = 0;
    virtual bool Flush() = 0;
    virtual bool SetPosition(uint64_t position) = 0;
    virtual bool Skip(int64_t distance) = 0;
    virtual bool GetPosition(uint64_t& position) = 0;
    virtual bool GetSize(uint64_t& size) = 0;
    // The code and detail of the first object along the chain that holds a
    // code (or of the innermost one); null pointers are skipped.
    virtual void GetLastError(uint32_t* code, int32_t* detail);
    virtual bool HasError() { return m_error; }
    // Clears the failed state and the code; the detail stays.
    virtual void ClearError();

    virtual bool WriteUInt8(uint8_t value);
    virtual bool WriteInt8(int8_t value);
    virtual bool WriteChar(char value);
    virtual bool ReadUInt8(uint8_t& value);
    virtual bool ReadInt8(int8_t& value);
    virtual bool ReadChar(char& value);
    // count bytes of value, written 8 at a time.
    virtual bool WriteFill(uint8_t value, uint32_t count);
    virtual bool WriteUInt16LE(uint16_t value);
    virtual bool WriteInt16LE(int16_t value);
    virtual bool WriteUInt24LE(uint32_t value);
    virtual bool WriteInt24LE(int32_t value);
    virtual bool WriteUInt32LE(uint32_t value);
    virtual bool WriteInt32LE(int32_t value);
    virtual bool WriteUInt64LE(uint64_t value);
    virtual bool WriteInt64LE(int64_t value);
    virtual bool ReadUInt16LE(uint16_t& value);
    virtual bool ReadInt16LE(int16_t& value);
    virtual bool ReadUInt24LE(uint32_t& value);
    virtual bool ReadInt24LE(int32_t& value);
    virtual bool ReadUInt32LE(uint32_t& value);
    virtual bool ReadInt32LE(int32_t& value);
    virtual bool ReadUInt64LE(uint64_t& value);
    virtual bool ReadInt64LE(int64_t& value);
    virtual bool WriteUInt16BE(uint16_t value);
    virtual bool WriteInt16BE(int16_t value);
    virtual bool WriteUInt24BE(uint32_t value);
    virtual bool WriteInt24BE(int32_t value);
    virtual bool WriteUInt32BE(uint32_t value);
    virtual bool WriteInt32BE(int32_t value);
    virtual bool WriteUInt64BE(uint64_t value);
    virtual bool WriteInt64BE(int64_t value);
    virtual bool ReadUInt16BE(uint16_t& value);
    virtual bool ReadInt16BE(int16_t& value);
    virtual bool ReadUInt24BE(uint32_t& value);
    virtual bool ReadInt24BE(int32_t& value);
    virtual bool ReadUInt32BE(uint32_t& value);
    virtual bool ReadInt32BE(int32_t& value);
    virtual bool ReadUInt64BE(uint64_t& value);
    virtual bool ReadInt64BE(int64_t& value);

    // Destroys and frees the object; only the buffered object has it, on
    // every other object it is a strong assertion.
    virtual void Release();
    virtual bool SetAccessType(EFileAccessType type) = 0;
    virtual bool SetBypass(bool bypass) = 0;
    virtual bool Close() = 0;
    virtual bool ControlHandle(uint32_t operation, const uint32_t* maskAndValue) = 0;
    virtual void SetForwardReading(bool forward) { m_forwardReading = forward; }
    virtual bool IsForwardReading() { return m_forwardReading; }
    virtual CFileIO* FindByKind(uint32_t kind);
    virtual bool SetSize(uint64_t size) = 0;
    virtual void GetErrorInfo(uint32_t* kind, uint32_t* code, int32_t* detail);
    virtual void ReportError(uint32_t code, int32_t detail);

    uint32_t GetKind() const { return m_kind; }
    CFileIO* GetNext() const { return m_next; }

protected:
    // Enters the failed state with code and detail and reports them.
    bool Fail(uint32_t code, int32_t detail);
    // The object where the error walk stops.
    CFileIO* ErrorHolder();
    bool ReadBytes(uint8_t* bytes, uint32_t length) { return Read(bytes, length); }

    uint32_t m_kind;
    CErrorReporting* m_errorReporting;
    CFileIO* m_next;
    bool m_error;
    uint32_t m_errorCode;
    int32_t m_errorDetail;
    bool m_forwardReading;
};
} // namespace IO
} // namespace MMF
