/*
 * Tests CFifo, which carries messages either through a named pipe at a path or, with a null path
 * and a port, over UDP on loopback. Open picks the side by mode, Write hands back whatever it
 * could not send, and Read fills the caller's array and returns a view of it. The named-pipe cases
 * check the node's type and permission bits after Open, that a regular file or a symlink is
 * refused, and that a writer with no reader fails only after waiting at least a second.
 */
#include "Engine/Linux/FileIO/CFifo.h"
#include "Engine/Linux/FileIO/FileIODeps.h"
#include "Engine/Linux/FileIO/VirtualFd.h"

#include "FileIOTestUtil.h"

#include <gtest/gtest.h>

#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <fstream>

using namespace fiotest;

namespace {

// Copies the text without its terminating NUL into an FIO_NEW_ARRAY allocation so the CBuffer owns
// it and Write can take it over; "status" becomes a 6-byte buffer.
CBuffer Bytes(const char* text)
{
    CBuffer b;
    size_t n = strlen(text);
    char* data = FIO_NEW_ARRAY(n);
    memcpy(data, text, n);
    b.InitArray((uint8_t*)data, (uint32_t)n);
    return b;
}

TEST(FifoTest, NamedFifoCarriesMessagesAndIsNotWorldWritable)
{
    TempDir dir;
    std::string path = dir.File("cli-in");
    // With the mask at zero nothing is stripped when the node is made, so the 0660 checked below
    // shows that Open itself leaves others without access.
    mode_t oldMask = umask(0);
    CFifo reader;
    EXPECT_GE(reader.Open(path.c_str(), FIFO_READ, 0), 0);
    umask(oldMask);
    EXPECT_EQ(FIFO_READ, reader.GetMode());
    struct stat st;
    ASSERT_EQ(0, lstat(path.c_str(), &st));
    EXPECT_TRUE(S_ISFIFO(st.st_mode));
    EXPECT_EQ(0660u, st.st_mode & 07777);

    CFifo writer;
    EXPECT_GE(writer.Open(path.c_str(), FIFO_WRITE, 0), 0);
    CBuffer rest = writer.Write(Bytes("status"));
    EXPECT_EQ(0u, rest.m_size);
    rest.Release();
    char buffer[512];
    CBuffer got = reader.Read(buffer, sizeof(buffer));
    ASSERT_EQ(6u, got.m_size);
    EXPECT_EQ(0, memcmp(buffer, "status", 6));
    got.Release();  // does not own the caller's buffer
    // A second read with nothing queued must come back empty at once.
    CBuffer none = reader.Read(buffer, sizeof(buffer));
    EXPECT_EQ(0u, none.m_size);
}

TEST(FifoTest, ExistingFifoGetsItsModeFixed)
{
    TempDir dir;
    std::string path = dir.File("cli-out");
    ASSERT_EQ(0, mkfifo(path.c_str(), 0666));
    // chmod makes the existing pipe 0666 whatever the umask, so the check below proves Open
    // narrowed a node it did not create.
    chmod(path.c_str(), 0666);
    CFifo reader;
    EXPECT_GE(reader.Open(path.c_str(), FIFO_READ, 0), 0);
    struct stat st;
    ASSERT_EQ(0, stat(path.c_str(), &st));
    EXPECT_EQ(0660u, st.st_mode & 07777);
}

TEST(FifoTest, RefusesOtherFilesAndLinks)
{
    TempDir dir;
    std::string regular = dir.File("regular");
    std::ofstream(regular) << "data";
    std::string fifo = dir.File("real-fifo");
    ASSERT_EQ(0, mkfifo(fifo.c_str(), 0600));
    std::string link = dir.File("link");
    ASSERT_EQ(0, symlink(fifo.c_str(), link.c_str()));

    for (const std::string& path : {regular, link}) {
        SCOPED_TRACE(path);
        CFifo f;
        EXPECT_LT(f.Open(path.c_str(), FIFO_READ, 0), 0);
    }
    // Refusing the regular file must leave its contents untouched.
    EXPECT_EQ("data", ReadFile(regular));
}

TEST(FifoTest, WriteSideWithoutReaderGivesUp)
{
    TempDir dir;
    std::string path = dir.File("nobody");
    CFifo writer;
    auto start = std::chrono::steady_clock::now();
    EXPECT_LT(writer.Open(path.c_str(), FIFO_WRITE, 0), 0);
    auto elapsed = std::chrono::steady_clock::now() - start;
    // The failed open is expected to have kept trying for at least one second before giving up.
    EXPECT_GE(elapsed, std::chrono::milliseconds(1000));
}

TEST(FifoTest, UdpChannelOnLoopback)
{
    InitVirtualFdGenerator();
    int port = FreeUdpPort();
    CFifo reader;
    ASSERT_GE(reader.Open(nullptr, FIFO_READ, port), 0);
    CFifo writer;
    ASSERT_GE(writer.Open(nullptr, FIFO_WRITE, port), 0);
    CBuffer rest = writer.Write(Bytes("list-all"));
    EXPECT_EQ(0u, rest.m_size);
    // The 10 ms pause lets the datagram reach the reader's socket before Read, which does not
    // wait.
    usleep(10000);
    char buffer[512];
    CBuffer got = reader.Read(buffer, sizeof(buffer));
    ASSERT_EQ(8u, got.m_size);
    EXPECT_EQ(0, memcmp(buffer, "list-all", 8));
    got.Release();
    reader.Close();
    writer.Close();
}

}  // namespace
