// While a flash is being changed, an interrupt, hang-up, quit or termination
// request does not stop the tool: a flash left half-programmed or
// half-erased does not boot. The signal is noted on standard error and the
// operation runs to its end; the earlier handlers come back afterwards.
#pragma once

#include <csignal>

namespace biosflash {

class InterruptGuard {
public:
    InterruptGuard();
    ~InterruptGuard();
    InterruptGuard(const InterruptGuard &) = delete;
    InterruptGuard &operator=(const InterruptGuard &) = delete;

private:
    static constexpr int kSignals[] = {SIGINT, SIGTERM, SIGHUP, SIGQUIT};
    struct sigaction saved_[sizeof kSignals / sizeof kSignals[0]] = {};
};

} // namespace biosflash
