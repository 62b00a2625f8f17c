// The POSIX file on temporary files.

#include <gtest/gtest.h>

#include <cerrno>
#include <fcntl.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

#include "Library/ContainerLibs/MMF/IO/CFsFileIO.h"
#include "MMFTestSupport.h"

using namespace MMF;
using namespace MMF::IO;
using MMFTest::CRecordingErrors;

namespace
{
// Byte i of the written file is 'a' + i % 26, so a byte read back shows which offset it came from.
// For example, offset 42 holds 'a' + 16.
void WriteFile(const std::string& path, size_t size)
{
    FILE* f = fopen(path.c_str(), "wb");
    for (size_t i = 0; i < size; ++i) fputc('a' + static_cast<int>(i % 26), f);
    fclose(f);
}

// Returns -1 when stat fails, which lets a test tell that a file no longer exists.
off_t FileSize(const std::string& path)
{
    struct stat info;
    return stat(path.c_str(), &info) == 0 ? info.st_size : -1;
}

// The members are declared in the order dir, path, errors, file. That order makes path get built
// from an existing dir, and makes file receive the address of an errors object that already
// exists. Only the name is set here; nothing is opened until SetAccessType.
struct SFsFixture
{
    explicit SFsFixture(const char* name = "f.mp4") : path(dir.File(name)), file(&errors)
    {
        EXPECT_TRUE(file.SetFileName(path.c_str(), 0));
    }
    uint32_t Code()
    {
        uint32_t code = 0;
        file.GetLastError(&code, nullptr);
        return code;
    }
    int32_t Detail()
    {
        int32_t detail = 0;
        file.GetLastError(nullptr, &detail);
        return detail;
    }
    uint64_t Position()
    {
        // UINT64_MAX is the start value, so a GetPosition that fails is not mistaken for offset 0.
        uint64_t position = UINT64_MAX;
        file.GetPosition(position);
        return position;
    }
    MMFTest::CTempDir dir;
    std::string path;
    CRecordingErrors errors;
    CFsFileIO file;
};
} // namespace

TEST(MMFPosixFileTest, OpenFlagsComeFromThePlatform)
{
    // Types 1 and 2 map to the same flags, as do 3 and 4. The out-of-range type 5 falls back to
    // plain O_RDONLY, without O_LARGEFILE.
    EXPECT_EQ(O_RDONLY | O_LARGEFILE, CFsFileIO::AccessTypeToOpenFlags(0));
    EXPECT_EQ(O_RDWR | O_LARGEFILE, CFsFileIO::AccessTypeToOpenFlags(1));
    EXPECT_EQ(O_RDWR | O_LARGEFILE, CFsFileIO::AccessTypeToOpenFlags(2));
    EXPECT_EQ(O_WRONLY | O_APPEND | O_LARGEFILE, CFsFileIO::AccessTypeToOpenFlags(3));
    EXPECT_EQ(O_WRONLY | O_APPEND | O_LARGEFILE, CFsFileIO::AccessTypeToOpenFlags(4));
    EXPECT_EQ(O_RDONLY, CFsFileIO::AccessTypeToOpenFlags(5));
}

TEST(MMFPosixFileTest, MissingFilesOpenOnlyWithTheCreatingTypes)
{
    struct Case
    {
        EFileAccessType type;
        bool opens;
    } cases[] = {{FILE_ACCESS_READ, false},          {FILE_ACCESS_READ_WRITE, false}, {FILE_ACCESS_APPEND, false},
                 {FILE_ACCESS_READ_WRITE_NEW, true}, {FILE_ACCESS_APPEND_NEW, true}};
    // Each case gets a fresh fixture in its own directory, so the file is always missing when
    // SetAccessType runs.
    for (const Case& c : cases)
    {
        SFsFixture f;
        EXPECT_EQ(c.opens, f.file.SetAccessType(c.type)) << c.type;
        if (c.opens)
        {
            struct stat info;
            ASSERT_EQ(0, stat(f.path.c_str(), &info));
            // The creating types make an empty file whose permission bits are 0700.
            EXPECT_EQ(0700u, info.st_mode & 0777);
            EXPECT_EQ(0, info.st_size);
        }
        else
        {
            // The other types fail with code 300 and errno ENOENT as the detail, and they leave
            // the object closed.
            EXPECT_EQ(300u, f.Code());
            EXPECT_EQ(ENOENT, f.Detail());
            EXPECT_FALSE(f.file.IsOpen());
        }
    }
}

TEST(MMFPosixFileTest, AppendStartsAtTheEndAndShortReadsFail)
{
    SFsFixture f;
    WriteFile(f.path, 1000);
    ASSERT_TRUE(f.file.SetAccessType(FILE_ACCESS_APPEND));
    // Opening for append puts the position at the end. The file was written with 1000 bytes, so
    // the position is 1000, and after the 3-byte write the size is 1003.
    EXPECT_EQ(1000u, f.Position());
    ASSERT_TRUE(f.file.Write("xyz", 3));
    EXPECT_EQ(1003, FileSize(f.path));

    ASSERT_TRUE(f.file.SetAccessType(FILE_ACCESS_READ));  // other flags: reopened in place
    ASSERT_TRUE(f.file.SetPosition(999));
    char buffer[10];
    // 1003 - 999 leaves 4 bytes. A read that comes up short counts as a failure with detail EIO,
    // and it also reaches the recording sink.
    EXPECT_FALSE(f.file.Read(buffer, 10));  // 4 remain
    EXPECT_EQ(300u, f.Code());
    EXPECT_EQ(EIO, f.Detail());
    EXPECT_EQ(300u, f.errors.LastCode());
}

TEST(MMFPosixFileTest, SizeChangesOpenClosedAndReadOnly)
{
    SFsFixture f;
    WriteFile(f.path, 1000);
    ASSERT_TRUE(f.file.SetAccessType(FILE_ACCESS_READ_WRITE));
    ASSERT_TRUE(f.file.SetPosition(500));
    // Cutting the file below the current position moves the position to the new end, here from 500
    // to 100.
    ASSERT_TRUE(f.file.SetSize(100));
    EXPECT_EQ(100, FileSize(f.path));
    EXPECT_EQ(100u, f.Position());

    ASSERT_TRUE(f.file.SetAccessType(FILE_ACCESS_READ_WRITE_NEW));  // same flags: nothing happens
    EXPECT_EQ(100, FileSize(f.path));
    ASSERT_TRUE(f.file.SetAccessType(FILE_ACCESS_READ));
    ASSERT_TRUE(f.file.SetPosition(80));
    ASSERT_TRUE(f.file.SetSize(50));  // read-only: closed and reopened around the cut
    EXPECT_EQ(50, FileSize(f.path));
    // The position of 80 lies past the new size of 50, so after the reopen it ends at 50.
    EXPECT_EQ(50u, f.Position());

    // This object has no error sink and is never opened. It still resizes the file by its name and
    // stays closed afterwards.
    CFsFileIO closed(nullptr);
    ASSERT_TRUE(closed.SetFileName(f.path.c_str(), 0));
    ASSERT_TRUE(closed.SetSize(4096));
    EXPECT_EQ(4096, FileSize(f.path));
    EXPECT_FALSE(closed.IsOpen());
}

TEST(MMFPosixFileTest, WithoutAnOpenFileOrANameEveryOperationFails)
{
    SFsFixture f;
    struct Case
    {
        const char* what;
        bool (*op)(CFsFileIO&);
        int detail;
    } cases[] = {
        {"write", [](CFsFileIO& io) { return io.Write("x", 1); }, EBADF},
        {"read", [](CFsFileIO& io) { char c; return io.Read(&c, 1); }, EBADF},
        {"set position", [](CFsFileIO& io) { return io.SetPosition(1); }, EBADF},
        {"skip", [](CFsFileIO& io) { return io.Skip(1); }, EBADF},
        {"get position", [](CFsFileIO& io) { uint64_t p; return io.GetPosition(p); }, EBADF},
        {"get size", [](CFsFileIO& io) { uint64_t s; return io.GetSize(s); }, EBADF},
        {"flush", [](CFsFileIO& io) { return io.Flush(); }, EBADF},
    };
    for (const Case& c : cases)
    {
        // The error is cleared before each case so the code and detail checked belong to that
        // operation alone.
        f.file.ClearError();
        EXPECT_FALSE(c.op(f.file)) << c.what;
        EXPECT_EQ(300u, f.Code()) << c.what;
        EXPECT_EQ(c.detail, f.Detail()) << c.what;
    }

    // After Close the name is gone: opening and cutting record EFAULT.
    WriteFile(f.path, 10);
    f.file.ClearError();
    // The file is opened only so that Close has a name to drop.
    ASSERT_TRUE(f.file.SetAccessType(FILE_ACCESS_READ));
    ASSERT_TRUE(f.file.Close());
    EXPECT_EQ(nullptr, f.file.GetFileName());
    EXPECT_FALSE(f.file.SetAccessType(FILE_ACCESS_READ));
    EXPECT_EQ(EFAULT, f.Detail());
    f.file.ClearError();
    EXPECT_FALSE(f.file.SetSize(0));
    EXPECT_EQ(EFAULT, f.Detail());
    // The failed SetSize leaves the 10-byte file on disk untouched.
    EXPECT_EQ(10, FileSize(f.path));
}

TEST(MMFPosixFileTest, HandleIsGivenBackAndTakenAgainAtTheSamePosition)
{
    SFsFixture f;
    WriteFile(f.path, 100);
    ASSERT_TRUE(f.file.SetAccessType(FILE_ACCESS_READ_WRITE));
    ASSERT_TRUE(f.file.SetPosition(42));
    // Giving the handle back closes the file but keeps the position for the later reopen.
    ASSERT_TRUE(f.file.ControlHandle(FILE_HANDLE_RELEASE, nullptr));
    EXPECT_FALSE(f.file.IsOpen());
    EXPECT_FALSE(f.file.ControlHandle(FILE_HANDLE_RELEASE, nullptr));  // nothing to give
    const uint32_t maskAndValue[2] = {0xF0, 0x30};
    // The argument is a two-word array of mask and value. Starting from the options 0 passed to
    // SetFileName, the result is 0x30. The position returns to 42, so the read gives 'a' + 42 %
    // 26, which is 'q'.
    ASSERT_TRUE(f.file.ControlHandle(FILE_HANDLE_REOPEN, maskAndValue));
    EXPECT_TRUE(f.file.IsOpen());
    EXPECT_EQ(0x30u, f.file.GetOptions());
    EXPECT_EQ(42u, f.Position());
    char c = 0;
    ASSERT_TRUE(f.file.Read(&c, 1));
    EXPECT_EQ('a' + 42 % 26, c);

    // The unknown command 7 is reported to the sink with code 49, but it does not set the file's
    // own error state.
    EXPECT_FALSE(f.file.ControlHandle(7, nullptr));
    EXPECT_EQ(49u, f.errors.LastCode());
    EXPECT_FALSE(f.file.HasError());
}

TEST(MMFPosixFileTest, DeleteRemovesTheFile)
{
    SFsFixture f;
    ASSERT_TRUE(f.file.SetAccessType(FILE_ACCESS_READ_WRITE_NEW));
    ASSERT_TRUE(f.file.Write("abc", 3));
    // Delete removes the file from disk and also clears the stored name.
    ASSERT_TRUE(f.file.Delete());
    EXPECT_EQ(-1, FileSize(f.path));
    EXPECT_EQ(0u, f.file.GetFileNameSize());
}
