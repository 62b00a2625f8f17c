// CFile: one open operating-system descriptor (normally a connected TCP
// socket) seen through virtual operations, with byte and error counters and
// an optional traffic dump.
//
// Ownership: reference counted; whoever stores a pointer holds a reference
// and drops it with Release. The last Release destroys the object, which
// shuts down and closes the descriptor it owns.
#pragma once

#include "Engine/EngineBaseClasses/CBuffer.h"
#include "Engine/EngineBaseClasses/CResult.h"

#include <stdint.h>
#include <stdio.h>
#include <sys/types.h>

struct iovec;

struct SFileStatistics {
    uint64_t bytesRead;
    uint64_t bytesWritten;
    uint32_t readErrors;
    uint32_t writeErrors;
    int32_t firstReadErrno;
    int32_t firstWriteErrno;
};

// Dump flag bits.
enum : uint32_t {
    FILE_DUMP_READS = 1,
    FILE_DUMP_WRITES = 2,
    FILE_DUMP_NO_HEADER_SUFFIX = 4,  // a header before every block, without "+"
};

class CFile {
public:
    explicit CFile(int attached);

    virtual ~CFile();
    virtual CResult Attach(int64_t rfd, int64_t fd, const char* name, int port);
    virtual void SetDumpMode(uint32_t flags);
    virtual void Close();
    virtual CBuffer Read(uint32_t size);
    virtual CBuffer Write(CBuffer buffer);
    virtual int64_t IsDataAvailable();
    virtual int64_t GetWriteSpace();
    virtual int Slot9() { return 1; }
    virtual int Slot10() { return -1; }
    virtual void SetObject(void* object) { m_object = object; }
    virtual void SetWriteAllocator(void* allocator) { m_writeAllocator = allocator; }
    virtual int IsStreamSocket() { return 1; }
    virtual int SetSocketOption(int level, int value);

    int32_t AddRef();
    int32_t Release();

    int64_t GetFd() const { return m_rfd; }   // the operating-system descriptor
    int64_t GetRfd() const { return m_fd; }   // the virtual descriptor
    int GetPort() const { return m_port; }
    void GetName(char* buffer, size_t size) const;
    int SetIpTos(int tos);
    // Shuts down the sending side of a connected stream socket: the peer
    // gets its end once every byte queued before it is sent, and the socket
    // still reads. False when it is no such socket or the call fails.
    bool ShutdownWrite();
    void GetStatistics(SFileStatistics* record) const;
    int IsAttached() const { return m_attached; }

protected:
    // A new buffer of size bytes holding what one read of the descriptor
    // gave (retried on EINTR), empty when nothing came; *result is the
    // read's answer (0 without a descriptor or buffer).
    CBuffer ReadOnce(uint32_t size, ssize_t* result);
    // True when buffer is not to be written: without a descriptor it is
    // released (an empty buffer goes back), without data it goes back as it is.
    bool SkipWrite(CBuffer& buffer);
    // One send of the bytes left in buffer (retried on EINTR), without
    // SIGPIPE when the peer is gone; the answer of the call.
    ssize_t SendOnce(const CBuffer& buffer);
    // One gathered send of count slices (retried on EINTR), as SendOnce.
    ssize_t SendSlices(const struct iovec* slices, uint32_t count);
    // Writes a gathered buffer (GatheredBuffer.h) straight from its pieces.
    CBuffer WriteGathered(CBuffer buffer);
    void CountReadError(int error);
    void CountWriteError(int error);
    void DumpRead(const uint8_t* data, uint32_t n);
    void DumpWrite(const uint8_t* data, uint32_t n);
    void FreeName();

    volatile int32_t m_refCount = 1;
    int64_t m_rfd = 0;
    int64_t m_fd = 0;
    int32_t m_port = 0;
    char* m_name = nullptr;
    int32_t m_word160 = 160;
    int32_t m_attached = 0;
    void* m_object = nullptr;
    void* m_writeAllocator = nullptr;
    int32_t m_socketBufferSize = 0;
    bool m_closeFlag = false;
    FILE* m_dumpFile = nullptr;
    uint32_t m_dumpFlags = 0;
    uint32_t m_readBytesDumped = 0;
    uint32_t m_writeBytesDumped = 0;
    bool m_lastDumpWasRead = true;
    uint64_t m_bytesRead = 0;
    uint64_t m_bytesWritten = 0;
    uint32_t m_readErrors = 0;
    uint32_t m_writeErrors = 0;
    int32_t m_firstReadErrno = 0;
    int32_t m_firstWriteErrno = 0;

private:
    void DumpBlock(bool isRead, const uint8_t* data, uint32_t n);
};

// Prefix of traffic dump files ("<prefix><vfd>.log"); empty until set.
void SetDumpFilePrefix(const char* path);
