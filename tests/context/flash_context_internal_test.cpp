// Opening and closing the flash context: the record it fills and zeroes,
// what it logs on the way, the open/close state checks, and the clearing of
// an access error left pending in the controller.
#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <optional>
#include <regex>
#include <string>
#include <type_traits>
#include <vector>

#include "lib_bios_spi_torv.h"
#include "lib_bios_torv_x86.h"
#include "sim_card.h"

namespace {

// Opens and closes the library context through a session owned by the fixture, and checks the one
// global record, lib_bios_state, that an open fills. The record is compared byte for byte with a
// zeroed one, and held pages are counted from /proc. Because the record is shared, an open context
// must be closed before another open can succeed; teardown closes one that a test leaves behind.
// Failures come from fault rules set on the simulated card beforehand, and messages are read from
// captured standard output or the event log.
bool record_is_zero() {
    static const lib_bios_state_t zero{};
    return std::memcmp(&lib_bios_state, &zero, sizeof zero) == 0;
}

// Descriptors and mappings this process holds on the card's stand-in for /dev/mem.
size_t devmem_in_use(const std::string &card_dir) {
    // /proc shows resolved paths, so the directory is made canonical first; with a symbolic link
    // left in it, nothing would match and the count would be a false zero.
    const std::string devmem = std::filesystem::canonical(card_dir).string() + "/devmem";
    size_t n = 0;
    for (const auto &entry : std::filesystem::directory_iterator("/proc/self/fd")) {
        // With an error code, a descriptor that cannot be resolved gives an empty path, which does
        // not match, instead of throwing out of the walk.
        std::error_code ec;
        if (std::filesystem::read_symlink(entry.path(), ec).string() == devmem)
            ++n;
    }
    // A mapping's line ends with its file's path, so the tail is compared. The size test must come
    // first: on a shorter line the unsigned subtraction would wrap and compare would throw.
    for (const std::string &line : split_lines(read_file("/proc/self/maps")))
        if (line.size() >= devmem.size() &&
            line.compare(line.size() - devmem.size(), devmem.size(), devmem) == 0)
            ++n;
    return n;
}

// T does not change the address: at<uint8_t>(0x90) equals at<uint32_t>(0x90). The checks built on
// it therefore prove where a register pointer points, not how wide its accesses are.
template <typename T>
const volatile void *at(uint32_t offset) {
    return reinterpret_cast<const volatile T *>(lib_bios_state.spi_regs + offset);
}

// A flash context is opened only by code that holds the card: a session is
// made with the CardLock of its operation, and with nothing else.
static_assert(!std::is_default_constructible_v<FlashSession>);
static_assert(std::is_constructible_v<FlashSession, const CardLock &>);

class FlashContextTest : public SimCardTest {
protected:
    void SetUp() override {
        SimCardTest::SetUp();
        hold_.emplace();
        session_.emplace(*hold_);
    }
    void TearDown() override {
        {
            StdoutCapture quiet;
            session_.reset();
            hold_.reset();
        }
        SimCardTest::TearDown();
    }
    // The card held in the test's own card directory, and a session of it.
    std::optional<CardLock> hold_;
    std::optional<FlashSession> session_;
};

TEST_F(FlashContextTest, OpenFillsTheRecordAndCloseZeroesIt) {
    for (uint32_t which : {0u, 1u}) {
        SCOPED_TRACE(which);
        StdoutCapture quiet;
        ASSERT_EQ(session_->open(static_cast<Flash>(which), 442), LIB_BIOS_OK);
        const lib_bios_state_t &s = lib_bios_state;
        EXPECT_EQ(s.lib_state, 1u);
        EXPECT_EQ(s.which, which);
        EXPECT_EQ(s.poll_limit, 0xFFFFFFu);
        EXPECT_EQ(s.block_size, 0x10000u);
        EXPECT_EQ(s.max_data, 64u);
        EXPECT_EQ(s.flash_size, 0x800000u);
        EXPECT_EQ(s.flash_id, which == 0 ? 0x20u : 0x40u); // memory-type byte
        EXPECT_GE(s.mem_fd, 0);
        ASSERT_NE(s.map_addr, nullptr);
        EXPECT_EQ(static_cast<const volatile void *>(s.spi_regs), s.map_addr);
        EXPECT_EQ(static_cast<const volatile void *>(s.reg_faddr), at<uint32_t>(0x08));
        EXPECT_EQ(static_cast<const volatile void *>(s.reg_fdata), at<uint8_t>(0x10));
        EXPECT_EQ(static_cast<const volatile void *>(s.reg_fdata0), at<uint32_t>(0x10));
        EXPECT_EQ(static_cast<const volatile void *>(s.reg_ssfsts), at<uint8_t>(0x90));
        EXPECT_EQ(static_cast<const volatile void *>(s.reg_ssfctlsts), at<uint32_t>(0x90));
        EXPECT_EQ(static_cast<const volatile void *>(s.reg_preop_optype), at<uint32_t>(0x94));
        EXPECT_EQ(static_cast<const volatile void *>(s.reg_opmenu_hi), at<uint32_t>(0x9C));
        EXPECT_EQ(static_cast<const volatile void *>(s.reg_opmenu_lo), at<uint32_t>(0x98));
        EXPECT_EQ(static_cast<const volatile void *>(s.reg_bcr), at<uint32_t>(0xFC));

        EXPECT_EQ(session_->close(), LIB_BIOS_OK);
        EXPECT_TRUE(record_is_zero());
    }
}

TEST_F(FlashContextTest, OpenLogsTheWayToTheController) {
    StdoutCapture capture;
    ASSERT_EQ(session_->open(Flash::Primary, kSimCardId), LIB_BIOS_OK);
    const std::vector<std::string> lines = log_messages(capture.text());
    ASSERT_EQ(lines.size(), 5u) << capture.text();
    EXPECT_EQ(lines[0], "which flash = 0 cardid 386");
    EXPECT_EQ(lines[1], "Mapping PCI_CFG_BASE: 0xe00f8000 SPI_BASE: 0xfed01000 ");
    EXPECT_EQ(lines[2], "SPI 0xfed01000 ");
    const std::regex phys("SPI PHYS = 0xfed01000 MAPPED 0x[0-9a-f]+ REG 0x[0-9a-f]+");
    EXPECT_TRUE(std::regex_match(lines[3], phys)) << lines[3];
    const volatile void *reg = lib_bios_state.reg_ssfctlsts;
    char ctlsts[64];
    std::snprintf(ctlsts, sizeof ctlsts, "Read SPI_REG_SSFCTLSTS <%p> 0x0",
                  const_cast<const void *>(reg));
    EXPECT_EQ(lines[4], ctlsts);
    // Only the bare base line goes without the log prefix.
    const std::vector<std::string> raw = split_lines(capture.text());
    EXPECT_EQ(raw[2], "SPI 0xfed01000 ");
    EXPECT_EQ(raw[0].rfind("lib_bios_torv_x86_context.cpp:lib_bios_pfm_init:", 0), 0u) << raw[0];
}

TEST_F(FlashContextTest, LevelsOfTheOpensMessages) {
    setenv("SYSMGR_SERVICE_NAME", "biosd", 1);
    ASSERT_EQ(bios_sim_fault_set("id error"), 0);
    {
        StdoutCapture quiet;
        EXPECT_EQ(session_->open(Flash::Primary, kSimCardId), LIB_BIOS_E_FLASH_ID);
    }
    unsetenv("SYSMGR_SERVICE_NAME");
    std::vector<char> log(1 << 16);
    bios_sim_record("evlog", log.data(), log.size());
    const std::string text = log.data();
    EXPECT_NE(text.find("DUMP: (lib_bios_pfm_init:"), std::string::npos) << text;
    EXPECT_NE(text.find("ERROR: (lib_bios_wait_for_sequencing_done:"), std::string::npos);
    EXPECT_NE(text.find("INFO: (lib_bios_soft_seq_reg_dump:"), std::string::npos);
    EXPECT_NE(text.find("ERROR: (lib_bios_spi_id_read:"), std::string::npos);
    static const std::regex record("^730000 ([0-9]+) [0-9]+ ([A-Z]*): \\(.*");
    for (const std::string &line : split_lines(text)) {
        std::smatch m;
        ASSERT_TRUE(std::regex_match(line, m, record)) << line;
        EXPECT_EQ(m[1], m[2] == "ERROR" ? "100" : "102") << line;
        EXPECT_EQ(line.find("SPI 0xfed01000"), std::string::npos) << "bare line in the history";
    }
}

// What a state case calls: the edge's check of the selector and card id,
// or the open of a second session.
enum class Call { Select, Open };

struct StateCase {
    const char *what;
    bool open_first;
    Call call;
    // Kept as a plain integer so that a case can pass 2, which is neither flash, to the selector
    // check.
    uint32_t which;
    uint16_t card;
    uint32_t result;
    std::vector<std::string> log;
};

// The selector and the card id are checked at the edge of an operation, as
// the open would log them; the open itself checks its state and the card.
TEST_F(FlashContextTest, StateChecksOfOpenAndTheEdge) {
    const StateCase cases[] = {
        {"open while open", true, Call::Open, 1, kSimCardId, LIB_BIOS_E_LIB_STATE,
         {"which flash = 1 cardid 386", "ERROR: Invalid lib state"}},
        {"bad which", false, Call::Select, 2, 385, LIB_BIOS_E_INVALID_ARG,
         {"which flash = 2 cardid 385", "ERROR: Invalid flash type"}},
        {"bad which while open", true, Call::Select, 2, kSimCardId, LIB_BIOS_E_INVALID_ARG,
         {"which flash = 2 cardid 386", "ERROR: Invalid flash type"}},
        {"unsupported card at the edge", false, Call::Select, 0, 384, LIB_BIOS_E_INVALID_ARG,
         {"which flash = 0 cardid 384"}},
        {"unsupported card at the open", false, Call::Open, 0, 384, LIB_BIOS_E_INVALID_ARG,
         {"which flash = 0 cardid 384"}},
        {"state checked before the card", true, Call::Open, 0, 384, LIB_BIOS_E_LIB_STATE,
         {"which flash = 0 cardid 384", "ERROR: Invalid lib state"}},
    };
    for (const StateCase &c : cases) {
        SCOPED_TRACE(c.what);
        ASSERT_EQ(bios_sim_reset(), 0);
        if (c.open_first) {
            StdoutCapture quiet;
            ASSERT_EQ(session_->open(Flash::Primary, kSimCardId), LIB_BIOS_OK);
        }
        const lib_bios_state_t before = lib_bios_state;
        bios_sim_reg_trace_start(64);
        StdoutCapture capture;
        uint32_t result = LIB_BIOS_OK;
        if (c.call == Call::Select) {
            Flash flash{};
            result = lib_bios_pfm_select(c.which, c.card, &flash);
        } else {
            FlashSession second(*hold_);
            result = second.open(static_cast<Flash>(c.which), c.card);
        }
        EXPECT_EQ(result, c.result);
        EXPECT_EQ(log_messages(capture.text()), c.log);
        // The record and the controller are left as they were.
        EXPECT_EQ(std::memcmp(&before, &lib_bios_state, sizeof before), 0);
        EXPECT_EQ(bios_sim_reg_trace(nullptr, 0), 0u);
        bios_sim_reg_trace_stop();

        if (c.open_first) {
            // The first context is still open and usable, and closes normally.
            uint32_t id[3] = {};
            EXPECT_EQ(lib_bios_spi_id_read(&lib_bios_state, id), LIB_BIOS_OK);
            EXPECT_EQ(id[0], 0xA5u);
            StdoutCapture quiet;
            EXPECT_EQ(session_->close(), LIB_BIOS_OK);
        }
        EXPECT_TRUE(record_is_zero());
    }
}

TEST_F(FlashContextTest, SupportedCardOpens) {
    StdoutCapture quiet;
    EXPECT_EQ(session_->open(Flash::Golden, 442), LIB_BIOS_OK);
    EXPECT_EQ(lib_bios_state.lib_state, 1u);
    EXPECT_FALSE(lib_bios_card_supported(384));
    EXPECT_TRUE(lib_bios_card_supported(442));
}

TEST_F(FlashContextTest, OpenHoldsOnePageUntilClose) {
    StdoutCapture quiet;
    ASSERT_EQ(session_->open(Flash::Primary, kSimCardId), LIB_BIOS_OK);
    EXPECT_EQ(devmem_in_use(card_dir()), 2u); // the register page and its descriptor
    ASSERT_EQ(session_->close(), LIB_BIOS_OK);
    EXPECT_EQ(devmem_in_use(card_dir()), 0u);
}

TEST_F(FlashContextTest, FailedOpenReleasesThePageAndZeroesTheRecord) {
    for (const char *rule :
         {"fpga_read fail", "fpga_write fail", "id error", "devmem map at 2", "devmem open at 2"}) {
        SCOPED_TRACE(rule);
        ASSERT_EQ(bios_sim_reset(), 0);
        ASSERT_EQ(bios_sim_fault_set(rule), 0);
        StdoutCapture quiet;
        EXPECT_NE(session_->open(Flash::Primary, kSimCardId), LIB_BIOS_OK);
        EXPECT_TRUE(record_is_zero());
        EXPECT_EQ(devmem_in_use(card_dir()), 0u);
        EXPECT_FALSE(session_->is_open());
    }
}

// An access error at the end of a cycle is cleared with the cycle's other
// status bits, so it does not fail the cycles after it, and the next open
// finds none pending.
TEST_F(FlashContextTest, AnAccessErrorEndsWithItsCycle) {
    {
        StdoutCapture quiet;
        ASSERT_EQ(session_->open(Flash::Primary, kSimCardId), LIB_BIOS_OK);
        ASSERT_EQ(bios_sim_fault_set("read access at 1"), 0);
        uint8_t byte = 0;
        ASSERT_EQ(lib_bios_spi_data_read(&lib_bios_state, 0, &byte, 1), LIB_BIOS_E_SPI_CYCLE);
        EXPECT_EQ(bios_sim_ctrl_reg(0x90) & 0x10, 0u);
        EXPECT_EQ(bios_sim_ctrl_reg(0x04) & 0x04, 0u);
        // The next cycle of the same context works.
        EXPECT_EQ(lib_bios_spi_data_read(&lib_bios_state, 0, &byte, 1), LIB_BIOS_OK);
        ASSERT_EQ(session_->close(), LIB_BIOS_OK);
    }
    StdoutCapture capture;
    ASSERT_EQ(session_->open(Flash::Primary, kSimCardId), LIB_BIOS_OK);
    EXPECT_EQ(capture.text().find("HW-sequencing"), std::string::npos) << capture.text();
}

} // namespace
