// The tool's progress display where the library's reports do not reach it
// (the card build): driven by the card time elapsed against the write's
// estimate and marked as estimated, with a bar on a terminal and one line
// per tenth elsewhere. The display is the tool's own code, compiled in;
// the card's clock is the simulated card's.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <pty.h>
#include <unistd.h>

#include "progress.h"
#include "sim_card.h"

namespace {

using biosflash::Console;
using biosflash::EstimatedProgress;
using biosflash::ProgressDisplay;

// A console whose output goes to the descriptor `fd` (a pipe's or a
// terminal's), as the tool's standard output would.
std::unique_ptr<Console> console_on(int fd) {
    const int saved = ::dup(STDOUT_FILENO);
    ::dup2(fd, STDOUT_FILENO);
    auto console = std::make_unique<Console>();
    ::dup2(saved, STDOUT_FILENO);
    ::close(saved);
    return console;
}

std::string drain(int fd) {
    std::string text;
    char buf[4096];
    ssize_t n;
    while ((n = ::read(fd, buf, sizeof buf)) > 0)
        text.append(buf, static_cast<size_t>(n));
    return text;
}

using EstimatedProgressTest = SimCardTest;

TEST_F(EstimatedProgressTest, OffATerminalOneLinePerTenthOfTheEstimateAndTheEnd) {
    int fds[2];
    ASSERT_EQ(::pipe2(fds, O_NONBLOCK), 0);
    {
        const std::unique_ptr<Console> console = console_on(fds[1]);
        ProgressDisplay display(*console, false, "primary", 128, "programming");
        for (double at : {0.0, 2.0, 5.5, 6.0, 26.0, 49.0, 60.0})
            display.estimated(at, 50.0, false);
        display.estimated(61.0, 50.0, true);
        display.finish();
    }
    ::close(fds[1]);
    EXPECT_EQ(drain(fds[0]), "primary (estimated):   0 % (0 s of about 50 s)\n"
                             "primary (estimated):  11 % (6 s of about 50 s)\n"
                             "primary (estimated):  52 % (26 s of about 50 s)\n"
                             "primary (estimated):  98 % (49 s of about 50 s)\n"
                             "primary (estimated): 100 % (done in 61 s)\n");
    ::close(fds[0]);
}

TEST_F(EstimatedProgressTest, OnATerminalABarOfOneWidthThatWaitsShortOfTheEndForTheRun) {
    int master = -1, slave = -1;
    struct winsize size = {24, 80, 0, 0};
    ASSERT_EQ(::openpty(&master, &slave, nullptr, nullptr, &size), 0);
    ::fcntl(master, F_SETFL, O_NONBLOCK);
    {
        const std::unique_ptr<Console> console = console_on(slave);
        ASSERT_TRUE(console->terminal());
        ProgressDisplay display(*console, false, "golden", 128, "programming");
        display.estimated(13.0, 52.0, false);
        display.estimated(80.0, 52.0, false); // longer than planned
        display.estimated(81.0, 52.0, true);
        display.finish();
    }
    ::close(slave);
    std::vector<std::string> bars;
    const std::string shown = drain(master);
    for (size_t at = shown.find('\r'); at != std::string::npos; at = shown.find('\r', at + 1)) {
        const size_t end = shown.find("\x1b[K", at);
        if (end != std::string::npos)
            bars.push_back(shown.substr(at + 1, end - at - 1));
    }
    ::close(master);
    ASSERT_EQ(bars.size(), 3u) << shown;
    for (const std::string &bar : bars) {
        EXPECT_EQ(bar.size(), 79u) << bar;
        EXPECT_EQ(bar.rfind("golden (estimated) [", 0), 0u) << bar;
    }
    EXPECT_NE(bars[0].find("]  25 %  13 s of about 52 s"), std::string::npos) << bars[0];
    EXPECT_NE(bars[1].find("]  99 %  80 s of about 52 s"), std::string::npos) << bars[1];
    EXPECT_NE(bars[2].find("] 100 %  done in 81 s"), std::string::npos) << bars[2];
}

TEST_F(EstimatedProgressTest, TheDriverShowsTheEndOnlyOfARunThatSucceeded) {
    for (const bool succeeded : {true, false}) {
        int fds[2];
        ASSERT_EQ(::pipe2(fds, O_NONBLOCK), 0);
        {
            const std::unique_ptr<Console> console = console_on(fds[1]);
            ProgressDisplay display(*console, false, "primary", 128, "programming");
            EstimatedProgress driver(display, 52.0);
            driver.finish(succeeded);
            display.finish();
        }
        ::close(fds[1]);
        const std::string lines = drain(fds[0]);
        ::close(fds[0]);
        EXPECT_EQ(lines.rfind("primary (estimated):   0 % (0 s of about 52 s)\n", 0), 0u) << lines;
        EXPECT_EQ(lines.find("100 %") != std::string::npos, succeeded) << lines;
    }
}

} // namespace
