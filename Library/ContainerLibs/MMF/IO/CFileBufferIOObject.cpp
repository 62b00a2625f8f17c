/*
 * Puts a buffer between callers and a next CFileIO object, so that reads and writes reach it in
 * windows aligned to m_bufferAlign. The buffer mirrors the window starting at m_windowStart;
 * m_cursor is the position's offset in it, m_validStart and m_validLength mark the bytes that hold
 * file data, and m_dirty marks them as not yet written, which FlushBuffer does before the window
 * moves. m_nextPosition spares seeks on the next object and m_knownSize follows its size. In
 * bypass, where the object starts, calls go straight to the next object. Most calls answer false
 * at once while m_error is set; DiscardBuffer and Close clear it.
 */
#include "Library/ContainerLibs/MMF/IO/CFileBufferIOObject.h"

#include <cstring>

#include "Library/ContainerLibs/MMF/MMFAssert.h"

namespace MMF
{
namespace IO
{
CFileBufferIOObject::CFileBufferIOObject(void* buffer, uint32_t bufferSize, CAllocator* allocator,
                                         uint32_t bufferAlign, bool keepNext, CErrorReporting* errors, CFileIO* next)
    : CFileIO(FILE_IO_KIND_BUFFER, errors, next),
      m_bypass(true),
      m_buffer(static_cast<uint8_t*>(buffer)),
      m_bufferSize(bufferSize),
      m_bufferAlign(bufferAlign),
      m_bufferOwned(false),
      m_allocator(allocator),
      m_knownSize(0),
      m_nextPosition(0),
      m_windowStart(0),
      m_cursor(0),
      m_validStart(0),
      m_validLength(0),
      m_dirty(false),
      m_keepNext(keepNext)
{
    MMF_ASSERT((buffer != nullptr) || (allocator != nullptr));
    MMF_ASSERT(next != nullptr);
    MMF_ASSERT(bufferAlign > 0);
    MMF_ASSERT((bufferSize % bufferAlign) == 0);
}

CFileBufferIOObject::~CFileBufferIOObject()
{
    // With keepNext the pointer to the next object is cleared first; only an owned buffer is
    // freed.
    if (m_keepNext) m_next = nullptr;
    FreeOwnedBuffer();
}

void CFileBufferIOObject::FreeOwnedBuffer()
{
    if (m_bufferOwned && m_buffer != nullptr) m_allocator->Free(m_buffer, __FILE__, __LINE__);
    if (m_bufferOwned) m_buffer = nullptr;
    m_bufferOwned = false;
}

void CFileBufferIOObject::Release()
{
    MMF_DELETE(this);
}

bool CFileBufferIOObject::SetAccessType(EFileAccessType /*type*/)
{
    MMF_ASSERT(0);
    return false;
}

bool CFileBufferIOObject::EnsureBuffer()
{
    if (m_buffer != nullptr) return true;
    void* buffer = nullptr;
    // Alloc answering 1 is success; a buffer already set is kept.
    bool ok = m_allocator != nullptr && m_bufferSize != 0 &&
              m_allocator->Alloc(m_bufferSize, &buffer, __FILE__, __LINE__) == 1 && buffer != nullptr;
    m_buffer = ok ? static_cast<uint8_t*>(buffer) : nullptr;
    m_bufferOwned = ok;
    return ok;
}

bool CFileBufferIOObject::SetBuffer(void* buffer, uint32_t bufferSize)
{
    if (m_error) return false;
    MMF_ASSERT((bufferSize % m_bufferAlign) == 0);
    // Keeping the present buffer under a larger size would write past it.
    if (buffer == nullptr && (m_buffer == nullptr || bufferSize > m_bufferSize || bufferSize == 0)) return false;
    if (!m_bypass && !FlushBuffer()) return NextFailed();
    if (buffer != nullptr)
    {
        FreeOwnedBuffer();
        m_buffer = static_cast<uint8_t*>(buffer);
    }
    m_bufferSize = bufferSize;
    m_validStart = m_validLength = 0;
    m_dirty = false;
    if (!m_bypass) LayWindow(Position());
    m_error = false;
    return true;
}

bool CFileBufferIOObject::ChangeBufferSize(uint32_t bufferSize)
{
    if (m_error) return false;
    if (bufferSize == m_bufferSize && m_buffer != nullptr) return true;
    MMF_ASSERT((bufferSize % m_bufferAlign) == 0);
    MMF_ASSERT(m_allocator != nullptr);
    // The new buffer is had before the present one goes: without memory the
    // object goes on with the buffer it has.
    void* fresh = nullptr;
    const bool allocated = bufferSize != 0 && m_allocator->Alloc(bufferSize, &fresh, __FILE__, __LINE__) == 1 &&
                           fresh != nullptr;
    // Without the new buffer, an existing one stays and nothing changes; only an object with no
    // buffer at all goes on to fall into bypass below.
    if (!allocated && m_buffer != nullptr) return false;
    if (!m_bypass && !FlushBuffer())
    {
        if (allocated) m_allocator->Free(fresh, __FILE__, __LINE__);
        return NextFailed();
    }
    uint64_t position = Position();
    FreeOwnedBuffer();
    m_buffer = static_cast<uint8_t*>(fresh);
    m_bufferOwned = allocated;
    m_bufferSize = bufferSize;
    m_validStart = m_validLength = 0;
    m_dirty = false;
    if (!allocated)
    {
        // No buffer to work in: the next object takes over at our position.
        if (!m_bypass)
        {
            m_bypass = true;
            if (!SeekUnderlying(position)) NextFailed();
        }
        // False tells the caller that no buffer was set, although the object goes on unbuffered.
        return false;
    }
    if (!m_bypass) LayWindow(position);
    return true;
}

bool CFileBufferIOObject::DiscardBuffer(uint64_t position)
{
    // Drops the buffered bytes without writing them, clears this object's and the next object's
    // errors, and takes the size and the position afresh from the next object.
    m_validStart = m_validLength = 0;
    m_dirty = false;
    m_error = false;
    m_errorCode = 0;
    m_next->ClearError();
    if (!m_next->GetSize(m_knownSize)) return NextFailed();
    if (!m_next->SetPosition(position)) return NextFailed();
    m_nextPosition = position;
    if (m_bypass) return true;
    LayWindow(position);
    return true;
}

uint64_t CFileBufferIOObject::ObjectSize() const
{
    // Buffered writes can pass the end before they reach the next object, so the size is the
    // largest of the known size, the position and the end of the valid bytes.
    uint64_t size = m_knownSize;
    if (Position() > size) size = Position();
    if (m_validLength != 0 && ValidEnd() > size) size = ValidEnd();
    return size;
}

void CFileBufferIOObject::LayWindow(uint64_t target)
{
    // Example: align 512 and target 1300 give window 1024 and cursor 276, with nothing valid.
    m_windowStart = target - target % m_bufferAlign;
    m_cursor = static_cast<uint32_t>(target % m_bufferAlign);
    m_validStart = m_validLength = 0;
    m_dirty = false;
}

void CFileBufferIOObject::MoveWindowForward(uint64_t by)
{
    m_windowStart += by;
    m_cursor = 0;
    m_validStart = m_validLength = 0;
    m_dirty = false;
}

bool CFileBufferIOObject::SeekUnderlying(uint64_t offset)
{
    // With keepNext the remembered position is not relied on, and every call seeks.
    if (offset == m_nextPosition && !m_keepNext) return true;
    if (!m_next->SetPosition(offset)) return false;
    m_nextPosition = offset;
    return true;
}

bool CFileBufferIOObject::WriteAt(uint64_t offset, const void* data, uint32_t length)
{
    if (!SeekUnderlying(offset)) return false;
    if (!m_next->Write(data, length))
    {
        // Part of the bytes may have gone: where the next object stands is
        // not known any more, the next transfer seeks.
        m_nextPosition = ~0ull;
        return false;
    }
    m_nextPosition += length;
    if (m_nextPosition > m_knownSize) m_knownSize = m_nextPosition;
    return true;
}

bool CFileBufferIOObject::ReadAt(uint64_t offset, void* data, uint32_t length)
{
    if (!SeekUnderlying(offset) || !m_next->Read(data, length)) return false;
    m_nextPosition += length;
    return true;
}

bool CFileBufferIOObject::ReadFailed()
{
    uint32_t code = 0;
    m_next->GetLastError(&code, nullptr);
    // An MMF_ERROR_HTTP_FILE failure with nothing dirty does not latch: the valid bytes are
    // dropped and false is answered, leaving the object usable. Any other code, or a failure with
    // dirty bytes, goes to NextFailed.
    if (code != MMF_ERROR_HTTP_FILE || m_dirty) return NextFailed();
    m_validStart = m_validLength = 0;
    return false;
}

bool CFileBufferIOObject::FlushBuffer()
{
    // Only the valid range is written, at its own file offset, and only when it is dirty.
    if (m_validLength == 0 || !m_dirty) return true;
    if (!WriteAt(m_windowStart + m_validStart, m_buffer + m_validStart, m_validLength)) return false;
    m_validStart = m_validLength = 0;
    m_dirty = false;
    return true;
}

// ------------------------------------------------------------- positions

bool CFileBufferIOObject::BufferedSetPosition(uint64_t target)
{
    if (target == Position()) return true;
    if (target > ObjectSize()) return Fail(MMF_ERROR_POSITION_PAST_END, 0);
    uint64_t validFrom = m_windowStart + m_validStart;
    // A target inside the valid bytes, their end included, only moves the cursor; any other target
    // flushes and lays a new, empty window.
    if (m_validLength != 0 && target >= validFrom && target <= ValidEnd())
    {
        m_cursor = static_cast<uint32_t>(target - m_windowStart);
        return true;
    }
    if (!FlushBuffer()) return NextFailed();
    LayWindow(target);
    return true;
}

bool CFileBufferIOObject::SetPosition(uint64_t position)
{
    if (m_error) return false;
    if (m_bypass)
    {
        m_error = !m_next->SetPosition(position);
        return !m_error;
    }
    return BufferedSetPosition(position);
}

bool CFileBufferIOObject::Skip(int64_t distance)
{
    if (m_error) return false;
    if (m_bypass)
    {
        m_error = !m_next->Skip(distance);
        return !m_error;
    }
    uint64_t position = Position();
    // -(distance + 1) + 1 is the magnitude without overflowing at INT64_MIN; at position 5, a skip
    // of -10 gives 10 > 5 and fails.
    if (distance < 0 && static_cast<uint64_t>(-(distance + 1)) + 1 > position)
        return Fail(MMF_ERROR_POSITION_PAST_END, 0);
    return BufferedSetPosition(position + static_cast<uint64_t>(distance));
}

bool CFileBufferIOObject::GetPosition(uint64_t& position)
{
    if (m_error) return false;
    if (m_bypass)
    {
        m_error = !m_next->GetPosition(position);
        return !m_error;
    }
    position = Position();
    return true;
}

bool CFileBufferIOObject::GetSize(uint64_t& size)
{
    if (m_error) return false;
    // In bypass a failing size query does not latch.
    if (m_bypass) return m_next->GetSize(size);
    size = ObjectSize();
    return true;
}

// ---------------------------------------------------------------- writing

bool CFileBufferIOObject::BufferedWrite(const uint8_t* data, uint32_t length)
{
    uint32_t remaining = length;
    while (remaining > 0)
    {
        bool direct = false;
        // With the cursor at the window's end, the pending bytes are written and the window moves
        // on; more than one window's worth can then go direct.
        if (m_cursor == m_bufferSize)
        {
            if (!FlushBuffer()) return false;
            MoveWindowForward(m_bufferSize);
            direct = remaining > m_bufferSize;
        }
        else
        {
            uint32_t space = m_bufferSize - m_cursor;
            // With nothing valid and more bytes than space, a cursor inside the window sends the
            // rest of the window straight to the next object, and a cursor at 0 goes direct.
            if (m_validLength == 0 && remaining > space)
            {
                if (m_cursor != 0)
                {
                    // Fill up to the window's end straight from the caller.
                    if (!WriteAt(Position(), data, space)) return false;
                    data += space;
                    remaining -= space;
                    MoveWindowForward(m_bufferSize);
                    continue;
                }
                direct = true;
            }
        }
        if (direct)
        {
            // Whole windows go straight out, but the last 1 to bufferSize bytes stay for the
            // buffer: size 4096 with 10000 left gives 8192 direct and 1808 buffered, and 8192 left
            // gives 4096 and 4096. Direct writes start at m_windowStart with the cursor at 0.
            uint32_t n = m_bufferSize * ((remaining - 1) / m_bufferSize);
            if (n != 0)
            {
                if (!WriteAt(m_windowStart, data, n)) return false;
                m_windowStart += n;
                data += n;
                remaining -= n;
            }
            continue;
        }
        uint32_t space = m_bufferSize - m_cursor;
        uint32_t n = remaining < space ? remaining : space;
        memcpy(m_buffer + m_cursor, data, n);
        // The valid range starts at the first copy into an empty buffer and afterwards grows only
        // at its end.
        if (m_validLength == 0)
        {
            m_validStart = m_cursor;
            m_validLength = n;
        }
        else if (m_cursor + n > m_validStart + m_validLength)
        {
            m_validLength = m_cursor + n - m_validStart;
        }
        m_cursor += n;
        m_dirty = true;
        data += n;
        remaining -= n;
    }
    return true;
}

bool CFileBufferIOObject::Write(const void* data, uint32_t length)
{
    if (m_error) return false;
    if (m_bypass)
    {
        m_error = !m_next->Write(data, length);
        return !m_error;
    }
    if (length == 0) return true;
    if (!BufferedWrite(static_cast<const uint8_t*>(data), length)) return NextFailed();
    return true;
}

// ---------------------------------------------------------------- reading

bool CFileBufferIOObject::ReadBuffered(uint8_t* out, uint32_t length, bool readAhead)
{
    // This check also keeps the bytes left at least at remaining, so each pass below copies at
    // least one byte.
    if (Position() + length > ObjectSize()) return Fail(MMF_ERROR_READ_PAST_END, 0);
    uint32_t remaining = length;
    uint32_t validEnd = m_validStart + m_validLength;
    if (m_validLength != 0 && m_cursor < validEnd)
    {
        uint32_t n = validEnd - m_cursor < remaining ? validEnd - m_cursor : remaining;
        memcpy(out, m_buffer + m_cursor, n);
        m_cursor += n;
        out += n;
        remaining -= n;
    }
    while (remaining > 0)
    {
        bool direct = false;
        if (m_cursor == m_bufferSize)
        {
            if (!FlushBuffer()) return NextFailed();
            MoveWindowForward(m_bufferSize);
            direct = remaining > m_bufferSize;
        }
        else
        {
            uint32_t space = m_bufferSize - m_cursor;
            // Taking the rest of a window or whole windows straight from the next object moves the
            // window and drops the valid bytes unwritten, so it is done only when nothing is
            // dirty.
            if ((m_validLength == 0 || !m_dirty) && space < remaining)
            {
                if (m_cursor != 0)
                {
                    if (!ReadAt(Position(), out, space)) return ReadFailed();
                    out += space;
                    remaining -= space;
                    MoveWindowForward(m_bufferSize);
                    continue;
                }
                direct = true;
            }
        }
        if (direct)
        {
            uint32_t n = m_bufferSize * ((remaining - 1) / m_bufferSize);
            if (n != 0)
            {
                if (!ReadAt(m_windowStart, out, n)) return ReadFailed();
                m_windowStart += n;
                m_validStart = m_validLength = 0;
                m_dirty = false;
                m_cursor = 0;
                out += n;
                remaining -= n;
            }
            continue;
        }
        uint32_t space = m_bufferSize - m_cursor;
        uint64_t left = ObjectSize() - Position();
        uint32_t fill = left < space ? static_cast<uint32_t>(left) : space;
        uint32_t copy = fill < remaining ? fill : remaining;
        // With readAhead the buffer fills to the window end or the object end, whichever comes
        // first; without it only the bytes asked for are read.
        if (!readAhead) fill = copy;
        if (!ReadAt(Position(), m_buffer + m_cursor, fill)) return ReadFailed();
        memcpy(out, m_buffer + m_cursor, copy);
        if (m_validLength == 0)
        {
            m_validStart = m_cursor;
            m_validLength = fill;
        }
        else
        {
            // The valid range then reaches cursor + fill from its old start.
            m_validLength = m_cursor + fill - m_validStart;
        }
        m_cursor += copy;
        out += copy;
        remaining -= copy;
    }
    return true;
}

bool CFileBufferIOObject::BufferedRead(uint8_t* out, uint32_t length)
{
    // Forward reading, or bytes already in the buffer, take the plain path; a random read into an
    // empty buffer lays the window to end at the aligned end of the request, so the bytes in front
    // of it are cached too.
    if (m_forwardReading || m_validLength != 0) return ReadBuffered(out, length, m_forwardReading);
    uint64_t position = Position();
    uint64_t end = position + length;
    if (end > ObjectSize()) return Fail(MMF_ERROR_READ_PAST_END, 0);
    uint64_t alignedEnd = (end + m_bufferAlign - 1) / m_bufferAlign * m_bufferAlign;
    uint64_t start = alignedEnd < m_bufferSize ? 0 : alignedEnd - m_bufferSize;
    // Example: align 512, size 4096, position 10000 and length 100 give end 10100, aligned end
    // 10240 and start 6144; with a known size of 20000 the 3956 bytes from 6144 to 10100 are read
    // at once and the cursor is 3856. A request that starts before such a window takes the plain
    // path.
    if (position < start) return ReadBuffered(out, length, false);
    uint64_t known = m_knownSize > position ? m_knownSize : position;
    uint64_t fill = m_bufferSize;
    if (end - start < fill) fill = end - start;
    // The fill stops at the request's end and at the known size, taken as at least the position.
    if (known - start < fill) fill = known - start;
    m_windowStart = start;
    m_cursor = static_cast<uint32_t>(position - start);
    m_validStart = m_validLength = 0;
    m_dirty = false;
    if (!ReadAt(start, m_buffer, static_cast<uint32_t>(fill))) return ReadFailed();
    m_validStart = 0;
    m_validLength = static_cast<uint32_t>(fill);
    return ReadBuffered(out, length, false);
}

bool CFileBufferIOObject::Read(void* buffer, uint32_t length)
{
    if (m_error) return false;
    if (m_bypass)
    {
        if (m_next->Read(buffer, length)) return true;
        uint32_t code = 0;
        m_next->GetLastError(&code, nullptr);
        // As in ReadFailed, MMF_ERROR_HTTP_FILE does not latch.
        if (code != MMF_ERROR_HTTP_FILE) m_error = true;
        return false;
    }
    if (length == 0) return true;
    return BufferedRead(static_cast<uint8_t*>(buffer), length);
}

// ------------------------------------------------------ flushing and state

bool CFileBufferIOObject::Flush()
{
    if (m_error) return false;
    if (!m_bypass && !FlushBuffer()) return NextFailed();
    m_error = !m_next->Flush();
    return !m_error;
}

bool CFileBufferIOObject::SetBypass(bool bypass)
{
    if (m_error) return false;
    if (bypass == m_bypass) return true;
    if (!bypass)
    {
        // Leaving bypass needs a buffer; the next object's position and size are taken over and
        // the window is laid there.
        if (m_buffer == nullptr || m_bufferSize == 0) return Fail(MMF_ERROR_NO_MEMORY, 0);
        if (!m_next->GetPosition(m_nextPosition)) return NextFailed();
        if (!m_next->GetSize(m_knownSize)) return NextFailed();
        m_bypass = false;
        m_error = !BufferedSetPosition(m_nextPosition);
        return !m_error;
    }
    if (!FlushBuffer()) return NextFailed();
    // Entering bypass writes the pending bytes and puts the next object at this object's position.
    if (!SeekUnderlying(Position())) return NextFailed();
    // The next object may change while we are in bypass: what the buffer
    // holds is not trusted afterwards.
    m_validStart = m_validLength = 0;
    m_bypass = true;
    return true;
}

bool CFileBufferIOObject::Close()
{
    bool ok = true;
    // The next object is closed even when the flush fails or an error is latched, and the error
    // state is cleared either way.
    if (!m_error) ok = FlushBuffer();
    bool closed = m_next->Close();
    m_error = false;
    m_errorCode = 0;
    return ok && closed;
}

bool CFileBufferIOObject::ControlHandle(uint32_t operation, const uint32_t* maskAndValue)
{
    return m_next->ControlHandle(operation, maskAndValue);
}

bool CFileBufferIOObject::SetSize(uint64_t size)
{
    if (m_error) return false;
    if (m_bypass)
    {
        // The known size is not followed in bypass: ask for it now.
        if (!m_next->GetSize(m_knownSize)) return NextFailed();
    }
    else if (m_validLength != 0)
    {
        uint64_t validFrom = m_windowStart + m_validStart;
        // The valid bytes are cut to the new size: a range ending at or before it stays, one
        // straddling it is shortened, and one wholly behind it gives way to an empty window at
        // size; a position past size is pulled back to it.
        if (ValidEnd() <= size)
        {
            if (Position() > size) m_cursor = static_cast<uint32_t>(size - m_windowStart);
        }
        else if (validFrom < size)
        {
            m_validLength = static_cast<uint32_t>(size - validFrom);
            if (Position() > size) m_cursor = static_cast<uint32_t>(size - m_windowStart);
        }
        else
        {
            LayWindow(size);
        }
    }
    else if (Position() > size)
    {
        LayWindow(size);
    }
    // Only a size below the known size reaches the next object; any other size answers true here.
    if (size >= m_knownSize) return true;
    if (!m_next->SetSize(size)) return NextFailed();
    // The next object's position after the truncation is taken over.
    if (!m_next->GetPosition(m_nextPosition)) return NextFailed();
    m_knownSize = size;
    return true;
}
} // namespace IO
} // namespace MMF
