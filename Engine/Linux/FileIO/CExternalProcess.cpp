#include "Engine/Linux/FileIO/CExternalProcess.h"

#include "Engine/Linux/FileIO/FileIODeps.h"

#include <errno.h>
#include <fcntl.h>
#include <string.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>


namespace {
const uint32_t kThreadStack = 20480;
const uint8_t kThreadPriority = 10;

// The detached thread's own copy of the argument vector: the pointer array
// followed by the texts, one tracked block.
char** BuildVector(const char* command, char* const* arguments, size_t count)
{
    size_t bytes = (count + 2) * sizeof(char*) + strlen(command) + 1;
    for (size_t i = 0; i < count; i++)
        bytes += strlen(arguments[i]) + 1;
    char* block = FIO_NEW_ARRAY(bytes);
    if (block == nullptr)
        return nullptr;
    char** argv = (char**)block;
    char* text = block + (count + 2) * sizeof(char*);
    size_t len = strlen(command) + 1;
    memcpy(text, command, len);
    argv[0] = text;
    text += len;
    for (size_t i = 0; i < count; i++) {
        len = strlen(arguments[i]) + 1;
        memcpy(text, arguments[i], len);
        argv[i + 1] = text;
        text += len;
    }
    argv[count + 1] = nullptr;
    return argv;
}

// In the child before exec: the daemon's own descriptors (listening and
// client sockets, files) must not live on in the program, or a port stays
// bound and a connection open as long as it runs. Only system calls here.
void KeepDescriptorsFromChild()
{
#ifdef SYS_close_range
    const unsigned closeRangeCloexec = 1u << 2;
    if (syscall(SYS_close_range, 3u, ~0u, closeRangeCloexec) == 0)
        return;
#endif
    struct rlimit limit;
    int last = 1024;
    if (getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur != RLIM_INFINITY)
        last = (int)limit.rlim_cur;
    for (int fd = 3; fd < last; fd++)
        fcntl(fd, F_SETFD, FD_CLOEXEC);
}

// Forks the child that runs argv. The child reports a failed exec through a
// close-on-exec pipe, whose read end goes to *report: the parent reads
// either end of file (the program runs) or the errno of the exec. This does
// not depend on the C library sharing memory with a vfork-style child, which
// emulators and some libraries do not do. Returns the child's id, or -1.
pid_t ForkProgram(char* const* argv, int* report)
{
    if (argv == nullptr || argv[0] == nullptr)
        return -1;
    int pipeEnds[2];
    if (pipe2(pipeEnds, O_CLOEXEC) != 0)
        return -1;
    pid_t pid = fork();
    if (pid < 0) {
        close(pipeEnds[0]);
        close(pipeEnds[1]);
        return -1;
    }
    if (pid == 0) {
        int devNull = open("/dev/null", O_WRONLY);
        if (devNull >= 0) {
            dup2(devNull, 1);
            dup2(devNull, 2);
            if (devNull > 2)
                close(devNull);
        }
        KeepDescriptorsFromChild();
        execvp(argv[0], argv);
        int err = errno;
        ssize_t ignored = write(pipeEnds[1], &err, sizeof(err));
        (void)ignored;
        _exit(127);
    }
    close(pipeEnds[1]);
    *report = pipeEnds[0];
    return pid;
}

// Waits for a child of ForkProgram: its wait status, or -1 when its exec
// failed.
int WaitForProgram(pid_t pid, int report)
{
    int execErrno = 0;
    ssize_t got;
    do {
        got = read(report, &execErrno, sizeof(execErrno));
    } while (got < 0 && errno == EINTR);
    close(report);
    int status = 0;
    while (waitpid(pid, &status, 0) < 0) {
        if (errno != EINTR)
            return -1;
    }
    if (got == (ssize_t)sizeof(execErrno))
        return -1;
    return status;
}

// What Start hands its thread. The thread frees the vector as soon as the
// child is forked (the child has its own copy) and then tells Start, which
// is waiting: from then on the thread only waits for the program, and holds
// nothing that the process frees or destroys when it ends (the allocation
// tracker, the caller's stack). The daemon may end while it waits.
struct SHandover {
    char** argv;
    SPalSemaphore forked;
};

uint32_t ExternalProcessThread(void* argument)
{
    SHandover* handover = (SHandover*)argument;
    char** argv = handover->argv;
    int report = -1;
    pid_t pid = ForkProgram(argv, &report);
    FIO_DELETE_ARRAY(argv);
    PalSemaphorePut(&handover->forked);  // the last use of the handover
    if (pid > 0)
        WaitForProgram(pid, report);
    return 0;
}
}  // namespace

int RunProcessAndWait(char* const* argv)
{
    int report = -1;
    pid_t pid = ForkProgram(argv, &report);
    if (pid < 0)
        return -1;
    return WaitForProgram(pid, report);
}

CExternalProcess::CExternalProcess(const char* command, const char* workDir)
{
    m_command = FIO_STRDUP(command != nullptr ? command : "");
    m_workDir = FIO_STRDUP(workDir != nullptr ? workDir : "");
}

CExternalProcess::~CExternalProcess()
{
    for (size_t i = 0; i < m_argumentCount; i++)
        FIO_DELETE_ARRAY(m_arguments[i]);
    if (m_arguments != nullptr)
        FIO_DELETE_ARRAY(m_arguments);
    FIO_DELETE_ARRAY(m_command);
    FIO_DELETE_ARRAY(m_workDir);
}

void CExternalProcess::AddArgument(const char* text)
{
    if (text != nullptr)
        AddWord(text, strlen(text));
}

void CExternalProcess::AddWords(const char* text)
{
    if (text == nullptr)
        return;
    const char* p = text;
    while (*p != 0) {
        while (*p == ' ' || *p == '\t')
            p++;
        const char* word = p;
        while (*p != 0 && *p != ' ' && *p != '\t')
            p++;
        if (p > word)
            AddWord(word, (size_t)(p - word));
    }
}

void CExternalProcess::AddWord(const char* word, size_t length)
{
    if (m_argumentCount == m_argumentCapacity) {
        size_t capacity = m_argumentCapacity == 0 ? 16 : m_argumentCapacity * 2;
        char** grown = (char**)FIO_NEW_ARRAY(capacity * sizeof(char*));
        if (grown == nullptr)
            return;
        if (m_arguments != nullptr) {
            memcpy(grown, m_arguments, m_argumentCount * sizeof(char*));
            FIO_DELETE_ARRAY(m_arguments);
        }
        m_arguments = grown;
        m_argumentCapacity = capacity;
    }
    char* copy = FIO_NEW_ARRAY(length + 1);
    if (copy == nullptr)
        return;
    memcpy(copy, word, length);
    copy[length] = 0;
    m_arguments[m_argumentCount++] = copy;
}

int CExternalProcess::Start()
{
    SHandover handover;
    handover.argv = BuildVector(m_command, m_arguments, m_argumentCount);
    if (handover.argv == nullptr)
        return 0;
    PalSemaphoreCreate(&handover.forked, "CExternalProcess::forked", 0, 1);
    if (PalThreadCreate(nullptr, "Tavo transcoder", ExternalProcessThread, &handover, kThreadStack, nullptr,
                        kThreadPriority, PAL_THREAD_DETACHED) != nullptr)
        PalSemaphoreGet(&handover.forked, PAL_WAIT_FOREVER);
    else
        FIO_DELETE_ARRAY(handover.argv);  // no thread: nobody else will free it
    PalSemaphoreDelete(&handover.forked);
    return 0;
}
