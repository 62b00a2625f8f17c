// Runs code in a forked child and reports how it ended and what it printed.
#pragma once

#include <csignal>
#include <cstdio>
#include <string>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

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

}  // namespace paltest
