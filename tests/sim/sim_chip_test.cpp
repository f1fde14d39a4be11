// A chip of the simulated card on its own: it reaches nothing of the card
// but the narrow port it is given (a clock, the record files, fault rules
// and the configuration), so a chip can be driven with a port of the
// test's own and no card at all.
#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

#include "flash_parts.h"
#include "fpga_regs.h"
#include "sim_card.h"
#include "sim_chip.h"
#include "sim_state_files.h"
#include "spi_regs.h"

namespace {

class LoneChip : public SimCardTest {
protected:
    void SetUp() override {
        SimCardTest::SetUp();
        clock_.attach(&shared_ns_);
        records_.attach(card_dir());
        contents_.assign(part_.size, 0xFF);
        chip_.attach({&clock_, &records_, &faults_, &config_}, 0, &part_, contents_.data(), &regs_,
                     {&fpga_reg_, fpga::FPGA_BIOS_WP_PRIMARY});
    }

    sim::CommandResult send(uint8_t opcode, uint32_t addr = 0, std::vector<uint8_t> data = {}) {
        return chip_.command(opcode, addr, data.data(), static_cast<uint32_t>(data.size()),
                             clock_.now());
    }

    const parts::FlashPart &part_ = parts::kPrimaryPart;
    uint64_t shared_ns_ = 0;
    uint32_t fpga_reg_ = 0;
    sim::Clock clock_;
    sim::RecordFiles records_;
    sim::Faults faults_;
    sim::Config config_;
    sim::ChipRegs regs_{};
    std::vector<uint8_t> contents_;
    sim::Chip chip_;
};

TEST_F(LoneChip, ProgramsOnTheClockAndRecordsWhatItIgnores) {
    ASSERT_EQ(send(spi::CMD_WREN), sim::CommandResult::Done);
    ASSERT_EQ(send(spi::CMD_PP, 0x100, {0x12, 0x34}), sim::CommandResult::Done);
    EXPECT_EQ(contents_[0x100], 0x12);
    EXPECT_EQ(contents_[0x101], 0x34);
    EXPECT_TRUE(chip_.busy());
    EXPECT_EQ(chip_.busy_until(), part_.program_ns(2, false));
    clock_.advance(part_.program_ns(2, false));
    EXPECT_FALSE(chip_.busy());

    fpga_reg_ = fpga::FPGA_BIOS_WP_PRIMARY; // the write-protect line held
    ASSERT_EQ(send(spi::CMD_WREN), sim::CommandResult::Done);
    ASSERT_EQ(send(spi::CMD_BE64K, 0x0), sim::CommandResult::Done);
    EXPECT_EQ(contents_[0x100], 0x12);
    EXPECT_EQ(sim::ignored_count(records_, 0, BIOS_SIM_ERASE, BIOS_SIM_FPGA_WRITE_PROTECT), 1u);
    EXPECT_EQ(records_.read(sim::files::kIgnored), "0 erase fpga_write_protect 0x000000\n");
}

} // namespace
