// The signal guard, driven with real signals in a child process: the child
// installs the guard and receives signals; the parent reads what the child
// wrote to its standard output and how it ended.
#include <gtest/gtest.h>

#include <cerrno>
#include <csignal>
#include <functional>
#include <regex>
#include <string>
#include <sys/mman.h>
#include <sys/wait.h>
#include <unistd.h>

#include "child_process.h"
#include "sim_card.h"

namespace {

// The child's output with the guard's prefix as "[guard] ".
std::string with_guard_prefix_marked(const std::string &text) {
    // Only the line number may vary. The function name is fixed, so a line printed from another
    // function would stay unmarked and fail the comparison.
    static const std::regex prefix("lib_bios_utils_signals\\.cpp:bbf_sig_ign:[0-9]+: ");
    return std::regex_replace(text, prefix, "[guard] ");
}

// Runs `script` in a child and returns how it ended, its output marked.
ChildOutcome run_guarded_child(const std::function<void()> &script) {
    ChildOutcome child = run_child(script);
    child.out = with_guard_prefix_marked(child.out);
    return child;
}

// In a process with a single thread, an unblocked signal is delivered before kill() returns. The
// scripts rely on this for the order of their output.
void send_self(int sig) { kill(getpid(), sig); }

// Marks in the child's output that it is still running.
void say_alive() {
    // Written straight to the descriptor and not through stdio, so the text keeps its place among
    // the guard's lines and cannot be lost in a buffer when the process ends. The NUL is left out.
    static const char text[] = "alive\n";
    ssize_t n = write(STDOUT_FILENO, text, sizeof text - 1);
    (void)n;
}

std::string received(int sig) { return "[guard] received signal = " + std::to_string(sig) + "\n"; }

// The only newline stands right after the first prefix. The remaining pieces follow each other on
// one line, each with its own prefix, and are compared exactly.
const std::string kCaution = "[guard] \nCAUTION !! If you did this in between BIOS programming"
                             "[guard]            then you need to run this program again else"
                             "[guard]            your card will not boot up after you reboot it"
                             "[guard]            Exiting .........";

// The guard ends the process with 128 + the number of its third signal.
void expect_ended_by_guard(const ChildOutcome &child, int sig) {
    // A process killed by the signal itself would fail here: the guard has to exit normally.
    // SIGINT is 2, so its status is 130.
    ASSERT_TRUE(WIFEXITED(child.status)) << "status " << child.status;
    EXPECT_EQ(WEXITSTATUS(child.status), 128 + sig);
}

class SignalGuardTest : public SimCardTest {};

TEST_F(SignalGuardTest, TwoInterruptsAreIgnoredAndTheThirdEndsTheProcess) {
    ChildOutcome child = run_guarded_child([] {
        lib_bios_install_signals();
        send_self(SIGINT);
        send_self(SIGINT);
        // Printed between the second and the third signal, which proves that the first two
        // returned to the script.
        say_alive();
        send_self(SIGINT);
    });
    expect_ended_by_guard(child, SIGINT);
    EXPECT_EQ(child.out, received(SIGINT) + received(SIGINT) + "alive\n" + received(SIGINT) +
                             kCaution);
}

TEST_F(SignalGuardTest, ChildSignalsAreShownButNeverCounted) {
    ChildOutcome child = run_guarded_child([] {
        lib_bios_install_signals();
        // Five are more than the three that would end the process if they were counted. The two
        // interrupts after them still leave the count at two.
        for (int i = 0; i < 5; ++i)
            send_self(SIGCHLD);
        send_self(SIGINT);
        send_self(SIGINT);
        say_alive();
    });
    ASSERT_TRUE(WIFEXITED(child.status));
    // This status means that the script ran to its end and was not cut short by the guard.
    EXPECT_EQ(WEXITSTATUS(child.status), kChildScriptFinished);
    std::string expected;
    // 17 is the number of SIGCHLD on this platform.
    for (int i = 0; i < 5; ++i)
        expected += received(17);
    EXPECT_EQ(child.out, expected + received(SIGINT) + received(SIGINT) + "alive\n");
}

TEST_F(SignalGuardTest, MixedSignalsEndOnTheThirdCountedOne) {
    ChildOutcome child = run_guarded_child([] {
        lib_bios_install_signals();
        send_self(SIGINT);
        // Shown but not counted, so SIGTERM is the second counted signal and SIGHUP the third,
        // which gives status 129.
        send_self(SIGCHLD);
        send_self(SIGTERM);
        say_alive();
        send_self(SIGHUP);
    });
    expect_ended_by_guard(child, SIGHUP);
    EXPECT_EQ(child.out, received(SIGINT) + received(SIGCHLD) + received(SIGTERM) + "alive\n" +
                             received(SIGHUP) + kCaution);
}

TEST_F(SignalGuardTest, RepeatedFaultIsCountedUntilTheThirdDelivery) {
    ChildOutcome child = run_guarded_child([] {
        lib_bios_install_signals();
        // The page allows no access, so a store to it raises SIGSEGV.
        void *page = mmap(nullptr, 4096, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
        if (page == MAP_FAILED)
            return;
        // Faults; the handler returns and the store faults again.
        *static_cast<volatile int *>(page) = 1;
    });
    // Returning from the handler repeats the same store, so one statement delivers all three
    // signals. The status is 128 + 11 = 139.
    expect_ended_by_guard(child, SIGSEGV);
    EXPECT_EQ(child.out, received(SIGSEGV) + received(SIGSEGV) + received(SIGSEGV) + kCaution);
}

// Each guarded run counts its own signals: two a daemon received while idle
// after one run do not end the next one at its first.
TEST_F(SignalGuardTest, InstallingAgainStartsTheCountAtZero) {
    ChildOutcome child = run_guarded_child([] {
        lib_bios_install_signals();
        send_self(SIGINT);
        send_self(SIGTERM);
        // The count stands at two here. Without the restart at zero, the SIGHUP that follows would
        // be the third signal and "alive" would not appear.
        lib_bios_install_signals();
        send_self(SIGHUP);
        send_self(SIGTERM);
        say_alive();
        send_self(SIGUSR1);
    });
    expect_ended_by_guard(child, SIGUSR1);
    EXPECT_EQ(child.out, received(SIGINT) + received(SIGTERM) + received(SIGHUP) +
                             received(SIGTERM) + "alive\n" + received(SIGUSR1) + kCaution);
}

TEST_F(SignalGuardTest, BrokenPipeSignalsAreNeitherShownNorCounted) {
    ChildOutcome child = run_guarded_child([] {
        lib_bios_install_signals();
        // An ignored signal does not reach the handler, so these five leave neither a line nor a
        // count, and the two interrupts remain below the limit.
        for (int i = 0; i < 5; ++i)
            send_self(SIGPIPE);
        send_self(SIGINT);
        send_self(SIGINT);
        say_alive();
    });
    EXPECT_TRUE(exited_with(child, kChildScriptFinished)) << "status " << child.status;
    EXPECT_EQ(child.out, received(SIGINT) + received(SIGINT) + "alive\n");
}

TEST_F(SignalGuardTest, TheExitStatusNamesTheThirdSignal) {
    // The first two signals are the same each time and only the third changes, so the status can
    // come from that one alone: 143, 131 and 140.
    for (const int sig : {SIGTERM, SIGQUIT, SIGUSR2}) {
        SCOPED_TRACE(sig);
        ChildOutcome child = run_guarded_child([sig] {
            lib_bios_install_signals();
            send_self(SIGINT);
            send_self(SIGHUP);
            send_self(sig);
        });
        expect_ended_by_guard(child, sig);
    }
}

TEST_F(SignalGuardTest, TableCoversTheSignalsInItsOrder) {
    // The order matters, since entries are compared by position. 6, 29 and 31 appear twice,
    // because Linux has two names for each of these numbers.
    const int expected[34] = {1,  2,  3,  4,  6,  8,  9,  11, 13, 14, 15, 10,
                              12, 18, 19, 20, 21, 22, 7,  29, 27, 31, 5,  23,
                              26, 24, 25, 6,  16, 29, 17, 30, 28, 31};
    for (size_t i = 0; i < 34; ++i) {
        EXPECT_EQ(bbf_sig_handler[i].sig, expected[i]) << "entry " << i;
        EXPECT_NE(bbf_sig_handler[i].handler, nullptr);
        // All entries share one handler, so the entries differ in their signal number only.
        EXPECT_EQ(bbf_sig_handler[i].handler, bbf_sig_handler[0].handler) << "entry " << i;
    }
}

TEST_F(SignalGuardTest, HandlersStayInstalledAndRestartInterruptedCalls) {
    ChildOutcome child = run_guarded_child([] {
        lib_bios_install_signals();
        int wrong = 0;
        for (const lib_bios_sig_entry_t &entry : bbf_sig_handler) {
            // The system lets no process catch these two, although the table lists them.
            if (entry.sig == SIGKILL || entry.sig == SIGSTOP)
                continue;
            // With a null new action, sigaction() only reads the current one.
            struct sigaction now {};
            sigaction(entry.sig, nullptr, &now);
            // A broken output is ignored rather than counted.
            if (entry.sig == SIGPIPE) {
                wrong += now.sa_handler != SIG_IGN ? 1 : 0;
                continue;
            }
            // SA_RESTART lets an interrupted read or write carry on instead of failing with EINTR.
            // SA_RESETHAND would restore the default action after the first delivery, and the
            // second signal would then act unguarded.
            if (now.sa_handler != entry.handler || (now.sa_flags & SA_RESTART) == 0 ||
                (now.sa_flags & SA_RESETHAND) != 0)
                ++wrong;
        }
        // The number of wrong entries is the exit status. With 34 entries it fits into the eight
        // bits that the parent can see.
        _exit(wrong);
    });
    ASSERT_TRUE(WIFEXITED(child.status));
    EXPECT_EQ(WEXITSTATUS(child.status), 0) << "entries not installed as wanted";
    EXPECT_EQ(child.out, "");
}

} // namespace
