// Entry of the program tests. The daemon uses fixed paths in /tmp (its CLI
// FIFOs) and finds a running daemon by its program name, so two daemons on
// one machine meet: a daemon of someone else, or the test runs of another
// build tree. Where the runner may create namespaces, each run of this
// program therefore runs inside a PID and mount namespace of its own, with a
// private /tmp and its own /proc: it sees only its own daemons, and every
// process it leaves behind dies with it. Where it may, it also gets a network
// namespace of its own with only its loopback up, so that the ports it
// picks, the daemon's ports and the clients' ports never meet those of
// another run: program tests can then run side by side. Elsewhere it runs as
// it is and the daemon tests skip when another daemon runs (see
// PrivateNamespace.h).
#include <errno.h>
#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sched.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <net/if.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "PrivateNamespace.h"

namespace {

bool g_private = false;

[[noreturn]] void Fail(const char* step)
{
    fprintf(stderr, "private namespace: %s: %s\n", step, strerror(errno));
    _exit(1);
}

// mkdir -p
void MakePath(const std::string& path)
{
    for (size_t slash = path.find('/', 1); ; slash = path.find('/', slash + 1)) {
        mkdir(path.substr(0, slash).c_str(), 0755);
        if (slash == std::string::npos)
            break;
    }
}

// A private /tmp; the source and build trees stay reachable when they lie
// under /tmp (a clone made there by CI).
void MountPrivateTmp()
{
    if (mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0)
        Fail("make mounts private");
    std::vector<std::string> keep;
    for (const char* tree : {TAVO_SOURCE_DIR, TAVO_BINARY_DIR}) {
        const std::string path = tree;
        if (path.compare(0, 5, "/tmp/") != 0)
            continue;
        bool inside = false;
        for (const std::string& kept : keep)
            inside = inside || path == kept || path.compare(0, kept.size() + 1, kept + "/") == 0;
        if (!inside)
            keep.push_back(path);
    }
    std::vector<int> keepFds;
    for (const std::string& path : keep) {
        int fd = open(path.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
        if (fd < 0)
            Fail("open a tree under /tmp");
        keepFds.push_back(fd);
    }
    if (mount("tmpfs", "/tmp", "tmpfs", MS_NOSUID | MS_NODEV, "mode=1777") != 0)
        Fail("mount /tmp");
    // The private /tmp is these tests' temporary directory: one that the
    // runner named may lie under the /tmp just hidden.
    setenv("TMPDIR", "/tmp", 1);
    unsetenv("TEST_TMPDIR");
    for (size_t i = 0; i < keep.size(); i++) {
        MakePath(keep[i]);
        std::string source = "/proc/self/fd/" + std::to_string(keepFds[i]);
        if (mount(source.c_str(), keep[i].c_str(), nullptr, MS_BIND | MS_REC, nullptr) != 0)
            Fail("keep a tree under /tmp");
        close(keepFds[i]);
    }
}

// The first process of the new PID namespace: mounts its /proc, runs the
// tests in a child and reaps every orphan (the daemons whose client ended)
// until that child ends. Returns only in the child.
void RunAsInit()
{
    // The namespace and all in it end with the runner that started it.
    prctl(PR_SET_PDEATHSIG, SIGKILL);
    if (mount("proc", "/proc", "proc", MS_NOSUID | MS_NODEV | MS_NOEXEC, nullptr) != 0)
        Fail("mount /proc");
    pid_t tests = fork();
    if (tests < 0)
        Fail("fork");
    if (tests == 0)
        return;
    for (;;) {
        int status = 0;
        pid_t done = wait(&status);
        if (done == tests)
            _exit(WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status));
        if (done < 0 && errno != EINTR)
            Fail("wait");
    }
}

// A new network namespace starts with its loopback down.
void BringLoopbackUp()
{
    int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        Fail("socket for the loopback");
    struct ifreq request;
    memset(&request, 0, sizeof(request));
    strncpy(request.ifr_name, "lo", IFNAMSIZ - 1);
    if (ioctl(fd, SIOCGIFFLAGS, &request) != 0)
        Fail("read the loopback's flags");
    request.ifr_flags = static_cast<short>(request.ifr_flags | IFF_UP);
    if (ioctl(fd, SIOCSIFFLAGS, &request) != 0)
        Fail("bring the loopback up");
    close(fd);
}

void EnterPrivateNamespace()
{
    if (unshare(CLONE_NEWNS | CLONE_NEWPID | CLONE_NEWNET) == 0)
        BringLoopbackUp();
    else if (unshare(CLONE_NEWNS | CLONE_NEWPID) != 0)
        return;  // not allowed here: run as we are
    MountPrivateTmp();
    fflush(nullptr);
    pid_t init = fork();
    if (init < 0)
        Fail("fork");
    if (init == 0) {
        RunAsInit();
        g_private = true;
        return;
    }
    int status = 0;
    while (waitpid(init, &status, 0) < 0) {
        if (errno != EINTR)
            Fail("wait");
    }
    _exit(WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status));
}

}  // namespace

bool InPrivateNamespace()
{
    return g_private;
}

int main(int argc, char** argv)
{
    bool listing = false;
    for (int i = 1; i < argc; i++)
        listing = listing || strncmp(argv[i], "--gtest_list_tests", 18) == 0;
    if (!listing)
        EnterPrivateNamespace();
    ::testing::InitGoogleMock(&argc, argv);
    return RUN_ALL_TESTS();
}
