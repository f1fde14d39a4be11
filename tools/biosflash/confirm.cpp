#include "confirm.h"

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <iterator>
#include <poll.h>
#include <unistd.h>

#include "interrupt_guard.h"
#include "lib_bios.h"

namespace biosflash {

namespace {

bool yes(std::string answer) {
    // Reading a line drops its newline but keeps a carriage return, so "yes \r" is cut to "yes"
    // before the comparison.
    while (!answer.empty() && (answer.back() == ' ' || answer.back() == '\r'))
        answer.pop_back();
    return answer == "y" || answer == "Y" || answer == "yes" || answer == "YES" || answer == "Yes";
}

// The signal that came while the question waited, or 0.
volatile sig_atomic_t question_signal = 0;

void on_question_signal(int sig) {
    if (question_signal == 0)
        question_signal = sig;
}

constexpr size_t kSignalCount = std::size(InterruptGuard::kSignals);

// While the question waits, an interrupt (Ctrl-C), quit, hang-up or
// termination request is its answer, no: it ends the wait, is not held as
// the interrupt guard holds a signal during a change, and the command ends
// with nothing changed. The signals are blocked but for the wait itself, so
// that one coming at any moment is seen. A signal ignored before stays
// ignored; the earlier handlers and mask come back when this goes.
class QuestionSignals {
public:
    QuestionSignals() {
        question_signal = 0;
        sigset_t blocked;
        sigemptyset(&blocked);
        for (const int sig : InterruptGuard::kSignals)
            sigaddset(&blocked, sig);
        ::sigprocmask(SIG_BLOCK, &blocked, &saved_mask_);
        struct sigaction action {};
        action.sa_handler = on_question_signal;
        action.sa_mask = blocked;
        for (size_t i = 0; i < kSignalCount; ++i) {
            ::sigaction(InterruptGuard::kSignals[i], nullptr, &saved_[i]);
            if (saved_[i].sa_handler != SIG_IGN)
                ::sigaction(InterruptGuard::kSignals[i], &action, nullptr);
        }
    }
    ~QuestionSignals() {
        for (size_t i = 0; i < kSignalCount; ++i)
            ::sigaction(InterruptGuard::kSignals[i], &saved_[i], nullptr);
        ::sigprocmask(SIG_SETMASK, &saved_mask_, nullptr);
    }
    QuestionSignals(const QuestionSignals &) = delete;
    QuestionSignals &operator=(const QuestionSignals &) = delete;

    // The mask to wait with: the one from before, which lets them in.
    const sigset_t *waiting_mask() const { return &saved_mask_; }

private:
    sigset_t saved_mask_{};
    struct sigaction saved_[kSignalCount] = {};
};

// The answer, a line of standard input (what came before its end when the
// input ends); nothing when a signal ended the wait.
std::optional<std::string> answer(const QuestionSignals &signals) {
    std::string line;
    for (;;) {
        if (question_signal != 0)
            return std::nullopt;
        struct pollfd in = {STDIN_FILENO, POLLIN, 0};
        if (::ppoll(&in, 1, nullptr, signals.waiting_mask()) < 0) {
            if (errno == EINTR)
                continue;
            return line;
        }
        char c = 0;
        if (::read(STDIN_FILENO, &c, 1) != 1 || c == '\n')
            return line;
        line += c;
    }
}

} // namespace

bool asks_for(uint32_t which) { return which == LIB_BIOS_FLASH_GOLDEN; }

std::optional<int> confirm(Context &ctx, const std::string &change) {
    ctx.out.doc()["confirmed"] = true;
    if (ctx.settings.yes)
        return std::nullopt;
    // The question goes to standard error, so that standard output stays
    // the summary or the one JSON document.
    if (::isatty(STDIN_FILENO) == 0 || ::isatty(STDERR_FILENO) == 0) {
        ctx.out.doc()["confirmed"] = false;
        return ctx.out.usage("this command would " + change +
                             "; it asks first, and there is no terminal to ask: give --yes to "
                             "go on without the question");
    }
    const QuestionSignals signals;
    std::fprintf(stderr, "%s: this will %s.\nContinue? [y/N] ", program_name(), change.c_str());
    std::fflush(stderr);
    const std::optional<std::string> given = answer(signals);
    if (given && yes(*given))
        return std::nullopt;
    ctx.out.doc()["confirmed"] = false;
    if (!given) {
        // The message begins a line of its own, after the terminal's ^C.
        std::fputc('\n', stderr);
        std::fflush(stderr);
        return ctx.out.fail("not confirmed (interrupted by " +
                            std::string(signal_name(question_signal)) +
                            "): nothing was changed");
    }
    return ctx.out.fail("not confirmed: nothing was changed");
}

} // namespace biosflash
