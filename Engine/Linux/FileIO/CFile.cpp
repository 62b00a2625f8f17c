/*
 * Wraps a descriptor, usually a socket, that Attach hands in, and keeps it alive through AddRef
 * and Release. Its reads and writes never wait, and it counts bytes and errors as it goes. A write
 * goes out with a single send, or with sendmsg for gathered buffers, and falls back to write or
 * writev when the descriptor is not a socket; whatever is unsent is handed back. Optional dumping
 * copies every byte read or written into a per-descriptor log, named from the prefix set by
 * SetDumpFilePrefix, with headers marking runs of reads and writes. Close only sets a flag; the
 * descriptor is shut down and closed when the last Release destroys the object.
 */
#include "Engine/Linux/FileIO/CFile.h"

#include "Engine/EngineBaseClasses/GatheredBuffer.h"
#include "Engine/Linux/FileIO/FileIODeps.h"

#include <errno.h>
#include <inttypes.h>
#include <netinet/in.h>
#include <netinet/ip.h>
#include <string.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>
#include <linux/sockios.h>

namespace {
// Shared by every file. SetDumpMode reads it when it opens a log, so the prefix must be set before
// dumping is enabled.
char g_dumpPrefix[512] = "";
}

void SetDumpFilePrefix(const char* path)
{
    if (path == nullptr)
        path = "";
    // "%s" copies the path cut to 511 bytes plus the terminator.
    snprintf(g_dumpPrefix, sizeof(g_dumpPrefix), "%s", path);
}

CFile::CFile(int attached) : m_attached(attached) {}

CFile::~CFile()
{
    // The file owns an attached descriptor: it is closed here even when
    // Close was never called, so no descriptor outlives its object.
    if (m_rfd > 0) {
        shutdown((int)m_rfd, SHUT_RDWR);
        close((int)m_rfd);
        m_rfd = 0;
    }
    if (m_dumpFile != nullptr) {
        fclose(m_dumpFile);
        m_dumpFile = nullptr;
    }
    FreeName();
}

void CFile::FreeName()
{
    if (m_name != nullptr) {
        FIO_DELETE_ARRAY(m_name);
        m_name = nullptr;
    }
}

int32_t CFile::AddRef()
{
    return PalAtomicIncrement(&m_refCount);
}

int32_t CFile::Release()
{
    // The call that brings the count to zero destroys and frees the object, so the caller must not
    // touch it after that.
    int32_t count = PalAtomicDecrement(&m_refCount);
    if (count == 0) {
        this->~CFile();
        FIO_DELETE_ARRAY(this);
    }
    return count;
}

CResult CFile::Attach(int64_t rfd, int64_t fd, const char* name, int port)
{
    CResult result;
    // Zero and negative descriptors are refused, since elsewhere in this class an m_rfd of 0 means
    // nothing is attached.
    if (rfd <= 0) {
        result.InitCode(EResult::kFailed);
        return result;
    }
    m_rfd = rfd;
    m_fd = fd;
    m_port = port;
    if (name != nullptr) {
        FreeName();
        m_name = FIO_STRDUP(name);
    }
    m_attached = 1;
    int size = 0;
    socklen_t len = sizeof(size);
    // GetWriteSpace uses this receive buffer size as its capacity. If getsockopt fails, the
    // earlier value stays.
    if (getsockopt((int)rfd, SOL_SOCKET, SO_RCVBUF, &size, &len) == 0)
        m_socketBufferSize = size;
    result.InitCode(EResult::kOk);
    return result;
}

void CFile::SetDumpMode(uint32_t flags)
{
    m_dumpFlags = flags;
    // Dumping needs at least one direction bit; FILE_DUMP_NO_HEADER_SUFFIX alone opens nothing.
    bool wanted = (flags & (FILE_DUMP_READS | FILE_DUMP_WRITES)) != 0;
    // An open log stays open while the new flags still ask for dumping, with only the flags
    // replaced. It is closed once they no longer do.
    if (m_dumpFile != nullptr) {
        if (!wanted) {
            fclose(m_dumpFile);
            m_dumpFile = nullptr;
            m_dumpFlags = 0;
        }
        return;
    }
    if (!wanted)
        return;
    char path[600];
    // One log per descriptor: for example, prefix "/tmp/dump-" and m_fd 17 give
    // "/tmp/dump-17.log".
    snprintf(path, sizeof(path), "%s%lld.log", g_dumpPrefix, (long long)m_fd);
    m_dumpFile = fopen(path, "wb");
    // A log that cannot be opened switches dumping off, so no read or write tries it again.
    if (m_dumpFile == nullptr)
        m_dumpFlags = 0;
}

void CFile::Close()
{
    // Only marks the file; the descriptor stays open until the destructor runs after the last
    // Release.
    m_closeFlag = true;
}

void CFile::CountReadError(int error)
{
    if (m_readErrors == 0)
        m_firstReadErrno = error;
    // The count stops at 0xFFFFFFFF instead of wrapping to 0, which would also let the next error
    // overwrite the saved first errno.
    if (m_readErrors != 0xFFFFFFFFu)
        m_readErrors++;
}

void CFile::CountWriteError(int error)
{
    if (m_writeErrors == 0)
        m_firstWriteErrno = error;
    if (m_writeErrors != 0xFFFFFFFFu)
        m_writeErrors++;
}

CBuffer CFile::ReadOnce(uint32_t size, ssize_t* result)
{
    CBuffer buffer;
    *result = 0;
    if (m_rfd == 0 || size == 0)
        return buffer;
    // Each read allocates the full requested size; on success only m_size is cut down to the bytes
    // that arrived.
    char* data = FIO_NEW_ARRAY(size);
    if (data == nullptr)
        return buffer;
    buffer.InitArray((uint8_t*)data, size);
    ssize_t n;
    do {
        n = read((int)m_rfd, data, size);
    } while (n < 0 && errno == EINTR);
    *result = n;
    if (n <= 0) {
        // errno is saved across Release so that Read still sees the read's own error.
        int error = errno;
        buffer.Release();
        errno = error;
        return buffer;
    }
    buffer.m_size = (uint32_t)n;
    return buffer;
}

bool CFile::SkipWrite(CBuffer& buffer)
{
    if (m_rfd == 0) {
        // Nowhere to write: the buffer is consumed, not leaked.
        buffer.Release();
        return true;
    }
    // Also true for an empty buffer: there is nothing to send, and it is handed back as it came.
    return buffer.m_cursor == nullptr || buffer.m_size == 0;
}

ssize_t CFile::SendOnce(const CBuffer& buffer)
{
    ssize_t n;
    do {
        n = send((int)m_rfd, buffer.m_cursor, buffer.m_size, MSG_NOSIGNAL);
    } while (n < 0 && errno == EINTR);
    // send comes first so that MSG_NOSIGNAL keeps a closed peer from raising SIGPIPE. On a pipe or
    // file, send fails with ENOTSOCK and plain write is used instead.
    if (n < 0 && errno == ENOTSOCK) {
        do {
            n = write((int)m_rfd, buffer.m_cursor, buffer.m_size);
        } while (n < 0 && errno == EINTR);
    }
    return n;
}

CBuffer CFile::Read(uint32_t size)
{
    ssize_t n;
    CBuffer buffer = ReadOnce(size, &n);
    if (n > 0) {
        m_bytesRead += (uint64_t)n;
        if (m_dumpFile != nullptr && (m_dumpFlags & FILE_DUMP_READS))
            DumpRead(buffer.m_data, (uint32_t)n);
    } else if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK) {
        // Only real failures are counted: EAGAIN and EWOULDBLOCK mean no data yet, and end of file
        // (n == 0) never reaches this branch.
        CountReadError(errno);
    }
    return buffer;
}

CBuffer CFile::Write(CBuffer buffer)
{
    if (SkipWrite(buffer))
        return buffer;
    if (IsGatheredBuffer(buffer))
        return WriteGathered(buffer);
    // left is taken before the send because it decides between a partial write and a full one.
    uint32_t left = buffer.m_size;
    ssize_t n = SendOnce(buffer);
    if (n > 0) {
        m_bytesWritten += (uint64_t)n;
        if (m_dumpFile != nullptr && (m_dumpFlags & FILE_DUMP_WRITES))
            DumpWrite((const uint8_t*)buffer.m_cursor, (uint32_t)n);
        // For example, 1000 bytes offered and 600 sent: the buffer is consumed by 600 and returned
        // holding 400 for the next writable event.
        if ((uint32_t)n < left) {
            buffer.Consume((uint32_t)n);
            return buffer;
        }
        buffer.Release();
        return buffer;
    }
    if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK)
        CountWriteError(errno);
    return buffer;
}

ssize_t CFile::SendSlices(const struct iovec* slices, uint32_t count)
{
    struct msghdr message;
    memset(&message, 0, sizeof(message));
    message.msg_iov = const_cast<struct iovec*>(slices);
    message.msg_iovlen = count;
    ssize_t n;
    do {
        n = sendmsg((int)m_rfd, &message, MSG_NOSIGNAL);
    } while (n < 0 && errno == EINTR);
    if (n < 0 && errno == ENOTSOCK) {
        do {
            n = writev((int)m_rfd, slices, (int)count);
        } while (n < 0 && errno == EINTR);
    }
    return n;
}

CBuffer CFile::WriteGathered(CBuffer buffer)
{
    // As many gathered sends as the socket takes whole; one it takes only
    // part of leaves the rest for the next writable event.
    const uint32_t kSlices = 64;
    struct iovec slices[kSlices];
    while (buffer.m_size != 0) {
        // Each pass offers at most 64 slices, starting at the buffer's current front.
        const uint32_t count = GatheredBufferSlices(buffer, 0, slices, kSlices);
        size_t offered = 0;
        for (uint32_t i = 0; i < count; i++)
            offered += slices[i].iov_len;
        const ssize_t n = SendSlices(slices, count);
        if (n <= 0) {
            if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK)
                CountWriteError(errno);
            return buffer;
        }
        m_bytesWritten += (uint64_t)n;
        if (m_dumpFile != nullptr && (m_dumpFlags & FILE_DUMP_WRITES)) {
            size_t left = (size_t)n;
            // Only bytes actually sent are dumped, walking the slices in order. For example,
            // slices of 100 and 300 with n = 250 dump 100 bytes, then 150.
            for (uint32_t i = 0; i < count && left != 0; i++) {
                const size_t part = slices[i].iov_len < left ? slices[i].iov_len : left;
                DumpWrite((const uint8_t*)slices[i].iov_base, (uint32_t)part);
                left -= part;
            }
        }
        GatheredBufferConsume(buffer, (uint32_t)n);
        // A partial send means the socket is full, so another pass would only meet EAGAIN.
        if ((size_t)n < offered)
            break;
    }
    return buffer;
}

bool CFile::ShutdownWrite()
{
    // Only stream sockets are half-closed; for anything else this returns false and leaves the
    // descriptor alone.
    return m_rfd > 0 && IsStreamSocket() != 0 && shutdown((int)m_rfd, SHUT_WR) == 0;
}

int64_t CFile::IsDataAvailable()
{
    int count = 0;
    // A failed FIONREAD reports 0 bytes waiting.
    if (ioctl((int)m_rfd, FIONREAD, &count) != 0)
        return 0;
    return count;
}

int64_t CFile::GetWriteSpace()
{
    int queued = 0;
    if (ioctl((int)m_rfd, TIOCOUTQ, &queued) != 0)
        queued = 0;
    // An estimate: the SO_RCVBUF size read at Attach minus the bytes still queued for sending. It
    // comes out negative when more is queued than that size.
    return (int64_t)m_socketBufferSize - queued;
}

int CFile::SetSocketOption(int level, int value)
{
    // Only SOL_SOCKET is accepted, and value always sets the send buffer size (SO_SNDBUF).
    if (level != SOL_SOCKET)
        return -1;
    if (setsockopt((int)m_rfd, SOL_SOCKET, SO_SNDBUF, &value, sizeof(value)) != 0)
        return -1;
    return 0;
}

void CFile::GetName(char* buffer, size_t size) const
{
    if (buffer == nullptr || size == 0)
        return;
    // Copies at most size - 1 bytes and always terminates, so a long name is cut short.
    strncpy(buffer, m_name != nullptr ? m_name : "n/a", size - 1);
    buffer[size - 1] = 0;
}

int CFile::SetIpTos(int tos)
{
    if (setsockopt((int)m_rfd, IPPROTO_IP, IP_TOS, &tos, sizeof(tos)) == 0)
        return 0;
    FIO_LOG_ERROR("Cannot set IP_TOS option on fd: %lld", (long long)m_fd);
    return -1;
}

void CFile::GetStatistics(SFileStatistics* record) const
{
    if (record == nullptr)
        return;
    record->bytesRead = m_bytesRead;
    record->bytesWritten = m_bytesWritten;
    record->readErrors = m_readErrors;
    record->writeErrors = m_writeErrors;
    record->firstReadErrno = m_firstReadErrno;
    record->firstWriteErrno = m_firstWriteErrno;
}

void CFile::DumpRead(const uint8_t* data, uint32_t n)
{
    DumpBlock(true, data, n);
}

void CFile::DumpWrite(const uint8_t* data, uint32_t n)
{
    DumpBlock(false, data, n);
}

void CFile::DumpBlock(bool isRead, const uint8_t* data, uint32_t n)
{
    if (m_dumpFile == nullptr || n == 0)
        return;
    // With FILE_DUMP_NO_HEADER_SUFFIX, every block gets its own header and no "+" suffix.
    // Otherwise a header opens each run of one direction, and "+" marks that the size given covers
    // only the first block of the run.
    bool everyBlock = (m_dumpFlags & FILE_DUMP_NO_HEADER_SUFFIX) != 0;
    bool header = true;
    if (!everyBlock) {
        // When only one direction is dumped, m_dumpFlags equals that bit exactly and no headers
        // are written. Otherwise a header appears when the direction changes, and before the first
        // block of a direction.
        if (isRead)
            header = !(m_dumpFlags == FILE_DUMP_READS || (m_lastDumpWasRead && m_readBytesDumped != 0));
        else
            header = !(m_dumpFlags == FILE_DUMP_WRITES || (!m_lastDumpWasRead && m_writeBytesDumped != 0));
    }
    if (header) {
        // Blank lines separate a new header from the previous run, but come before the very first
        // one.
        if (m_readBytesDumped != 0 || m_writeBytesDumped != 0)
            fwrite("\r\n\r\n", 1, 4, m_dumpFile);
        char stamp[64];
        FileIoTimestamp(stamp, sizeof(stamp));
        char text[256];
        int len = snprintf(text, sizeof(text), "%s %s, size %d%s\r\n\r\n", stamp, isRead ? "READ" : "WRITE", (int)n,
                           everyBlock ? "" : "+");
        // snprintf returns the length it wanted, so the write is capped at the bytes actually held
        // in text.
        if (len > 0)
            fwrite(text, 1, (size_t)len < sizeof(text) ? (size_t)len : sizeof(text) - 1, m_dumpFile);
    }
    fwrite(data, 1, n, m_dumpFile);
    if (isRead) {
        m_lastDumpWasRead = true;
        m_readBytesDumped += n;
    } else {
        m_lastDumpWasRead = false;
        m_writeBytesDumped += n;
    }
}
