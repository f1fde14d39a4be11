#include "lib_bios_card_lock.h"

#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <csignal>
#include <fcntl.h>
#include <mutex>
#include <pthread.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

#include "hw_seam.h"

namespace {

using Clock = std::chrono::steady_clock;

std::atomic<uint32_t> g_wait_ms{LIB_BIOS_LOCK_WAIT_MS_DEFAULT};

// CardLocks of this thread alive: only the outermost takes the lock file.
thread_local unsigned t_depth = 0;
// Whether a thread of this process holds the card, which names the holder
// in another thread's busy message.
std::atomic<bool> g_held_here{false};

// Two one-byte ranges of the lock file, each taken with an exclusive lock
// of its open file description. The card range is held for a whole
// operation. The turnstile is held by the one taker that waits for the card
// next, from the start of its wait until it has the card. Every taker
// passes the turnstile on its way to the card, so a holder that asks again
// at once waits behind the taker already waiting: holders take turns.
constexpr off_t kTurnstile = 0;
constexpr off_t kCard = 1;

// The lock's directory is made with this mode; only its owner may write it.
constexpr mode_t kDirMode = 0755;
constexpr mode_t kFileMode = 0600;

struct flock range_at(off_t start, short type) {
    struct flock range {};
    range.l_type = type;
    range.l_whence = SEEK_SET;
    range.l_start = start;
    range.l_len = 1;
    return range;
}

// What a request for a range came to; Failed leaves errno set.
enum class Take { Taken, Held, Failed };

Take try_range(int fd, off_t start) {
    struct flock range = range_at(start, F_WRLCK);
    if (::fcntl(fd, F_OFD_SETLK, &range) == 0)
        return Take::Taken;
    return errno == EAGAIN || errno == EACCES ? Take::Held : Take::Failed;
}

void release_range(int fd, off_t start) {
    struct flock range = range_at(start, F_UNLCK);
    ::fcntl(fd, F_OFD_SETLK, &range);
}

// A blocking request for a range, made in a thread of its own so that the
// caller can stop waiting at its deadline: cancelling the thread withdraws
// the request. The kernel hands a range to a waiter as soon as its holder
// lets it go.
struct RangeRequest {
    RangeRequest(int fd_in, off_t start) : fd(fd_in), range(range_at(start, F_WRLCK)) {}
    int fd;
    struct flock range;
    std::mutex mutex;
    std::condition_variable answered;
    bool done = false;
    int error = 0;
};

__attribute__((noinline)) void answer(RangeRequest *request, int error) {
    const std::lock_guard<std::mutex> lock(request->mutex);
    request->done = true;
    request->error = error;
    request->answered.notify_one();
}

// The thread's function keeps nothing of its own in its frame, which a
// cancellation leaves without running its end.
void *request_range(void *arg) {
    auto *request = static_cast<RangeRequest *>(arg);
    int rc;
    do
        rc = ::fcntl(request->fd, F_OFD_SETLKW, &request->range);
    while (rc != 0 && errno == EINTR);
    answer(request, rc == 0 ? 0 : errno);
    return nullptr;
}

// Starts `request` in a thread that takes none of the signals meant for the
// process, whose handlers run in the caller's threads. False, errno set,
// when no thread can be started.
bool start_request(pthread_t *thread, RangeRequest &request) {
    sigset_t all;
    sigset_t old;
    sigfillset(&all);
    pthread_sigmask(SIG_SETMASK, &all, &old);
    const int rc = pthread_create(thread, nullptr, request_range, &request);
    pthread_sigmask(SIG_SETMASK, &old, nullptr);
    errno = rc;
    return rc == 0;
}

// Takes the range at `start` of the open lock file `fd`: at once when it is
// free, otherwise by waiting for it until `deadline`.
Take take_range_by(int fd, off_t start, Clock::time_point deadline) {
    const Take first = try_range(fd, start);
    if (first != Take::Held || Clock::now() >= deadline)
        return first;
    RangeRequest request(fd, start);
    pthread_t waiter;
    if (!start_request(&waiter, request))
        return Take::Failed;
    bool answered = false;
    {
        std::unique_lock<std::mutex> lock(request.mutex);
        answered = request.answered.wait_until(lock, deadline, [&] { return request.done; });
    }
    if (!answered)
        pthread_cancel(waiter);
    pthread_join(waiter, nullptr);
    // An answer can come as the wait ends; a range taken then is released
    // with the lock file when the caller gives up.
    if (!request.done)
        return Take::Held;
    errno = request.error;
    return request.error == 0 ? Take::Taken : Take::Failed;
}

// The directory part of `path` ("/" for a file in the root).
std::string dir_of(const std::string &path) {
    const size_t slash = path.rfind('/');
    if (slash == std::string::npos)
        return ".";
    return slash == 0 ? "/" : path.substr(0, slash);
}

// Opens the directory of the lock file, made with mode 0755 when missing,
// and checks that nobody but `owner` can put a file in it or take one out.
uint32_t open_lock_dir(const std::string &dir, uid_t owner, UniqueFd &out, const char *op) {
    if (::mkdir(dir.c_str(), kDirMode) != 0 && errno != EEXIST) {
        BIOS_LOG_AS(op, ERROR, "ERROR: card lock directory %s cannot be created; errno:%d\n",
                    dir.c_str(), errno);
        return LIB_BIOS_E_OPEN;
    }
    UniqueFd fd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    struct stat st {};
    if (!fd.valid() || ::fstat(fd.get(), &st) != 0) {
        BIOS_LOG_AS(op, ERROR, "ERROR: card lock directory %s cannot be opened; errno:%d\n",
                    dir.c_str(), errno);
        return LIB_BIOS_E_OPEN;
    }
    if (st.st_uid != owner) {
        BIOS_LOG_AS(op, ERROR, "ERROR: card lock directory %s belongs to user %u, not to %u\n",
                    dir.c_str(), static_cast<unsigned>(st.st_uid), static_cast<unsigned>(owner));
        return LIB_BIOS_E_OPEN;
    }
    if ((st.st_mode & (S_IWGRP | S_IWOTH)) != 0) {
        BIOS_LOG_AS(op, ERROR,
                    "ERROR: card lock directory %s has mode %04o; only its owner may write it\n",
                    dir.c_str(), static_cast<unsigned>(st.st_mode & 07777));
        return LIB_BIOS_E_OPEN;
    }
    out = std::move(fd);
    return LIB_BIOS_OK;
}

// Opens the lock file `path`, made with mode 0600 when missing: never
// through a link, never blocking on a FIFO, and only a regular file of the
// directory's owner that nobody else can open.
uint32_t open_lock_file(const std::string &path, UniqueFd &out, const char *op) {
    const uid_t owner = hw::machine_owner();
    UniqueFd dir;
    const uint32_t result = open_lock_dir(dir_of(path), owner, dir, op);
    if (result != LIB_BIOS_OK)
        return result;
    const std::string name = path.substr(path.rfind('/') + 1);
    UniqueFd fd(::openat(dir.get(), name.c_str(),
                         O_RDWR | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, kFileMode));
    struct stat st {};
    if (!fd.valid() || ::fstat(fd.get(), &st) != 0) {
        const int error = errno;
        if (error == ELOOP)
            BIOS_LOG_AS(op, ERROR, "ERROR: card lock file %s is a symbolic link\n", path.c_str());
        else if (error == EISDIR)
            BIOS_LOG_AS(op, ERROR, "ERROR: card lock file %s is a directory\n", path.c_str());
        else
            BIOS_LOG_AS(op, ERROR, "ERROR: card lock file %s cannot be opened; errno:%d\n",
                        path.c_str(), error);
        return LIB_BIOS_E_OPEN;
    }
    if (!S_ISREG(st.st_mode)) {
        BIOS_LOG_AS(op, ERROR, "ERROR: card lock file %s is not a regular file\n", path.c_str());
        return LIB_BIOS_E_OPEN;
    }
    if (st.st_uid != owner) {
        BIOS_LOG_AS(op, ERROR, "ERROR: card lock file %s belongs to user %u, not to %u\n",
                    path.c_str(), static_cast<unsigned>(st.st_uid), static_cast<unsigned>(owner));
        return LIB_BIOS_E_OPEN;
    }
    if ((st.st_mode & (S_IRWXG | S_IRWXO)) != 0) {
        BIOS_LOG_AS(op, ERROR,
                    "ERROR: card lock file %s has mode %04o; only its owner may open it\n",
                    path.c_str(), static_cast<unsigned>(st.st_mode & 07777));
        return LIB_BIOS_E_OPEN;
    }
    out = std::move(fd);
    return LIB_BIOS_OK;
}

// Takes the card by `deadline` through a new open file description of the
// lock file, kept in `file` while the card is held.
uint32_t take_card(Clock::time_point deadline, UniqueFd &file, const char *op) {
    const std::string path = hw::machine_path(hw::MachineFile::CardLock);
    const uint32_t result = open_lock_file(path, file, op);
    if (result != LIB_BIOS_OK)
        return result;
    Take took = take_range_by(file.get(), kTurnstile, deadline);
    if (took == Take::Taken) {
        took = take_range_by(file.get(), kCard, deadline);
        release_range(file.get(), kTurnstile);
    }
    if (took == Take::Taken)
        return LIB_BIOS_OK;
    if (took == Take::Failed)
        BIOS_LOG_AS(op, ERROR, "ERROR: card lock file %s cannot be locked; errno:%d\n",
                    path.c_str(), errno);
    else if (g_held_here.load())
        BIOS_LOG_AS(op, ERROR, "ERROR: card busy; another thread of this process holds it\n");
    else
        BIOS_LOG_AS(op, ERROR, "ERROR: card busy; another program holds %s\n", path.c_str());
    file.close();
    return took == Take::Held ? LIB_BIOS_E_BUSY : LIB_BIOS_E_OPEN;
}

} // namespace

CardLock::CardLock(const char *op) noexcept : result_(LIB_BIOS_OK) {
    if (t_depth == 0) {
        const Clock::time_point deadline =
            Clock::now() + std::chrono::milliseconds(g_wait_ms.load(std::memory_order_relaxed));
        result_ = take_card(deadline, lock_file_, op);
        if (result_ != LIB_BIOS_OK)
            return;
        g_held_here.store(true);
    }
    ++t_depth;
}

CardLock::~CardLock() {
    if (!held())
        return;
    if (--t_depth > 0)
        return;
    g_held_here.store(false);
    lock_file_.close(); // releases the card
}

extern "C" void lib_bios_set_lock_wait_ms(uint32_t ms) noexcept {
    g_wait_ms.store(ms, std::memory_order_relaxed);
}
