// Runs code in a forked child and reports how it ended and what it printed.
#pragma once

#include <atomic>
#include <csignal>
#include <cstdio>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "Engine/Linux/Pal/Pal.h"

namespace paltest {

struct ChildOutcome {
    bool exited = false;
    int exitCode = -1;
    bool signaled = false;
    int signal = 0;
    std::string out;  // everything the child wrote to standard output
};

// The child runs body (which answers its exit code) with standard output on a pipe.
template <class Body>
ChildOutcome RunInChild(Body body) {
    ChildOutcome outcome;
    int fds[2];
    if (pipe(fds) != 0) {
        ADD_FAILURE() << "pipe failed";
        return outcome;
    }
    fflush(stdout);
    fflush(stderr);
    pid_t pid = fork();
    if (pid < 0) {
        ADD_FAILURE() << "fork failed";
        close(fds[0]);
        close(fds[1]);
        return outcome;
    }
    if (pid == 0) {
        close(fds[0]);
        dup2(fds[1], STDOUT_FILENO);
        close(fds[1]);
        int code = body();
        fflush(stdout);
        _exit(code);
    }
    close(fds[1]);
    char buf[512];
    ssize_t n;
    while ((n = read(fds[0], buf, sizeof(buf))) > 0) {
        outcome.out.append(buf, static_cast<size_t>(n));
    }
    close(fds[0]);
    int status = 0;
    waitpid(pid, &status, 0);
    outcome.exited = WIFEXITED(status);
    outcome.exitCode = outcome.exited ? WEXITSTATUS(status) : -1;
    outcome.signaled = WIFSIGNALED(status);
    outcome.signal = outcome.signaled ? WTERMSIG(status) : 0;
    return outcome;
}

// Runs body in a child and expects it to abort after printing exactly text.
template <class Body>
void ExpectFatal(Body body, const std::string& text) {
    ChildOutcome outcome = RunInChild([&] {
        body();
        return 0;
    });
    EXPECT_TRUE(outcome.signaled && outcome.signal == SIGABRT)
        << "child did not abort (exited " << outcome.exited << ", code " << outcome.exitCode
        << ", signal " << outcome.signal << ")";
    EXPECT_EQ(outcome.out, text);
}

// The fatal text of a call made on a thread the layer did not start.
inline std::string FatalText(const std::string& message) {
    return message + "\nCurrent thread: <non-pal thread>\n";
}

// Waits (up to about two seconds) until the thread sleeps in the kernel.
inline bool WaitUntilBlocked(pid_t tid) {
    const std::string path = "/proc/self/task/" + std::to_string(tid) + "/stat";
    for (int i = 0; i < 2000; ++i) {
        std::ifstream in(path);
        std::string stat((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        size_t pos = stat.rfind(") ");
        if (pos != std::string::npos && pos + 2 < stat.size() && stat[pos + 2] == 'S') {
            return true;
        }
        PalThreadSleep(1);
    }
    return false;
}

// A PAL thread that runs fn until the test joins it.
struct Background {
    std::function<uint32_t()> fn;
    std::atomic<pid_t> tid{0};
    SPalThread* thread;
    explicit Background(std::function<uint32_t()> f) : fn(std::move(f)) {
        thread = PalThreadCreate(
            nullptr, "background",
            [](void* arg) {
                auto* self = static_cast<Background*>(arg);
                self->tid = static_cast<pid_t>(syscall(SYS_gettid));
                return self->fn();
            },
            this, 65536, nullptr, 120, 0);
    }
    // Answers once the thread has started and sleeps (in the wait under test).
    bool WaitBlocked() {
        while (tid.load() == 0) {
            PalThreadSleep(1);
        }
        return WaitUntilBlocked(tid.load());
    }
    uint32_t Join() {
        uint32_t result = 0;
        PalThreadJoin(thread, &result, PAL_WAIT_FOREVER);
        PalThreadDelete(thread);
        return result;
    }
};

}  // namespace paltest
