// Behaviour of the simulated hardware, driven register by register through
// the hardware seam: each case is something real hardware does that a
// faulty driver would trip over.
#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <functional>
#include <vector>

#include "flash_parts.h"
#include "fpga_regs.h"
#include "hw_seam.h"
#include "sim_card.h"
#include "spi_regs.h"

using namespace spi;

namespace {

class Bus : public SimCardTest {
protected:
    void SetUp() override {
        SimCardTest::SetUp();
        void *cfg = nullptr;
        int cfg_fd = -1;
        ASSERT_EQ(hw::map_phys_page(PCI_CFG_BASE, &cfg, &cfg_fd), 0u);
        uint32_t base = hw::read32(reinterpret_cast<volatile uint32_t *>(
                            static_cast<uint8_t *>(cfg) + PCI_CFG_SPI_BASE)) &
                        PCI_CFG_SPI_BASE_MASK;
        hw::unmap_phys_page(cfg, cfg_fd);
        ASSERT_EQ(hw::map_phys_page(base & ~(hw::page_size() - 1), &page_, &fd_), 0u);
        w32(SPI_REG_PREOP_OPTYPE, PREOP_OPTYPE_VALUE);
        w32(SPI_REG_OPMENU1, OPMENU1_VALUE);
        w32(SPI_REG_OPMENU0, OPMENU0_VALUE);
        w32(SPI_REG_BCR, BCR_WPD);
        bios_sim_set_fpga_reg(fpga::FPGA_BIOS_SEL_EN); // primary, not write-protected
    }
    void TearDown() override {
        hw::unmap_phys_page(page_, fd_);
        SimCardTest::TearDown();
    }

public:
    uint8_t write_status(uint8_t value) { return cycle(CTRL_WRITE_STATUS, 0, {value}); }

protected:

    volatile uint8_t *reg8(uint32_t off) { return static_cast<volatile uint8_t *>(page_) + off; }
    volatile uint32_t *reg32(uint32_t off) {
        return reinterpret_cast<volatile uint32_t *>(reg8(off));
    }
    void w32(uint32_t off, uint32_t v) { hw::write32(reg32(off), v); }
    uint32_t r32(uint32_t off) { return hw::read32(reg32(off)); }
    uint8_t status() { return hw::read8(reg8(SPI_REG_SSFCTLSTS)); }

    // Runs one cycle to its end and returns the status byte it ended with,
    // then clears the status as the driver does.
    uint8_t cycle(uint32_t control, uint32_t addr = 0, const std::vector<uint8_t> &out = {}) {
        w32(SPI_REG_FADDR, addr);
        for (size_t i = 0; i < out.size(); ++i)
            hw::write8(reg8(SPI_REG_FDATA0 + static_cast<uint32_t>(i)), out[i]);
        w32(SPI_REG_SSFCTLSTS, control);
        uint8_t st = 0;
        for (int polls = 0; polls < 0x1000000; ++polls)
            if (!((st = status()) & SSFSTS_SCIP))
                break;
        hw::write8(reg8(SPI_REG_SSFCTLSTS), SSFSTS_CLEAR);
        return st;
    }
    uint8_t program(uint32_t addr, const std::vector<uint8_t> &bytes) {
        return cycle(CTRL_PAGE_PROGRAM | ssfc_count(static_cast<uint32_t>(bytes.size())), addr,
                     bytes);
    }
    std::vector<uint8_t> flash(unsigned chip, uint32_t off, uint32_t len) {
        std::vector<uint8_t> buf(len);
        EXPECT_EQ(bios_sim_flash_read(chip, off, buf.data(), len), 0);
        return buf;
    }
    uint8_t data(uint32_t i) { return hw::read8(reg8(SPI_REG_FDATA0 + i)); }

    void *page_ = nullptr;
    int fd_ = -1;
};

// Every register read costs the chipset's read time, whichever register and
// width; every write its posted write time.
TEST_F(Bus, EveryRegisterReadCostsTheSameAndEveryWriteToo) {
    struct Access {
        const char *what;
        std::function<void()> make;
        uint64_t ns;
    };
    const uint64_t read_ns = parts::kChipset.reg_read_ns;
    const uint64_t write_ns = parts::kChipset.reg_write_ns;
    const Access accesses[] = {
        {"status byte", [this] { status(); }, read_ns},
        {"data window byte", [this] { data(5); }, read_ns},
        {"byte of the address", [this] { hw::read8(reg8(SPI_REG_FADDR + 1)); }, read_ns},
        {"control word", [this] { r32(SPI_REG_SSFCTLSTS); }, read_ns},
        {"data window word", [this] { r32(SPI_REG_FDATA0); }, read_ns},
        {"BIOS control", [this] { r32(SPI_REG_BCR); }, read_ns},
        {"data window byte written", [this] { hw::write8(reg8(SPI_REG_FDATA0), 1); }, write_ns},
        {"status cleared", [this] { hw::write8(reg8(SPI_REG_SSFCTLSTS), SSFSTS_CLEAR); },
         write_ns},
        {"address written", [this] { w32(SPI_REG_FADDR, 0x100); }, write_ns},
    };
    for (const Access &a : accesses) {
        SCOPED_TRACE(a.what);
        const uint64_t start = bios_sim_clock_ns();
        a.make();
        EXPECT_EQ(bios_sim_clock_ns() - start, a.ns);
    }
}

// A program keeps the chip busy for its first byte's time and each further
// byte's, up to a full page's time; the cycle ends once the command is on
// the bus, the chip is done and a status read has told so.
TEST_F(Bus, AProgramTakesItsFirstByteAndEachFurtherByteUpToAPage) {
    const parts::FlashPart &part = parts::kPrimaryPart;
    const parts::Chipset &chipset = parts::kChipset;
    for (uint32_t bytes : {1u, 4u, 64u}) {
        SCOPED_TRACE(std::to_string(bytes) + " bytes");
        w32(SPI_REG_FADDR, 0x1000 * bytes);
        const uint64_t start = bios_sim_clock_ns();
        w32(SPI_REG_SSFCTLSTS, CTRL_PAGE_PROGRAM | ssfc_count(bytes));
        while (status() & SSFSTS_SCIP)
            ;
        const uint64_t elapsed = bios_sim_clock_ns() - start; // the last poll included
        const uint64_t bus_ns = (1 + 1 + 3 + bytes + 2) * 8'000'000ull / chipset.spi_khz;
        const uint64_t least = chipset.reg_write_ns + bus_ns + part.program_ns(bytes, false);
        EXPECT_GE(elapsed, least);
        EXPECT_LT(elapsed, least + chipset.reg_read_ns);
        hw::write8(reg8(SPI_REG_SSFCTLSTS), SSFSTS_CLEAR);
    }
    EXPECT_EQ(part.program_ns(1, false), part.first_byte.typical_ns);
    EXPECT_EQ(part.program_ns(64, false),
              part.first_byte.typical_ns + 63 * part.next_byte.typical_ns);
    // A cycle moves at most 64 bytes; a whole page would reach the page time.
    EXPECT_EQ(part.program_ns(256, true), part.page_program.worst_ns);
}

TEST_F(Bus, ProgramOnlyClearsBits) {
    std::vector<uint8_t> old(4, 0xF0);
    bios_sim_flash_load(0, 0x100, old.data(), 4);
    EXPECT_EQ(program(0x100, {0x3C, 0xFF, 0x0F, 0x00}), SSFSTS_FDONE);
    EXPECT_EQ(flash(0, 0x100, 4), (std::vector<uint8_t>{0x30, 0xF0, 0x00, 0x00}));
}

TEST_F(Bus, ProgramWrapsWithinItsPage) {
    std::vector<uint8_t> bytes(64, 0x00);
    EXPECT_EQ(program(0x1F0, bytes), SSFSTS_FDONE); // 16 bytes to the page end, 48 wrap
    EXPECT_EQ(flash(0, 0x1F0, 16), std::vector<uint8_t>(16, 0x00));
    EXPECT_EQ(flash(0, 0x100, 48), std::vector<uint8_t>(48, 0x00));
    EXPECT_EQ(flash(0, 0x200, 1), std::vector<uint8_t>(1, 0xFF));
}

TEST_F(Bus, EraseSetsTheWholeBlockAndTakesTheChipsTime) {
    bios_sim_flash_fill(0, 0x00);
    uint64_t start = bios_sim_clock_ns();
    EXPECT_EQ(cycle(CTRL_BLOCK_ERASE, 0x12345), SSFSTS_FDONE);
    EXPECT_GE(bios_sim_clock_ns() - start, 150'000'000u); // SCIP held until the chip is done
    EXPECT_EQ(flash(0, 0x10000, 0x10000), std::vector<uint8_t>(0x10000, 0xFF));
    EXPECT_EQ(flash(0, 0xFFFF, 1)[0], 0x00);
    EXPECT_EQ(flash(0, 0x20000, 1)[0], 0x00);
}

// Writes the chip must ignore: the cycle itself completes, the flash and the
// status register stay, and the chip counts and records what it ignored.
struct IgnoredWrite {
    const char *name;
    void (*arrange)(Bus &);
    uint32_t control;
    unsigned chip;
    bios_sim_write_command_t command;
    bios_sim_ignore_reason_t reason;
    const char *record; // the line of the "ignored" record
};

void PrintTo(const IgnoredWrite &w, std::ostream *os) { *os << w.name; }

std::string ignored_record() {
    char text[4096];
    bios_sim_record("ignored", text, sizeof text);
    return text;
}

class IgnoredWrites : public Bus, public ::testing::WithParamInterface<IgnoredWrite> {};

TEST_P(IgnoredWrites, LeaveTheFlashUnchangedAndAreCounted) {
    const IgnoredWrite &w = GetParam();
    bios_sim_flash_fill(w.chip, 0xA5);
    w.arrange(*this);
    const uint8_t status_before = bios_sim_chip_status(w.chip);
    cycle(w.control | ssfc_count(4), 0x20000, {0, 0, 0, 0});
    EXPECT_EQ(flash(w.chip, 0x20000, 4), std::vector<uint8_t>(4, 0xA5));
    EXPECT_EQ(bios_sim_chip_status(w.chip), status_before); // write enable latch not left set
    EXPECT_EQ(bios_sim_ignored_count(w.chip, w.command, w.reason), 1u);
    EXPECT_EQ(bios_sim_ignored_count(1 - w.chip, w.command, w.reason), 0u);
    EXPECT_EQ(ignored_record(), w.record);
}

void fpga_protects_primary(Bus &) {
    bios_sim_set_fpga_reg(fpga::FPGA_BIOS_SEL_EN | fpga::FPGA_BIOS_WP_PRIMARY);
}
void golden_chosen(Bus &) {
    bios_sim_set_fpga_reg(fpga::FPGA_BIOS_SEL_EN | fpga::FPGA_BIOS_SEL_ALT);
}
void block_protection_set(Bus &b) { b.write_status(0x3C); }
void status_bits_set(Bus &) { bios_sim_set_chip_status(0, 0x1C); }

INSTANTIATE_TEST_SUITE_P(
    Chip, IgnoredWrites,
    ::testing::Values(
        // Without the atomic prefix no Write Enable reaches the chip.
        IgnoredWrite{"ProgramWithoutWriteEnable", [](Bus &) {}, CTRL_PAGE_PROGRAM & ~SSFC_ACS, 0,
                     BIOS_SIM_PROGRAM, BIOS_SIM_NO_WRITE_ENABLE,
                     "0 program no_write_enable 0x020000\n"},
        IgnoredWrite{"EraseWithoutWriteEnable", [](Bus &) {}, CTRL_BLOCK_ERASE & ~SSFC_ACS, 0,
                     BIOS_SIM_ERASE, BIOS_SIM_NO_WRITE_ENABLE,
                     "0 erase no_write_enable 0x020000\n"},
        IgnoredWrite{"StatusWriteWithoutWriteEnable", status_bits_set,
                     CTRL_WRITE_STATUS & ~SSFC_ACS, 0, BIOS_SIM_WRITE_STATUS,
                     BIOS_SIM_NO_WRITE_ENABLE, "0 write_status no_write_enable\n"},
        IgnoredWrite{"GoldenProgramWithoutWriteEnable", golden_chosen,
                     CTRL_PAGE_PROGRAM & ~SSFC_ACS, 1, BIOS_SIM_PROGRAM,
                     BIOS_SIM_NO_WRITE_ENABLE, "1 program no_write_enable 0x020000\n"},
        IgnoredWrite{"ProgramUnderBlockProtection", block_protection_set, CTRL_PAGE_PROGRAM, 0,
                     BIOS_SIM_PROGRAM, BIOS_SIM_BLOCK_PROTECTION,
                     "0 program block_protection 0x020000\n"},
        IgnoredWrite{"EraseUnderBlockProtection", block_protection_set, CTRL_BLOCK_ERASE, 0,
                     BIOS_SIM_ERASE, BIOS_SIM_BLOCK_PROTECTION,
                     "0 erase block_protection 0x020000\n"},
        IgnoredWrite{"ProgramUnderFpgaWriteProtect", fpga_protects_primary, CTRL_PAGE_PROGRAM, 0,
                     BIOS_SIM_PROGRAM, BIOS_SIM_FPGA_WRITE_PROTECT,
                     "0 program fpga_write_protect 0x020000\n"},
        IgnoredWrite{"EraseUnderFpgaWriteProtect", fpga_protects_primary, CTRL_BLOCK_ERASE, 0,
                     BIOS_SIM_ERASE, BIOS_SIM_FPGA_WRITE_PROTECT,
                     "0 erase fpga_write_protect 0x020000\n"},
        IgnoredWrite{"StatusWriteUnderSrwdAndFpgaWriteProtect",
                     [](Bus &b) {
                         bios_sim_set_chip_status(0, 0x9C); // SRWD and BP2..BP0
                         fpga_protects_primary(b);
                     },
                     CTRL_WRITE_STATUS, 0, BIOS_SIM_WRITE_STATUS, BIOS_SIM_FPGA_WRITE_PROTECT,
                     "0 write_status fpga_write_protect\n"}),
    [](const auto &info) { return std::string(info.param.name); });

TEST_F(Bus, BlockProtectionCoversTheTopOfTheFlash) {
    write_status(0x04); // BP = 1: the top 1/64 of the flash, two blocks
    EXPECT_EQ(bios_sim_chip_status(0), 0x04);
    program(0x7E0000, {0x00});
    program(0x7D0000, {0x00});
    EXPECT_EQ(flash(0, 0x7E0000, 1)[0], 0xFF);
    EXPECT_EQ(flash(0, 0x7D0000, 1)[0], 0x00);
}

// What the status register's TB and BP2..BP0 bits protect on the 8 MiB
// parts, as their data sheets give it: a range at the top of the flash, or
// at its bottom with TB set. Bytes first to end - 1; nothing when equal.
struct ProtectedRange {
    uint8_t status;
    uint32_t first;
    uint32_t end;
};

constexpr ProtectedRange kProtectedRanges[] = {
    {.status = 0x00, .first = 0x000000, .end = 0x000000}, // none
    {.status = 0x04, .first = 0x7E0000, .end = 0x800000}, // upper 128 KiB
    {.status = 0x08, .first = 0x7C0000, .end = 0x800000}, // upper 256 KiB
    {.status = 0x0C, .first = 0x780000, .end = 0x800000}, // upper 512 KiB
    {.status = 0x10, .first = 0x700000, .end = 0x800000}, // upper 1 MiB
    {.status = 0x14, .first = 0x600000, .end = 0x800000}, // upper 2 MiB
    {.status = 0x18, .first = 0x400000, .end = 0x800000}, // upper 4 MiB
    {.status = 0x1C, .first = 0x000000, .end = 0x800000}, // all
    {.status = 0x20, .first = 0x000000, .end = 0x000000}, // none
    {.status = 0x24, .first = 0x000000, .end = 0x020000}, // lower 128 KiB
    {.status = 0x28, .first = 0x000000, .end = 0x040000}, // lower 256 KiB
    {.status = 0x2C, .first = 0x000000, .end = 0x080000}, // lower 512 KiB
    {.status = 0x30, .first = 0x000000, .end = 0x100000}, // lower 1 MiB
    {.status = 0x34, .first = 0x000000, .end = 0x200000}, // lower 2 MiB
    {.status = 0x38, .first = 0x000000, .end = 0x400000}, // lower 4 MiB
    {.status = 0x3C, .first = 0x000000, .end = 0x800000}, // all
};

TEST_F(Bus, BlockProtectionLevelsCoverTheDataSheetRanges) {
    constexpr uint32_t kBlock = 0x10000, kFlash = 0x800000, kLastBlock = kFlash - kBlock;
    for (const ProtectedRange &range : kProtectedRanges) {
        SCOPED_TRACE(::testing::Message() << "status 0x" << std::hex << int{range.status});
        const auto in_range = [&](uint32_t block) {
            return block >= range.first && block < range.end;
        };
        bios_sim_set_chip_status(0, 0x00);
        bios_sim_flash_fill(0, 0xFF);
        ASSERT_EQ(write_status(range.status), SSFSTS_FDONE);
        ASSERT_EQ(bios_sim_chip_status(0), range.status);
        const uint32_t programs_before =
            bios_sim_ignored_count(0, BIOS_SIM_PROGRAM, BIOS_SIM_BLOCK_PROTECTION);

        // A byte programmed at either end of every block: 'P' for a block
        // that kept both, '-' for one that took both.
        std::string expected, seen;
        uint32_t protected_blocks = 0;
        for (uint32_t block = 0; block < kFlash; block += kBlock) {
            program(block, {0x00});
            program(block + kBlock - 1, {0x00});
            const uint8_t first = flash(0, block, 1)[0], last = flash(0, block + kBlock - 1, 1)[0];
            seen += first == 0xFF && last == 0xFF ? 'P' : first == 0x00 && last == 0x00 ? '-' : '?';
            expected += in_range(block) ? 'P' : '-';
            protected_blocks += in_range(block);
        }
        EXPECT_EQ(seen, expected);
        EXPECT_EQ(bios_sim_ignored_count(0, BIOS_SIM_PROGRAM, BIOS_SIM_BLOCK_PROTECTION) -
                      programs_before,
                  2 * protected_blocks);

        // An erase of the first and of the last block.
        bios_sim_flash_fill(0, 0x00);
        cycle(CTRL_BLOCK_ERASE, 0);
        cycle(CTRL_BLOCK_ERASE, kLastBlock);
        EXPECT_EQ(flash(0, 0, 1)[0], in_range(0) ? 0x00 : 0xFF);
        EXPECT_EQ(flash(0, kLastBlock, 1)[0], in_range(kLastBlock) ? 0x00 : 0xFF);
    }
}

// The FPGA write protect holds program and erase; a status write goes
// through it unless SRWD is set, as the chip's WP# input allows.
TEST_F(Bus, StatusWriteGoesThroughTheFpgaWriteProtectWithoutSrwd) {
    bios_sim_set_fpga_reg(fpga::FPGA_BIOS_SEL_EN | fpga::FPGA_BIOS_WP_PRIMARY);
    EXPECT_EQ(write_status(0x3C), SSFSTS_FDONE);
    EXPECT_EQ(bios_sim_chip_status(0), 0x3C);
    EXPECT_EQ(write_status(0x00), SSFSTS_FDONE);
    EXPECT_EQ(bios_sim_chip_status(0), 0x00);
    EXPECT_EQ(bios_sim_ignored_count(0, BIOS_SIM_WRITE_STATUS, BIOS_SIM_FPGA_WRITE_PROTECT), 0u);
}

TEST_F(Bus, BiosControlRegisterGatesProgramAndErase) {
    w32(SPI_REG_BCR, 0);
    EXPECT_EQ(program(0x0, {0x00}), SSFSTS_FDONE | SSFSTS_AEL);
    EXPECT_EQ(flash(0, 0, 1)[0], 0xFF);
    EXPECT_EQ(r32(SPI_REG_HSFSTS) & HSFSTS_AEL, HSFSTS_AEL);
    // Status writes are not gated, and the access error sticks until cleared.
    EXPECT_EQ(write_status(0x3C) & SSFSTS_AEL, SSFSTS_AEL);
    EXPECT_EQ(bios_sim_chip_status(0), 0x3C);
    w32(SPI_REG_HSFSTS, HSFSTS_AEL);
    EXPECT_EQ(status() & SSFSTS_AEL, 0);
}

TEST_F(Bus, MenuDecidesWhatACycleDoes) {
    w32(SPI_REG_OPMENU0, 0); // the Read Data slot no longer holds Read Data
    EXPECT_EQ(cycle(CTRL_READ_DATA | ssfc_count(4), 0), SSFSTS_FDONE | SSFSTS_FCERR);
    w32(SPI_REG_OPMENU0, OPMENU0_VALUE);
    // The Read Data slot typed as a read without address.
    w32(SPI_REG_PREOP_OPTYPE, PREOP_OPTYPE_VALUE & ~(3u << (16 + 2 * SLOT_READ_DATA)));
    EXPECT_EQ(cycle(CTRL_READ_DATA | ssfc_count(4), 0), SSFSTS_FDONE | SSFSTS_FCERR);
}

TEST_F(Bus, ReadHonoursTheDataCount) {
    std::vector<uint8_t> bytes = {1, 2, 3, 4, 5, 6, 7, 8};
    bios_sim_flash_load(0, 0x40, bytes.data(), 8);
    for (uint32_t i = 0; i < 8; ++i)
        hw::write8(reg8(SPI_REG_FDATA0 + i), 0xEE);
    EXPECT_EQ(cycle(CTRL_READ_DATA | ssfc_count(5), 0x40), SSFSTS_FDONE);
    for (uint32_t i = 0; i < 5; ++i)
        EXPECT_EQ(data(i), bytes[i]);
    EXPECT_EQ(data(5), 0xEE);
}

TEST_F(Bus, ReadPastTheLastByteGoesOnFromTheFirst) {
    const uint32_t last = 8 * 1024 * 1024 - 2;
    const std::vector<uint8_t> tail = {1, 2}, head = {3, 4};
    bios_sim_flash_load(0, last, tail.data(), 2);
    bios_sim_flash_load(0, 0, head.data(), 2);
    EXPECT_EQ(cycle(CTRL_READ_DATA | ssfc_count(4), last), SSFSTS_FDONE);
    for (uint32_t i = 0; i < 4; ++i)
        EXPECT_EQ(data(i), i + 1);
}

TEST_F(Bus, ReadDataReachesTheWindowOnlyWhenTheCycleEnds) {
    std::vector<uint8_t> bytes = {1, 2, 3, 4};
    bios_sim_flash_load(0, 0x80, bytes.data(), 4);
    for (uint32_t i = 0; i < 4; ++i)
        hw::write8(reg8(SPI_REG_FDATA0 + i), 0xEE);
    w32(SPI_REG_FADDR, 0x80);
    w32(SPI_REG_SSFCTLSTS, CTRL_READ_DATA | ssfc_count(4));
    EXPECT_EQ(data(0), 0xEE); // a driver that does not wait reads stale bytes
    while (status() & SSFSTS_SCIP) {
    }
    for (uint32_t i = 0; i < 4; ++i)
        EXPECT_EQ(data(i), bytes[i]);
}

TEST_F(Bus, FpgaSelectRoutesToTheGoldenChip) {
    bios_sim_set_fpga_reg(fpga::FPGA_BIOS_SEL_EN | fpga::FPGA_BIOS_SEL_ALT);
    EXPECT_EQ(cycle(CTRL_READ_ID), SSFSTS_FDONE);
    EXPECT_EQ(r32(SPI_REG_FDATA0) & 0xFFFFFF, 0x17405Au); // the golden chip's part
    program(0x0, {0x00});
    EXPECT_EQ(flash(1, 0, 1)[0], 0x00);
    EXPECT_EQ(flash(0, 0, 1)[0], 0xFF);
}

TEST_F(Bus, StatusBitsAreWriteOneToClear) {
    w32(SPI_REG_SSFCTLSTS, CTRL_READ_STATUS);
    while (status() & SSFSTS_SCIP) {
    }
    EXPECT_EQ(status(), SSFSTS_FDONE);
    w32(SPI_REG_SSFCTLSTS, 0xF8000000u); // a control word with a zero status byte clears nothing
    EXPECT_EQ(status(), SSFSTS_FDONE);
    hw::write8(reg8(SPI_REG_SSFCTLSTS), SSFSTS_CLEAR);
    EXPECT_EQ(status(), 0);
}

TEST_F(Bus, CycleFaults) {
    ASSERT_EQ(bios_sim_fault_set("read error at 2"), 0);
    EXPECT_EQ(cycle(CTRL_READ_DATA | ssfc_count(4)), SSFSTS_FDONE);
    EXPECT_EQ(cycle(CTRL_READ_DATA | ssfc_count(4)), SSFSTS_FDONE | SSFSTS_FCERR);
    EXPECT_EQ(cycle(CTRL_READ_DATA | ssfc_count(4)), SSFSTS_FDONE);

    ASSERT_EQ(bios_sim_fault_set("id timeout at 1"), 0);
    EXPECT_EQ(cycle(CTRL_READ_ID) & SSFSTS_SCIP, SSFSTS_SCIP); // never ends by itself
    EXPECT_EQ(cycle(CTRL_READ_ID), SSFSTS_FDONE);              // the next cycle replaces it

    ASSERT_EQ(bios_sim_fault_set("status stuck"), 0);
    EXPECT_EQ(cycle(CTRL_READ_STATUS), SSFSTS_FDONE);
    EXPECT_EQ(status() & SSFSTS_FDONE, SSFSTS_FDONE);
}

// A busy poll answered in one seam call ends as the same reads made one at
// a time: the same last status, the same count of busy reads and the same
// card time, whether the cycle ends in time, runs past the limit or hangs.
struct BusyPoll {
    const char *name;
    const char *fault; // a rule set before the cycle starts, or none
    uint32_t control;  // the cycle started before the poll, or none
    uint32_t limit;
    bool times_out;
};

void PrintTo(const BusyPoll &p, std::ostream *os) { *os << p.name; }

struct PollOutcome {
    uint8_t status;
    uint32_t polls;
    uint64_t card_ns;
    bool operator==(const PollOutcome &) const = default;
};

void PrintTo(const PollOutcome &o, std::ostream *os) {
    *os << "status " << int(o.status) << ", " << o.polls << " busy reads, " << o.card_ns << " ns";
}

class BusyPolls : public Bus, public ::testing::WithParamInterface<BusyPoll> {
protected:
    PollOutcome poll(bool in_one_call) {
        const BusyPoll &p = GetParam();
        bios_sim_faults_clear();
        if (p.fault != nullptr) {
            EXPECT_EQ(bios_sim_fault_set(p.fault), 0);
        }
        if (p.control != 0)
            w32(SPI_REG_SSFCTLSTS, p.control);
        const uint64_t start = bios_sim_clock_ns();
        PollOutcome out{0, 0, 0};
        if (in_one_call) {
            out.status = hw::poll8_while(reg8(SPI_REG_SSFCTLSTS), SSFSTS_SCIP, p.limit, &out.polls);
        } else {
            for (; out.polls < p.limit; ++out.polls)
                if (((out.status = status()) & SSFSTS_SCIP) == 0)
                    break;
        }
        out.card_ns = bios_sim_clock_ns() - start;
        bios_sim_faults_clear();
        cycle(CTRL_READ_STATUS); // waits out, or replaces, what is left running
        return out;
    }
};

TEST_P(BusyPolls, EndAsReadsOneAtATime) {
    const PollOutcome at_once = poll(true);
    EXPECT_EQ(at_once, poll(false));
    EXPECT_EQ((at_once.status & SSFSTS_SCIP) != 0, GetParam().times_out);
}

INSTANTIATE_TEST_SUITE_P(
    Controller, BusyPolls,
    ::testing::Values(BusyPoll{"Idle", nullptr, 0, 10, false},
                      BusyPoll{"NoReadsAllowed", nullptr, CTRL_READ_STATUS, 0, false},
                      BusyPoll{"StatusRead", nullptr, CTRL_READ_STATUS, 1000, false},
                      BusyPoll{"Erase", nullptr, CTRL_BLOCK_ERASE, 0x1000000, false},
                      BusyPoll{"EraseLongerThanTheLimit", nullptr, CTRL_BLOCK_ERASE, 1000, true},
                      BusyPoll{"HungCycle", "id timeout at 1", CTRL_READ_ID, 500, true},
                      BusyPoll{"FailedCycle", "read error at 1", CTRL_READ_DATA | ssfc_count(4),
                               1000, false}),
    [](const auto &info) { return std::string(info.param.name); });

TEST_F(Bus, FaultKindsCountTheirOccurrencesWithOrWithoutARule) {
    bios_sim_faults_clear();
    ASSERT_EQ(bios_sim_fault_set("read error at 100"), 0);
    for (int i = 0; i < 3; ++i)
        cycle(CTRL_READ_DATA | ssfc_count(4));
    cycle(CTRL_READ_ID);
    EXPECT_EQ(bios_sim_fault_seen("read"), 3u);
    EXPECT_EQ(bios_sim_fault_seen("id"), 1u);
    EXPECT_EQ(bios_sim_fault_seen("erase"), 0u);
    EXPECT_EQ(bios_sim_fault_seen("power"), 0u); // only program and erase cycles count
    bios_sim_faults_clear();
    EXPECT_EQ(bios_sim_fault_seen("read"), 0u);
}

TEST_F(Bus, DataFaults) {
    bios_sim_flash_fill(0, 0x00);
    ASSERT_EQ(bios_sim_fault_set("erase noop"), 0);
    EXPECT_EQ(cycle(CTRL_BLOCK_ERASE, 0), SSFSTS_FDONE);
    EXPECT_EQ(flash(0, 0, 1)[0], 0x00);
    bios_sim_faults_clear();
    cycle(CTRL_BLOCK_ERASE, 0);
    ASSERT_EQ(bios_sim_fault_set("program flip"), 0);
    program(0x10, {0xF0});
    EXPECT_EQ(flash(0, 0x10, 1)[0], 0xF1);
}

TEST_F(Bus, PowerCutKillsTheProcessHalfwayAndTheFlashKeepsWhatWasWritten) {
    pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        bios_sim_fault_set("power cut at 2");
        program(0x0, std::vector<uint8_t>(64, 0x00));
        program(0x40, std::vector<uint8_t>(64, 0x00));
        _exit(0);
    }
    int status = 0;
    waitpid(child, &status, 0);
    ASSERT_TRUE(WIFSIGNALED(status));
    EXPECT_EQ(WTERMSIG(status), SIGKILL);
    EXPECT_EQ(flash(0, 0, 0x60), std::vector<uint8_t>(0x60, 0x00));
    EXPECT_EQ(flash(0, 0x60, 0x20), std::vector<uint8_t>(0x20, 0xFF));
}

TEST_F(Bus, StatePersistsAcrossProcesses) {
    write_status(0x3C);
    pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0)
        _exit(bios_sim_chip_status(0) == 0x3C && bios_sim_ctrl_reg(SPI_REG_OPMENU0) == OPMENU0_VALUE
                  ? 0
                  : 1);
    int status = 0;
    waitpid(child, &status, 0);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
}

} // namespace
