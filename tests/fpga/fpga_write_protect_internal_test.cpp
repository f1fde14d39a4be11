// FPGA write protection: the bits of the FPGA BIOS register that the write
// enable changes, the status it reports, and what a failing FPGA access does.
#include <gtest/gtest.h>

#include <regex>
#include <string>
#include <vector>

#include "lib_bios_torv_x86.h"
#include "sim_card.h"

namespace {

// Replaces the "file:function:line: " start of each matching log line with the short function name
// in brackets, so expected texts don't depend on source line numbers. A line logged by another
// function keeps its full prefix and so breaks an exact comparison.
std::string fpga_output(StdoutCapture &capture) {
    static const std::regex prefix("lib_bios_torv_x86_fpga\\.cpp:"
                                   "lib_bios_pfm_(set_flash_write_enable|get_protect_status):"
                                   "[0-9]+: ");
    return std::regex_replace(capture.text(), prefix, "[$1] ");
}

class FpgaWriteProtectTest : public SimCardTest {};

TEST_F(FpgaWriteProtectTest, WriteEnableChangesOnlyTheSelectedFlashsBit) {
    // 0xA000 has bits 15 and 13 set. Enabling writes to the primary flash clears bit 13 and gives
    // 0x8000; disabling them for the golden flash sets bit 14 and gives 0xC000. A set bit
    // therefore means protected.
    bios_sim_set_fpga_reg(0xA000);
    StdoutCapture capture;
    EXPECT_EQ(lib_bios_pfm_set_flash_write_enable(Flash::Primary, kSimCardId, 1), LIB_BIOS_OK);
    EXPECT_EQ(bios_sim_fpga_reg(), 0x8000u);
    EXPECT_EQ(lib_bios_pfm_set_flash_write_enable(Flash::Golden, kSimCardId, 0), LIB_BIOS_OK);
    EXPECT_EQ(bios_sim_fpga_reg(), 0xC000u);
    EXPECT_EQ(fpga_writes(), (std::vector<uint32_t>{0x8000, 0xC000}));
    EXPECT_EQ(fpga_output(capture),
              "[set_flash_write_enable] Set fpga BIOS reg to 0x8000\n"
              "[set_flash_write_enable] Setting fpga BIOS reg to 0xc000\n");
}

struct EnableCase {
    uint32_t before;
    uint32_t which;
    uint32_t enable;
    uint32_t after;
};

TEST_F(FpgaWriteProtectTest, WriteEnableKeepsEveryOtherBit) {
    // Flash 0 uses mask 0x2000 and flash 1 mask 0x4000. Enabling clears the mask (0xFFFFFFFF
    // becomes 0xFFFFDFFF for flash 0) and disabling sets it (0x0C00 becomes 0x4C00 for flash 1).
    const EnableCase cases[] = {
        {0xFFFFFFFFu, 0, 1, 0xFFFFDFFFu}, {0xFFFFFFFFu, 1, 1, 0xFFFFBFFFu},
        {0x00000C00u, 0, 0, 0x00002C00u}, {0x00000C00u, 1, 0, 0x00004C00u},
        {0x00006800u, 0, 0, 0x00006800u}, // written even when the bit is already set
    };
    for (const EnableCase &c : cases) {
        SCOPED_TRACE(testing::Message() << std::hex << "before 0x" << c.before << " which "
                                        << c.which << " enable " << c.enable);
        bios_sim_set_fpga_reg(c.before);
        // The write list keeps growing over the cases of this test, so each case compares against
        // its own starting count.
        size_t writes_before = fpga_writes().size();
        StdoutCapture quiet;
        EXPECT_EQ(lib_bios_pfm_set_flash_write_enable(static_cast<Flash>(c.which), kSimCardId, c.enable), LIB_BIOS_OK);
        EXPECT_EQ(bios_sim_fpga_reg(), c.after);
        EXPECT_EQ(fpga_writes().size(), writes_before + 1);
    }
}

struct StatusCase {
    uint32_t reg;
    uint32_t which;
    uint32_t status;
    std::string log;
};

TEST_F(FpgaWriteProtectTest, StatusReportsTheSelectedFlashsBit) {
    // 0x6800 holds both protect bits. 0x4800 lacks only 0x2000 and 0x2c00 lacks only 0x4000, so in
    // the two unprotected cases the other flash's bit is still set and reading the wrong one would
    // give 1.
    const StatusCase cases[] = {
        {0x6800, 0, 1, "[get_protect_status] FPGA bios reg 0x6800 \n"},
        {0x4800, 0, 0,
         "[get_protect_status] FPGA bios reg 0x4800 \n"
         "[get_protect_status] FPGA driven write protect for primary flash not enabled\n"},
        {0x6800, 1, 1, "[get_protect_status] FPGA bios reg 0x6800 \n"},
        {0x2c00, 1, 0,
         "[get_protect_status] FPGA bios reg 0x2c00 \n"
         "[get_protect_status] FPGA driven write protect for alternate flash not enabled\n"},
    };
    for (const StatusCase &c : cases) {
        SCOPED_TRACE(testing::Message() << std::hex << "reg 0x" << c.reg << " which " << c.which);
        bios_sim_set_fpga_reg(c.reg);
        // 0xAB is neither 0 nor 1, so a status that was never stored can't pass for a result.
        uint32_t status = 0xAB;
        StdoutCapture capture;
        EXPECT_EQ(lib_bios_pfm_get_protect_status(static_cast<Flash>(c.which), kSimCardId, &status), LIB_BIOS_OK);
        EXPECT_EQ(status, c.status);
        EXPECT_EQ(fpga_output(capture), c.log);
    }
    EXPECT_EQ(fpga_writes(), std::vector<uint32_t>{});
}

TEST_F(FpgaWriteProtectTest, FailedReadLeavesStatusAndRegisterAlone) {
    ASSERT_EQ(bios_sim_fault_set("fpga_read fail"), 0);
    uint32_t status = 0xAB;
    StdoutCapture capture;
    EXPECT_EQ(lib_bios_pfm_get_protect_status(Flash::Primary, kSimCardId, &status), LIB_BIOS_E_FPGA);
    EXPECT_EQ(status, 0xABu);
    // Changing one bit needs the old register value first, so a failed read must end the call
    // before it writes. This call logs nothing; the single line expected below comes from the
    // status query.
    EXPECT_EQ(lib_bios_pfm_set_flash_write_enable(Flash::Golden, kSimCardId, 1), LIB_BIOS_E_FPGA);
    EXPECT_EQ(bios_sim_fpga_reg(), 0x6800u);
    EXPECT_EQ(fpga_writes(), std::vector<uint32_t>{});
    EXPECT_EQ(fpga_output(capture),
              "[get_protect_status] ERROR: IOFPGA read failed. rc 0x40710035 \n");
}

TEST_F(FpgaWriteProtectTest, FailedWriteKeepsTheRegister) {
    ASSERT_EQ(bios_sim_fault_set("fpga_write fail"), 0);
    StdoutCapture capture;
    EXPECT_EQ(lib_bios_pfm_set_flash_write_enable(Flash::Primary, kSimCardId, 1), LIB_BIOS_E_FPGA);
    EXPECT_EQ(bios_sim_fpga_reg(), 0x6800u);
    // The read still works here, so the new value is computed (0x6800 without 0x2000 is 0x4800)
    // and logged before the write fails. The log line alone is no proof that the register changed.
    EXPECT_EQ(fpga_output(capture), "[set_flash_write_enable] Set fpga BIOS reg to 0x4800\n");
}

} // namespace
