// The response formers of CHTTPHandler: each measures its header block with
// the writer, takes a buffer of that size (plus the body when asked) from the
// sink and writes the block at its cursor.
#include "Library/HTTP/CHTTPHandler.h"

#include "Library/Util/MediaLog.h"

// Adds the fixed Accept-Ranges and cross-origin lines only when m_cors is set. Each former calls
// it just before the blank line that ends the header block.
void CHTTPHandler::WriteCors()
{
    if (!m_cors)
        return;
    m_writer.WriteString("Accept-Ranges:bytes\r\n"
                         "Access-Control-Allow-Origin:*\r\n"
                         "Access-Control-Allow-Headers:origin,range,accept-encoding,referer\r\n"
                         "Access-Control-Allow-Methods:GET, HEAD, OPTIONS\r\n"
                         "Access-Control-Expose-Headers:Server,range,Content-Length,Content-Range,X-Timestamp\r\n");
}

void CHTTPHandler::WriteErrorLines(uint32_t status, const char* message, uint32_t extraValue)
{
    m_writer.WriteString("HTTP/1.1 ");
    m_writer.WriteUInt32(status);
    m_writer.WriteSpace();
    m_writer.WriteString(message != nullptr ? message : "");
    m_writer.WriteEndOfLine();
    if (status == 416)
        m_writer.WriteFormatted("Content-Range: bytes */%u\r\n", extraValue);
    WriteCors();
    // Statuses below 200, and 204 and 304, carry no Content-Length line.
    if (status >= 200 && status != 204 && status != 304)
        m_writer.WriteString("Content-Length:0\r\n");
    m_writer.WriteEndOfLine();
}

void CHTTPHandler::WriteOkLines(const char* contentType, uint64_t contentLength)
{
    m_writer.WriteString("HTTP/1.1 200 OK\r\n");
    if (contentType != nullptr)
    {
        m_writer.WriteString("Content-Type:");
        m_writer.WriteString(contentType);
        m_writer.WriteEndOfLine();
    }
    m_writer.WriteString("Content-Length:");
    m_writer.WriteUInt64(contentLength);
    m_writer.WriteString("\r\nCache-Control: no-cache, no-store\r\n");
    WriteCors();
    m_writer.WriteEndOfLine();
}

void CHTTPHandler::WritePartialLines(const char* contentType, uint32_t first, uint32_t last, uint32_t completeLength)
{
    m_writer.WriteString("HTTP/1.1 206 Partial Content\r\n");
    if (contentType != nullptr)
    {
        m_writer.WriteString("Content-Type:");
        m_writer.WriteString(contentType);
        m_writer.WriteEndOfLine();
    }
    m_writer.WriteFormatted("Content-Range: bytes %u-%u/%u\r\n", first, last, completeLength);
    m_writer.WriteString("Content-Length:");
    // The byte count is computed in 64 bits. For example, first 0 and last 99 give 100, and first
    // 0 with last 0xffffffff still gives 2^32 without wrapping.
    m_writer.WriteUInt64(static_cast<uint64_t>(last) - first + 1);
    m_writer.WriteString("\r\nCache-Control: no-cache, no-store\r\n");
    WriteCors();
    m_writer.WriteEndOfLine();
}

// Runs lines twice: first with a null, zero-size writer only to measure the header block, then
// into the buffer the parent allocated. Both runs must write the same text, which holds as long as
// the state the lines read does not change between them. The function fails when there is no
// parent, when header plus body passes 32 bits, or when allocation fails.
template <class Lines>
bool CHTTPHandler::FormIntoParentBuffer(uint64_t bodyLength, CBuffer& out, Lines lines)
{
    m_writer.Reset(nullptr, 0);
    lines();
    const uint32_t headerLength = m_writer.GetLength();
    const uint64_t total = headerLength + bodyLength;
    if (m_parent == nullptr || total > 0xffffffffull ||
        !m_parent->AllocateBuffer(static_cast<uint32_t>(total), out))
        return false;
    // The writer is limited to the measured length, so it fills exactly the header part at
    // out.m_cursor.
    m_writer.Reset(reinterpret_cast<char*>(out.m_cursor), headerLength);
    lines();
    MEDIA_STRONG_ASSERT(m_writer.BufferOverflow() == false);
    // m_size counts only the header, so the room reserved for the body lies just after the written
    // block.
    out.m_size = headerLength;
    return true;
}

bool CHTTPHandler::FormErrorResponse(uint32_t status, const char* message, uint32_t extraValue, CBuffer& out)
{
    return FormIntoParentBuffer(0, out, [&]() { WriteErrorLines(status, message, extraValue); });
}

bool CHTTPHandler::FormResponse(const char* contentType, uint64_t contentLength, CBuffer& out, bool withBody)
{
    return FormIntoParentBuffer(withBody ? contentLength : 0, out,
                                [&]() { WriteOkLines(contentType, contentLength); });
}

bool CHTTPHandler::FormPartialResponse(const char* contentType, uint32_t first, uint32_t last,
                                       uint32_t completeLength, CBuffer& out, bool withBody)
{
    const uint64_t bodyLength = withBody ? static_cast<uint64_t>(last) - first + 1 : 0;
    return FormIntoParentBuffer(bodyLength, out,
                                [&]() { WritePartialLines(contentType, first, last, completeLength); });
}

// Writes straight into destination, and a null destination is given capacity 0. The boundary is
// quoted inside the Content-Type line. The result is false when the block did not fit in capacity.
bool CHTTPHandler::FormMultipartResponseHeader(const char* contentType, const char* boundary, uint64_t contentLength,
                                               char* destination, uint32_t capacity)
{
    m_writer.Reset(destination, destination != nullptr ? capacity : 0);
    m_writer.WriteString("HTTP/1.1 206 Partial Content\r\n");
    if (contentType != nullptr)
    {
        m_writer.WriteString("Content-Type:");
        m_writer.WriteString(contentType);
        if (boundary != nullptr)
        {
            m_writer.WriteString(";boundary=\"");
            m_writer.WriteString(boundary);
            m_writer.WriteChar('"');
        }
        m_writer.WriteEndOfLine();
    }
    m_writer.WriteString("Content-Length:");
    m_writer.WriteUInt64(contentLength);
    m_writer.WriteString("\r\nCache-Control: no-cache, no-store\r\n");
    WriteCors();
    m_writer.WriteEndOfLine();
    return !m_writer.BufferOverflow();
}

bool CHTTPHandler::FormMemoryErrorResponse(CBuffer& out)
{
    // An answer is formed only while the handler is out of memory. Otherwise out is emptied and
    // false is returned.
    if (!m_outOfMemory)
    {
        out = CBuffer();
        return false;
    }
    return FormIntoParentBuffer(0, out, [&]() {
        m_writer.WriteString("HTTP/1.1 500 memory allocation error\r\nContent-Length:0\r\n");
        WriteCors();
        m_writer.WriteEndOfLine();
    });
}
