// The card boots from the flash the FPGA chooses. Every operation on the
// golden flash ends with a close that puts the choice back to the primary
// flash; when that close cannot, the operation makes sure of the choice
// once more, and an operation that still ends with the golden flash chosen
// fails instead of reporting success.
#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "bios_image.h"
#include "sim_card.h"

namespace {

constexpr uint32_t kSelectBits = 0xC00;
constexpr uint32_t kPrimaryChosen = 0x800;
constexpr uint32_t kGolden = 1;

struct Operation {
    const char *name;
    std::function<uint32_t(const std::string &dir)> call;
    uint32_t reads_after_close; // FPGA reads the operation makes after its close
};

std::vector<Operation> golden_operations() {
    static uint32_t words[3];
    static uint8_t buf[64];
    static char text[LIB_BIOS_VERSION_LEN];
    return {
        {"id", [](auto &) { return lib_bios_pfm_read_flash_id(kGolden, kSimCardId, words); }, 0},
        {"read",
         [](auto &dir) {
             return lib_bios_pfm_read_flash(kGolden, kSimCardId, 0, (dir + "/out.bin").c_str());
         },
         0},
        {"read at an offset",
         [](auto &) { return lib_bios_pfm_read_flash_off(kGolden, kSimCardId, 0, buf, 64); }, 0},
        {"compare",
         [](auto &dir) {
             write_file(dir + "/range.bin", std::string(64, '\xa5'));
             return lib_bios_pfm_compare_region(kGolden, kSimCardId, 0, 63,
                                                (dir + "/range.bin").c_str());
         },
         0},
        {"verify", [](auto &) { return lib_bios_pfm_verify_flash(kGolden, kSimCardId); }, 0},
        {"checksum",
         [](auto &) { return lib_bios_pfm_verify_checksum_flash(kGolden, kSimCardId); }, 0},
        {"version",
         [](auto &) { return lib_bios_pfm_get_version_flash(kGolden, kSimCardId, text); }, 0},
        {"erase", [](auto &) { return lib_bios_pfm_erase_flash(kGolden, kSimCardId); }, 1},
        {"erase a sector",
         [](auto &) { return lib_bios_pfm_erase_flash_sector(kGolden, kSimCardId, 8); }, 0},
        {"write a value",
         [](auto &) {
             return lib_bios_pfm_write_flash_value(kGolden, kSimCardId, 0x10004, 0x12345678);
         },
         0},
        {"protect", [](auto &) { return lib_bios_pfm_protect_flash(kGolden, kSimCardId); }, 1},
        {"unprotect", [](auto &) { return lib_bios_pfm_unprotect_flash(kGolden, kSimCardId); },
         1},
        {"check",
         [](auto &) { return lib_bios_pfm_check_protection(kGolden, kSimCardId, words); }, 1},
    };
}

class GoldenLeftChosenTest : public SimCardTest {
protected:
    void fresh_card() {
        ASSERT_EQ(bios_sim_reset(), 0);
        const std::vector<uint8_t> image = bios_image::build(bios_image::fill_payload(0xA5));
        ASSERT_EQ(bios_sim_flash_load(1, 0, image.data(), LIB_BIOS_FLASH_SIZE), 0);
    }
};

TEST_F(GoldenLeftChosenTest, AnOperationEndsWithThePrimaryFlashChosenOrFails) {
    for (const Operation &op : golden_operations()) {
        SCOPED_TRACE(op.name);
        // The close's read of the FPGA register, counted on a clean run.
        fresh_card();
        ASSERT_EQ(quietly([&] { return op.call(card_dir()); }), LIB_BIOS_OK);
        const uint64_t close_read = bios_sim_fault_seen("fpga_read") - op.reads_after_close;
        ASSERT_GE(close_read, 1u);
        const std::string at = "fpga_read fail at " + std::to_string(close_read);
        const std::string from = "fpga_read fail from " + std::to_string(close_read);

        // One failed read at the close: the choice is made sure of again.
        fresh_card();
        ASSERT_EQ(bios_sim_fault_set(at.c_str()), 0);
        const auto once = captured([&] { return op.call(card_dir()); });
        bios_sim_faults_clear();
        EXPECT_EQ(once.result, LIB_BIOS_OK) << once.out;
        EXPECT_EQ(bios_sim_fpga_reg() & kSelectBits, kPrimaryChosen);

        // The register cannot be read from the close on: the card stays on
        // the golden flash, and the operation says so.
        fresh_card();
        ASSERT_EQ(bios_sim_fault_set(from.c_str()), 0);
        const auto always = captured([&] { return op.call(card_dir()); });
        bios_sim_faults_clear();
        EXPECT_EQ(always.result, LIB_BIOS_E_FPGA) << always.out;
        EXPECT_NE(bios_sim_fpga_reg() & kSelectBits, kPrimaryChosen);
    }
}

struct FailedOperation {
    const char *name;
    std::function<uint32_t()> call;
    const char *fault;   // the operation's own failure
    uint32_t close_read; // the close's first FPGA read
    uint32_t result;
};

// An operation on the golden flash fails, and its close cannot choose the
// primary flash again: the operation's own failure is the result, and the
// golden flash stays chosen.
TEST_F(GoldenLeftChosenTest, AFailedOperationWhoseCloseFailsTooGivesItsOwnCode) {
    static uint8_t buf[64];
    // FPGA reads before the close: the open's choice, and for the sector
    // erase the lift of the write protect.
    const FailedOperation cases[] = {
        {"read at an offset",
         [] { return lib_bios_pfm_read_flash_off(kGolden, kSimCardId, 0, buf, 64); },
         "read error at 1", 2, LIB_BIOS_E_READ},
        {"erase a sector", [] { return lib_bios_pfm_erase_flash_sector(kGolden, kSimCardId, 8); },
         "erase error from 1", 3, LIB_BIOS_E_ERASE},
    };
    for (const FailedOperation &c : cases) {
        SCOPED_TRACE(c.name);
        fresh_card();
        ASSERT_EQ(bios_sim_fault_set(c.fault), 0);
        const std::string close_fails = "fpga_read fail from " + std::to_string(c.close_read);
        ASSERT_EQ(bios_sim_fault_set(close_fails.c_str()), 0);
        const auto call = captured(c.call);
        bios_sim_faults_clear();
        EXPECT_EQ(call.result, c.result) << call.out;
        EXPECT_NE(bios_sim_fpga_reg() & kSelectBits, kPrimaryChosen);
    }
}

} // namespace
