// The identification read of either flash, as a program calls it: the
// answer, the FPGA register written on the way in and restored on the way
// out, the cycles the controller saw, and every way the open can fail.
#include <gtest/gtest.h>

#include <regex>
#include <string>
#include <vector>

#include "sim_card.h"

namespace {

constexpr uint32_t kSelEn = 1u << 11;
constexpr uint32_t kSelAlt = 1u << 10;
constexpr uint32_t kWpBoth = 3u << 13;

// Control words (32-bit writes to SSFCTLSTS at 0x90) the controller saw.
std::vector<uint32_t> control_words() {
    std::vector<bios_sim_reg_access_t> trace(bios_sim_reg_trace(nullptr, 0));
    bios_sim_reg_trace(trace.data(), trace.size());
    std::vector<uint32_t> words;
    for (const bios_sim_reg_access_t &a : trace)
        if (a.op == 'w' && a.width == 32 && a.offset == 0x90)
            words.push_back(a.value);
    return words;
}

// Messages that report a failure, in order.
std::vector<std::string> errors(const std::string &out) {
    static const std::regex error("^(ERROR|IOFPGA|spi |Unable|could not).*");
    std::vector<std::string> found;
    for (const std::string &line : log_messages(out))
        if (std::regex_match(line, error))
            found.push_back(line);
    return found;
}

std::vector<uint32_t> id_of(const uint32_t (&id)[3]) { return {id[0], id[1], id[2]}; }

class ReadFlashIdTest : public SimCardTest {};

struct FlashCase {
    uint32_t which;
    std::vector<uint32_t> id;
    uint32_t select;
};

TEST_F(ReadFlashIdTest, ReadsEachFlashThroughTheFpgaAndPointsItBackAtThePrimary) {
    const FlashCase cases[] = {
        {0, {0xA5, 0x20, 0x17}, kSelEn},
        {1, {0x5A, 0x40, 0x17}, kSelEn | kSelAlt},
    };
    for (const FlashCase &c : cases) {
        SCOPED_TRACE(testing::Message() << "which " << c.which);
        ASSERT_EQ(bios_sim_reset(), 0);
        // Select bits as nothing would set them, beside bits the FPGA keeps.
        const uint32_t before = kWpBoth | kSelAlt | 0xA5;
        bios_sim_set_fpga_reg(before);
        bios_sim_reg_trace_start(1 << 20);
        uint32_t id[3] = {};
        StdoutCapture capture;
        EXPECT_EQ(lib_bios_pfm_read_flash_id(c.which, kSimCardId, id), LIB_BIOS_OK);
        EXPECT_EQ(id_of(id), c.id);

        const uint32_t others = before & ~(kSelEn | kSelAlt);
        EXPECT_EQ(fpga_writes(), (std::vector<uint32_t>{others | c.select, others | kSelEn}));
        EXPECT_EQ(bios_sim_fpga_reg(), others | kSelEn);
        // Status reset, identification at open, protection, then the caller's identification.
        EXPECT_EQ(control_words(),
                  (std::vector<uint32_t>{0xF8405600, 0xF8424200, 0xF8405600, 0xF8424200}));
        // The SPI base goes to standard output bare, without the log prefix.
        const std::string out = capture.text();
        EXPECT_EQ(count_of("\n" + out, "\nSPI 0xfed01000 \n"), 1u) << out;
        EXPECT_EQ(errors(out), std::vector<std::string>{});
    }
}

TEST_F(ReadFlashIdTest, LeavesTheFlashProtectedAtLevelSeven) {
    bios_sim_set_fpga_reg(kSelEn); // no FPGA write protection: status writes reach the chip
    bios_sim_set_chip_status(1, 0x80);
    uint32_t id[3] = {};
    StdoutCapture quiet;
    EXPECT_EQ(lib_bios_pfm_read_flash_id(1, kSimCardId, id), LIB_BIOS_OK);
    EXPECT_EQ(bios_sim_chip_status(1), 0x3C);
    EXPECT_EQ(bios_sim_chip_status(0), 0x00);
}

struct ArgCase {
    uint32_t which;
    uint16_t card;
    uint32_t result;
    std::vector<std::string> errors;
};

TEST_F(ReadFlashIdTest, RejectsBadFlashSelectorsAndUnsupportedCards) {
    const ArgCase cases[] = {
        {2, 385, LIB_BIOS_E_INVALID_ARG,
         {"ERROR: Invalid flash type", "ERROR: lib bios init failed."}},
        {0xFFFFFFFFu, 442, LIB_BIOS_E_INVALID_ARG,
         {"ERROR: Invalid flash type", "ERROR: lib bios init failed."}},
        {0, 384, LIB_BIOS_E_INVALID_ARG, {"ERROR: lib bios init failed."}},
        {1, 0, LIB_BIOS_E_INVALID_ARG, {"ERROR: lib bios init failed."}},
        {1, 443, LIB_BIOS_E_INVALID_ARG, {"ERROR: lib bios init failed."}},
    };
    for (const ArgCase &c : cases) {
        SCOPED_TRACE(testing::Message() << "which " << c.which << " card " << c.card);
        uint32_t id[3] = {7, 7, 7};
        StdoutCapture capture;
        EXPECT_EQ(lib_bios_pfm_read_flash_id(c.which, c.card, id), c.result);
        EXPECT_EQ(id_of(id), (std::vector<uint32_t>{7, 7, 7}));
        const std::string out = capture.text();
        EXPECT_EQ(errors(out), c.errors);
        // Nothing was mapped and the FPGA was not touched.
        EXPECT_EQ(out.find("SPI 0x"), std::string::npos);
        EXPECT_EQ(fpga_writes(), std::vector<uint32_t>{});
    }
}

TEST_F(ReadFlashIdTest, OpensForEverySupportedCard) {
    for (uint16_t card : {385, 386, 387, 388, 395, 405, 407, 410, 427, 440, 441, 442}) {
        SCOPED_TRACE(card);
        uint32_t id[3] = {};
        StdoutCapture capture;
        EXPECT_EQ(lib_bios_pfm_read_flash_id(0, card, id), LIB_BIOS_OK);
        EXPECT_EQ(log_messages(capture.text()).front(),
                  "which flash = 0 cardid " + std::to_string(card));
    }
}

struct FaultCase {
    std::vector<const char *> rules;
    uint32_t which;
    uint32_t result;
    std::vector<std::string> errors; // regular expressions, in order
    bool fpga_chosen;                // the open got as far as the FPGA write
    bool closed;                     // the context was opened and closed again
};

TEST_F(ReadFlashIdTest, EveryFailureOfTheOpenIsReportedWithItsCode) {
    const std::string spi_error = "spi error tout=0x[0-9a-f]+ sts=0xc";
    const std::string dump_info = "STAT=.*"; // the register dump
    const FaultCase cases[] = {
        {{"fpga_read fail"}, 1, LIB_BIOS_E_FPGA,
         {"IOFPGA read failed with 0x40710035 ", "ERROR: lib bios init failed\\."}, false, false},
        {{"fpga_write fail"}, 1, LIB_BIOS_E_FPGA, {"ERROR: lib bios init failed\\."}, false, false},
        {{"devmem open"}, 0, LIB_BIOS_E_OPEN,
         {"Unable to open file .* err [0-9]+", "ERROR: lib bios init failed\\."}, false, false},
        {{"devmem open at 2"}, 0, LIB_BIOS_E_OPEN,
         {"Unable to open file .* err [0-9]+", "ERROR: lib bios init failed\\."}, false, false},
        {{"devmem map"}, 1, LIB_BIOS_E_MMAP,
         {"could not mmap file .* err [0-9]+", "ERROR: lib bios init failed\\."}, false, false},
        {{"devmem map at 2"}, 1, LIB_BIOS_E_MMAP,
         {"could not mmap file .* err [0-9]+", "ERROR: lib bios init failed\\."}, false, false},
        // Identification fails twice, with the unprotect between them.
        {{"id error"}, 1, LIB_BIOS_E_FLASH_ID,
         {spi_error, "ERROR:Wait cycle failed while doing ID",
          "ERROR:Flash ID read Failed\\. Trying to unprotect flash ", spi_error,
          "ERROR:Wait cycle failed while doing ID", "ERROR: lib bios init failed\\."},
         true, false},
        // Identification fails and so does the unprotect (the reset before it
        // too, and the protection set again before the open gives up).
        {{"id error", "write_status error"}, 0, LIB_BIOS_E_SPI_CYCLE,
         {spi_error, spi_error, "ERROR:Wait cycle failed while doing ID",
          "ERROR:Flash ID read Failed\\. Trying to unprotect flash ", spi_error, spi_error,
          "ERROR: lib bios init failed\\."},
         true, false},
        // The protection at the end of the open cannot be set, nor on its
        // second try: the open fails rather than leave the flash unprotected.
        {{"write_status error at 2", "write_status error at 3"}, 1, LIB_BIOS_E_SPI_CYCLE,
         {spi_error, spi_error, "ERROR: lib bios init failed\\."}, true, false},
        // The open succeeds; the caller's own identification fails and the context closes.
        {{"id error at 2"}, 1, LIB_BIOS_E_FLASH_ID,
         {spi_error, "ERROR:Wait cycle failed while doing ID", "ERROR: SPI read flash failed\\."},
         true, true},
    };
    for (const FaultCase &c : cases) {
        SCOPED_TRACE(testing::Message() << c.rules.front() << " which " << c.which);
        ASSERT_EQ(bios_sim_reset(), 0);
        for (const char *rule : c.rules)
            ASSERT_EQ(bios_sim_fault_set(rule), 0);
        uint32_t id[3] = {7, 7, 7};
        StdoutCapture capture;
        EXPECT_EQ(lib_bios_pfm_read_flash_id(c.which, kSimCardId, id), c.result);
        EXPECT_EQ(id_of(id), (std::vector<uint32_t>{7, 7, 7}));

        const std::vector<std::string> found = errors(capture.text());
        ASSERT_EQ(found.size(), c.errors.size()) << capture.text();
        for (size_t i = 0; i < found.size(); ++i)
            EXPECT_TRUE(std::regex_match(found[i], std::regex(c.errors[i])))
                << found[i] << " !~ " << c.errors[i];

        // A failed open puts back the flash choice it found; a close chooses
        // the primary flash. Here both are the fresh card's 0x6800.
        const uint32_t chosen = 0x6000 | kSelEn | (c.which != 0 ? kSelAlt : 0);
        std::vector<uint32_t> expected_writes;
        if (c.fpga_chosen)
            expected_writes = {chosen, 0x6800};
        EXPECT_EQ(fpga_writes(), expected_writes);
        EXPECT_EQ(bios_sim_fpga_reg(), 0x6800u);

        // Nothing stays open: the next read opens afresh and succeeds.
        bios_sim_faults_clear();
        EXPECT_EQ(lib_bios_pfm_read_flash_id(c.which, kSimCardId, id), LIB_BIOS_OK);
        EXPECT_EQ(id_of(id)[0], c.which == 0 ? 0xA5u : 0x5Au);
    }
}

struct ChoiceCase {
    uint32_t found; // the FPGA register before the open
    uint32_t which;
    std::vector<const char *> rules;
};

// The card boots from the flash the FPGA chooses: an open that fails after
// it has chosen its flash gives back the choice it found, whatever it was,
// and the register's other bits stay as they were.
TEST_F(ReadFlashIdTest, AFailedOpenPutsBackTheFlashChoiceItFound) {
    const uint32_t kept = kWpBoth | 0xA5;
    const ChoiceCase cases[] = {
        {kept | kSelEn, 1, {"id error"}},
        {kept | kSelEn | kSelAlt, 0, {"id error"}},
        {kept | kSelEn | kSelAlt, 1, {"id error", "write_status error"}},
        {kept, 0, {"id timeout"}},
        {kept | kSelAlt, 1, {"id error"}},
    };
    for (const ChoiceCase &c : cases) {
        SCOPED_TRACE(testing::Message() << std::hex << c.found << " which " << c.which);
        ASSERT_EQ(bios_sim_reset(), 0);
        bios_sim_set_fpga_reg(c.found);
        for (const char *rule : c.rules)
            ASSERT_EQ(bios_sim_fault_set(rule), 0);
        uint32_t id[3] = {};
        EXPECT_NE(quietly([&] { return lib_bios_pfm_read_flash_id(c.which, kSimCardId, id); }),
                  LIB_BIOS_OK);
        EXPECT_EQ(bios_sim_fpga_reg(), c.found);
    }
}

TEST_F(ReadFlashIdTest, ChoiceThatCannotBePutBackIsLogged) {
    ASSERT_EQ(bios_sim_fault_set("id error"), 0);
    ASSERT_EQ(bios_sim_fault_set("fpga_write fail at 2"), 0);
    uint32_t id[3] = {};
    const auto call = captured([&] { return lib_bios_pfm_read_flash_id(1, kSimCardId, id); });
    EXPECT_EQ(call.result, LIB_BIOS_E_FLASH_ID);
    EXPECT_TRUE(has_message(call.out, "ERROR: FPGA flash choice 0x800 could not be put back\n"))
        << call.out;
}

TEST_F(ReadFlashIdTest, UnprotectsAndRetriesWhenTheFirstIdentificationTimesOut) {
    bios_sim_set_fpga_reg(kSelEn); // status writes reach the chip
    ASSERT_EQ(bios_sim_fault_set("id timeout at 1"), 0);
    uint32_t id[3] = {};
    StdoutCapture capture;
    EXPECT_EQ(lib_bios_pfm_read_flash_id(0, kSimCardId, id), LIB_BIOS_OK);
    EXPECT_EQ(id_of(id), (std::vector<uint32_t>{0xA5, 0x20, 0x17}));
    EXPECT_EQ(bios_sim_chip_status(0), 0x3C);
    const std::vector<std::string> found = errors(capture.text());
    EXPECT_EQ(found, (std::vector<std::string>{
                         "spi timeout error tout=0xffffff sts=0x1",
                         "ERROR:Wait cycle failed while doing ID",
                         "ERROR:Flash ID read Failed. Trying to unprotect flash ",
                     }));
}

} // namespace
