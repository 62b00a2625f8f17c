/*
 * Opens one direction of the CLI channel and then reads or writes through it: either a loopback
 * UDP socket wrapped in a CUdpFile, or a named FIFO that Open creates when it is absent. Open must
 * come first. Read and Write send each call to the channel when one exists, and otherwise use the
 * raw descriptor. Read results wrap the caller's buffer without taking ownership of it. Write
 * hands back whatever was not sent, so the caller can retry it. Close releases the channel or
 * closes the descriptor.
 */
#include "Engine/Linux/FileIO/CFifo.h"

#include "Engine/Linux/FileIO/CUdpFile.h"
#include "Engine/Linux/FileIO/FileIODeps.h"

#include <errno.h>
#include <fcntl.h>
#include <string.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

namespace {
// With 10 ms between tries, 150 tries bound the wait to about 1.5 s while the write side finds no
// reader yet.
const int kOpenTries = 150;
const int kOpenRetryMs = 10;
// Owner and group may read and write the CLI FIFOs; nobody else.
const mode_t kFifoMode = 0660;

// Read results point into the caller's buffer, which they do not own.
void KeepCallerData(void*, uintptr_t) {}

void SleepMs(int ms)
{
    struct timespec ts = {0, ms * 1000000L};
    // nanosleep writes the time still left back into ts, so an interrupted sleep continues with
    // the remainder instead of restarting or stopping short.
    while (nanosleep(&ts, &ts) != 0 && errno == EINTR) {
    }
}

// Creates the FIFO unless it exists. A path that exists as anything but a
// FIFO, or as a symbolic link, is refused.
bool PrepareFifo(const char* path)
{
    // lstat, not stat, so a symbolic link shows up as a link rather than as its target, and is
    // refused.
    struct stat st;
    if (lstat(path, &st) == 0) {
        if (!S_ISFIFO(st.st_mode)) {
            FIO_LOG_ERROR("CLI channel %s exists and is not a FIFO", path);
            return false;
        }
        return true;
    }
    // EEXIST is tolerated because another process may create the FIFO between the lstat above and
    // here; the second lstat then checks what is actually there.
    if (mkfifo(path, kFifoMode) != 0 && errno != EEXIST) {
        FIO_LOG_ERROR("Cannot create CLI channel %s: %s", path, strerror(errno));
        return false;
    }
    if (lstat(path, &st) != 0 || !S_ISFIFO(st.st_mode)) {
        FIO_LOG_ERROR("CLI channel %s exists and is not a FIFO", path);
        return false;
    }
    return true;
}
}  // namespace

CFifo::CFifo() = default;

CFifo::~CFifo()
{
    Close();
}

int64_t CFifo::Open(const char* path, int direction, int udpPort)
{
    // Any channel or descriptor from an earlier Open is dropped first, so reopening does not leak
    // it.
    Close();
    m_direction = direction;
    m_fd = -1;
    if (udpPort >= 1) {
        CUdpFile* channel = FileIoCreate<CUdpFile>();
        if (channel == nullptr)
            return -1;
        // The writer connects to the port and the reader binds it, both on the loopback address
        // only.
        CResult result = channel->Open("127.0.0.1", udpPort, direction == FIFO_WRITE ? UDP_MODE_CONNECT : UDP_MODE_BIND);
        if (result.Code() != EResult::kOk) {
            channel->Release();
            return -1;
        }
        m_channel = channel;
        m_fd = channel->GetFd();
        return m_fd;
    }
    if (path == nullptr || !PrepareFifo(path))
        return -1;
    // O_NONBLOCK lets a reader open at once, while a writer's open fails until a reader exists;
    // the loop retries that case. O_NOFOLLOW refuses a link put in place after PrepareFifo.
    int flags = (direction == FIFO_WRITE ? O_WRONLY : O_RDONLY) | O_NONBLOCK | O_NOFOLLOW | O_CLOEXEC;
    for (int attempt = 0; attempt < kOpenTries; attempt++) {
        int fd = open(path, flags);
        if (fd >= 0) {
            struct stat st;
            // fstat checks the object actually opened, not the name that was checked earlier.
            if (fstat(fd, &st) != 0 || !S_ISFIFO(st.st_mode)) {
                close(fd);
                FIO_LOG_ERROR("CLI channel %s exists and is not a FIFO", path);
                return -1;
            }
            // The mode is tightened only on a FIFO this user owns; for example, a FIFO found with
            // 0666 becomes 0660.
            if ((st.st_mode & 07777) != kFifoMode && st.st_uid == geteuid())
                fchmod(fd, kFifoMode);
            m_fd = fd;
            return m_fd;
        }
        // Waiting will not change these errors, so retrying would only spend the 1.5 s.
        if (errno == ELOOP || errno == ENOTDIR || errno == EACCES)
            return -1;
        SleepMs(kOpenRetryMs);
    }
    // Reached only after every try failed, so m_fd is still -1 here.
    return m_fd;
}

CBuffer CFifo::Read(void* buffer, size_t size)
{
    CBuffer result;
    if (buffer == nullptr || size == 0)
        return result;
    if (m_channel != nullptr) {
        CBuffer data = m_channel->Read((uint32_t)size);
        // An empty channel read gives the same empty result as a FIFO with no data.
        if (data.m_size == 0) {
            data.Release();
            return result;
        }
        // The data is copied into the caller's buffer and the channel's buffer is released, so the
        // result points only to memory the caller owns.
        memcpy(buffer, data.m_cursor, data.m_size);
        result.InitExternal((uint8_t*)buffer, data.m_size, KeepCallerData, 0);
        data.Release();
        return result;
    }
    if (m_fd < 0)
        return result;
    ssize_t n;
    do {
        n = read((int)m_fd, buffer, size);
    } while (n < 0 && errno == EINTR);
    // End of file and errors, EAGAIN included, all return an empty buffer.
    if (n > 0)
        result.InitExternal((uint8_t*)buffer, (uint32_t)n, KeepCallerData, 0);
    return result;
}

CBuffer CFifo::Write(CBuffer buffer)
{
    if (m_channel != nullptr)
        return m_channel->Write(buffer);
    if (m_fd < 0 || buffer.m_cursor == nullptr || buffer.m_size == 0)
        return buffer;
    ssize_t n;
    do {
        n = write((int)m_fd, buffer.m_cursor, buffer.m_size);
    } while (n < 0 && errno == EINTR);
    // A partial write of, for example, 100 of 300 bytes returns the buffer holding its last 200
    // bytes. On EAGAIN the buffer comes back untouched.
    if (n > 0)
        buffer.Consume((uint32_t)n);
    else if (n == 0)
        buffer.Release();
    return buffer;
}

void CFifo::Close()
{
    if (m_channel != nullptr) {
        // The channel owns the socket and closes it with its last reference.
        m_channel->Release();
        m_channel = nullptr;
        m_fd = -1;
        return;
    }
    if (m_fd > 0) {
        close((int)m_fd);
        m_fd = -1;
    }
}
