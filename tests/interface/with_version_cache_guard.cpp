// Runs a command with the version cache path to itself, as VersionCacheGuard
// gives it to a test case, for tests that are whole programs:
//   with_version_cache_guard PROGRAM [ARGUMENT...]
// Exits with the command's exit status, 128 + the signal that ended it, or 2
// when the path could not be had or the command not started.
#include <cstdio>
#include <sys/wait.h>
#include <unistd.h>

#include "version_cache_guard.h"

int main(int argc, char **argv) {
    if (argc < 2) {
        std::fprintf(stderr, "usage: %s PROGRAM [ARGUMENT...]\n", argv[0]);
        return 2;
    }
    const VersionCacheGuard guard;
    if (!guard.held())
        return 2;
    const pid_t pid = fork();
    if (pid == 0) {
        execvp(argv[1], argv + 1);
        std::perror(argv[1]);
        _exit(127);
    }
    int status = 0;
    if (pid < 0 || waitpid(pid, &status, 0) != pid)
        return 2;
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}
