// Protecting, unprotecting and checking one flash, as a program calls them:
// the chip's status register and the FPGA register left behind, the order of
// the FPGA writes, the log lines, and what each failure does.
#include <gtest/gtest.h>

#include <initializer_list>
#include <regex>
#include <string>
#include <vector>

#include "sim_card.h"

namespace {

constexpr uint8_t kLevel7 = 0x3C; // status register with every block-protect bit set
// The two write-protect bits are 0x2000 for the primary flash and 0x4000 for the alternate. They
// sit beside the choice bits in the same register, so 0x6800 in the cases below reads as both
// protects set and the primary chosen.
constexpr uint32_t kWpPrimary = 1u << 13;
constexpr uint32_t kWpAlt = 1u << 14;
// Both choice values have bit 11 set and differ in bit 10 alone, 0x800 against 0xC00. To tell
// which flash is chosen, mask with kAltChosen; a test of bit 11 by itself passes for either one.
constexpr uint32_t kPrimaryChosen = 1u << 11;
constexpr uint32_t kAltChosen = (1u << 11) | (1u << 10);

// "[function] message" for every log line of the named functions, in order.
std::vector<std::string> logged_by(const std::string &out,
                                   std::initializer_list<std::string> functions) {
    // Group 1 is the function name and group 2 the message, taken from a "file.cpp:function:line:
    // message" prefix. The expression is static so that it is built once and not on every call.
    static const std::regex line_re("^[A-Za-z0-9_.]+\\.cpp:([A-Za-z0-9_]+):[0-9]+: (.*)$");
    std::vector<std::string> found;
    for (const std::string &line : split_lines(out)) {
        std::smatch m;
        // The whole line has to match, so output without the log prefix is dropped instead of
        // failing the comparison.
        if (!std::regex_match(line, m, line_re))
            continue;
        // The result follows the order of the output, not the order of the names passed in. That
        // lets a test check how the lines of two functions interleave. A name given twice would
        // add its lines twice.
        for (const std::string &f : functions)
            if (m[1] == f)
                found.push_back("[" + f + "] " + m[2].str());
    }
    return found;
}

// Runs `op` with standard output captured; returns what it wrote. The
// capture ends before anything is checked, so failures stay visible.
template <typename Op>
std::string output_of(Op &&op) {
    // The return value is built before the capture is destroyed, so the text is complete. Only the
    // text comes back; callers carry the result of the operation out through variables the lambda
    // holds by reference.
    StdoutCapture capture;
    op();
    return capture.text();
}

// Any value other than 0 maps to the alternate flash, here and in chosen(), so pass 0 or 1.
uint32_t wp_bit(uint32_t which) { return which == 0 ? kWpPrimary : kWpAlt; }
uint32_t chosen(uint32_t which) { return which == 0 ? kPrimaryChosen : kAltChosen; }

class ProtectTest : public SimCardTest {};

TEST_F(ProtectTest, ProtectSetsBlockProtectionThenFpgaBitOfThatFlash) {
    for (uint32_t which : {0u, 1u}) {
        SCOPED_TRACE(testing::Message() << "which " << which);
        // The fixture is set up once per test, not once per round, so each round resets the
        // simulator itself. Otherwise the second flash would start from the registers and recorded
        // writes the first one left.
        ASSERT_EQ(bios_sim_reset(), 0);
        // Both write-protect bits start clear, so a bit found set afterwards was set by the
        // operation.
        bios_sim_set_fpga_reg(kPrimaryChosen);
        // The open's own level-7 protect does not reach the chip, so the
        // block protection seen afterwards is the operation's.
        ASSERT_EQ(bios_sim_fault_set("write_status error at 1"), 0);
        uint32_t result = 0;
        const std::string out =
            output_of([&] { result = lib_bios_pfm_protect_flash(which, kSimCardId); });
        EXPECT_EQ(result, LIB_BIOS_OK);
        EXPECT_EQ(bios_sim_chip_status(which), kLevel7);
        EXPECT_EQ(bios_sim_chip_status(1 - which), 0);
        // Chosen, back to the primary on close, then the write-protect bit.
        EXPECT_EQ(fpga_writes(), (std::vector<uint32_t>{chosen(which), kPrimaryChosen,
                                                        kPrimaryChosen | wp_bit(which)}));
        EXPECT_EQ(logged_by(out, {"lib_bios_pfm_protect_flash"}),
                  std::vector<std::string>{});
    }
}

TEST_F(ProtectTest, UnprotectClearsOnlyTheFpgaBitOfThatFlash) {
    for (uint32_t which : {0u, 1u}) {
        SCOPED_TRACE(testing::Message() << "which " << which);
        ASSERT_EQ(bios_sim_reset(), 0); // both write-protect bits set
        // The expected value is derived from the register as reset left it, so every bit other
        // than the flash's own protect bit must survive, including the choice of the primary.
        const uint32_t fresh = bios_sim_fpga_reg();
        uint32_t result = 0;
        const std::string out =
            output_of([&] { result = lib_bios_pfm_unprotect_flash(which, kSimCardId); });
        EXPECT_EQ(result, LIB_BIOS_OK);
        EXPECT_EQ(bios_sim_fpga_reg(), fresh & ~wp_bit(which));
        // Looking at the last write as well as the register shows that clearing the bit is the
        // final step, after the close has chosen the primary again.
        EXPECT_EQ(fpga_writes().back(), fresh & ~wp_bit(which));
        EXPECT_EQ(logged_by(out, {"lib_bios_pfm_unprotect_flash"}),
                  std::vector<std::string>{});
    }
}

TEST_F(ProtectTest, UnprotectClearsTheBlockProtectionOfThatFlashOnly) {
    for (uint32_t which : {0u, 1u}) {
        SCOPED_TRACE(testing::Message() << "which " << which);
        ASSERT_EQ(bios_sim_reset(), 0);
        // With both protect bits already clear, the operation has no bit to change, and the
        // register must end at exactly 0x800.
        bios_sim_set_fpga_reg(kPrimaryChosen);
        // Both chips start fully protected. An operation that reached the wrong chip, or both,
        // would then show up in the status of the other flash.
        bios_sim_set_chip_status(0, kLevel7);
        bios_sim_set_chip_status(1, kLevel7);
        uint32_t result = 0;
        output_of([&] { result = lib_bios_pfm_unprotect_flash(which, kSimCardId); });
        EXPECT_EQ(result, LIB_BIOS_OK);
        EXPECT_EQ(bios_sim_chip_status(which), 0);
        EXPECT_EQ(bios_sim_chip_status(1 - which), kLevel7);
        EXPECT_EQ(bios_sim_fpga_reg(), kPrimaryChosen);
    }
}

TEST_F(ProtectTest, UnprotectThenProtectRestoresBothProtections) {
    uint32_t unprotected = 0, protected_again = 0;
    // The calls run back to back without a reset, so protect starts from what unprotect left. The
    // alternate's bit is cleared and set again, while the primary's bit has to stay set
    // throughout.
    output_of([&] {
        unprotected = lib_bios_pfm_unprotect_flash(1, kSimCardId);
        protected_again = lib_bios_pfm_protect_flash(1, kSimCardId);
    });
    EXPECT_EQ(unprotected, LIB_BIOS_OK);
    EXPECT_EQ(protected_again, LIB_BIOS_OK);
    EXPECT_EQ(bios_sim_chip_status(1), kLevel7);
    EXPECT_EQ(bios_sim_fpga_reg(), kPrimaryChosen | kWpPrimary | kWpAlt);
}

TEST_F(ProtectTest, BlockProtectionComesBackAtTheNextOpenButTheFpgaBitStaysClear) {
    bios_sim_set_fpga_reg(kPrimaryChosen | kWpPrimary);
    uint32_t unprotected = 0, id_read = 0;
    uint32_t id[3] = {};
    // Starts at a value that is neither 0 nor kLevel7, so a sample that was not taken cannot pass
    // for a real one.
    uint8_t status_between = 0xFF;
    output_of([&] {
        unprotected = lib_bios_pfm_unprotect_flash(1, kSimCardId);
        // The status has to be sampled here, between the two calls: the open inside the id read
        // writes level 7 again and hides that the chip was unprotected.
        status_between = bios_sim_chip_status(1);
        id_read = lib_bios_pfm_read_flash_id(1, kSimCardId, id);
    });
    EXPECT_EQ(unprotected, LIB_BIOS_OK);
    EXPECT_EQ(status_between, 0);
    EXPECT_EQ(id_read, LIB_BIOS_OK);
    EXPECT_EQ(bios_sim_chip_status(1), kLevel7);
    // The register still holds 0x2800. Opening a flash restores the chip's block protection but
    // does not set bit 14 again.
    EXPECT_EQ(bios_sim_fpga_reg(), kPrimaryChosen | kWpPrimary);
}

enum class Op { protect, unprotect };

// One row of the failure table, run on flash 1. The "before" fields are loaded into the simulator
// and the "after" fields are read back once the call returns. The message is the one line the
// operation itself logs, without its function prefix.
struct FailureCase {
    Op op;
    const char *fault;
    uint32_t fpga_before;
    uint8_t status_before;
    uint32_t result;
    uint32_t fpga_after;
    uint8_t status_after;
    std::string message;
};

// Every failure after the open: the operation goes on or stops as its row
// says, and the context is closed (the FPGA chooses the primary flash again
// and the next operation opens the flash).
TEST_F(ProtectTest, FailuresAfterTheOpen) {
    const uint32_t alt_wp = kPrimaryChosen | kWpAlt;
    // The fault number picks the step that fails. FPGA writes 1 and 2 choose the alternate flash
    // and go back to the primary, so the third is the one for the protect bit. In the first row
    // the chip goes from 0 to 0x3C in the open, the operation's own status write fails, and the
    // FPGA register still goes from 0x800 to 0x4800. In the second row unprotect returns OK with
    // the chip still at 0x3C, and the failure shows in the log alone.
    const FailureCase cases[] = {
        // 0 means both protections are set: the block protection's failure
        // is the result, and the FPGA write protect is set all the same.
        // Write-status cycles 1 and 2 belong to the open; the third is the
        // operation's own.
        {Op::protect, "write_status error at 3", kPrimaryChosen, 0, LIB_BIOS_E_SPI_CYCLE, alt_wp,
         kLevel7, "ERROR: SPI protect flash failed."},
        {Op::unprotect, "write_status error at 3", alt_wp, kLevel7, LIB_BIOS_OK, kPrimaryChosen,
         kLevel7, "ERROR: SPI unprotect flash failed."},
        {Op::protect, "fpga_write fail at 3", kPrimaryChosen, 0, LIB_BIOS_E_FPGA, kPrimaryChosen,
         kLevel7, "ERROR: lib_bios_pfm_set_flash_write failed."},
        {Op::protect, "fpga_read fail at 3", kPrimaryChosen, 0, LIB_BIOS_E_FPGA, kPrimaryChosen,
         kLevel7, "ERROR: lib_bios_pfm_set_flash_write failed."},
        // The status write goes through the FPGA write protect left on.
        {Op::unprotect, "fpga_write fail at 3", alt_wp, kLevel7, LIB_BIOS_E_FPGA, alt_wp, 0,
         "ERROR: lib_bios_pfm_set_flash_write failed."},
        {Op::unprotect, "fpga_read fail at 3", alt_wp, kLevel7, LIB_BIOS_E_FPGA, alt_wp, 0,
         "ERROR: lib_bios_pfm_set_flash_write failed."},
    };
    for (const FailureCase &c : cases) {
        const bool protect = c.op == Op::protect;
        SCOPED_TRACE(testing::Message() << (protect ? "protect, " : "unprotect, ") << c.fault);
        // The order matters: reset first, since it would undo the settings below, and the fault
        // last, so that it counts from the operation's own accesses.
        ASSERT_EQ(bios_sim_reset(), 0);
        bios_sim_set_fpga_reg(c.fpga_before);
        bios_sim_set_chip_status(1, c.status_before);
        ASSERT_EQ(bios_sim_fault_set(c.fault), 0);
        uint32_t result = 0, next_open = 0;
        uint32_t id[3] = {};
        const std::string out = output_of([&] {
            result = protect ? lib_bios_pfm_protect_flash(1, kSimCardId)
                             : lib_bios_pfm_unprotect_flash(1, kSimCardId);
        });
        EXPECT_EQ(result, c.result);
        EXPECT_EQ(bios_sim_fpga_reg(), c.fpga_after);
        // Read this before the next open. The open writes level 7, which would turn the 0 expected
        // in the last two rows into 0x3C.
        EXPECT_EQ(bios_sim_chip_status(1), c.status_after);
        const std::string function =
            protect ? "lib_bios_pfm_protect_flash" : "lib_bios_pfm_unprotect_flash";
        EXPECT_EQ(logged_by(out, {function}),
                  std::vector<std::string>{"[" + function + "] " + c.message});
        // The fault is not cleared first. It names a single occurrence that the operation has
        // already used up, so this open must succeed if the failed call closed its context.
        output_of([&] { next_open = lib_bios_pfm_read_flash_id(1, kSimCardId, id); });
        EXPECT_EQ(next_open, LIB_BIOS_OK);
    }
}

struct TwoFailuresCase {
    const char *what;
    std::vector<const char *> faults;
    uint32_t result;
    uint32_t fpga_after;
    std::vector<std::string> messages;
};

// Two steps of a protect fail at once. The FPGA write protect's own failure
// is the result, whatever failed before it; a close that cannot choose the
// primary flash again fails the protect, which still sets the write protect.
TEST_F(ProtectTest, ProtectWithTwoFailedSteps) {
    const std::string protect = "[lib_bios_pfm_protect_flash] ";
    // FPGA writes: 1 the open's choice, 2 the close's, 3 the write protect.
    // FPGA reads: 1 the open's choice, 2 and 3 the close's and its second
    // try, 4 the write protect.
    const TwoFailuresCase cases[] = {
        {"block protection and FPGA write",
         {"write_status error at 3", "fpga_write fail at 3"},
         LIB_BIOS_E_FPGA,
         kPrimaryChosen,
         {protect + "ERROR: SPI protect flash failed.",
          protect + "ERROR: lib_bios_pfm_set_flash_write failed."}},
        {"block protection's write times out, then the FPGA write",
         {"write_status timeout at 3", "fpga_write fail at 3"},
         LIB_BIOS_E_FPGA,
         kPrimaryChosen,
         {protect + "ERROR: SPI protect flash failed.",
          protect + "ERROR: lib_bios_pfm_set_flash_write failed."}},
        {"both reads of the close", {"fpga_read fail at 2", "fpga_read fail at 3"},
         LIB_BIOS_E_FPGA, kAltChosen | kWpAlt, {}},
    };
    for (const TwoFailuresCase &c : cases) {
        SCOPED_TRACE(c.what);
        ASSERT_EQ(bios_sim_reset(), 0);
        bios_sim_set_fpga_reg(kPrimaryChosen);
        for (const char *fault : c.faults)
            ASSERT_EQ(bios_sim_fault_set(fault), 0);
        uint32_t result = 0;
        const std::string out =
            output_of([&] { result = lib_bios_pfm_protect_flash(1, kSimCardId); });
        bios_sim_faults_clear();
        EXPECT_EQ(result, c.result);
        EXPECT_EQ(bios_sim_fpga_reg(), c.fpga_after);
        EXPECT_EQ(bios_sim_chip_status(1), kLevel7);
        EXPECT_EQ(logged_by(out, {"lib_bios_pfm_protect_flash"}), c.messages);
    }
}

// The expected status is 1 when the FPGA protect bit of the flash `which` is set and 0 when it is
// clear. The log holds the lines of both functions in the order they are written.
struct CheckCase {
    uint32_t which;
    uint32_t fpga;
    uint32_t status;
    std::vector<std::string> log;
};

TEST_F(ProtectTest, CheckReportsTheFpgaBitAndLogsTheStatusRegister) {
    const std::string chk = "[lib_bios_pfm_check_protection] ";
    const std::string fpga = "[lib_bios_pfm_get_protect_status] ";
    // The register 0x4800 appears for both flashes: it has bit 14 but not bit 13, so it gives 0
    // for the primary and 1 for the alternate. The chip reads 0x3c in every row, so a status of 0
    // comes from the FPGA bit alone. The trailing spaces are part of the messages and are
    // compared.
    const CheckCase cases[] = {
        {0, 0x6800, 1, {chk + "Spi device status reg 0x3c ", fpga + "FPGA bios reg 0x6800 "}},
        {0, 0x4800, 0,
         {chk + "Spi device status reg 0x3c ", fpga + "FPGA bios reg 0x4800 ",
          fpga + "FPGA driven write protect for primary flash not enabled"}},
        {1, 0x4800, 1, {chk + "Spi device status reg 0x3c ", fpga + "FPGA bios reg 0x4800 "}},
        {1, 0x2800, 0,
         {chk + "Spi device status reg 0x3c ", fpga + "FPGA bios reg 0x2800 ",
          fpga + "FPGA driven write protect for alternate flash not enabled"}},
    };
    for (const CheckCase &c : cases) {
        SCOPED_TRACE(testing::Message() << std::hex << "which " << c.which << " fpga 0x" << c.fpga);
        ASSERT_EQ(bios_sim_reset(), 0);
        bios_sim_set_fpga_reg(c.fpga);
        bios_sim_set_chip_status(c.which, kLevel7);
        // 0xAB is neither 0 nor 1, so a status word that was not written is noticed.
        uint32_t status = 0xAB;
        uint32_t result = 0;
        const std::string out = output_of(
            [&] { result = lib_bios_pfm_check_protection(c.which, kSimCardId, &status); });
        EXPECT_EQ(result, LIB_BIOS_OK);
        EXPECT_EQ(status, c.status);
        EXPECT_EQ(logged_by(out,
                            {"lib_bios_pfm_check_protection", "lib_bios_pfm_get_protect_status"}),
                  c.log);
        EXPECT_EQ(bios_sim_fpga_reg(), c.fpga); // checking changes nothing
    }
}

TEST_F(ProtectTest, CheckWithAFailedFpgaReadLeavesTheStatusWord) {
    bios_sim_set_chip_status(0, kLevel7);
    // The third FPGA read is the one that fetches the protect bit. The chip's status has been
    // logged by then, which is why that line still comes first in the expected log.
    ASSERT_EQ(bios_sim_fault_set("fpga_read fail at 3"), 0);
    uint32_t status = 0xAB;
    uint32_t result = 0;
    const std::string out =
        output_of([&] { result = lib_bios_pfm_check_protection(0, kSimCardId, &status); });
    EXPECT_EQ(result, LIB_BIOS_E_FPGA);
    EXPECT_EQ(status, 0xABu);
    EXPECT_EQ(logged_by(out,
                        {"lib_bios_pfm_check_protection", "lib_bios_pfm_get_protect_status"}),
              (std::vector<std::string>{
                  "[lib_bios_pfm_check_protection] Spi device status reg 0x3c ",
                  "[lib_bios_pfm_get_protect_status] ERROR: IOFPGA read failed. rc 0x40710035 ",
                  "[lib_bios_pfm_check_protection] ERROR: Flash check protection failed."}));
    // The mask covers both choice bits, so this fails if the alternate were still chosen. The
    // protect bits are left out.
    EXPECT_EQ(bios_sim_fpga_reg() & kAltChosen, kPrimaryChosen);
}

TEST_F(ProtectTest, CheckWithAFailedStatusReadStillReportsTheFpgaBit) {
    // Bit 13 is clear here, so the right answer for flash 0 is a status of 0 with an OK result,
    // even though the chip's own register could not be read. The failed read is logged as an error
    // and the register is then shown as 0.
    bios_sim_set_fpga_reg(0x4800);
    ASSERT_EQ(bios_sim_fault_set("read_status error"), 0);
    uint32_t status = 0xAB;
    uint32_t result = 0;
    const std::string out =
        output_of([&] { result = lib_bios_pfm_check_protection(0, kSimCardId, &status); });
    EXPECT_EQ(result, LIB_BIOS_OK);
    EXPECT_EQ(status, 0u);
    EXPECT_EQ(logged_by(out, {"lib_bios_pfm_check_protection"}),
              (std::vector<std::string>{"[lib_bios_pfm_check_protection] ERROR: SPI read flash failed.",
                                        "[lib_bios_pfm_check_protection] Spi device status reg 0 "}));
}

// The errors are the "ERROR" messages of the init function and the operation together, in order
// and without their prefixes.
struct OpenFailureCase {
    uint32_t which;
    uint16_t card;
    std::vector<std::string> errors;
};

// When the context does not open, nothing else happens: no FPGA write, no
// controller access, the status word untouched.
TEST_F(ProtectTest, OpenFailuresStopEveryOperation) {
    // Flash number 2 adds a message about the flash type before the general one. Card 389 gives
    // the general one alone.
    const OpenFailureCase cases[] = {
        {2, kSimCardId, {"ERROR: Invalid flash type", "ERROR: lib bios init failed."}},
        {0, 389, {"ERROR: lib bios init failed."}},
    };
    struct NamedOp {
        std::string name;
        uint32_t (*call)(uint32_t which, uint16_t card, uint32_t *status);
    };
    // Protect and unprotect take no status pointer, so small lambdas drop it to fit the common
    // signature. They capture nothing, which is what lets them convert to plain function pointers.
    // The check function already has that signature.
    const NamedOp ops[] = {
        {"lib_bios_pfm_protect_flash",
         [](uint32_t w, uint16_t card, uint32_t *) { return lib_bios_pfm_protect_flash(w, card); }},
        {"lib_bios_pfm_unprotect_flash",
         [](uint32_t w, uint16_t card, uint32_t *) { return lib_bios_pfm_unprotect_flash(w, card); }},
        {"lib_bios_pfm_check_protection", lib_bios_pfm_check_protection},
    };
    for (const OpenFailureCase &c : cases) {
        for (const NamedOp &op : ops) {
            SCOPED_TRACE(testing::Message() << op.name << " which " << c.which << " card " << c.card);
            ASSERT_EQ(bios_sim_reset(), 0);
            // Tracing starts after the reset, so the reset's own register accesses cannot be
            // counted against the operation.
            bios_sim_reg_trace_start(64);
            uint32_t status = 0xAB;
            uint32_t result = 0;
            const std::string out = output_of([&] { result = op.call(c.which, c.card, &status); });
            EXPECT_EQ(result, LIB_BIOS_E_INVALID_ARG);
            EXPECT_EQ(status, 0xABu);
            EXPECT_EQ(fpga_writes(), std::vector<uint32_t>{});
            EXPECT_EQ(bios_sim_reg_trace(nullptr, 0), 0u);
            bios_sim_reg_trace_stop();
            std::vector<std::string> errors;
            // Other lines from these functions are allowed; those containing "ERROR" are kept. The
            // text after "] " is taken, so "[f] ERROR: x" becomes "ERROR: x".
            for (const std::string &line : logged_by(out, {"lib_bios_pfm_init", op.name}))
                if (line.find("ERROR") != std::string::npos)
                    errors.push_back(line.substr(line.find("] ") + 2));
            EXPECT_EQ(errors, c.errors);
        }
    }
}

} // namespace
