// Operator banners around long flash writes and erases, and the signal
// guard that keeps an interrupt or termination request from stopping a
// flash write at once: the first two signals are ignored, the third warns
// the operator and ends the process with a failure status, 128 + the
// signal's number, as a shell reports a process a signal has ended. The
// count belongs to one guarded run: installing the guard starts it at 0,
// so signals a daemon received while idle do not end its next write.
//
// A broken standard output (a reader that went away) is no reason to stop
// a flash write: while the guard is installed SIGPIPE is ignored, so a
// write to it fails with EPIPE and the line is dropped.
#include <cerrno>
#include <csignal>
#include <cstddef>
#include <unistd.h>

#include "lib_bios_args.h"
#include "lib_bios_log.h"

extern "C" void bbf_sig_ign(int sig);

namespace {

// Signals other than SIGCHLD received by the guard since it was last installed.
volatile sig_atomic_t bbf_sig_count = 0;

constexpr int kSigChld = SIGCHLD;
constexpr int kSigPipe = SIGPIPE;
// A process ended by the guard's signal exits with this plus its number.
constexpr int kSignalExitBase = 128;
constexpr int kSigUnused = 31; // the old Linux name of SIGSYS, no longer defined by libc
constexpr sig_atomic_t kSignalsTolerated = 2;

// ---- Output in signal context: no stdio, no heap, no locks. ----

constexpr const char *base_name(const char *path) {
    const char *base = path;
    for (const char *p = path; *p != '\0'; ++p)
        if (*p == '/')
            base = p + 1;
    return base;
}

constexpr const char *kSourceName = base_name(__FILE__);

// Keeps the interrupted code's errno across the handler.
class ErrnoKeeper {
public:
    ErrnoKeeper() : saved_(errno) {}
    ~ErrnoKeeper() { errno = saved_; }
    ErrnoKeeper(const ErrnoKeeper &) = delete;
    ErrnoKeeper &operator=(const ErrnoKeeper &) = delete;

private:
    int saved_;
};

// One line assembled on the stack and written to fd 1 with write(2).
class SignalSafeLine {
public:
    // Starts the line with the trace log's prefix "<file>:<function>:<line>: ".
    SignalSafeLine(const char *func, int line) {
        append(kSourceName);
        append(":");
        append(func);
        append(":");
        append(line);
        append(": ");
    }

    SignalSafeLine &append(const char *text) {
        while (*text != '\0' && len_ < sizeof buf_)
            buf_[len_++] = *text++;
        return *this;
    }

    SignalSafeLine &append(int value) {
        char digits[12];
        size_t n = 0;
        unsigned magnitude = value < 0 ? 0u - static_cast<unsigned>(value)
                                       : static_cast<unsigned>(value);
        do {
            digits[n++] = static_cast<char>('0' + magnitude % 10);
            magnitude /= 10;
        } while (magnitude != 0);
        if (value < 0)
            digits[n++] = '-';
        while (n > 0 && len_ < sizeof buf_)
            buf_[len_++] = digits[--n];
        return *this;
    }

    // Writes the line, retrying after interruptions and short writes.
    void write_out() const {
        size_t done = 0;
        while (done < len_) {
            ssize_t n = ::write(STDOUT_FILENO, buf_ + done, len_ - done);
            if (n < 0) {
                if (errno == EINTR)
                    continue;
                return;
            }
            done += static_cast<size_t>(n);
        }
    }

private:
    char buf_[160];
    size_t len_ = 0;
};

#define SIGNAL_SAFE_LINE() SignalSafeLine(__func__, __LINE__)

} // namespace

extern "C" {

lib_bios_sig_entry_t bbf_sig_handler[34] = {
    {SIGHUP, bbf_sig_ign},    {SIGINT, bbf_sig_ign},    {SIGQUIT, bbf_sig_ign},
    {SIGILL, bbf_sig_ign},    {SIGABRT, bbf_sig_ign},   {SIGFPE, bbf_sig_ign},
    {SIGKILL, bbf_sig_ign},   {SIGSEGV, bbf_sig_ign},   {SIGPIPE, bbf_sig_ign},
    {SIGALRM, bbf_sig_ign},   {SIGTERM, bbf_sig_ign},   {SIGUSR1, bbf_sig_ign},
    {SIGUSR2, bbf_sig_ign},   {SIGCONT, bbf_sig_ign},   {SIGSTOP, bbf_sig_ign},
    {SIGTSTP, bbf_sig_ign},   {SIGTTIN, bbf_sig_ign},   {SIGTTOU, bbf_sig_ign},
    {SIGBUS, bbf_sig_ign},    {SIGIO, bbf_sig_ign},     {SIGPROF, bbf_sig_ign},
    {SIGSYS, bbf_sig_ign},    {SIGTRAP, bbf_sig_ign},   {SIGURG, bbf_sig_ign},
    {SIGVTALRM, bbf_sig_ign}, {SIGXCPU, bbf_sig_ign},   {SIGXFSZ, bbf_sig_ign},
    {SIGIOT, bbf_sig_ign},    {SIGSTKFLT, bbf_sig_ign}, {SIGPOLL, bbf_sig_ign},
    {SIGCHLD, bbf_sig_ign},   {SIGPWR, bbf_sig_ign},    {SIGWINCH, bbf_sig_ign},
    {kSigUnused, bbf_sig_ign},
};

// Runs in signal context, possibly in the middle of a log line of the
// interrupted code: only async-signal-safe calls, and the process ends with
// _exit so no exit handler runs and no stream is flushed.
void bbf_sig_ign(int sig) {
    const ErrnoKeeper keep_errno;
    SIGNAL_SAFE_LINE().append("received signal = ").append(sig).append("\n").write_out();
    if (sig == kSigChld)
        return;
    bbf_sig_count = bbf_sig_count + 1;
    if (bbf_sig_count <= kSignalsTolerated)
        return;
    SIGNAL_SAFE_LINE().append("\nCAUTION !! If you did this in between BIOS programming").write_out();
    SIGNAL_SAFE_LINE().append("           then you need to run this program again else").write_out();
    SIGNAL_SAFE_LINE().append("           your card will not boot up after you reboot it").write_out();
    SIGNAL_SAFE_LINE().append("           Exiting .........").write_out();
    _exit(kSignalExitBase + sig);
}

void lib_bios_install_signals(void) noexcept {
    bbf_sig_count = 0;
    // SIGKILL and SIGSTOP cannot be caught; their entries change nothing.
    // SIGPIPE is ignored rather than counted: the handler's own line would
    // raise it again on the broken output it came from.
    for (const lib_bios_sig_entry_t &entry : bbf_sig_handler)
        std::signal(entry.sig, entry.sig == kSigPipe ? SIG_IGN : entry.handler);
}

void lib_bios_print_banner(const char *path, int size) noexcept {
    BIOS_LOG(NONE, "=============================================================================");
    BIOS_LOG(NONE, "BIOS programming for - ");
    BIOS_LOG(NONE, "Input file (%s), size = %d bytes\n", shown_path(path), size);
    BIOS_LOG(NONE, "*****************************************************************************");
    BIOS_LOG(NONE, "CAUTION !! Do NOT do ctrl-C or card reboot or hit any key till completion !!!");
    BIOS_LOG(NONE, "           Please do NOT attempt a reload, poweroff or configuration of any");
    BIOS_LOG(NONE, "           sort on the entire switch while the BIOS upgrade isin progress.");
    BIOS_LOG(NONE, "*****************************************************************************");
}

void lib_bios_banner_erase(void) noexcept {
    BIOS_LOG(NONE, "=============================================================================");
    BIOS_LOG(NONE, "BIOS is ERASED!!! - ");
    BIOS_LOG(NONE, "*****************************************************************************");
    BIOS_LOG(NONE, "CAUTION !! Do NOT do a reload, poweroff or configuration of any sort on the ");
    BIOS_LOG(NONE, "           on the entire switch until BIOS is programmed back!!!");
    BIOS_LOG(NONE, "*****************************************************************************");
}

} // extern "C"
