// The simulated card as a whole: what a fresh card holds, one clock for
// every process that uses the card, work a dead process left behind, and two
// processes driving the controller at once, each followed by a clean write
// with the biosflash tool as the next process on the card.
#include <gtest/gtest.h>

#include <csignal>
#include <cstring>
#include <optional>
#include <sys/wait.h>
#include <unistd.h>

#include "../cli/cli_runner.h"
#include "fpga_regs.h"
#include "hw_seam.h"
#include "spi_regs.h"

using namespace spi;

namespace {

using Bytes = std::vector<uint8_t>;

constexpr uint64_t kMs = 1'000'000;

// The controller's registers, reached through the hardware seam as the
// driver reaches them, without the driver's own cycle code.
class Registers {
public:
    Registers() {
        void *cfg = nullptr;
        int cfg_fd = -1;
        EXPECT_EQ(hw::map_phys_page(PCI_CFG_BASE, &cfg, &cfg_fd), 0u);
        uint32_t base = hw::read32(reinterpret_cast<volatile uint32_t *>(
                            static_cast<uint8_t *>(cfg) + PCI_CFG_SPI_BASE)) &
                        PCI_CFG_SPI_BASE_MASK;
        hw::unmap_phys_page(cfg, cfg_fd);
        EXPECT_EQ(hw::map_phys_page(base & ~(hw::page_size() - 1), &page_, &fd_), 0u);
    }
    ~Registers() { hw::unmap_phys_page(page_, fd_); }
    Registers(const Registers &) = delete;
    Registers &operator=(const Registers &) = delete;

    // The menu and the write permission a flash context sets up, the
    // primary flash chosen without its FPGA write protection.
    void set_up_for_writes() {
        w32(SPI_REG_PREOP_OPTYPE, PREOP_OPTYPE_VALUE);
        w32(SPI_REG_OPMENU1, OPMENU1_VALUE);
        w32(SPI_REG_OPMENU0, OPMENU0_VALUE);
        w32(SPI_REG_BCR, BCR_WPD);
        bios_sim_set_fpga_reg(fpga::FPGA_BIOS_SEL_EN);
    }
    void start(uint32_t control, uint32_t addr = 0) {
        w32(SPI_REG_FADDR, addr);
        w32(SPI_REG_SSFCTLSTS, control);
    }
    // Polls until the cycle in progress ends (at most `polls` times), then
    // clears the status.
    void finish(int polls) {
        for (int i = 0; i < polls && (status() & SSFSTS_SCIP); ++i)
            ;
        hw::write8(reg8(SPI_REG_SSFCTLSTS), SSFSTS_CLEAR);
    }
    void w32(uint32_t off, uint32_t v) {
        hw::write32(reinterpret_cast<volatile uint32_t *>(reg8(off)), v);
    }
    uint8_t status() { return hw::read8(reg8(SPI_REG_SSFCTLSTS)); }

private:
    volatile uint8_t *reg8(uint32_t off) { return static_cast<volatile uint8_t *>(page_) + off; }

    void *page_ = nullptr;
    int fd_ = -1;
};

// Starts `body` in a child process whose exit status is what `body`
// returns, and returns the child's pid. The child adds its card time to the
// card's clock before it ends.
template <typename Body>
pid_t start_child(Body body) {
    bios_sim_clock_ns(); // the parent's own time goes to the clock, not into the child's
    pid_t pid = ::fork();
    if (pid == 0) {
        int status = body();
        bios_sim_clock_ns();
        ::_exit(status);
    }
    return pid;
}

// The exit status of child `pid` (128 + signal number when a signal ended it).
int wait_child(pid_t pid) {
    int wstatus = 0;
    ::waitpid(pid, &wstatus, 0);
    return exit_status_of(wstatus);
}

class CardTest : public CliTest {
protected:
    // The next process on the card writes an image to the primary flash;
    // the flash then holds it.
    void expect_clean_write() {
        const std::string image = make_image("clean.img");
        const CliResult write = run({"write", "primary", image});
        EXPECT_EQ(write.status, 0) << write.out << write.err;
        EXPECT_EQ(flash(0, 0, LIB_BIOS_FLASH_SIZE), read_file(image));
        EXPECT_EQ(run({"verify", "primary"}).status, 0);
    }
};

struct FreshCase {
    const char *config;
    uint8_t status;
    std::optional<std::string> version[2];
};

TEST_F(CardTest, AFreshCardIsInServiceUnlessItIsMadeBlank) {
    const FreshCase cases[] = {
        {"", 0x3C, {"v05.02(08/14/2015)", "v04.01(03/02/2015)"}},
        {"blank = no\n", 0x3C, {"v05.02(08/14/2015)", "v04.01(03/02/2015)"}},
        {"blank = yes\n", 0x00, {std::nullopt, std::nullopt}},
    };
    for (const FreshCase &c : cases) {
        SCOPED_TRACE(std::string("card.conf: ") + c.config);
        write_file(card_dir() + "/card.conf", c.config);
        ASSERT_EQ(bios_sim_reset(), 0);
        EXPECT_EQ(bios_sim_fpga_reg(), 0x6800u); // both write protects, primary chosen
        for (unsigned chip = 0; chip < 2; ++chip) {
            SCOPED_TRACE("chip " + std::to_string(chip));
            EXPECT_EQ(bios_sim_chip_status(chip), c.status);
            const Bytes contents = flash_contents(chip);
            if (!c.version[chip]) {
                EXPECT_EQ(contents, Bytes(LIB_BIOS_FLASH_SIZE, 0xFF));
                continue;
            }
            const bios_image::Description d = bios_image::describe(contents);
            EXPECT_TRUE(d.valid());
            EXPECT_EQ(d.version, *c.version[chip]);
            EXPECT_EQ(quietly([&] { return lib_bios_pfm_verify_flash(chip, kSimCardId); }),
                      LIB_BIOS_OK);
        }
    }
}

TEST_F(CardTest, AFreshCardInServiceTakesANewImage) {
    write_file(card_dir() + "/card.conf", "blank = no\n");
    ASSERT_EQ(bios_sim_reset(), 0);
    expect_clean_write();
    EXPECT_EQ(bios_sim_chip_status(0), 0x3C); // protected again
    EXPECT_EQ(bios_sim_fpga_reg() & 0x6000u, 0x6000u);
}

TEST_F(CardTest, AnEraseLeftBusyByAKilledProcessHasFinishedForTheNext) {
    const uint64_t start = bios_sim_clock_ns();
    const pid_t child = start_child([] {
        Registers regs;
        regs.set_up_for_writes();
        regs.start(CTRL_BLOCK_ERASE, 0x10000); // the chip is busy for 150 ms
        ::raise(SIGKILL);                      // and nobody polls it
        return 0;
    });
    ASSERT_EQ(wait_child(child), 128 + SIGKILL);
    EXPECT_LT(bios_sim_clock_ns() - start, 150 * kMs);
    expect_clean_write();
    EXPECT_GE(bios_sim_clock_ns() - start, 150 * kMs);
}

// A card made by an earlier build keeps its hardware state without the time
// asleep (the clock's eight bytes are followed at once by the FPGA
// register): the next process takes the card as it was left.
TEST_F(CardTest, ACardMadeBeforeTheTimeAsleepWasCountedIsTakenAsItWas) {
    ASSERT_EQ(bios_sim_reset(), 0);
    bios_sim_set_fpga_reg(0x4800); // the primary's FPGA write protect lifted
    ASSERT_EQ(run({"version", "primary"}).status, 0);
    const std::string state_file = card_dir() + "/hw.state";
    const std::string state = read_file(state_file);
    ASSERT_EQ(state.size(), 176u);
    uint64_t clock_ns = 0;
    std::memcpy(&clock_ns, state.data() + 16, sizeof clock_ns);
    ASSERT_GT(clock_ns, 0u);
    // Version 2, 168 bytes: the header, the clock, then the rest as it is.
    std::string earlier = state.substr(0, 24) + state.substr(32);
    const uint32_t version = 2, size = 168;
    std::memcpy(earlier.data() + 4, &version, sizeof version);
    std::memcpy(earlier.data() + 8, &size, sizeof size);
    const std::string primary = flash(0, 0, LIB_BIOS_FLASH_SIZE);
    write_file(state_file, earlier);

    const CliResult info = run({"--json", "info"});
    EXPECT_EQ(info.status, 0) << info.out << info.err;
    const std::string now = read_file(state_file);
    ASSERT_EQ(now.size(), 176u);
    uint64_t clock_after = 0;
    std::memcpy(&clock_after, now.data() + 16, sizeof clock_after);
    EXPECT_GT(clock_after, clock_ns);
    uint32_t fpga_reg = 0;
    std::memcpy(&fpga_reg, now.data() + 32, sizeof fpga_reg);
    EXPECT_EQ(fpga_reg, 0x4800u);
    EXPECT_EQ(flash(0, 0, LIB_BIOS_FLASH_SIZE), primary);
}

// Each round costs a microsecond's pause and one register write, which adds
// the process's time to the card's clock.
constexpr int kRounds = 20000;

TEST_F(CardTest, TwoProcessesAdvancingTheClockAtOnceLoseNoTime) {
    const uint64_t start = bios_sim_clock_ns();
    auto advance = [] {
        Registers regs;
        uint64_t last = bios_sim_clock_ns();
        for (int i = 0; i < kRounds; ++i) {
            hw::delay_us(1);
            regs.start(CTRL_READ_STATUS);
            const uint64_t now = bios_sim_clock_ns();
            if (now < last)
                return 1; // the clock ran backwards
            last = now;
        }
        return 0;
    };
    const pid_t a = start_child(advance);
    const pid_t b = start_child(advance);
    EXPECT_EQ(wait_child(a), 0);
    EXPECT_EQ(wait_child(b), 0);
    const uint64_t write_ns = 100; // the documented default of one register write
    EXPECT_EQ(bios_sim_clock_ns() - start, 2 * kRounds * (1000 + 2 * write_ns));
    expect_clean_write();
}

TEST_F(CardTest, TwoProcessesDrivingTheControllerAtOnceLeaveItUsable) {
    auto drive = [](uint32_t block) {
        Registers regs;
        regs.set_up_for_writes();
        for (int round = 0; round < 20; ++round) {
            regs.start(CTRL_BLOCK_ERASE, block);
            regs.finish(1 << 20);
            for (uint32_t page = 0; page < 8; ++page) {
                regs.start(CTRL_PAGE_PROGRAM | ssfc_count(64), block + 64 * page);
                regs.finish(1 << 20);
            }
            regs.start(CTRL_READ_DATA | ssfc_count(64), block);
            regs.finish(1 << 20);
            regs.start(CTRL_READ_STATUS);
            regs.finish(1 << 20);
        }
        return 0;
    };
    const pid_t a = start_child([&] { return drive(0x10000); });
    const pid_t b = start_child([&] { return drive(0x20000); });
    EXPECT_EQ(wait_child(a), 0);
    EXPECT_EQ(wait_child(b), 0);
    expect_clean_write();
}

} // namespace
