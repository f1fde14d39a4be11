/*
 * Runs work in child processes and reports how each one ended. start_child forks a body behind a
 * pipe; run_child waits for one such child within a bound, while run_pool keeps several going and
 * hands over their bytes as they finish. start_program launches a program by path instead, and its
 * pid goes to wait_for. Both ends of a pipe sit in Fd objects, and end of file depends on their
 * being closed in time. run_pool collects any child of this process, so no pid meant for wait_for
 * may be outstanding while it runs.
 */
#include "process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <map>
#include <stdexcept>
#include <thread>

extern char **environ;

namespace campaign {

Fd &Fd::operator=(Fd &&other) noexcept {
    // Without this test a self-move would close the descriptor and leave the object empty.
    if (this != &other) {
        reset();
        fd_ = other.release();
    }
    return *this;
}

// Gives the descriptor up without closing it; the caller now owns it, and the -1 keeps the
// destructor from closing it too.
int Fd::release() {
    int fd = fd_;
    fd_ = -1;
    return fd;
}

void Fd::reset() {
    if (fd_ >= 0)
        ::close(fd_);
    fd_ = -1;
}

namespace {

struct Pipe {
    Fd read;
    Fd write;
};

Pipe make_pipe() {
    int fds[2];
    if (pipe2(fds, O_CLOEXEC) != 0)
        throw std::runtime_error("pipe: " + std::string(std::strerror(errno)));
    return {Fd(fds[0]), Fd(fds[1])};
}

void write_all(int fd, const std::string &bytes) {
    size_t done = 0;
    while (done < bytes.size()) {
        ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return;
        done += static_cast<size_t>(n);
    }
}

// Reads until end of file or until `deadline`; false when the deadline came.
bool read_until_eof(int fd, std::string &out, std::chrono::steady_clock::time_point deadline) {
    char buf[65536];
    for (;;) {
        // Worked out anew on each turn, so interrupted calls and partial reads cannot extend the
        // deadline; a remainder under 1 ms is cut to 0 and counts as expired.
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0)
            return false;
        pollfd p{fd, POLLIN, 0};
        int ready = ::poll(&p, 1, static_cast<int>(left.count()));
        if (ready < 0 && errno == EINTR)
            continue;
        if (ready <= 0)
            return false;
        ssize_t n = ::read(fd, buf, sizeof buf);
        if (n < 0 && errno == EINTR)
            continue;
        // 0 is end of file, reached once no process holds the write end; a read error is treated
        // as the end too.
        if (n <= 0)
            return true;
        out.append(buf, static_cast<size_t>(n));
    }
}

Ended decode(int status) {
    Ended ended;
    // waitpid is called without WUNTRACED, so a status that is not an exit is a signal: exit code
    // 3 gives exited true and status 3, SIGKILL gives exited false and status 9.
    ended.exited = WIFEXITED(status);
    ended.status = ended.exited ? WEXITSTATUS(status) : WTERMSIG(status);
    return ended;
}

Ended reap(pid_t pid) {
    int status = 0;
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    return decode(status);
}

// A child process running a body, and the read end of the pipe that
// carries the bytes the body returns.
struct Started {
    pid_t pid;
    Fd result;
};

// Forks a child that runs `body`, writes what it returns to the pipe and
// ends with _exit (status 3 when the body threw), so nothing of the
// parent's is run twice. Output still buffered in this process is written
// before the fork, so the child cannot write it again.
Started start_child(const std::function<std::string()> &body) {
    Pipe pipe = make_pipe();
    std::fflush(nullptr);
    pid_t pid = fork();
    if (pid < 0)
        throw std::runtime_error("fork: " + std::string(std::strerror(errno)));
    if (pid == 0) {
        pipe.read.reset();
        std::string bytes;
        try {
            bytes = body();
        } catch (...) {
            _exit(3);
        }
        write_all(pipe.write.get(), bytes);
        _exit(0);
    }
    // Returning destroys the parent's copy of the write end; while that stayed open, the reader
    // would not see end of file.
    return {pid, std::move(pipe.read)};
}

} // namespace

ChildRun run_child(const std::function<std::string()> &body, int bound_s) {
    Started child = start_child(body);
    ChildRun run;
    run.pid = child.pid;
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(bound_s);
    if (!read_until_eof(child.result.get(), run.bytes, deadline)) {
        ::kill(child.pid, SIGKILL);
        run.ended = reap(child.pid);
        run.ended.hung = true;
        return run;
    }
    run.ended = reap(child.pid);
    return run;
}

pid_t start_program(const std::vector<std::string> &argv, const std::vector<std::string> &env,
                    const std::string &out) {
    // A name's first setting in the environment is the one a program finds.
    std::vector<std::string> envs = env;
    for (char **e = environ; *e != nullptr; ++e)
        envs.emplace_back(*e);
    // These pointers borrow from argv and envs, so neither may change before the spawn; both
    // arrays need the closing null.
    std::vector<char *> args, envp;
    for (const std::string &a : argv)
        args.push_back(const_cast<char *>(a.c_str()));
    args.push_back(nullptr);
    for (const std::string &e : envs)
        envp.push_back(const_cast<char *>(e.c_str()));
    envp.push_back(nullptr);

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // The child carries the actions out in this order: 1 must already be the output file when 2 is
    // made a copy of it.
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    posix_spawn_file_actions_adddup2(&actions, 1, 2);
    pid_t pid = -1;
    // args[0] is used as a path, with no search of PATH, so argv must not be empty. The error
    // comes back as the return value, not in errno.
    int rc = posix_spawn(&pid, args[0], &actions, nullptr, args.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    if (rc != 0)
        throw std::runtime_error("cannot start " + argv[0] + ": " + std::strerror(rc));
    return pid;
}

Ended wait_for(pid_t pid, int bound_s) {
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(bound_s);
    for (;;) {
        int status = 0;
        // Asked before the clock is read, so a child that has already ended is not called hung,
        // even with a bound of 0.
        pid_t done = waitpid(pid, &status, WNOHANG);
        if (done == pid)
            return decode(status);
        if (std::chrono::steady_clock::now() >= deadline) {
            ::kill(pid, SIGKILL);
            Ended ended = reap(pid);
            ended.hung = true;
            return ended;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
}

void run_pool(unsigned jobs, size_t count, const std::function<std::string(size_t)> &job,
              const std::function<void(size_t, const std::string &)> &collect) {
    struct Worker {
        size_t index;
        Fd result;
    };
    std::map<pid_t, Worker> running;
    size_t next = 0;
    while (next < count || !running.empty()) {
        // Fills the free places first: with jobs 2 and count 5, jobs 0 and 1 start, and job 2
        // follows when either ends. A jobs value of 0 counts as 1.
        while (next < count && running.size() < std::max(1u, jobs)) {
            const size_t index = next++;
            Started child = start_child([&] { return job(index); });
            running.emplace(child.pid, Worker{index, std::move(child.result)});
        }
        int status = 0;
        pid_t pid = waitpid(-1, &status, 0);
        if (pid < 0) {
            if (errno == EINTR)
                continue;
            throw std::runtime_error("waitpid: " + std::string(std::strerror(errno)));
        }
        auto it = running.find(pid);
        if (it == running.end())
            continue;
        std::string bytes;
        // The worker has ended, but a process it forked may still hold the write end and delay end
        // of file; 5 seconds bounds that.
        read_until_eof(it->second.result.get(), bytes,
                       std::chrono::steady_clock::now() + std::chrono::seconds(5));
        size_t index = it->second.index;
        running.erase(it);
        collect(index, WIFEXITED(status) && WEXITSTATUS(status) == 0 ? bytes : std::string());
    }
}

} // namespace campaign
