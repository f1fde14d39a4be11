// Erasing a whole flash, erasing one sector and rewriting one word, on the
// simulated card: what ends up in the flash, how the FPGA write protection
// and the block protection are lifted and set again, the limits of the
// arguments, the erase banner, and the scratch file of the word write.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>
#include <unistd.h>
#include <vector>

#include "bios_image.h"
#include "sim_card.h"

namespace {

using Bytes = std::vector<uint8_t>;
using Writes = std::vector<uint32_t>;

constexpr uint32_t kFlashSize = 0x800000;
constexpr uint32_t kBlock = 0x10000;
constexpr uint8_t kProtected = 0x3C; // status register at protection level 7
constexpr uint8_t kLifted = 0x00;    // status register without block protection
constexpr uint32_t kInvalid = 22;    // EINVAL, for sectors and offsets outside the flash

// FPGA register values on a fresh card (0x6800: both write-protect bits set,
// primary chosen) as the operations write them.
constexpr uint32_t kFresh = 0x6800;
constexpr uint32_t kPrimaryWpClear = 0x4800;
constexpr uint32_t kGoldenWpClear = 0x2800;
constexpr uint32_t kGoldenWpClearAltChosen = 0x2C00;
constexpr uint32_t kAltChosen = 0x6C00;
constexpr uint32_t kPrimaryWpBit = 0x2000;

const std::string kBannerLine = "BIOS is ERASED!!! - ";

bool all_erased(const Bytes &bytes) {
    return std::all_of(bytes.begin(), bytes.end(), [](uint8_t b) { return b == 0xFF; });
}

Bytes slice(const Bytes &bytes, uint32_t off, uint32_t len) {
    return Bytes(bytes.begin() + off, bytes.begin() + off + len);
}

// FPGA writes made since `before` of them had been made.
Writes fpga_writes_since(size_t before) {
    Writes writes = fpga_writes();
    return Writes(writes.begin() + static_cast<long>(before), writes.end());
}

std::string scratch_base() { return card_file("bioswrval." + std::to_string(getpid())); }

bool scratch_left() {
    return !files_with_prefix(card_file(""), "bioswrval." + std::to_string(getpid())).empty();
}

class EraseTest : public SimCardTest {
protected:
    void SetUp() override {
        SimCardTest::SetUp();
        // Both flashes hold distinct contents, so an erase or a write that
        // lands in the wrong place shows.
        for (unsigned chip : {0u, 1u}) {
            contents_[chip] = bios_image::pattern_payload(chip + 1);
            load(chip);
        }
    }
    void TearDown() override {
        EXPECT_FALSE(scratch_left()) << "scratch file left behind";
        SimCardTest::TearDown();
    }
    void load(unsigned chip) {
        ASSERT_EQ(bios_sim_flash_load(chip, 0, contents_[chip].data(), kFlashSize), 0);
    }
    Bytes contents_[2];
};

// ---- Whole-flash erase ----

TEST_F(EraseTest, WholeEraseEmptiesOnlyTheChosenFlashAndRestoresBothProtections) {
    const auto call = captured([] { return lib_bios_pfm_erase_flash(1, kSimCardId); });
    ASSERT_EQ(call.result, LIB_BIOS_OK);
    EXPECT_TRUE(no_program_or_erase_ignored());

    EXPECT_TRUE(all_erased(flash_contents(1)));
    EXPECT_EQ(flash_contents(0), contents_[0]);
    // FPGA write protection of the golden flash cleared before the context
    // is opened (alternate chosen) and set again after it was closed.
    EXPECT_EQ(fpga_writes(), (Writes{kGoldenWpClear, kGoldenWpClearAltChosen, kGoldenWpClear,
                                     kFresh}));
    EXPECT_EQ(bios_sim_fpga_reg(), kFresh);
    EXPECT_EQ(bios_sim_chip_status(1), kProtected);

    // The banner comes once, last, after the driver has finished.
    const size_t complete = call.out.find("Erase Complete");
    const size_t banner = call.out.find(kBannerLine);
    ASSERT_NE(complete, std::string::npos);
    ASSERT_NE(banner, std::string::npos);
    EXPECT_LT(complete, banner);
    EXPECT_EQ(count_of(call.out, kBannerLine), 1u);
    EXPECT_TRUE(call.out.ends_with(std::string(77, '*')));
}

struct WholeEraseFailure {
    const char *fault;
    uint32_t result;
    const char *message;
    Writes fpga_writes;
    uint8_t status_after;
    uint32_t blocks_erased; // from block 0 on; the rest is unchanged
};

TEST_F(EraseTest, WholeEraseFailureAtEachStep) {
    const Writes opened_and_closed = {kGoldenWpClear, kGoldenWpClearAltChosen, kGoldenWpClear};
    // Write-status cycles: 1 and 2 belong to the context open, 3 lifts the
    // block protection, 4 sets it again.
    const WholeEraseFailure cases[] = {
        {"fpga_write fail at 1", LIB_BIOS_E_FPGA,
         "ERROR: lib_bios_pfm_set_flash_write(1) failed.\n", {}, 0x00, 0},
        {"devmem open", LIB_BIOS_E_OPEN, "ERROR: lib bios init failed.\n", {kGoldenWpClear},
         0x00, 0},
        {"write_status error at 3", LIB_BIOS_E_SPI_CYCLE, "ERROR: SPI unprotect flash failed.\n",
         opened_and_closed, kProtected, 0},
        // The fifth block does not erase: the four before it stay erased.
        {"erase noop at 5", LIB_BIOS_E_ERASE, "ERROR: Flash erase failed.\n", opened_and_closed,
         kLifted, 4},
        {"write_status error at 4", LIB_BIOS_E_SPI_CYCLE, "ERROR: SPI protect flash failed.\n",
         opened_and_closed, kLifted, 128},
        {"fpga_write fail at 4", LIB_BIOS_E_FPGA,
         "ERROR: lib_bios_pfm_set_flash_write(0) failed.\n", opened_and_closed, kProtected, 128},
    };
    for (const WholeEraseFailure &c : cases) {
        SCOPED_TRACE(c.fault);
        ASSERT_EQ(bios_sim_reset(), 0);
        load(1);
        const size_t writes_before = fpga_writes().size();
        ASSERT_EQ(bios_sim_fault_set(c.fault), 0);
        const auto call = captured([] { return lib_bios_pfm_erase_flash(1, kSimCardId); });
        bios_sim_faults_clear();

        EXPECT_EQ(call.result, c.result);
        EXPECT_TRUE(has_message(call.out, c.message));
        EXPECT_EQ(count_of(call.out, kBannerLine), 0u);
        EXPECT_EQ(fpga_writes_since(writes_before), c.fpga_writes);
        EXPECT_EQ(bios_sim_chip_status(1), c.status_after);
        const Bytes after = flash_contents(1);
        const uint32_t erased_len = c.blocks_erased * kBlock;
        EXPECT_TRUE(all_erased(slice(after, 0, erased_len)));
        EXPECT_EQ(slice(after, erased_len, kFlashSize - erased_len),
                  slice(contents_[1], erased_len, kFlashSize - erased_len));
    }
}

// The close after the erase cannot put the primary flash back (both its reads
// of the FPGA register fail): the erase fails with the close's code, and the
// FPGA write protect of the erased flash is set again all the same.
TEST_F(EraseTest, WholeEraseWhoseCloseFailsStillSetsTheFpgaWriteProtect) {
    // FPGA reads: 1 lifts the write protect, 2 the open's choice, 3 and 4
    // the close's choice and its second try, 5 sets the write protect.
    ASSERT_EQ(bios_sim_fault_set("fpga_read fail at 3"), 0);
    ASSERT_EQ(bios_sim_fault_set("fpga_read fail at 4"), 0);
    const auto call = captured([] { return lib_bios_pfm_erase_flash(1, kSimCardId); });
    bios_sim_faults_clear();

    EXPECT_EQ(call.result, LIB_BIOS_E_FPGA);
    EXPECT_EQ(count_of(call.out, kBannerLine), 0u);
    EXPECT_TRUE(all_erased(flash_contents(1)));
    EXPECT_EQ(bios_sim_chip_status(1), kProtected);
    // The golden flash stays chosen, with its write protect set again.
    EXPECT_EQ(fpga_writes(), (Writes{kGoldenWpClear, kGoldenWpClearAltChosen, kAltChosen}));
    EXPECT_EQ(bios_sim_fpga_reg(), kAltChosen);
}

// ---- Sector erase ----

TEST_F(EraseTest, SectorEraseEmptiesExactlyItsBlock) {
    for (uint32_t sector : {1u, 2u, 128u}) {
        SCOPED_TRACE(sector);
        load(0);
        const size_t writes_before = fpga_writes().size();
        const auto call =
            captured([sector] { return lib_bios_pfm_erase_flash_sector(0, kSimCardId, sector); });
        ASSERT_EQ(call.result, LIB_BIOS_OK);
        EXPECT_TRUE(no_program_or_erase_ignored());

        Bytes expected = contents_[0];
        std::fill_n(expected.begin() + (sector - 1) * kBlock, kBlock, 0xFF);
        EXPECT_EQ(flash_contents(0), expected);
        EXPECT_EQ(flash_contents(1), contents_[1]);
        // Context opened on the primary flash, write protection lifted and
        // set again while it is open, then closed.
        EXPECT_EQ(fpga_writes_since(writes_before),
                  (Writes{kFresh, kPrimaryWpClear, kFresh, kFresh}));
        EXPECT_EQ(bios_sim_chip_status(0), kProtected);
    }
}

TEST_F(EraseTest, SectorOutsideTheFlashIsRefusedWithoutTouchingTheProtection) {
    for (uint32_t sector : {0u, 129u, 65537u, 0xFFFFFFFFu}) {
        SCOPED_TRACE(sector);
        const size_t writes_before = fpga_writes().size();
        const auto call =
            captured([sector] { return lib_bios_pfm_erase_flash_sector(1, kSimCardId, sector); });
        EXPECT_EQ(call.result, kInvalid);
        EXPECT_TRUE(has_message(call.out, "ERROR: Invalid Sector number\n"));
        // Only the context's own choice of the golden flash and back.
        EXPECT_EQ(fpga_writes_since(writes_before), (Writes{kAltChosen, kFresh}));
    }
    EXPECT_EQ(flash_contents(1), contents_[1]);
}

TEST_F(EraseTest, SectorLimitFollowsTheIdentifiedCapacity) {
    // A 16 MiB part has 256 sectors.
    ASSERT_EQ(bios_sim_config_set("primary_part", "SIM25Q128"), 0);
    EXPECT_EQ(captured([] { return lib_bios_pfm_erase_flash_sector(0, kSimCardId, 257); }).result,
              kInvalid);
    EXPECT_EQ(captured([] { return lib_bios_pfm_erase_flash_sector(0, kSimCardId, 256); }).result,
              LIB_BIOS_OK);
    EXPECT_TRUE(no_program_or_erase_ignored());
}

struct SectorFailure {
    const char *fault;
    uint32_t result;
    const char *message;
    bool erased;
};

TEST_F(EraseTest, SectorEraseFailures) {
    // FPGA writes: 1 the context's choice, 2 lifts the write protection,
    // 3 sets it again, 4 the close. Identification reads: 1 at the open.
    // Status writes: 1 and 2 at the open, 3 lifts the block protection, 4
    // sets it again.
    const SectorFailure cases[] = {
        {"id error at 2", LIB_BIOS_E_FLASH_ID, "ERROR:Flash ID read Failed \n", false},
        {"fpga_write fail at 2", LIB_BIOS_E_FPGA,
         "ERROR: lib_bios_pfm_set_flash_write(1) failed.\n", false},
        {"write_status error at 3", LIB_BIOS_E_SPI_CYCLE, "ERROR: SPI unprotect flash failed.\n",
         false},
        {"write_status error at 4", LIB_BIOS_E_SPI_CYCLE, "ERROR: SPI protect flash failed.\n",
         true},
        {"erase error from 1", LIB_BIOS_E_ERASE, "ERROR: Flash erase failed.\n", false},
        {"fpga_write fail at 3", LIB_BIOS_E_FPGA,
         "ERROR: lib_bios_pfm_set_flash_write(0) failed.\n", true},
    };
    for (const SectorFailure &c : cases) {
        SCOPED_TRACE(c.fault);
        load(0);
        ASSERT_EQ(bios_sim_fault_set(c.fault), 0);
        const auto call = captured([] { return lib_bios_pfm_erase_flash_sector(0, kSimCardId, 3); });
        bios_sim_faults_clear();

        EXPECT_EQ(call.result, c.result);
        EXPECT_TRUE(has_message(call.out, c.message));
        EXPECT_EQ(all_erased(flash_contents(0, 2 * kBlock, kBlock)), c.erased);
        // The context is closed on every path: the FPGA points at the
        // primary flash again and a new context opens.
        EXPECT_EQ(bios_sim_fpga_reg() & 0xC00u, 0x800u);
        uint32_t id[3] = {};
        EXPECT_EQ(captured([&id] { return lib_bios_pfm_read_flash_id(0, kSimCardId, id); }).result,
                  LIB_BIOS_OK);
    }
}

// ---- Single-value write ----

TEST_F(EraseTest, WordIsStoredLeastSignificantByteFirstAndTheRestOfTheBlockKept) {
    const auto call =
        captured([] { return lib_bios_pfm_write_flash_value(0, kSimCardId, 0x10004, 0x12345678); });
    ASSERT_EQ(call.result, LIB_BIOS_OK);
    EXPECT_TRUE(no_program_or_erase_ignored());

    const Bytes word = {0x78, 0x56, 0x34, 0x12};
    EXPECT_EQ(flash_contents(0, 0x10004, 4), word);
    Bytes expected = contents_[0];
    std::copy(word.begin(), word.end(), expected.begin() + 0x10004);
    EXPECT_EQ(flash_contents(0), expected);
    EXPECT_EQ(flash_contents(1), contents_[1]);
    // Context opened on the primary flash; its write protection lifted and
    // set again while it is open; then closed.
    EXPECT_EQ(fpga_writes(), (Writes{kFresh, kPrimaryWpClear, kFresh, kFresh}));
    EXPECT_EQ(bios_sim_chip_status(0), kProtected);
}

TEST_F(EraseTest, WordOffsetLimits) {
    for (uint32_t offset : {2u, 0x10001u, 0x800000u, 0x800004u, 0xFFFFFFFCu}) {
        SCOPED_TRACE(offset);
        const size_t writes_before = fpga_writes().size();
        const auto call =
            captured([offset] { return lib_bios_pfm_write_flash_value(1, kSimCardId, offset, 0); });
        EXPECT_EQ(call.result, kInvalid);
        EXPECT_TRUE(has_message(call.out, "ERROR: Invalid Flash offset\n"));
        EXPECT_EQ(fpga_writes_since(writes_before), (Writes{kAltChosen, kFresh}));
    }
    EXPECT_EQ(flash_contents(1), contents_[1]);

    // The last word of the flash is accepted.
    const auto last =
        captured([] { return lib_bios_pfm_write_flash_value(1, kSimCardId, 0x7FFFFC, 0xA1B2C3D4); });
    EXPECT_EQ(last.result, LIB_BIOS_OK);
    EXPECT_TRUE(no_program_or_erase_ignored());
    EXPECT_EQ(flash_contents(1, 0x7FFFFC, 4), (Bytes{0xD4, 0xC3, 0xB2, 0xA1}));
}

TEST_F(EraseTest, WordOffsetOnALargerPartStopsAtTheSizeWritten) {
    // A 16 MiB part is written no further than 8 MiB: a word past that is
    // refused before either protection is lifted.
    ASSERT_EQ(bios_sim_config_set("primary_part", "SIM25Q128"), 0);
    bios_sim_set_chip_status(0, kProtected);
    for (uint32_t offset : {0x800000u, 0xFFFFFCu}) {
        SCOPED_TRACE(offset);
        const size_t writes_before = fpga_writes().size();
        const auto call =
            captured([offset] { return lib_bios_pfm_write_flash_value(0, kSimCardId, offset, 0); });
        EXPECT_EQ(call.result, kInvalid);
        EXPECT_TRUE(has_message(call.out, "ERROR: Invalid Flash offset\n"));
        EXPECT_EQ(fpga_writes_since(writes_before), (Writes{kFresh, kFresh}));
        EXPECT_EQ(bios_sim_fpga_reg(), kFresh);
        EXPECT_EQ(bios_sim_chip_status(0), kProtected);
    }
    const auto last =
        captured([] { return lib_bios_pfm_write_flash_value(0, kSimCardId, 0x7FFFFC, 0x0A0B0C0D); });
    EXPECT_EQ(last.result, LIB_BIOS_OK);
    EXPECT_EQ(flash_contents(0, 0x7FFFFC, 4), (Bytes{0x0D, 0x0C, 0x0B, 0x0A}));
}

struct ValueFailure {
    const char *fault;
    uint32_t result;
    const char *message;
    bool wp_lifted; // the FPGA write protection stays cleared
    bool written;   // the flash holds the new word
};

TEST_F(EraseTest, WordWriteFailuresRemoveTheScratchFile) {
    // Read cycles: the block copy is the first. FPGA writes: 1 the context's
    // choice, 2 lifts the write protection, 3 sets it again. Status writes:
    // 1 and 2 at the open, 3 lifts the block protection, 4 sets it again.
    const ValueFailure cases[] = {
        {"read error at 1", LIB_BIOS_E_READ, "ERROR:Flash read Failed \n", false, false},
        {"fpga_write fail at 2", LIB_BIOS_E_FPGA,
         "ERROR: lib_bios_pfm_set_flash_write(1) failed.\n", false, false},
        {"write_status error at 3", LIB_BIOS_E_SPI_CYCLE, "ERROR: SPI unprotect flash failed.\n",
         true, false},
        {"program error at 1", LIB_BIOS_E_SPI_CYCLE, "ERROR: Flash programming failed.\n", true,
         false},
        {"write_status error at 4", LIB_BIOS_E_SPI_CYCLE, "ERROR: SPI protect flash failed.\n",
         true, true},
        {"fpga_write fail at 3", LIB_BIOS_E_FPGA,
         "ERROR: lib_bios_pfm_set_flash_write(0) failed.\n", true, true},
    };
    for (const ValueFailure &c : cases) {
        SCOPED_TRACE(c.fault);
        bios_sim_set_fpga_reg(kFresh);
        load(0);
        ASSERT_EQ(bios_sim_fault_set(c.fault), 0);
        const auto call =
            captured([] { return lib_bios_pfm_write_flash_value(0, kSimCardId, 0x20000, 0); });
        bios_sim_faults_clear();

        EXPECT_EQ(call.result, c.result);
        EXPECT_TRUE(has_message(call.out, c.message));
        EXPECT_EQ((bios_sim_fpga_reg() & kPrimaryWpBit) == 0, c.wp_lifted);
        EXPECT_EQ(flash_contents(0, 0x20000, 4) == Bytes(4, 0x00), c.written);
        EXPECT_FALSE(scratch_left());
    }
}

TEST_F(EraseTest, WordWriteNeverFollowsALinkAtTheScratchName) {
    const std::string target = test_path("victim");
    write_file(target, "keep");
    std::filesystem::create_symlink(target, scratch_base());

    const auto call =
        captured([] { return lib_bios_pfm_write_flash_value(0, kSimCardId, 0x30000, 0x01020304); });
    const bool link_kept = std::filesystem::is_symlink(scratch_base());
    std::filesystem::remove(scratch_base());

    EXPECT_EQ(call.result, LIB_BIOS_OK);
    EXPECT_TRUE(no_program_or_erase_ignored());
    EXPECT_EQ(read_file(target), "keep");
    EXPECT_TRUE(link_kept);
    EXPECT_EQ(flash_contents(0, 0x30000, 4), (Bytes{0x04, 0x03, 0x02, 0x01}));
}

TEST_F(EraseTest, NamesPlantedWhereTheScratchFileWouldGoCannotStopTheWordWrite) {
    // Every name the scratch file could once take is in use.
    std::vector<std::string> taken = {scratch_base()};
    for (int suffix = 1; suffix <= 100; ++suffix)
        taken.push_back(scratch_base() + "." + std::to_string(suffix));
    for (const std::string &name : taken)
        write_file(name, "planted");

    const auto call =
        captured([] { return lib_bios_pfm_write_flash_value(0, kSimCardId, 0x40000, 0x0A0B0C0D); });
    size_t untouched = 0;
    for (const std::string &name : taken) {
        untouched += read_file(name) == "planted" ? 1 : 0;
        std::filesystem::remove(name);
    }

    EXPECT_EQ(call.result, LIB_BIOS_OK);
    EXPECT_EQ(untouched, taken.size());
    EXPECT_EQ(flash_contents(0, 0x40000, 4), (Bytes{0x0D, 0x0C, 0x0B, 0x0A}));
    EXPECT_EQ(bios_sim_fpga_reg(), kFresh);
}

struct IgnoredEraseCase {
    const char *name;
    std::function<uint32_t()> erase;
    uint32_t block;
};

// An erase the chip ignores on a block that already reads blank at its
// start (its first word, or all but its last byte): the whole block is
// checked, so the erase is not reported as done.
TEST_F(EraseTest, AnEraseTheChipIgnoredIsNotReportedDoneWhateverTheBlockBegins) {
    const IgnoredEraseCase cases[] = {
        {"whole erase", [] { return lib_bios_pfm_erase_flash(1, kSimCardId); }, 0},
        {"sector erase", [] { return lib_bios_pfm_erase_flash_sector(1, kSimCardId, 2); },
         kBlock},
    };
    Bytes first_word_blank(kBlock, 0x00);
    std::fill_n(first_word_blank.begin(), 4, 0xFF);
    Bytes last_byte_written(kBlock, 0xFF);
    last_byte_written.back() = 0x5A;
    for (const IgnoredEraseCase &c : cases) {
        for (const Bytes *block : {&first_word_blank, &last_byte_written}) {
            SCOPED_TRACE(testing::Message() << c.name << (block == &first_word_blank
                                                              ? ", first word blank"
                                                              : ", last byte written"));
            ASSERT_EQ(bios_sim_reset(), 0);
            load(1);
            ASSERT_EQ(bios_sim_flash_load(1, c.block, block->data(), kBlock), 0);
            ASSERT_EQ(bios_sim_fault_set("erase noop at 1"), 0);
            const auto call = captured(c.erase);
            bios_sim_faults_clear();
            EXPECT_EQ(call.result, LIB_BIOS_E_ERASE);
            EXPECT_TRUE(has_message(call.out, "ERROR: Flash erase failed.\n")) << call.out;
            EXPECT_EQ(flash_contents(1, c.block, kBlock), *block);
        }
    }
}

struct WriteBackCase {
    const char *fault;
    uint32_t result;
    bool written_back; // the block holds its old contents again
};

// A failure of the block's write after its erase: the saved block is written
// back, or, when that fails too, kept in a file that an ERROR line names.
TEST_F(EraseTest, WordWriteThatFailsAfterTheEraseWritesTheSavedBlockBack) {
    // Program cycles: 1024 for the block, 1024 more for the write back.
    const WriteBackCase cases[] = {
        {"program error at 1", LIB_BIOS_E_SPI_CYCLE, true},
        {"program error at 700", LIB_BIOS_E_SPI_CYCLE, true},
        // An access error ends with its cycle: the write back's cycles work.
        {"program access at 2", LIB_BIOS_E_SPI_CYCLE, true},
        {"program flip at 1024", LIB_BIOS_E_VERIFY, true},
        {"program error from 700", LIB_BIOS_E_SPI_CYCLE, false},
        {"program flip from 1", LIB_BIOS_E_VERIFY, false},
    };
    const uint32_t block = 0x20000;
    const Bytes old_block = slice(contents_[0], block, 0x10000);
    for (const WriteBackCase &c : cases) {
        SCOPED_TRACE(c.fault);
        load(0);
        ASSERT_EQ(bios_sim_fault_set(c.fault), 0);
        const auto call =
            captured([] { return lib_bios_pfm_write_flash_value(0, kSimCardId, 0x20008, 0); });
        bios_sim_faults_clear();

        EXPECT_EQ(call.result, c.result);
        EXPECT_TRUE(has_message(call.out, "ERROR: Flash programming failed.\n"));
        EXPECT_TRUE(has_message(call.out, "Writing the saved block back @ 0x20000\n"));
        const std::string kept_line = "ERROR: The block @ 0x20000 could not be written back; "
                                      "it is kept in " + scratch_base() + "\n";
        EXPECT_EQ(has_message(call.out, kept_line), !c.written_back) << call.out;
        EXPECT_EQ(flash_contents(0, block, 0x10000) == old_block, c.written_back);
        EXPECT_EQ(flash_contents(1), contents_[1]);
        if (!c.written_back) {
            EXPECT_EQ(read_file(scratch_base()), std::string(old_block.begin(), old_block.end()));
            std::filesystem::remove(scratch_base());
        }
        EXPECT_FALSE(scratch_left());
    }
}

} // namespace
