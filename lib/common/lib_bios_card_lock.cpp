#include "lib_bios_card_lock.h"

#include <atomic>
#include <cerrno>
#include <chrono>
#include <fcntl.h>
#include <mutex>
#include <string>
#include <sys/file.h>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>

#include "hw_seam.h"
#include "lib_bios_resources.h"

namespace {

using Clock = std::chrono::steady_clock;

// Between two tries of a lock another program holds.
constexpr auto kPollInterval = std::chrono::milliseconds(10);

std::atomic<uint32_t> g_wait_ms{LIB_BIOS_LOCK_WAIT_MS_DEFAULT};

// The thread that holds the card, how many CardLocks of it are alive, and
// the open lock file whose advisory lock it holds; the last two change only
// under the mutex.
std::recursive_timed_mutex g_mutex;
unsigned g_depth = 0;
UniqueFd g_lock_file;

// Opens the lock file, creating it if needed: never through a link, and a
// FIFO or other non-regular file put at its name is refused without
// blocking. Read access is enough for an advisory lock.
uint32_t open_lock_file(const std::string &path, const char *op) {
    UniqueFd fd(
        ::open(path.c_str(), O_RDONLY | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0644));
    struct stat st {};
    if (!fd.valid() || ::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode)) {
        BIOS_LOG_AS(op, ERROR, "ERROR: card lock file %s cannot be opened; errno:%d\n",
                    path.c_str(), fd.valid() ? 0 : errno);
        return LIB_BIOS_E_OPEN;
    }
    g_lock_file = std::move(fd);
    return LIB_BIOS_OK;
}

// Takes the advisory lock of the open lock file by `deadline`, trying
// again after short sleeps while another program holds it.
bool lock_by(Clock::time_point deadline) {
    for (;;) {
        if (::flock(g_lock_file.get(), LOCK_EX | LOCK_NB) == 0)
            return true;
        if (errno != EWOULDBLOCK && errno != EINTR)
            return false;
        const Clock::time_point now = Clock::now();
        if (now >= deadline)
            return false;
        std::this_thread::sleep_for(std::min<Clock::duration>(kPollInterval, deadline - now));
    }
}

// Takes the lock file for the first CardLock of the thread that now holds
// the mutex.
uint32_t take_lock_file(Clock::time_point deadline, const char *op) {
    const std::string path = hw::machine_path(hw::MachineFile::CardLock);
    const uint32_t result = open_lock_file(path, op);
    if (result != LIB_BIOS_OK)
        return result;
    if (lock_by(deadline))
        return LIB_BIOS_OK;
    BIOS_LOG_AS(op, ERROR, "ERROR: card busy; another program holds %s\n", path.c_str());
    g_lock_file.close();
    return LIB_BIOS_E_BUSY;
}

} // namespace

CardLock::CardLock(const char *op) noexcept {
    const Clock::time_point deadline =
        Clock::now() + std::chrono::milliseconds(g_wait_ms.load(std::memory_order_relaxed));
    if (!g_mutex.try_lock_until(deadline)) {
        BIOS_LOG_AS(op, ERROR, "ERROR: card busy; another thread of this process holds it\n");
        result_ = LIB_BIOS_E_BUSY;
        return;
    }
    result_ = g_depth == 0 ? take_lock_file(deadline, op) : LIB_BIOS_OK;
    if (result_ != LIB_BIOS_OK) {
        g_mutex.unlock();
        return;
    }
    ++g_depth;
}

CardLock::~CardLock() {
    if (!held())
        return;
    if (--g_depth == 0)
        g_lock_file.close(); // releases the advisory lock
    g_mutex.unlock();
}

extern "C" void lib_bios_set_lock_wait_ms(uint32_t ms) noexcept {
    g_wait_ms.store(ms, std::memory_order_relaxed);
}
