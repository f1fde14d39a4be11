// While a command changes the card, an interrupt, hang-up, quit or
// termination request does not stop the tool at once: a flash left
// half-programmed or half-erased does not boot. The first such signal is
// noted on standard error and held; the flash operation runs to its end,
// the command does what leaves the card safe (its protections set again, a
// fallback), prints its message and document and then ends with 128 + the
// signal's number. Each further signal says that the operation finishes
// first. A command asks held() before it begins a change, so that a signal
// that came before stops it with nothing changed. The earlier handlers come
// back when the guard goes; what was held stays held.
#pragma once

#include <csignal>

namespace biosflash {

// The name of a signal the guard holds ("SIGINT"), or "" for another.
const char *signal_name(int sig);

class InterruptGuard {
public:
    InterruptGuard();
    ~InterruptGuard();
    InterruptGuard(const InterruptGuard &) = delete;
    InterruptGuard &operator=(const InterruptGuard &) = delete;

    // The signals it holds: interrupt, termination, hang-up and quit.
    static constexpr int kSignals[] = {SIGINT, SIGTERM, SIGHUP, SIGQUIT};

    // The first signal held so far in this process, or 0.
    static int held();
    // Its name ("SIGINT"), or "" when none was held.
    static const char *held_name();

private:
    struct sigaction saved_[sizeof kSignals / sizeof kSignals[0]] = {};
};

} // namespace biosflash
