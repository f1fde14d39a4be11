// Reading a flash into a file and into memory: the bytes that arrive, the
// read cycles made, ranges refused at the flash end, and every failure with
// its code and message. Reading never changes the flash.
#include <gtest/gtest.h>

#include <climits>
#include <string>
#include <sys/stat.h>
#include <vector>

#include "../image/check_helpers.h"
#include "bios_image.h"
#include "sim_card.h"
#include "spi_regs.h"

namespace {

using bios_image::Bytes;
using check::error_lines;
using check::shortened;

// The expected messages below spell this size out as 0x800000 or 8388608, so a change here has to
// be made in those strings and in the boundary offsets too.
constexpr uint32_t kFlashSize = 0x800000;

// The data read cycles given to the controller: (flash address, byte count).
std::vector<std::pair<uint32_t, uint32_t>> read_cycles() {
    // The trace is fetched in two calls: the first, with no buffer, gives the number of entries to
    // make room for, and the second fills them in. The final resize keeps just as many as the
    // second call reports.
    std::vector<bios_sim_reg_access_t> trace(bios_sim_reg_trace(nullptr, 0));
    trace.resize(bios_sim_reg_trace(trace.data(), trace.size()));
    std::vector<std::pair<uint32_t, uint32_t>> cycles;
    // A cycle takes its address from the latest FADDR write before it, so the address is carried
    // from one trace entry to the next.
    uint32_t addr = 0;
    for (const bios_sim_reg_access_t &a : trace) {
        if (a.op != 'w')
            continue;
        if (a.offset == spi::SPI_REG_FADDR)
            addr = a.value;
        const uint32_t slot = (a.value >> spi::SSFC_COP_SHIFT) & spi::SSFC_COP_MASK;
        // Other writes reach this register too, such as clearing the status, and other cycles
        // start through it, such as an ID read. The go bit and the slot together leave just the
        // data reads. The count field holds one less than the byte count: 35 in the field is a
        // cycle of 36 bytes.
        if (a.offset == spi::SPI_REG_SSFCTLSTS && (a.value & spi::SSFC_SCGO) != 0 &&
            slot == spi::SLOT_READ_DATA)
            cycles.emplace_back(addr, ((a.value >> spi::SSFC_DBC_SHIFT) & spi::SSFC_DBC_MASK) + 1);
    }
    return cycles;
}

// Gives both chips known contents before a test and compares them afterwards. The chips get
// different patterns (seeds 100 and 101), so a read that reaches the wrong chip shows up as wrong
// bytes.
class ReadFlashTest : public SimCardTest {
protected:
    void SetUp() override {
        SimCardTest::SetUp();
        for (unsigned chip : {0u, 1u}) {
            contents_[chip] = bios_image::pattern_payload(100 + chip);
            // The load takes kFlashSize bytes from the pointer, so the payload must be at least
            // that long. A failure here ends SetUp, and the test body is then not run.
            ASSERT_EQ(bios_sim_flash_load(chip, 0, contents_[chip].data(), kFlashSize), 0);
        }
    }
    // The comparison comes before the base class's TearDown, while the card is still set up.
    void TearDown() override {
        // Whatever a test did, reading left both flashes as they were.
        for (unsigned chip : {0u, 1u})
            EXPECT_EQ(flash_contents(chip), contents_[chip]) << "chip " << chip;
        SimCardTest::TearDown();
    }
    const Bytes &contents(unsigned chip) const { return contents_[chip]; }

private:
    Bytes contents_[2];
};

TEST_F(ReadFlashTest, WholeFlashGoesIntoTheFile) {
    for (unsigned which : {0u, 1u}) {
        SCOPED_TRACE(which);
        const std::string path = test_path("flash.bin");
        // The file already exists with some text, so a read that appended to it would leave more
        // than the flash's bytes and fail the comparison below.
        write_file(path, "old contents, longer than nothing");
        // Counted before and after the call, so that a descriptor left open by the read is
        // noticed.
        const size_t fds = check::open_descriptors();
        const auto [result, out] = captured([&] { return lib_bios_pfm_read_flash(which, kSimCardId, 0, path.c_str()); });
        EXPECT_EQ(result, LIB_BIOS_OK);
        EXPECT_EQ(error_lines(out), "");
        EXPECT_EQ(read_file(path), std::string(contents(which).begin(), contents(which).end()));
        EXPECT_EQ(check::open_descriptors(), fds);
        // Of the two bits in the mask, 0x800 must be set and 0x400 clear. This matters most after
        // the round for flash 1, which has to switch the selection back.
        EXPECT_EQ(bios_sim_fpga_reg() & 0xC00u, 0x800u); // primary chosen again
    }
}

TEST_F(ReadFlashTest, WholeFlashReadMakesANewFileReadableByItsOwnerAlone) {
    // With a umask of 077 even a request for 0666 would end as 0600 and the test would pass
    // wrongly. The umask belongs to the whole process, so it is put back before any check can
    // leave the test.
    const mode_t saved = umask(0); // the mode asked for shows whole
    const std::string path = test_path("new.bin");
    const uint32_t result =
        quietly([&] { return lib_bios_pfm_read_flash(0, kSimCardId, 0, path.c_str()); });
    umask(saved);
    EXPECT_EQ(result, LIB_BIOS_OK);
    struct stat st {};
    ASSERT_EQ(stat(path.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0600u);
}

// A whole flash's worth from anywhere but 0 runs past the end of the flash.
TEST_F(ReadFlashTest, WholeFlashReadFromAnOffsetIsRefused) {
    // The values run from the smallest nonzero offset over the last byte and the flash size to the
    // largest 32-bit value. For 0xFFFFFFFF a 32-bit sum with 0x800000 wraps to 0x7FFFFF, which
    // looks as if it were inside the flash.
    for (uint32_t offset : {1u, 0x10000u, 0x7FFFFFu, 0x800000u, 0xFFFFFFFFu}) {
        SCOPED_TRACE(offset);
        const std::string path = test_path("flash.bin");
        bios_sim_reg_trace_start(100000);
        const auto [result, out] = captured([&] { return lib_bios_pfm_read_flash(0, kSimCardId, offset, path.c_str()); });
        const auto cycles = read_cycles();
        bios_sim_reg_trace_stop();
        EXPECT_EQ(result, LIB_BIOS_E_READ);
        char expected[128];
        std::snprintf(expected, sizeof expected,
                      "[lib_bios_pfm_read_flash] ERROR: offset:%#x and size 0x800000 run past the "
                      "flash size 0x800000\n",
                      offset);
        EXPECT_EQ(error_lines(out), expected);
        // The refusal comes before any data read cycle, not after a part of the flash has been
        // read.
        EXPECT_TRUE(cycles.empty());
        struct stat st {};
        EXPECT_NE(stat(path.c_str(), &st), 0); // no file was made
    }
}

TEST_F(ReadFlashTest, WholeFlashReadFailures) {
    // One failing call and what it must give. An empty fault means that no rule is set for the
    // row.
    struct Case {
        const char *name;
        const char *fault;
        uint32_t which;
        uint16_t card;
        std::string path;
        uint32_t result;
        std::string errors;
    };
    const std::string spi_failed = "[lib_bios_pfm_read_flash] ERROR: SPI read flash failed.\n";
    const std::string missing_dir = test_path("no/such/dir/flash.bin");
    const std::string fifo = test_path("fifo");
    // The numbers after "err" are errno values: 2 is ENOENT and 28 is ENOSPC. In the read cycle
    // row four reads of 64 bytes succeed, so the fifth one fails at 4 * 64 = 0x100.
    const Case cases[] = {
        {"no such flash", "", 2, kSimCardId, test_path("f.bin"), LIB_BIOS_E_INVALID_ARG,
         "[lib_bios_pfm_init] ERROR: Invalid flash type\n"
         "[lib_bios_pfm_read_flash] ERROR: lib bios init failed.\n"},
        {"unsupported card", "", 0, 384, test_path("f.bin"), LIB_BIOS_E_INVALID_ARG,
         "[lib_bios_pfm_read_flash] ERROR: lib bios init failed.\n"},
        {"directory missing", "", 0, kSimCardId, missing_dir, LIB_BIOS_E_OPEN,
         "[lib_bios_spi_read_flash] Failed to open " + missing_dir + " err:2\n" + spi_failed},
        {"disk full", "", 1, kSimCardId, "/dev/full", LIB_BIOS_E_FILE_WRITE,
         "[lib_bios_spi_read_flash] Failed to write data to /dev/full err 28\n" + spi_failed},
        {"read cycle fails", "read error at 5", 0, kSimCardId, test_path("f.bin"), LIB_BIOS_E_READ,
         "[lib_bios_spi_read_flash] Failed to read data @ 0x100\n" + spi_failed},
        // Opened without blocking: a FIFO nobody reads is refused at once
        // (ENXIO) instead of holding the call.
        {"FIFO at the name", "", 0, kSimCardId, fifo, LIB_BIOS_E_OPEN,
         "[lib_bios_spi_read_flash] Failed to open " + fifo + " err:6\n" + spi_failed},
    };
    // The table holds only the name, so the FIFO is made here, before the loop opens it. Nothing
    // opens its reading end, which is what makes the open for writing fail.
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        // Rules stay in force until cleared, so without this the read error of one row could carry
        // over into the next.
        bios_sim_faults_clear();
        if (*c.fault != '\0') {
            ASSERT_EQ(bios_sim_fault_set(c.fault), 0);
        }
        const size_t fds = check::open_descriptors();
        const auto [result, out] = captured([&] { return lib_bios_pfm_read_flash(c.which, c.card, 0, c.path.c_str()); });
        EXPECT_EQ(result, c.result);
        // The driver's own lines and this operation's; cycle errors before them.
        const std::string text = shortened(out);
        EXPECT_NE(text.find(c.errors), std::string::npos) << text;
        EXPECT_EQ(check::open_descriptors(), fds);
    }
}

TEST_F(ReadFlashTest, FileKeepsWhatWasReadBeforeAFailure) {
    ASSERT_EQ(bios_sim_fault_set("read error at 5"), 0);
    const std::string path = test_path("flash.bin");
    const auto [result, out] = captured([&] { return lib_bios_pfm_read_flash(1, kSimCardId, 0, path.c_str()); });
    EXPECT_EQ(result, LIB_BIOS_E_READ);
    // Four chunks of 64 bytes arrive before the fifth read fails, so the file holds exactly 0x100
    // bytes: it is neither removed nor filled up to the flash size.
    EXPECT_EQ(read_file(path), std::string(contents(1).begin(), contents(1).begin() + 0x100));
}

// The file takes all but the flash's last byte: the last write() is short,
// and a copy that lacks a byte is a failed read, not a whole one.
TEST_F(ReadFlashTest, AShortWriteOfTheFileFailsTheRead) {
    const std::string path = test_path("flash.bin");
    uint32_t result = 0;
    std::string out;
    {
        check::FileSizeLimit limit(kFlashSize - 1);
        const auto call = captured([&] { return lib_bios_pfm_read_flash(0, kSimCardId, 0, path.c_str()); });
        result = call.result;
        out = call.out;
    }
    EXPECT_EQ(result, LIB_BIOS_E_FILE_WRITE);
    EXPECT_NE(shortened(out).find("[lib_bios_spi_read_flash] Failed to write data to " + path),
              std::string::npos)
        << shortened(out);
    EXPECT_NE(error_lines(out).find("[lib_bios_pfm_read_flash] ERROR: SPI read flash failed.\n"),
              std::string::npos);
}

// The offset is signed, so that rows can start before the flash; the length is unsigned and
// reaches 0xFFFFFFFF.
struct OffsetCase {
    int32_t offset;
    uint32_t len;
    uint32_t result;
    std::string errors;
};

TEST_F(ReadFlashTest, ReadAtAnOffsetStaysInsideTheFlash) {
    // The good rows end at the flash end at the latest: 0x7FFFFF + 1 is 0x800000 and fits, while a
    // length of 2 is one byte too many. An offset equal to the size is refused even for length 0.
    // The row with 0x100 and 0xFFFFFFFF would wrap to 0xFF in a 32-bit sum and seem to fit.
    const OffsetCase cases[] = {
        {0, 0, LIB_BIOS_OK, ""},
        {0, 64, LIB_BIOS_OK, ""},
        {0x7FFFFF, 0, LIB_BIOS_OK, ""},
        {0x7FFFFF, 1, LIB_BIOS_OK, ""},
        {0x7FFF00, 0x100, LIB_BIOS_OK, ""},
        {0x123457, 300, LIB_BIOS_OK, ""},
        {0x800000, 0, LIB_BIOS_E_READ,
         "[lib_bios_pfm_read_flash_off] ERROR: offset:8388608 more than the flash size\n"},
        {INT32_MAX, 1, LIB_BIOS_E_READ,
         "[lib_bios_pfm_read_flash_off] ERROR: offset:2147483647 more than the flash size\n"},
        {0x7FFFFF, 2, LIB_BIOS_E_READ,
         "[lib_bios_pfm_read_flash_off] ERROR: offset:8388607 and length:2 run past the flash "
         "size 0x800000\n"},
        {0x100, 0xFFFFFFFFu, LIB_BIOS_E_READ,
         "[lib_bios_pfm_read_flash_off] ERROR: offset:256 and length:4294967295 run past the "
         "flash size 0x800000\n"},
        {-1, 1, LIB_BIOS_E_READ,
         "[lib_bios_pfm_read_flash_off] ERROR: offset:-1 before the start of the flash\n"},
        {INT32_MIN, 16, LIB_BIOS_E_READ,
         "[lib_bios_pfm_read_flash_off] ERROR: offset:-2147483648 before the start of the "
         "flash\n"},
    };
    for (unsigned which : {0u, 1u}) {
        for (const OffsetCase &c : cases) {
            SCOPED_TRACE(testing::Message() << "flash " << which << " offset " << c.offset
                                            << " len " << c.len);
            // Room for the longest good read, and a guard after it; a refused
            // range touches none of it.
            Bytes buf(1024, 0xA5);
            const auto [result, out] = captured([&] {
                return lib_bios_pfm_read_flash_off(which, kSimCardId, c.offset, buf.data(), c.len);
            });
            EXPECT_EQ(result, c.result);
            EXPECT_EQ(error_lines(out), c.errors);
            // The number of bytes the call may change: the length asked for when it succeeds, none
            // when it is refused. The guard check below then covers the whole buffer for a refused
            // range.
            const size_t got = c.result == LIB_BIOS_OK ? c.len : 0;
            if (c.result == LIB_BIOS_OK) {
                EXPECT_TRUE(std::equal(buf.begin(), buf.begin() + got,
                                       contents(which).begin() + c.offset));
            }
            EXPECT_TRUE(std::all_of(buf.begin() + got, buf.end(), [](uint8_t b) { return b == 0xA5; }));
        }
    }
}

TEST_F(ReadFlashTest, ReadAtAnOffsetUsesCyclesOfAtMost64Bytes) {
    Bytes buf(100);
    bios_sim_reg_trace_start(100000);
    const auto [result, out] = captured([&] { return lib_bios_pfm_read_flash_off(0, kSimCardId, 0x1000, buf.data(), 100); });
    const auto cycles = read_cycles();
    bios_sim_reg_trace_stop();
    EXPECT_EQ(result, LIB_BIOS_OK);
    // 100 bytes split into 64 and 36, the second cycle starting at 0x1000 + 64 = 0x1040. Status
    // and ID cycles use other slots and don't appear in the list.
    EXPECT_EQ(cycles, (std::vector<std::pair<uint32_t, uint32_t>>{{0x1000, 64}, {0x1040, 36}}));
    EXPECT_TRUE(std::equal(buf.begin(), buf.end(), contents(0).begin() + 0x1000));
}

TEST_F(ReadFlashTest, ReadAtAnOffsetFailures) {
    // The blocks below share this buffer in order: the first relies on the fill being intact, the
    // second overwrites part of it.
    Bytes buf(200, 0xA5);
    {
        // Identification at the open succeeds, the operation's own one fails.
        ASSERT_EQ(bios_sim_fault_set("id error at 2"), 0);
        const auto [result, out] = captured([&] { return lib_bios_pfm_read_flash_off(0, kSimCardId, 0, buf.data(), 200); });
        EXPECT_EQ(result, LIB_BIOS_E_FLASH_ID);
        EXPECT_NE(error_lines(out).find("[lib_bios_pfm_read_flash_off] ERROR:Flash ID read Failed \n"),
                  std::string::npos);
        EXPECT_EQ(buf, Bytes(200, 0xA5));
    }
    {
        // Removes the ID rule of the block before, which would otherwise still be set during this
        // read.
        bios_sim_faults_clear();
        ASSERT_EQ(bios_sim_fault_set("read error at 3"), 0);
        const auto [result, out] = captured([&] { return lib_bios_pfm_read_flash_off(1, kSimCardId, 0x40, buf.data(), 200); });
        EXPECT_EQ(result, LIB_BIOS_E_READ);
        // Two chunks of 64 bytes succeed, so the third read is at 0x40 + 128 = 0xc0, the address
        // the message names.
        EXPECT_NE(shortened(out).find("[lib_bios_pfm_read_flash_off] Failed to read data @ 0xc0\n"), std::string::npos);
        // The two chunks read before the failure are in place.
        EXPECT_TRUE(std::equal(buf.begin(), buf.begin() + 128, contents(1).begin() + 0x40));
    }
    {
        bios_sim_faults_clear();
        const auto [result, out] = captured([&] { return lib_bios_pfm_read_flash_off(1, 0, 0, buf.data(), 1); });
        EXPECT_EQ(result, LIB_BIOS_E_INVALID_ARG);
        EXPECT_EQ(error_lines(out), "[lib_bios_pfm_read_flash_off] ERROR: lib bios init failed.\n");
    }
}

// The start check takes the size from the identification: a 16 MiB part is
// read beyond 8 MiB, up to its own end.
class ReadLargeFlashTest : public SimCardTest {};

// The fixture derives straight from SimCardTest, so the 8 MiB patterns and the comparison of
// ReadFlashTest don't apply to the larger part used here.
TEST_F(ReadLargeFlashTest, ReadAtAnOffsetTakesTheSizeTheFlashReports) {
    ASSERT_EQ(bios_sim_config_set("golden_part", "SIM25Q128"), 0);
    Bytes high(64);
    // The values go from 0 to 189 without repeating, so bytes shifted or swapped within the 64
    // would be noticed.
    for (size_t i = 0; i < high.size(); ++i)
        high[i] = static_cast<uint8_t>(i * 3);
    // 0xFFFFC0 + 64 is 0x1000000, so these are the last 64 bytes of the 16 MiB part.
    ASSERT_EQ(bios_sim_flash_load(1, 0xFFFFC0, high.data(), 64), 0);
    Bytes buf(64);
    const auto [result, out] = captured([&] { return lib_bios_pfm_read_flash_off(1, kSimCardId, 0xFFFFC0, buf.data(), 64); });
    EXPECT_EQ(result, LIB_BIOS_OK) << out;
    EXPECT_EQ(buf, high);
    // One byte more than fits. The buffer holds just 64 bytes, so the refusal has to come before
    // anything is stored.
    const auto [past, text] = captured([&] { return lib_bios_pfm_read_flash_off(1, kSimCardId, 0xFFFFC0, buf.data(), 65); });
    EXPECT_EQ(past, LIB_BIOS_E_READ);
    EXPECT_EQ(error_lines(text), "[lib_bios_pfm_read_flash_off] ERROR: offset:16777152 and "
                                 "length:65 run past the flash size 0x1000000\n");
}

} // namespace
