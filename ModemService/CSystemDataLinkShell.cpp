/*
 * Runs the data link's shell commands and keeps one udhcpc child for the modem's network
 * interface. Each child is forked with default signal dispositions and an empty signal mask, and
 * Run waits for its shell command to end without looking at the exit status. StartDhcpClient first
 * stops any earlier client, then checks every 100 ms whether the client has ended or the interface
 * has an IPv4 address, for up to kDhcpLeaseWaitMs. The client's pid stays in m_dhcpPid until
 * StopDhcpClient or the destructor ends it with SIGTERM, and with SIGKILL if it is still running
 * after 2000 ms.
 */
#include "ModemService/IDataLinkShell.h"

#include <arpa/inet.h>
#include <errno.h>
#include <net/if.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <initializer_list>

#include "Engine/Linux/Pal/Pal.h"

namespace {

constexpr unsigned kLeaseCheckStepMs = 100;
constexpr unsigned kDhcpStopWaitMs = 2000;

bool HasIpv4Address(const char* interfaceName)
{
    int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return false;
    ifreq request{};
    std::snprintf(request.ifr_name, sizeof(request.ifr_name), "%s", interfaceName);
    // SIOCGIFADDR succeeds only once the interface has an address; a socket that cannot be opened
    // also counts as no address.
    bool has = ioctl(fd, SIOCGIFADDR, &request) == 0;
    close(fd);
    return has;
}

// Child side of a fork: default signal dispositions and an empty mask, so
// the command behaves as if started from a shell.
void ResetSignalsInChild()
{
    for (int signal : {SIGINT, SIGTERM, SIGPIPE, SIGCHLD})
        ::signal(signal, SIG_DFL);
    sigset_t none;
    sigemptyset(&none);
    sigprocmask(SIG_SETMASK, &none, nullptr);
}

// Starts `file` (looked up on PATH unless it holds a slash) with `argv` in a
// child with the default signal set-up; -1 when fork fails.
pid_t StartChild(const char* file, const char* const argv[])
{
    std::fflush(stdout);
    pid_t pid = fork();
    if (pid < 0) {
        perror("fork");
        return -1;
    }
    if (pid == 0) {
        ResetSignalsInChild();
        execvp(file, const_cast<char* const*>(argv));
        // Reached only when exec failed; 127 is the shell's usual code for a command that could
        // not be run.
        _exit(127);
    }
    return pid;
}

}  // namespace

CSystemDataLinkShell::~CSystemDataLinkShell()
{
    StopDhcpClient();
}

void CSystemDataLinkShell::Run(const char* command)
{
    const char* const argv[] = {"sh", "-c", command, nullptr};
    pid_t pid = StartChild("/bin/sh", argv);
    if (pid < 0)
        return;
    int status = 0;
    // Retries only on EINTR; the exit status is not used.
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
}

void CSystemDataLinkShell::StartDhcpClient(const char* interfaceName)
{
    StopDhcpClient();
    // -f keeps the client in the foreground, so its pid stays ours.
    const char* const argv[] = {"udhcpc", "-f", "-i", interfaceName, nullptr};
    pid_t pid = StartChild("udhcpc", argv);
    if (pid < 0)
        return;
    m_dhcpPid = pid;
    printf("DHCP client started, pid %d\n", (int)pid);
    for (unsigned waited = 0; waited < kDhcpLeaseWaitMs; waited += kLeaseCheckStepMs) {
        int status = 0;
        if (waitpid(pid, &status, WNOHANG) == pid) {
            // The client has already been reaped, so its pid is cleared to keep StopDhcpClient
            // from signalling it.
            m_dhcpPid = -1;
            printf("DHCP client ended early\n");
            return;
        }
        if (HasIpv4Address(interfaceName))
            return;
        PalThreadSleep(kLeaseCheckStepMs);
    }
    printf("No DHCP lease on %s after %u ms, the client keeps trying\n", interfaceName, kDhcpLeaseWaitMs);
}

void CSystemDataLinkShell::StopDhcpClient()
{
    if (m_dhcpPid <= 0)
        return;
    pid_t pid = m_dhcpPid;
    // Cleared before signalling, so a second call returns at once.
    m_dhcpPid = -1;
    kill(pid, SIGTERM);
    int status = 0;
    for (unsigned waited = 0; waited < kDhcpStopWaitMs; waited += kLeaseCheckStepMs) {
        pid_t done = waitpid(pid, &status, WNOHANG);
        // Any waitpid error other than EINTR, such as no such child, also ends the wait.
        if (done == pid || (done < 0 && errno != EINTR))
            return;
        PalThreadSleep(kLeaseCheckStepMs);
    }
    kill(pid, SIGKILL);
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
}
