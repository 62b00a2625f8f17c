/*
 * Keeps one terminal descriptor that transcoder statistics are written to. StatisticsOpenTerminal
 * opens and vets the path. Open stores the descriptor and sets the on flag, Stop closes it and
 * clears both, and Start switches between the two. The single instance is reached through
 * TranscoderStatisticsOutput.
 */
#include "Engine/Transcoder/StatisticsOutput.h"

#include <errno.h>
#include <fcntl.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include "Engine/Modules/Log/CLogger.h"

int StatisticsOpenTerminal(const char* path)
{
    if (path == nullptr || path[0] == 0)
        return -1;
    // Non-blocking, so that a FIFO without a reader fails instead of
    // holding the service thread.
    int fd = open(path, O_WRONLY | O_NOCTTY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0) {
        LogPrint(g_errorLog, "Transcoder statistics: cannot open %s: %s", path, strerror(errno));
        return -1;
    }
    struct stat st;
    // Each of the three tests can reject on its own: a FIFO or a regular file fails S_ISCHR, and a
    // character device such as /dev/null passes S_ISCHR but fails isatty.
    if (fstat(fd, &st) != 0 || !S_ISCHR(st.st_mode) || !isatty(fd)) {
        LogPrint(g_errorLog, "Transcoder statistics: %s is not a terminal", path);
        close(fd);
        return -1;
    }
    // Writes to the terminal may block like any console output.
    int flags = fcntl(fd, F_GETFL);
    // If the flags cannot be read, the descriptor stays non-blocking.
    if (flags >= 0)
        fcntl(fd, F_SETFL, flags & ~O_NONBLOCK);
    return fd;
}

bool CStatisticsOutput::Open(const char* path)
{
    if (path == nullptr || m_on)
        return false;
    int fd = StatisticsOpenTerminal(path);
    if (fd < 0)
        return false;
    m_fd = fd;
    m_on = true;
    return true;
}

bool CStatisticsOutput::Start(const char* path)
{
    // A second Start while on turns the output off and reports false, so repeated Start calls
    // toggle it.
    if (m_on) {
        Stop();
        return false;
    }
    return Open(path);
}

void CStatisticsOutput::Stop()
{
    if (m_fd >= 0)
        close(m_fd);
    m_fd = -1;
    m_on = false;
}

CStatisticsOutput& TranscoderStatisticsOutput()
{
    // Built on the first call; its destructor at exit runs Stop and closes any terminal still
    // open.
    static CStatisticsOutput output;
    return output;
}
