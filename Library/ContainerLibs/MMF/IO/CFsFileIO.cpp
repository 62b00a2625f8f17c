/*
 * Drives a local file through a POSIX descriptor: SetFileName stores a copy of the path,
 * SetAccessType turns the access type into open flags and opens the descriptor, and the positioned
 * calls then act on it. Failures go through Fail or CheckResult with errno, and most calls refuse
 * to act while an error is recorded; CloseFile, Close and Delete clear it first. A change of
 * access type, a truncation of a file not opened for writing, and ControlHandle's release and
 * reopen all close the descriptor and open it again, carrying the position across through
 * GetPosition and RestorePosition.
 */
#include "Library/ContainerLibs/MMF/IO/CFsFileIO.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "Library/ContainerLibs/MMF/MMFAlloc.h"

#ifndef O_LARGEFILE
// Where the system lacks the flag it becomes 0, so ORing it in changes nothing.
#define O_LARGEFILE 0
#endif

namespace MMF
{
namespace IO
{
namespace
{
// Owner-only permissions, passed to open only when the flags carry O_CREAT.
const mode_t kCreateMode = 0700;

bool HasWriteAccess(int flags)
{
    // O_ACCMODE masks just the access bits, so O_APPEND and O_LARGEFILE do not affect the test.
    return (flags & O_ACCMODE) == O_WRONLY || (flags & O_ACCMODE) == O_RDWR;
}
} // namespace

CFsFileIO::CFsFileIO(CErrorReporting* errors)
    : CFileIO(FILE_IO_KIND_FS, errors, nullptr),
      m_isOpen(false),
      m_fd(-1),
      m_fileName(nullptr),
      m_fileNameSize(0),
      m_options(0),
      m_openFlags(0),
      m_accessType(0),
      m_savedPosition(0)
{
}

CFsFileIO::~CFsFileIO()
{
    MMF_FREE(m_fileName);
    m_fileName = nullptr;
    m_fileNameSize = 0;
    ClearError();
    m_errorDetail = 0;
    if (m_isOpen)
    {
        m_isOpen = false;
        if (close(m_fd) != 0) Fail(MMF_ERROR_IO, errno);
        m_fd = -1;
    }
}

int CFsFileIO::AccessTypeToOpenFlags(uint32_t type)
{
    switch (type)
    {
    case FILE_ACCESS_READ: return O_RDONLY | O_LARGEFILE;
    case FILE_ACCESS_READ_WRITE:
    case FILE_ACCESS_READ_WRITE_NEW: return O_RDWR | O_LARGEFILE;
    case FILE_ACCESS_APPEND:
    case FILE_ACCESS_APPEND_NEW: return O_WRONLY | O_APPEND | O_LARGEFILE;
    // An unknown type opens read-only, and without O_LARGEFILE.
    default: return O_RDONLY;
    }
}

bool CFsFileIO::CheckResult(bool ok)
{
    // errno is read here, so this must run right after the failing system call, before anything
    // else can change errno.
    if (!ok) Fail(MMF_ERROR_IO, errno);
    return ok;
}

bool CFsFileIO::CheckResult64(int64_t result)
{
    return CheckResult(result != -1);
}

bool CFsFileIO::CheckSeekResult(int64_t result)
{
    return CheckResult64(result);
}

bool CFsFileIO::SetFileName(const char* path, uint32_t options)
{
    MMF_FREE(m_fileName);
    m_fileName = nullptr;
    m_fileNameSize = 0;
    // The old name is freed first, so a null path or a failed allocation leaves the file without a
    // name; the options change only on success.
    if (path == nullptr) return false;
    uint32_t length = static_cast<uint32_t>(strlen(path));
    m_fileName = static_cast<char*>(MMF_ALLOC_REPORTING(length + 1, MMF_TAG_FILE_NAME, m_errorReporting));
    if (m_fileName == nullptr) return false;
    memcpy(m_fileName, path, length + 1);
    m_fileNameSize = length + 1;
    m_options = options;
    return true;
}

bool CFsFileIO::Usable()
{
    if (m_error) return false;
    if (!m_isOpen) return Fail(MMF_ERROR_IO, EBADF);
    return true;
}

bool CFsFileIO::Write(const void* data, uint32_t length)
{
    if (!Usable()) return false;
    const uint8_t* bytes = static_cast<const uint8_t*>(data);
    while (length > 0)
    {
        ssize_t n = write(m_fd, bytes, length);
        // An interrupted call retries and a partial write advances and loops: 100 bytes written as
        // 60 then 40 finish after two calls.
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return Fail(MMF_ERROR_IO, errno);
        // A count of zero would loop forever, so it fails with EIO.
        if (n == 0) return Fail(MMF_ERROR_IO, EIO);
        bytes += n;
        length -= static_cast<uint32_t>(n);
    }
    return true;
}

bool CFsFileIO::Read(void* buffer, uint32_t length)
{
    if (!Usable()) return false;
    uint8_t* bytes = static_cast<uint8_t*>(buffer);
    while (length > 0)
    {
        ssize_t n = read(m_fd, bytes, length);
        // A short count is not an error: the loop asks again for the rest, and only end of file or
        // a failure stops it early.
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return Fail(MMF_ERROR_IO, errno);
        if (n == 0) return Fail(MMF_ERROR_IO, EIO);  // the end of the file
        bytes += n;
        length -= static_cast<uint32_t>(n);
    }
    return true;
}

bool CFsFileIO::Flush()
{
    if (!m_isOpen) return Fail(MMF_ERROR_IO, EBADF);
    CheckResult(fsync(m_fd) == 0);
    return !m_error;
}

bool CFsFileIO::SetPosition(uint64_t position)
{
    if (!Usable()) return false;
    // off_t is signed, so positions from 2^63 up would turn negative; they fail with EINVAL
    // instead.
    if (position >= (1ull << 63)) return Fail(MMF_ERROR_IO, EINVAL);
    return CheckSeekResult(lseek(m_fd, static_cast<off_t>(position), SEEK_SET));
}

bool CFsFileIO::Skip(int64_t distance)
{
    if (!Usable()) return false;
    // lseek takes a negative distance and answers -1 when the result would fall below 0, which
    // CheckSeekResult records.
    return CheckSeekResult(lseek(m_fd, static_cast<off_t>(distance), SEEK_CUR));
}

bool CFsFileIO::GetPosition(uint64_t& position)
{
    if (!Usable()) return false;
    off_t result = lseek(m_fd, 0, SEEK_CUR);
    if (!CheckResult(result != -1)) return false;
    position = static_cast<uint64_t>(result);
    return true;
}

bool CFsFileIO::GetSize(uint64_t& size)
{
    if (!Usable()) return false;
    struct stat info;
    if (!CheckResult(fstat(m_fd, &info) == 0)) return false;
    // The size comes from fstat, so the descriptor's position is left where it was.
    size = static_cast<uint64_t>(info.st_size);
    return true;
}

bool CFsFileIO::CloseFile(bool freeName, bool sync)
{
    if (freeName)
    {
        MMF_FREE(m_fileName);
        m_fileName = nullptr;
        m_fileNameSize = 0;
    }
    // The error state is cleared before closing, so an earlier failure does not block the close
    // and the result reflects only this call.
    m_error = false;
    m_errorCode = 0;
    m_errorDetail = 0;
    if (!m_isOpen) return true;
    // Only a file opened for writing is synced; when the sync fails the descriptor is still closed
    // and the sync's errno is the one kept.
    if (sync && HasWriteAccess(m_openFlags) && fsync(m_fd) != 0)
    {
        Fail(MMF_ERROR_IO, errno);
        close(m_fd);
        m_fd = -1;
        m_isOpen = false;
        return false;
    }
    CheckResult(close(m_fd) == 0);
    m_fd = -1;
    m_isOpen = false;
    return !m_error;
}

bool CFsFileIO::Close()
{
    return CloseFile(true, true);
}

bool CFsFileIO::OpenDescriptor(int flags)
{
    if (m_fileName == nullptr) return Fail(MMF_ERROR_IO, EFAULT);
    int fd;
    do
    {
        // The mode argument goes to open only with O_CREAT; an EINTR repeats the open.
        fd = (flags & O_CREAT) ? open(m_fileName, flags, kCreateMode) : open(m_fileName, flags);
    } while (fd == -1 && errno == EINTR);
    // m_fd takes -1 on failure while m_isOpen stays false.
    m_fd = fd;
    if (!CheckResult(fd != -1)) return false;
    m_isOpen = true;
    return true;
}

// Step 4 and 5 of an open: the append type goes to the end of the file.
bool CFsFileIO::RestorePosition(uint64_t position)
{
    if (m_accessType == FILE_ACCESS_APPEND)
    {
        struct stat info;
        if (!CheckResult(fstat(m_fd, &info) == 0)) return false;
        position = static_cast<uint64_t>(info.st_size);
    }
    // Position 0 needs no seek, since a new descriptor starts there.
    if (position == 0) return true;
    return SetPosition(position);
}

bool CFsFileIO::Open(uint64_t position, bool keepContents)
{
    if (m_error) return false;
    int flags = m_openFlags;
    // The NEW types create or empty the file only on a fresh open; keepContents lets SetSize
    // reopen after a truncation without wiping what is left.
    if ((m_accessType == FILE_ACCESS_READ_WRITE_NEW || m_accessType == FILE_ACCESS_APPEND_NEW) && !keepContents)
        flags |= O_CREAT | O_TRUNC;
    if (!OpenDescriptor(flags)) return false;
    return RestorePosition(position);
}

bool CFsFileIO::SetAccessType(EFileAccessType type)
{
    int flags = AccessTypeToOpenFlags(type);
    if (m_error) return false;
    uint64_t position = 0;
    if (m_isOpen)
    {
        // Equal flags mean the open descriptor already serves the type; READ_WRITE and
        // READ_WRITE_NEW share flags. Otherwise the position is taken, the file closed with a sync
        // and opened again there.
        if (flags == m_openFlags) return true;
        if (!GetPosition(position)) return false;
        if (!CloseFile(false, true)) return false;
    }
    m_accessType = type;
    m_openFlags = flags;
    return Open(position, false);
}

bool CFsFileIO::SetBypass(bool /*bypass*/)
{
    return !m_error;
}

bool CFsFileIO::SetSize(uint64_t size)
{
    if (m_error) return false;
    if (size >= (1ull << 63)) return Fail(MMF_ERROR_IO, EINVAL);
    // A descriptor opened for writing is truncated in place and the position clamped; one that is
    // not must be closed and the file truncated by name; a closed file is truncated by name alone.
    if (m_isOpen && HasWriteAccess(m_openFlags))
    {
        uint64_t position = 0;
        if (!GetPosition(position)) return false;
        if (!CheckResult(ftruncate(m_fd, static_cast<off_t>(size)) == 0)) return false;
        if (!SetPosition(position < size ? position : size)) return false;
        return !m_error;
    }
    if (m_fileName == nullptr) return Fail(MMF_ERROR_IO, EFAULT);
    if (m_isOpen)
    {
        uint64_t position = 0;
        if (!GetPosition(position)) return false;
        if (!CloseFile(false, false)) return false;
        if (!CheckResult(truncate(m_fileName, static_cast<off_t>(size)) == 0)) return false;
        // Reopens keeping the contents at the clamped position: position 500 with size 200 comes
        // back at 200.
        return Open(position < size ? position : size, true);
    }
    return CheckResult(truncate(m_fileName, static_cast<off_t>(size)) == 0);
}

bool CFsFileIO::ControlHandle(uint32_t operation, const uint32_t* maskAndValue)
{
    if (operation == FILE_HANDLE_RELEASE)
    {
        if (!m_isOpen) return false;
        if (!GetPosition(m_savedPosition)) return false;
        return CloseFile(false, true);
    }
    if (operation == FILE_HANDLE_REOPEN)
    {
        // The first word clears bits and the second sets them: options 1010 with mask 0011 and
        // value 0001 give 1001.
        if (maskAndValue != nullptr) m_options = (m_options & ~maskAndValue[0]) | maskAndValue[1];
        // The flags come again from the access type, so a reopen never carries O_CREAT or O_TRUNC
        // and never empties the file.
        m_openFlags = AccessTypeToOpenFlags(m_accessType);
        if (m_error) return false;
        if (m_isOpen) return true;  // already taken again
        if (!OpenDescriptor(m_openFlags)) return false;
        return RestorePosition(m_savedPosition);
    }
    if (m_errorReporting != nullptr) m_errorReporting->SetError(MMF_ERROR_HANDLE_COMMAND, 0);
    return false;
}

bool CFsFileIO::Delete()
{
    m_error = false;
    m_errorCode = 0;
    if (m_isOpen)
    {
        // Failures of close and remove are recorded but do not stop the remaining steps.
        if (close(m_fd) != 0) Fail(MMF_ERROR_IO, errno);
        m_fd = -1;
        m_isOpen = false;
    }
    if (m_fileName != nullptr)
    {
        if (remove(m_fileName) != 0) Fail(MMF_ERROR_IO, errno);
        MMF_FREE(m_fileName);
        m_fileName = nullptr;
        m_fileNameSize = 0;
    }
    return !m_error;
}
} // namespace IO
} // namespace MMF
