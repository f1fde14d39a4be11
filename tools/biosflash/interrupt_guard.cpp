/*
 * Swaps in a handler for the listed signals while an InterruptGuard lives; it prints a notice and
 * returns, so the default action, ending the process, does not happen.
 */
#include "interrupt_guard.h"

#include <unistd.h>

namespace biosflash {

namespace {

constexpr char kNotice[] = "\nbiosflash: signal received; the flash operation goes on to its end "
                           "(a half-written flash does not boot)\n";

void on_signal(int) {
    // Only async-signal-safe calls here.
    const ssize_t ignored = ::write(STDERR_FILENO, kNotice, sizeof kNotice - 1);
    (void)ignored;
}

} // namespace

InterruptGuard::InterruptGuard() {
    struct sigaction action {};
    action.sa_handler = on_signal;
    // Blocking calls that can be restarted resume after the handler instead of failing with EINTR.
    action.sa_flags = SA_RESTART;
    sigemptyset(&action.sa_mask);
    for (size_t i = 0; i < sizeof kSignals / sizeof kSignals[0]; ++i)
        ::sigaction(kSignals[i], &action, &saved_[i]);
}

InterruptGuard::~InterruptGuard() {
    for (size_t i = 0; i < sizeof kSignals / sizeof kSignals[0]; ++i)
        ::sigaction(kSignals[i], &saved_[i], nullptr);
}

} // namespace biosflash
