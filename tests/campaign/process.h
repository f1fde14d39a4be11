// Child processes of the campaigns: a body run in a child that sends back a
// small record, a program started with its output to /dev/null, and a pool
// that keeps a number of worker processes busy.
#pragma once

#include <sys/types.h>

#include <cstring>
#include <functional>
#include <optional>
#include <string>
#include <type_traits>
#include <vector>

namespace campaign {

// One owned file descriptor.
class Fd {
public:
    Fd() = default;
    explicit Fd(int fd) : fd_(fd) {}
    ~Fd() { reset(); }
    Fd(Fd &&other) noexcept : fd_(other.release()) {}
    Fd &operator=(Fd &&other) noexcept;
    Fd(const Fd &) = delete;
    Fd &operator=(const Fd &) = delete;
    int get() const { return fd_; }
    int release();
    void reset();

private:
    int fd_ = -1;
};

// How a child process ended.
struct Ended {
    bool exited = false; // it returned (status is its exit code)
    int status = 0;      // exit code, or the signal that ended it
    bool hung = false;   // it outlived its bound and was killed
};

// Runs `body` in a child process and brings back the bytes it returns;
// gives up on the child after `bound_s` seconds of real time and kills it.
// The child ends with _exit, so nothing of the parent's is run twice.
struct ChildRun {
    pid_t pid = 0;
    Ended ended;
    std::string bytes;
};
ChildRun run_child(const std::function<std::string()> &body, int bound_s);

// A trivially copyable record sent back from a child.
template <typename T>
std::string as_bytes(const T &value) {
    static_assert(std::is_trivially_copyable_v<T>);
    return std::string(reinterpret_cast<const char *>(&value), sizeof value);
}
template <typename T>
std::optional<T> from_bytes(const std::string &bytes) {
    static_assert(std::is_trivially_copyable_v<T>);
    if (bytes.size() != sizeof(T))
        return std::nullopt;
    T value;
    std::memcpy(&value, bytes.data(), sizeof value);
    return value;
}

// Starts `argv` with the settings of `env` in its environment (over those of
// this process), standard input on /dev/null, standard output and error to
// the file `out` (made new); returns its pid.
pid_t start_program(const std::vector<std::string> &argv, const std::vector<std::string> &env,
                    const std::string &out);
// Waits for `pid` at most `bound_s` seconds, then kills it.
Ended wait_for(pid_t pid, int bound_s);

// Runs jobs 0..count-1, each in a worker process of its own, `jobs` at a
// time; `collect` gets each job's returned bytes (empty when the worker
// died) in the order they finish.
void run_pool(unsigned jobs, size_t count, const std::function<std::string(size_t)> &job,
              const std::function<void(size_t, const std::string &)> &collect);

} // namespace campaign
