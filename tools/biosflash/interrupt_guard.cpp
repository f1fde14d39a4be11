#include "interrupt_guard.h"

#include <cstring>
#include <unistd.h>

#include "console.h"

namespace biosflash {

namespace {

// The first signal held, and how many came in all.
volatile sig_atomic_t first_signal = 0;
volatile sig_atomic_t signals_seen = 0;

void say(const char *text) {
    const ssize_t ignored = ::write(STDERR_FILENO, text, std::strlen(text));
    (void)ignored;
}

void on_signal(int sig) {
    // Only async-signal-safe calls here.
    if (first_signal == 0)
        first_signal = sig;
    signals_seen = signals_seen + 1;
    say("\n");
    say(program_name());
    say(": ");
    say(signal_name(sig));
    say(signals_seen == 1
            ? " received; the flash operation goes on to its end (a half-written flash does not "
              "boot), then the command stops\n"
            : " received again; the flash operation will finish first: the command stops once "
              "the flash is safe\n");
}

} // namespace

const char *signal_name(int sig) {
    switch (sig) {
    case SIGINT: return "SIGINT";
    case SIGTERM: return "SIGTERM";
    case SIGHUP: return "SIGHUP";
    case SIGQUIT: return "SIGQUIT";
    default: return "";
    }
}

InterruptGuard::InterruptGuard() {
    struct sigaction action {};
    action.sa_handler = on_signal;
    action.sa_flags = SA_RESTART;
    sigemptyset(&action.sa_mask);
    for (const int sig : kSignals)
        sigaddset(&action.sa_mask, sig);
    for (size_t i = 0; i < sizeof kSignals / sizeof kSignals[0]; ++i)
        ::sigaction(kSignals[i], &action, &saved_[i]);
}

InterruptGuard::~InterruptGuard() {
    for (size_t i = 0; i < sizeof kSignals / sizeof kSignals[0]; ++i)
        ::sigaction(kSignals[i], &saved_[i], nullptr);
}

int InterruptGuard::held() { return first_signal; }

const char *InterruptGuard::held_name() { return signal_name(first_signal); }

} // namespace biosflash
