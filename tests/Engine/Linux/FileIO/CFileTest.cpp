/*
 * Tests CFile, a reference-counted wrapper around a non-blocking socket descriptor. Attach takes
 * an open descriptor with a virtual descriptor number, peer name and port; Read returns a buffer
 * of whatever is waiting, and Write sends what it can and returns the unsent remainder. Per-object
 * statistics count bytes and errors, and a dump mode copies traffic to a file named from a global
 * prefix and the virtual number. The fixture attaches the server end of a loopback TcpPair. The
 * later cases cover gathered buffers and the free helpers for listing conf files, host names,
 * socket options, local addresses and connecting.
 */
#include "Engine/EngineBaseClasses/GatheredBuffer.h"
#include "Engine/Linux/FileIO/CFile.h"
#include "Engine/Linux/FileIO/CTcpClient.h"
#include "Engine/Linux/FileIO/FileIODeps.h"
#include "Engine/Linux/FileIO/SocketHelpers.h"
#include "Engine/Linux/FileIO/VirtualFd.h"

#include "FileIOTestUtil.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <errno.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <pthread.h>
#include <signal.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <string>
#include <vector>

using namespace fiotest;

namespace {

class FileTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() { signal(SIGPIPE, SIG_IGN); }

    // A CFile attached to the server end of a loopback pair.
    CFile* AttachServer(TcpPair& pair, int64_t vfd = 7)
    {
        CFile* file = FileIoCreate<CFile>(0);
        SetNonBlock(pair.server);
        // The descriptor passes to the CFile, which closes it on its last Release, as
        // DestroyClosesOwnedDescriptorWithoutClose checks.
        CResult r = file->Attach(pair.TakeServer(), vfd, "127.0.0.1", 1234);
        EXPECT_EQ(0, r.m_code);
        return file;
    }

    static CBuffer Bytes(const std::string& text)
    {
        CBuffer b;
        char* data = FIO_NEW_ARRAY(text.size());
        memcpy(data, text.data(), text.size());
        b.InitArray((uint8_t*)data, (uint32_t)text.size());
        return b;
    }

    // The view starts at m_cursor rather than m_data, because a partly written buffer keeps its
    // allocation start in m_data and its next unsent byte in m_cursor.
    static std::string Text(const CBuffer& b) { return std::string((const char*)b.m_cursor, b.m_size); }
};

TEST_F(FileTest, AttachRefusesMissingDescriptorAndKeepsPeer)
{
    CFile* file = FileIoCreate<CFile>(0);
    // Descriptor 0 and negative descriptors are both refused with code 1, and the file stays
    // unattached with the name n/a.
    EXPECT_EQ(1, file->Attach(0, 5, "x", 1).m_code);
    EXPECT_EQ(1, file->Attach(-3, 5, "x", 1).m_code);
    EXPECT_EQ(0, file->IsAttached());
    char name[8];
    file->GetName(name, sizeof(name));
    EXPECT_STREQ("n/a", name);
    file->Release();

    TcpPair pair;
    CFile* attached = AttachServer(pair, 42);
    EXPECT_EQ(1, attached->IsAttached());
    EXPECT_EQ(42, attached->GetRfd());
    EXPECT_EQ(1234, attached->GetPort());
    char shortName[4];
    attached->GetName(shortName, sizeof(shortName));
    // GetName truncates to the caller's size including the NUL, so 4 bytes give "127".
    EXPECT_STREQ("127", shortName);
    attached->Release();
}

TEST_F(FileTest, ReadCountsBytesAndPeerCloseIsNoError)
{
    TcpPair pair;
    CFile* file = AttachServer(pair);
    ASSERT_EQ(5, write(pair.client, "hello", 5));
    CBuffer b = file->Read(100);
    EXPECT_EQ("hello", Text(b));
    b.Release();

    // Nothing waiting: empty, no error.
    b = file->Read(100);
    EXPECT_EQ(0u, b.m_size);
    // An empty read allocates nothing, so m_data stays null.
    EXPECT_EQ(nullptr, b.m_data);

    // Closing the client gives end of stream, which is not counted as a read error.
    close(pair.TakeClient());
    b = file->Read(100);
    EXPECT_EQ(0u, b.m_size);
    SFileStatistics stats;
    file->GetStatistics(&stats);
    EXPECT_EQ(5u, stats.bytesRead);
    EXPECT_EQ(0u, stats.readErrors);
    file->Release();
}

TEST_F(FileTest, PartialWriteHandsBackTheRest)
{
    TcpPair pair;
    int small = 4096;
    // With the send buffer made small (the kernel adjusts the value), 8 MiB cannot all go out at
    // once, so Write must return a remainder.
    setsockopt(pair.server, SOL_SOCKET, SO_SNDBUF, &small, sizeof(small));
    CFile* file = AttachServer(pair);
    const uint32_t total = 8 * 1024 * 1024;
    char* data = FIO_NEW_ARRAY(total);
    for (uint32_t i = 0; i < total; i++)
        data[i] = (char)(i * 7);
    CBuffer b;
    b.InitArray((uint8_t*)data, total);
    CBuffer rest = file->Write(b);
    ASSERT_GT(rest.m_size, 0u);
    ASSERT_LT(rest.m_size, total);
    SFileStatistics stats;
    file->GetStatistics(&stats);
    EXPECT_EQ(total - rest.m_size, stats.bytesWritten);
    // The remainder shares the original allocation: m_data is unchanged and m_cursor has moved
    // forward by exactly the bytes written.
    EXPECT_EQ((uint8_t*)data + stats.bytesWritten, rest.m_cursor);
    EXPECT_EQ((uint8_t*)data, rest.m_data);

    // Offered again, it shrinks from the front; a full socket is no error.
    uint32_t left = rest.m_size;
    // A socket that is still full may take nothing, so the same remainder can come back; that is
    // why only "no larger" is checked.
    rest = file->Write(rest);
    EXPECT_LE(rest.m_size, left);
    EXPECT_EQ((uint8_t*)data + (total - rest.m_size), rest.m_cursor);
    file->GetStatistics(&stats);
    EXPECT_EQ(0u, stats.writeErrors);
    rest.Release();
    file->Release();
}

// A gathered buffer of a header and many pieces of uneven sizes: a socket
// that takes all of it gets it in one Write (more pieces than one send
// offers), one with a small buffer takes part and the rest follows in order;
// the reader gets exactly the bytes, and the owner is released once.
TEST_F(FileTest, GatheredWriteSendsThePiecesInOrder)
{
    struct Case {
        const char* name;
        int sendBuffer;  // 0: the system's
        uint32_t pieces;
        uint32_t pieceSize;  // pieces are 1 to pieceSize bytes
    };
    const Case cases[] = {
        {"all taken at once", 0, 100, 100},
        {"a small send buffer", 4096, 120, 9000},
    };
    static int releases;
    struct Owner {
        static void Release(void*) { releases++; }
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        releases = 0;
        TcpPair pair;
        if (c.sendBuffer != 0)
            setsockopt(pair.server, SOL_SOCKET, SO_SNDBUF, &c.sendBuffer, sizeof(c.sendBuffer));
        SetNonBlock(pair.client);
        CFile* file = AttachServer(pair);
        std::vector<std::string> pieces;
        for (uint32_t i = 0; i < c.pieces; i++) {
            // Sizes spread over 1 to pieceSize by a multiplicative step; with 100-byte pieces,
            // piece 1 is 1 + 7919 % 100 = 20 bytes.
            pieces.emplace_back(1 + (i * 7919u) % c.pieceSize, '\0');
            for (size_t k = 0; k < pieces.back().size(); k++)
                pieces.back()[k] = (char)(i * 31 + k);
        }
        const std::string header = "HTTP/1.1 200 OK\r\nContent-Length:1\r\n\r\n";
        CBuffer b;
        ASSERT_TRUE(GatheredBufferCreate(Bytes(header), c.pieces, nullptr, Owner::Release, b));
        std::string expected = header;
        for (const std::string& piece : pieces) {
            ASSERT_TRUE(GatheredBufferAdd(b, (const uint8_t*)piece.data(), (uint32_t)piece.size()));
            expected += piece;
        }
        std::string got;
        uint32_t writes = 0;
        bool partial = false;
        // Each Write is followed by draining the client so the small send buffer empties and the
        // next Write can progress; the cap of 100000 writes stops a stuck loop.
        while (b.m_size != 0 && writes < 100000) {
            const uint32_t before = b.m_size;
            b = file->Write(b);
            writes++;
            if (b.m_size != 0 && b.m_size != before)
                partial = true;
            char chunk[65536];
            ssize_t n;
            while ((n = read(pair.client, chunk, sizeof(chunk))) > 0)
                got.append(chunk, (size_t)n);
        }
        // Collects bytes still in flight after the last Write, for up to about a second.
        for (int i = 0; i < 1000 && got.size() < expected.size(); i++) {
            char chunk[65536];
            const ssize_t n = read(pair.client, chunk, sizeof(chunk));
            if (n > 0)
                got.append(chunk, (size_t)n);
            else
                usleep(1000);
        }
        EXPECT_EQ(0u, b.m_size);
        EXPECT_TRUE(got == expected) << got.size() << " of " << expected.size() << " bytes";
        EXPECT_EQ(1, releases);
        if (c.sendBuffer == 0) {
            // One Write is enough here only if Write keeps sending within the same call after the
            // first send.
            EXPECT_EQ(1u, writes);
        } else {
            EXPECT_TRUE(partial);
        }
        SFileStatistics stats;
        file->GetStatistics(&stats);
        EXPECT_EQ(expected.size(), stats.bytesWritten);
        EXPECT_EQ(0u, stats.writeErrors);
        file->Release();
    }
}

TEST_F(FileTest, WriteErrorsAreCountedWithTheFirstErrno)
{
    TcpPair pair;
    CFile* file = AttachServer(pair);
    close(pair.TakeClient());
    usleep(20000);
    // The first write may still go out (and draw the reset); then EPIPE.
    // SIGPIPE is blocked meanwhile so that one raised would stay pending.
    sigset_t pipeSignal, oldMask;
    sigemptyset(&pipeSignal);
    sigaddset(&pipeSignal, SIGPIPE);
    pthread_sigmask(SIG_BLOCK, &pipeSignal, &oldMask);
    CBuffer b;
    SFileStatistics stats{};
    // Loops until two failed writes are counted; a fresh 3-byte buffer replaces the old one only
    // once it has gone out completely.
    for (int i = 0; i < 20 && stats.writeErrors < 2; i++) {
        if (b.m_size == 0) {
            b.Release();
            b = Bytes("abc");
        }
        b = file->Write(b);
        file->GetStatistics(&stats);
    }
    sigset_t pending;
    sigpending(&pending);
    bool raised = sigismember(&pending, SIGPIPE) == 1;
    if (raised) {
        // Takes a pending SIGPIPE off the queue before the old mask is restored.
        struct timespec zero = {0, 0};
        sigtimedwait(&pipeSignal, nullptr, &zero);
    }
    pthread_sigmask(SIG_SETMASK, &oldMask, nullptr);
    EXPECT_FALSE(raised);  // a peer that went away must not kill the daemon
    EXPECT_EQ(2u, stats.writeErrors);
    EXPECT_TRUE(stats.firstWriteErrno == EPIPE || stats.firstWriteErrno == ECONNRESET);
    EXPECT_EQ(3u, b.m_size);  // a failed write keeps the buffer
    b.Release();
    file->Release();
}

TEST_F(FileTest, DestroyClosesOwnedDescriptorWithoutClose)
{
    TcpPair pair;
    int fd = pair.server;
    CFile* file = AttachServer(pair);
    // With an extra reference the first Release returns the remaining count, 1, and leaves the
    // descriptor open; the last Release closes it.
    file->AddRef();
    EXPECT_EQ(1, file->Release());
    EXPECT_TRUE(IsOpen(fd));
    EXPECT_EQ(0, file->Release());
    EXPECT_FALSE(IsOpen(fd));
    // The peer sees the end of the stream.
    SetNonBlock(pair.client);
    char c;
    EXPECT_EQ(0, read(pair.client, &c, 1));
}

struct DumpCase {
    const char* name;
    uint32_t flags;
    std::string expected;
};

TEST_F(FileTest, DumpFileFormat)
{
    TempDir dir;
    SetDumpFilePrefix((dir.Path() + "/dump-").c_str());
    const DumpCase cases[] = {
        {"reads and writes", 3,
         "[...] READ, size 5+\r\n\r\nhello1234567\r\n\r\n[...] WRITE, size 3+\r\n\r\nabc"},
        {"reads only", 1, "hello1234567"},
        {"a header on every block", 7,
         "[...] READ, size 5\r\n\r\nhello\r\n\r\n[...] READ, size 7\r\n\r\n1234567\r\n\r\n[...] WRITE, size 3\r\n\r\nabc"},
    };
    int64_t vfd = 100;
    for (const DumpCase& c : cases) {
        SCOPED_TRACE(c.name);
        TcpPair pair;
        // A new virtual number per case gives each case its own dump file; the first case writes
        // dump-101.log.
        CFile* file = AttachServer(pair, ++vfd);
        // Going by the expected texts: in the first case the two reads are merged under one header
        // whose size ends in +, in the second only the raw read bytes are logged, and in the third
        // each block gets its own header with its exact size.
        file->SetDumpMode(c.flags);
        ASSERT_EQ(5, write(pair.client, "hello", 5));
        // The pause lets the bytes arrive before the non-blocking Read, so the two reads log two
        // separate blocks.
        usleep(10000);
        CBuffer b = file->Read(5);
        b.Release();
        ASSERT_EQ(7, write(pair.client, "1234567", 7));
        usleep(10000);
        b = file->Read(7);
        b.Release();
        b = file->Write(Bytes("abc"));
        EXPECT_EQ(0u, b.m_size);
        file->SetDumpMode(0);  // closes the dump
        file->Release();
        EXPECT_EQ(c.expected, ReadFile(dir.Path() + "/dump-" + std::to_string(vfd) + ".log"));
    }
    SetDumpFilePrefix("");
}

TEST_F(FileTest, ListConfFilesMatchesAnywhereAndStopsAtCapacity)
{
    TempDir dir;
    for (const char* name : {"a.conf", "a.conf.bak", "b.txt", "c.conf"})
        std::ofstream(dir.File(name)) << "x";
    char* names[8] = {};
    int count = 8;
    // a.conf.bak matches as well, so the match can be anywhere in the name, not only at its end.
    ListConfFiles(dir.Path().c_str(), names, &count);
    ASSERT_EQ(3, count);
    std::vector<std::string> found;
    for (int i = 0; i < count; i++) {
        found.emplace_back(names[i]);
        FIO_DELETE_ARRAY(names[i]);
    }
    std::sort(found.begin(), found.end());
    EXPECT_EQ((std::vector<std::string>{"a.conf", "a.conf.bak", "c.conf"}), found);

    // With room for two names the listing stops at capacity and reports 2; the caller still frees
    // the names it got.
    count = 2;
    ListConfFiles(dir.Path().c_str(), names, &count);
    EXPECT_EQ(2, count);
    for (int i = 0; i < count; i++)
        FIO_DELETE_ARRAY(names[i]);

    count = 8;
    // A missing directory or a null path yields no names.
    ListConfFiles(dir.File("missing").c_str(), names, &count);
    EXPECT_EQ(0, count);
    count = 8;
    ListConfFiles(nullptr, names, &count);
    EXPECT_EQ(0, count);
}

TEST_F(FileTest, HostNameHasNoNoneDomain)
{
    char* name = GetHostName();
    ASSERT_NE(nullptr, name);
    char host[512] = "";
    gethostname(host, sizeof(host) - 1);
    // The returned name starts with gethostname's result and may carry more after it, but never
    // the (none) placeholder.
    EXPECT_EQ(0, strncmp(name, host, strlen(host)));
    EXPECT_EQ(nullptr, strstr(name, "(none)"));
    FIO_DELETE_ARRAY(name);
}

TEST_F(FileTest, WriteWithoutDescriptorConsumesTheBuffer)
{
    CFile* file = FileIoCreate<CFile>(0);
    CBuffer rest = file->Write(Bytes("lost"));  // ASan reports a leak if kept
    // With no descriptor the buffer is taken and freed, and an empty buffer comes back.
    EXPECT_EQ(0u, rest.m_size);
    EXPECT_EQ(nullptr, rest.m_data);
    file->Release();
}

TEST_F(FileTest, SocketOptions)
{
    TcpPair pair;
    CFile* file = AttachServer(pair);
    EXPECT_EQ(0, file->SetIpTos(160));
    int tos = 0;
    socklen_t len = sizeof(tos);
    getsockopt((int)file->GetFd(), IPPROTO_IP, IP_TOS, &tos, &len);
    EXPECT_EQ(160, tos);
    // The same value succeeds at socket level but returns -1 at TCP level.
    EXPECT_EQ(0, file->SetSocketOption(SOL_SOCKET, 65536));
    EXPECT_EQ(-1, file->SetSocketOption(IPPROTO_TCP, 65536));
    EXPECT_EQ(1, file->IsStreamSocket());
    EXPECT_GT(file->GetWriteSpace(), 0);
    file->Release();
}

TEST_F(FileTest, LocalAddressTowardsLoopback)
{
    char address[100] = "unchanged";
    // The address is written into the caller's array, replacing its old contents.
    EXPECT_EQ(0, GetLocalIpAddress("127.0.0.1", 9, address));
    EXPECT_STREQ("127.0.0.1", address);
}

TEST_F(FileTest, ConnectSocketReachesLoopbackListener)
{
    int port = 0;
    int listener = ListenLoopback(&port);
    int64_t fd = CreateTcpSocket(AF_INET);
    ASSERT_GE(fd, 0);
    // CreateTcpSocket hands back a socket already in non-blocking mode.
    EXPECT_NE(0, fcntl((int)fd, F_GETFL) & O_NONBLOCK);
    SSocketAddress address{};
    address.address.m_family = AF_INET;
    inet_pton(AF_INET, "127.0.0.1", address.address.m_bytes);
    address.port = (uint16_t)port;
    int r = ConnectSocket(fd, address);
    EXPECT_TRUE(r == 1 || r == 3) << r;
    // accept succeeding confirms that the connection reached the listener, whichever of the two
    // results ConnectSocket returned.
    int accepted = accept(listener, nullptr, nullptr);
    EXPECT_GE(accepted, 0);
    close(accepted);
    CloseFd(fd);
    close(listener);
}

}  // namespace
