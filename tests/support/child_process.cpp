/*
 * Forks to run a callable with its standard output on a pipe. The parent drains the pipe before it
 * waits, so a child with much output cannot block on a full pipe while the parent waits for it.
 * Failed expectations are recorded only in the child's memory, so expect_in_child turns them into
 * an exit status.
 */
#include "child_process.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdio>
#include <sys/wait.h>
#include <unistd.h>

namespace {

std::string read_all(int fd) {
    std::string out;
    char buf[4096];
    for (;;) {
        const ssize_t n = read(fd, buf, sizeof buf);
        if (n > 0)
            out.append(buf, static_cast<size_t>(n));
        else if (n == 0 || errno != EINTR)
            break;
    }
    return out;
}

} // namespace

ChildOutcome run_child(const std::function<void()> &script) {
    int fds[2];
    EXPECT_EQ(pipe(fds), 0);
    // Text still buffered would be copied into the child and printed twice.
    std::fflush(stdout);
    const pid_t pid = fork();
    if (pid == 0) {
        close(fds[0]);
        dup2(fds[1], STDOUT_FILENO);
        close(fds[1]);
        script();
        std::fflush(stdout);
        _exit(kChildScriptFinished);
    }
    // While this copy of the write end stays open, the read below never sees end of file.
    close(fds[1]);
    const std::string out = read_all(fds[0]);
    close(fds[0]);
    int status = 0;
    EXPECT_EQ(waitpid(pid, &status, 0), pid);
    return {status, out};
}

bool exited_with(const ChildOutcome &child, int code) {
    return WIFEXITED(child.status) && WEXITSTATUS(child.status) == code;
}

void expect_in_child(const std::function<void()> &part) {
    constexpr int kChildFailed = 1;
    const ChildOutcome child = run_child([&] {
        part();
        if (::testing::Test::HasFailure()) {
            std::fflush(stdout);
            _exit(kChildFailed);
        }
    });
    EXPECT_TRUE(exited_with(child, kChildScriptFinished))
        << "the child process ended with wait status " << child.status << "; its output:\n"
        << child.out;
}
