#pragma once

// A file object in front of another one that turns many small reads and
// writes into few large transfers aligned to the window alignment. The
// buffer keeps one window of the file; inside it one contiguous valid range
// holds file data, dirty when the next object does not have it yet. Requests
// larger than the room in the buffer move whole multiples of the buffer size
// straight between the caller and the next object. It starts in bypass (every
// operation goes to the next object); the owner switches buffering on once the
// next object is open. Dirty data is written by Flush, Close, a move of the
// window or SetBypass(true); the destructor does not write it.

#include "Library/ContainerLibs/MMF/IO/CFileIO.h"
#include "Library/ContainerLibs/MMF/MMFAlloc.h"

namespace MMF
{
namespace IO
{
class CFileBufferIOObject : public CFileIO
{
public:
    CFileBufferIOObject(void* buffer, uint32_t bufferSize, CAllocator* allocator, uint32_t bufferAlign,
                        bool keepNext, CErrorReporting* errors, CFileIO* next);
    ~CFileBufferIOObject() override;

    // Allocates the buffer when none is set; false (no error state) when the
    // memory was not obtained.
    bool EnsureBuffer();
    // A caller's buffer (borrowed); an owned buffer is freed first.
    bool SetBuffer(void* buffer, uint32_t bufferSize);
    // A new owned buffer of that size; while buffering the window is laid
    // anew at the position. Without memory the present buffer stays (false);
    // an object that had none goes to bypass.
    bool ChangeBufferSize(uint32_t bufferSize);
    // Drops what the buffer holds, written or not, clears the failed state
    // of this object and the next one and goes on at `position`: the way
    // back after a write that the next object refused.
    bool DiscardBuffer(uint64_t position);
    bool FlushBuffer();
    bool HasBuffer() const { return m_buffer != nullptr; }
    bool IsBypass() const { return m_bypass; }

    bool Write(const void* data, uint32_t length) override;
    bool Read(void* buffer, uint32_t length) override;
    bool Flush() override;
    bool SetPosition(uint64_t position) override;
    bool Skip(int64_t distance) override;
    bool GetPosition(uint64_t& position) override;
    bool GetSize(uint64_t& size) override;
    void Release() override;
    bool SetAccessType(EFileAccessType type) override;
    bool SetBypass(bool bypass) override;
    bool Close() override;
    bool ControlHandle(uint32_t operation, const uint32_t* maskAndValue) override;
    bool SetSize(uint64_t size) override;

private:
    bool WriteAt(uint64_t offset, const void* data, uint32_t length);
    bool ReadAt(uint64_t offset, void* data, uint32_t length);
    bool SeekUnderlying(uint64_t offset);
    bool ReadBuffered(uint8_t* out, uint32_t length, bool readAhead);
    bool BufferedWrite(const uint8_t* data, uint32_t length);
    bool BufferedRead(uint8_t* out, uint32_t length);
    bool BufferedSetPosition(uint64_t target);
    void LayWindow(uint64_t target);
    void MoveWindowForward(uint64_t by);
    uint64_t Position() const { return m_windowStart + m_cursor; }
    uint64_t ValidEnd() const { return m_windowStart + m_validStart + m_validLength; }
    uint64_t ObjectSize() const;
    void FreeOwnedBuffer();
    // A read of the next object failed: bytes of an HTTP file that are not
    // fetched yet (MMF_ERROR_HTTP_FILE) are read again by a later call, so
    // the window forgets what it held; any other failure sets the failed
    // state.
    bool ReadFailed();
    // Sets the failed state after a failure of the next object.
    bool NextFailed()
    {
        m_error = true;
        return false;
    }

    bool m_bypass;
    uint8_t* m_buffer;
    uint32_t m_bufferSize;
    uint32_t m_bufferAlign;
    bool m_bufferOwned;
    CAllocator* m_allocator;
    uint64_t m_knownSize;
    uint64_t m_nextPosition;
    uint64_t m_windowStart;
    uint32_t m_cursor;
    uint32_t m_validStart;
    uint32_t m_validLength;
    bool m_dirty;
    bool m_keepNext;
};
} // namespace IO
} // namespace MMF
