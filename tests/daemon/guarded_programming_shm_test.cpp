// The daemon's programming run under its signal guard, in a child process:
// signals during the write end it with a failure status, and a standard
// output nobody reads any more does not stop it.
#include <gtest/gtest.h>

#include <csignal>
#include <string>
#include <unistd.h>

#include "child_process.h"
#include "daemon_test_util.h"

namespace {

using namespace daemon_test;

constexpr uint32_t kQueue = 42;
constexpr lib_bios_ipc_addr_t kRequester = {0x0A0B0C0D, 77};
constexpr uint32_t kTag = 0xCAFEF00D;
constexpr uint32_t kBothProtected = 0x6800; // both write-protect bits, primary chosen
constexpr uint8_t kProtectedStatus = 0x3C;  // block protection level 7
constexpr int kWriteFailed = 3;             // child's status when the write failed

// Gives the process a standard output whose reader goes away at the first
// progress report, as when a pager or `head` that read the start of the
// output is closed.
class ReaderLeavingAtFirstReport {
public:
    ReaderLeavingAtFirstReport() {
        int fds[2];
        if (pipe(fds) != 0)
            _exit(kWriteFailed);
        dup2(fds[1], STDOUT_FILENO);
        close(fds[1]);
        read_end_ = fds[0];
        bios_sim_ipcx_listen(leave, this);
    }

private:
    static void leave(const bios_sim_ipcx_msg_t * /*msg*/, void *ctx) {
        auto *self = static_cast<ReaderLeavingAtFirstReport *>(ctx);
        if (self->read_end_ >= 0)
            close(self->read_end_);
        self->read_end_ = -1;
    }
    int read_end_ = -1;
};

// Sends SIGTERM to the process at the first progress report.
void terminate_at_first_report(const bios_sim_ipcx_msg_t * /*msg*/, void *ctx) {
    int &reports = *static_cast<int *>(ctx);
    if (++reports == 1)
        kill(getpid(), SIGTERM);
}

// Sends SIGTERM to the process at each of the first three progress reports.
void terminate_at_first_reports(const bios_sim_ipcx_msg_t * /*msg*/, void *ctx) {
    int &reports = *static_cast<int *>(ctx);
    if (++reports <= 3)
        kill(getpid(), SIGTERM);
}

class GuardedProgrammingTest : public SimCardTest {
protected:
    void SetUp() override {
        SimCardTest::SetUp();
        image_ = image_of("05.02", "08/14/2015", 7);
        path_ = save_image(test_path("bios.img"), image_);
    }

    // The daemon's programming of the primary flash, as a child script.
    uint32_t program() {
        lib_bios_progress_t progress{0, 100, 0};
        return program_bios_flash(kQueue, kRequester, kTag, path_.c_str(), 0, &progress, 0);
    }

    bios_image::Bytes image_;
    std::string path_;
};

TEST_F(GuardedProgrammingTest, ThreeTerminationRequestsEndTheWriteWithAFailureStatus) {
    const ChildOutcome child = run_child([this] {
        int reports = 0;
        bios_sim_ipcx_listen(terminate_at_first_reports, &reports);
        program();
    });
    EXPECT_TRUE(exited_with(child, 128 + SIGTERM)) << "status " << child.status;
    EXPECT_EQ(count_of(child.out, "received signal = 15\n"), 3u);
    EXPECT_TRUE(has_message(child.out, "           Exiting ........."));
    EXPECT_NE(flash_contents(0), image_);
}

// The guard of one run is left installed; two signals the daemon receives
// while idle belong to no run, and a signal during the next run is that
// run's first.
TEST_F(GuardedProgrammingTest, SignalsBetweenRunsDoNotCountAgainstTheNextRun) {
    const ChildOutcome child = run_child([this] {
        if (program() != LIB_BIOS_OK)
            _exit(kWriteFailed);
        kill(getpid(), SIGINT);
        kill(getpid(), SIGINT);
        int reports = 0;
        bios_sim_ipcx_listen(terminate_at_first_report, &reports);
        if (program() != LIB_BIOS_OK)
            _exit(kWriteFailed);
    });
    EXPECT_TRUE(exited_with(child, kChildScriptFinished)) << "status " << child.status;
    EXPECT_EQ(count_of(child.out, "received signal = 15\n"), 1u);
    EXPECT_EQ(flash_contents(0), image_);
    EXPECT_EQ(bios_sim_fpga_reg(), kBothProtected);
    EXPECT_EQ(bios_sim_chip_status(0), kProtectedStatus);
}

TEST_F(GuardedProgrammingTest, ABrokenStandardOutputDoesNotStopTheWrite) {
    const ChildOutcome child = run_child([this] {
        ReaderLeavingAtFirstReport reader;
        if (program() != LIB_BIOS_OK)
            _exit(kWriteFailed);
        // Two more signals are still tolerated: no broken-pipe signal was counted.
        kill(getpid(), SIGINT);
        kill(getpid(), SIGINT);
    });
    EXPECT_TRUE(exited_with(child, kChildScriptFinished)) << "status " << child.status;
    EXPECT_EQ(flash_contents(0), image_);
    EXPECT_EQ(bios_sim_fpga_reg(), kBothProtected);
    EXPECT_EQ(bios_sim_chip_status(0), kProtectedStatus);
}

} // namespace
