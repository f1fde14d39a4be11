// Programming a whole image into a flash of the simulated card, with and
// without progress reports: validation of the file first, the order in which
// the FPGA write protection and the block protection are lifted and set
// again, the programmed flash, its validation afterwards and the refresh of
// both versions and of the version cache file; and what each failing step
// leaves behind.
//
// Programming refreshes the card's version cache file, which the simulated
// card keeps in its state directory.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "bios_image.h"
#include "sim_card.h"

namespace {

using Bytes = bios_image::Bytes;
using Writes = std::vector<uint32_t>;

const std::string kStaleCache = "PRIMARY:v00.01(01/01/2000)::GOLDEN:v00.01(01/01/2000)";

constexpr uint32_t kQueue = 9;
constexpr lib_bios_ipc_addr_t kRequester = {0x01020304, 1016};
constexpr uint32_t kTag = 0x5EED;
constexpr uint32_t kProgressOpcode = 0x12BB;

constexpr uint8_t kProtected = 0x3C; // status register at protection level 7
constexpr uint8_t kLifted = 0x00;
// FPGA register values as the operations write them, from a fresh card's
// 0x6800 (both write-protect bits set, primary chosen).
constexpr uint32_t kFresh = 0x6800;
constexpr uint32_t kPrimaryWpClear = 0x4800;
constexpr uint32_t kGoldenWpClear = 0x2800;
constexpr uint32_t kGoldenWpClearAltChosen = 0x2C00;
constexpr uint32_t kWpBits = 0x6000;
constexpr uint32_t kSelectBits = 0xC00;
constexpr uint32_t kPrimaryChosen = 0x800;

const std::string kOldVersion = "v04.01(03/02/2015)";
const std::string kNewVersion = "v05.02(08/14/2015)";

bool cache_exists() { return std::filesystem::exists(version_cache_path()); }

// Progress values of the reports sent from message `from` on.
std::vector<uint32_t> reported_values(size_t from = 0) {
    std::vector<uint32_t> values;
    for (size_t i = from; i < bios_sim_ipcx_count(); ++i) {
        bios_sim_ipcx_msg_t msg{};
        EXPECT_EQ(bios_sim_ipcx_get(i, &msg), 0);
        EXPECT_EQ(msg.opcode, kProgressOpcode);
        EXPECT_EQ(msg.len, 12u);
        EXPECT_EQ(be32(msg.data), kTag);
        values.push_back(be32(msg.data + 4));
    }
    return values;
}

// What the card looked like when a progress report went out.
struct Seen {
    uint32_t fpga;
    uint8_t golden_status;
};

void note_card(const bios_sim_ipcx_msg_t * /*msg*/, void *ctx) {
    static_cast<std::vector<Seen> *>(ctx)->push_back({bios_sim_fpga_reg(), bios_sim_chip_status(1)});
}

class ProgramTest : public SimCardTest {
protected:
    void SetUp() override {
        SimCardTest::SetUp();
        std::memset(primary_ver, 0, sizeof primary_ver);
        std::memset(golden_ver, 0, sizeof golden_ver);

        bios_image::Recipe recipe;
        recipe.version = "04.01";
        recipe.date = "03/02/2015";
        old_image_ = bios_image::build(bios_image::pattern_payload(1), recipe);
        new_image_ = bios_image::build(bios_image::pattern_payload(2));
        image_path_ = test_path("new.img");
        bios_image::save_file(new_image_, image_path_);
    }
    // The flash that is not programmed holds a BIOS of its own.
    void load_old_image(unsigned chip) {
        ASSERT_EQ(bios_sim_flash_load(chip, 0, old_image_.data(), LIB_BIOS_FLASH_SIZE), 0);
    }
    uint32_t program_pr(uint32_t which, const std::string &path) {
        return lib_bios_pfm_write_flash_pr(which, kSimCardId, path.c_str(), kQueue, kRequester,
                                           kTag, 1, &progress_);
    }
    uint32_t program(uint32_t which, uint32_t offset, const std::string &path) {
        return lib_bios_pfm_write_flash(which, kSimCardId, offset, path.c_str());
    }
    void expect_a_write_forgets_the_known_versions(bool with_progress);

    Bytes old_image_;
    Bytes new_image_;
    std::string image_path_;
    lib_bios_progress_t progress_{0, 100, 0};
};

TEST_F(ProgramTest, ProgressFormProgramsTheGoldenFlashBetweenLiftedProtections) {
    load_old_image(0);
    plant_version_cache(kStaleCache);
    std::vector<Seen> seen;
    bios_sim_ipcx_listen(note_card, &seen);

    const auto call = captured([this] { return program_pr(1, image_path_); });
    bios_sim_ipcx_listen(nullptr, nullptr);
    ASSERT_EQ(call.result, LIB_BIOS_OK);
    EXPECT_TRUE(no_program_or_erase_ignored());

    EXPECT_EQ(flash_contents(1), new_image_);
    EXPECT_EQ(flash_contents(0), old_image_);
    // FPGA: write protection cleared, context opened on the golden flash,
    // closed (primary chosen), write protection set; the validation and the
    // version reads that follow never clear a write-protect bit again.
    const Writes writes = fpga_writes();
    ASSERT_GT(writes.size(), 4u);
    EXPECT_EQ(Writes(writes.begin(), writes.begin() + 4),
              (Writes{kGoldenWpClear, kGoldenWpClearAltChosen, kGoldenWpClear, kFresh}));
    for (size_t i = 4; i < writes.size(); ++i)
        EXPECT_EQ(writes[i] & kWpBits, kWpBits) << "write " << i;
    EXPECT_EQ(bios_sim_fpga_reg(), kFresh);
    EXPECT_EQ(bios_sim_chip_status(1), kProtected);
    // While the blocks were programmed, both protections were lifted.
    ASSERT_EQ(seen.size(), kReportsPerImage);
    for (const Seen &s : seen) {
        EXPECT_EQ(s.fpga, kGoldenWpClearAltChosen);
        EXPECT_EQ(s.golden_status, kLifted);
    }

    const std::vector<uint32_t> values = reported_values();
    EXPECT_EQ(values.front(), 0u);
    EXPECT_EQ(values.back(), 100u);
    EXPECT_EQ(progress_.base, 100u);
    EXPECT_EQ(count_of(call.out, "BIOS programming for - "), 0u);
    EXPECT_EQ(count_of(call.out, "ERROR"), 0u);

    // Both versions were read again from the flashes, not from the stale
    // cache file, which was written anew from them.
    EXPECT_EQ(std::string(primary_ver), kOldVersion);
    EXPECT_EQ(std::string(golden_ver), kNewVersion);
    EXPECT_EQ(read_file(version_cache_path()), "PRIMARY:" + kOldVersion + "::GOLDEN:" + kNewVersion);
    EXPECT_EQ(std::filesystem::status(version_cache_path()).permissions(),
              std::filesystem::perms(0644));
}

TEST_F(ProgramTest, PlainFormShowsTheBannerAndProgramsThePrimaryFlash) {
    plant_version_cache(kStaleCache);

    const auto call = captured([this] { return program(0, 0, image_path_); });
    ASSERT_EQ(call.result, LIB_BIOS_OK);
    EXPECT_TRUE(no_program_or_erase_ignored());

    EXPECT_EQ(flash_contents(0), new_image_);
    const Writes writes = fpga_writes();
    ASSERT_GT(writes.size(), 4u);
    EXPECT_EQ(Writes(writes.begin(), writes.begin() + 4),
              (Writes{kPrimaryWpClear, kPrimaryWpClear, kPrimaryWpClear, kFresh}));
    EXPECT_EQ(bios_sim_fpga_reg(), kFresh);
    EXPECT_EQ(bios_sim_chip_status(0), kProtected);
    EXPECT_EQ(bios_sim_ipcx_count(), 0u);

    // The banner names the file and the image size, once the flash is open
    // for writing and before the first block is programmed.
    const size_t banner = call.out.find("Input file (" + image_path_ + "), size = 8388608 bytes");
    const size_t first_block = call.out.find("Programming flash - do not disturb");
    ASSERT_NE(banner, std::string::npos);
    ASSERT_NE(first_block, std::string::npos);
    EXPECT_LT(banner, first_block);
    EXPECT_EQ(count_of(call.out, "BIOS programming for - "), 1u);

    // The golden flash holds no BIOS: the primary version is known, the
    // golden one empty, so the stale cache file is gone and not rewritten.
    EXPECT_EQ(std::string(primary_ver), kNewVersion);
    EXPECT_EQ(std::string(golden_ver), "");
    EXPECT_FALSE(cache_exists());
}

TEST_F(ProgramTest, OffsetOtherThanZeroIsRefusedBeforeTheFileIsLookedAt) {
    plant_version_cache(kStaleCache);
    const std::string missing = test_path("missing.img");
    for (uint32_t offset : {1u, 0x10000u, 0x7F0000u, 0xFFFFFFFFu}) {
        SCOPED_TRACE(offset);
        const auto call = captured([&] { return program(0, offset, missing); });
        EXPECT_EQ(call.result, LIB_BIOS_E_INVALID_ARG);
        EXPECT_EQ(count_of(call.out, "ERROR"), 1u) << call.out;
        EXPECT_EQ(count_of(call.out, "stat failed"), 0u);
        EXPECT_EQ(count_of(call.out, "BIOS programming for - "), 0u);
    }
    EXPECT_EQ(fpga_writes(), Writes{});
    EXPECT_EQ(flash_contents(0), Bytes(LIB_BIOS_FLASH_SIZE, 0xFF));
    EXPECT_EQ(read_file(version_cache_path()), kStaleCache);
}

struct BadImage {
    const char *what;
    bios_image::Recipe recipe;
    uint32_t result;
};

TEST_F(ProgramTest, InvalidImageIsRefusedBeforeAnythingIsTouched) {
    plant_version_cache(kStaleCache);
    bios_image::Recipe short_image, no_magic, bad_checksum;
    short_image.size = LIB_BIOS_FLASH_SIZE - 1;
    no_magic.defect = bios_image::Defect::no_magic;
    bad_checksum.defect = bios_image::Defect::bad_checksum;
    const BadImage cases[] = {
        {"one byte short", short_image, LIB_BIOS_E_FILE_SIZE},
        {"no magic string", no_magic, LIB_BIOS_E_MAGIC},
        {"wrong checksum", bad_checksum, LIB_BIOS_E_CHECKSUM},
    };
    const std::string path = test_path("bad.img");
    for (const BadImage &c : cases) {
        bios_image::save_file(bios_image::build(bios_image::pattern_payload(3), c.recipe), path);
        for (bool with_progress : {false, true}) {
            SCOPED_TRACE(std::string(c.what) + (with_progress ? ", progress form" : ", plain form"));
            const auto call = captured([&] {
                return with_progress ? program_pr(1, path) : program(1, 0, path);
            });
            EXPECT_EQ(call.result, c.result);
            EXPECT_TRUE(has_message(call.out, "ERROR: File verification failed.\n"));
            EXPECT_EQ(count_of(call.out, "BIOS programming for - "), 0u);
        }
    }
    EXPECT_EQ(fpga_writes(), Writes{});
    EXPECT_EQ(bios_sim_ipcx_count(), 0u);
    EXPECT_EQ(bios_sim_chip_status(1), 0x00); // as on a fresh card: no context was opened
    EXPECT_EQ(read_file(version_cache_path()), kStaleCache);
}

// What a failing step leaves behind, for the golden flash.
struct StepFailure {
    std::string fault;
    bool with_progress;
    uint32_t result;
    const char *message;
    uint32_t fpga_after;
    uint8_t status_after;
    bool programmed; // the flash holds the new image
    size_t fpga_writes_made;
    size_t reports;
    bool versions_forgotten; // the flash's version was forgotten before its first erase
    bool versions_refreshed;
};

// The fault rule `rule` on the n-th occurrence only.
std::string at(const char *rule, size_t n) { return std::string(rule) + " at " + std::to_string(n); }

TEST_F(ProgramTest, FailureAtEachStepReturnsItsCodeAndLeavesTheProtectionsAsTheyWere) {
    // FPGA writes of the run, in order: it clears the write protection, opens
    // the context, closes it and sets the write protection again. Every later
    // context (validation, version reads) writes the register twice.
    constexpr size_t kClearWriteProtect = 1, kOpenContext = 2, kCloseContext = 3,
                     kSetWriteProtect = 4;
    constexpr size_t kFpgaWritesPerContext = 2;
    // Write-status cycles: two belong to the context open, then one lifts the
    // block protection and one sets it again.
    constexpr size_t kLiftBlockProtection = 3, kSetBlockProtection = 4;
    // Read cycles: a blank check per block, the read-back of the whole flash,
    // the magic block of the flash validation; the next one is the first of
    // the flash copy for its checksum.
    constexpr size_t kReadBackCycles = LIB_BIOS_FLASH_SIZE / kCycleBytes;
    constexpr size_t kMagicBlockReads = 1;
    constexpr size_t kFirstFlashCopyRead = kFlashBlocks + kReadBackCycles + kMagicBlockReads + 1;
    const StepFailure cases[] = {
        {.fault = at("fpga_write fail", kClearWriteProtect),
         .with_progress = true,
         .result = LIB_BIOS_E_FPGA,
         .message = "ERROR: lib_bios_pfm_set_flash_write(1) failed.\n",
         .fpga_after = kFresh,
         .status_after = kLifted,
         .programmed = false,
         .fpga_writes_made = kClearWriteProtect - 1,
         .reports = 0,
         .versions_forgotten = false,
         .versions_refreshed = false},
        {.fault = at("fpga_write fail", kClearWriteProtect),
         .with_progress = false,
         .result = LIB_BIOS_E_FPGA,
         .message = "ERROR: lib_bios_pfm_set_flash_write_enable(1) failed.\n",
         .fpga_after = kFresh,
         .status_after = kLifted,
         .programmed = false,
         .fpga_writes_made = kClearWriteProtect - 1,
         .reports = 0,
         .versions_forgotten = false,
         .versions_refreshed = false},
        {.fault = "devmem open",
         .with_progress = true,
         .result = LIB_BIOS_E_OPEN,
         .message = "ERROR: lib bios init failed.\n",
         .fpga_after = kGoldenWpClear,
         .status_after = kLifted,
         .programmed = false,
         .fpga_writes_made = kOpenContext - 1,
         .reports = 0,
         .versions_forgotten = false,
         .versions_refreshed = false},
        {.fault = at("write_status error", kLiftBlockProtection),
         .with_progress = true,
         .result = LIB_BIOS_E_SPI_CYCLE,
         .message = "ERROR: SPI unprotect flash failed.\n",
         .fpga_after = kGoldenWpClear,
         .status_after = kProtected,
         .programmed = false,
         .fpga_writes_made = kCloseContext,
         .reports = 0,
         .versions_forgotten = false,
         .versions_refreshed = false},
        // A write cycle of the first block.
        {.fault = at("program error", 5),
         .with_progress = true,
         .result = LIB_BIOS_E_SPI_CYCLE,
         .message = "ERROR: SPI write flash failed.\n",
         .fpga_after = kGoldenWpClear,
         .status_after = kLifted,
         .programmed = false,
         .fpga_writes_made = kCloseContext,
         .reports = 1,
         .versions_forgotten = true,
         .versions_refreshed = false},
        {.fault = at("write_status error", kSetBlockProtection),
         .with_progress = true,
         .result = LIB_BIOS_E_SPI_CYCLE,
         .message = "ERROR: SPI protect flash failed.\n",
         .fpga_after = kGoldenWpClear,
         .status_after = kLifted,
         .programmed = true,
         .fpga_writes_made = kCloseContext,
         .reports = kReportsPerImage,
         .versions_forgotten = true,
         .versions_refreshed = false},
        {.fault = at("fpga_write fail", kSetWriteProtect),
         .with_progress = false,
         .result = LIB_BIOS_E_FPGA,
         .message = "ERROR: lib_bios_pfm_set_flash_write_enable(0) failed.\n",
         .fpga_after = kGoldenWpClear,
         .status_after = kProtected,
         .programmed = true,
         .fpga_writes_made = kSetWriteProtect - 1,
         .reports = 0,
         .versions_forgotten = true,
         .versions_refreshed = false},
        {.fault = at("fpga_write fail", kSetWriteProtect),
         .with_progress = true,
         .result = LIB_BIOS_E_FPGA,
         .message = "ERROR: lib_bios_pfm_set_flash_write(0) failed.\n",
         .fpga_after = kGoldenWpClear,
         .status_after = kProtected,
         .programmed = true,
         .fpga_writes_made = kSetWriteProtect - 1,
         .reports = kReportsPerImage,
         .versions_forgotten = true,
         .versions_refreshed = false},
        // Validated in two contexts (magic block, flash copy), then the
        // versions read in one context each.
        {.fault = at("read error", kFirstFlashCopyRead),
         .with_progress = true,
         .result = LIB_BIOS_E_READ,
         .message = "ERROR: Flash Magic/checksum verification failed.\n",
         .fpga_after = kFresh,
         .status_after = kProtected,
         .programmed = true,
         .fpga_writes_made = kSetWriteProtect + 4 * kFpgaWritesPerContext,
         .reports = kReportsPerImage,
         .versions_forgotten = true,
         .versions_refreshed = true},
    };
    for (const StepFailure &c : cases) {
        SCOPED_TRACE(c.fault + (c.with_progress ? ", progress form" : ", plain form"));
        ASSERT_EQ(bios_sim_reset(), 0);
        load_old_image(0);
        plant_version_cache(kStaleCache);
        std::memset(primary_ver, 0, sizeof primary_ver);
        std::memset(golden_ver, 0, sizeof golden_ver);
        progress_ = {0, 100, 0};
        const size_t writes_before = fpga_writes().size();
        const size_t messages_before = bios_sim_ipcx_count();
        ASSERT_EQ(bios_sim_fault_set(c.fault.c_str()), 0);

        const auto call = captured([&] {
            return c.with_progress ? program_pr(1, image_path_) : program(1, 0, image_path_);
        });
        bios_sim_faults_clear();

        EXPECT_EQ(call.result, c.result);
        EXPECT_TRUE(has_message(call.out, c.message));
        EXPECT_EQ(fpga_writes().size() - writes_before, c.fpga_writes_made);
        EXPECT_EQ(bios_sim_fpga_reg(), c.fpga_after);
        EXPECT_EQ(bios_sim_chip_status(1), c.status_after);
        EXPECT_EQ(flash_contents(1) == new_image_, c.programmed);
        EXPECT_EQ(flash_contents(0), old_image_);
        // A run that stops before its end sends no final report and leaves
        // the progress base where it was.
        EXPECT_EQ(reported_values(messages_before).size(), c.reports);
        EXPECT_EQ(progress_.base, c.reports == kReportsPerImage ? 100u : 0u);
        if (c.versions_refreshed) {
            EXPECT_EQ(std::string(primary_ver), kOldVersion);
            EXPECT_EQ(std::string(golden_ver), kNewVersion);
            EXPECT_EQ(read_file(version_cache_path()),
                      "PRIMARY:" + kOldVersion + "::GOLDEN:" + kNewVersion);
        } else {
            EXPECT_EQ(std::string(primary_ver), "");
            EXPECT_EQ(std::string(golden_ver), "");
            EXPECT_EQ(cache_exists(), !c.versions_forgotten);
            if (!c.versions_forgotten) {
                EXPECT_EQ(read_file(version_cache_path()), kStaleCache);
            }
        }
        // No context is left open: the primary flash is chosen again and a
        // new context opens.
        EXPECT_EQ(bios_sim_fpga_reg() & kSelectBits, kPrimaryChosen);
        uint32_t id[3] = {};
        EXPECT_EQ(captured([&id] { return lib_bios_pfm_read_flash_id(1, kSimCardId, id); }).result,
                  LIB_BIOS_OK);
    }
}

// The version refresh ends with a context on the golden flash, whose close
// puts the FPGA choice back to the primary flash without looking at the
// outcome. A run whose close could not do it makes sure of the choice at its
// end: the card boots from the primary flash after a run reported as done,
// and a choice that stays on the golden flash is a failure.
TEST_F(ProgramTest, ARunEndsWithThePrimaryFlashChosenOrFails) {
    load_old_image(0);
    bios_sim_faults_clear();
    ASSERT_EQ(quietly([&] { return program_pr(1, image_path_); }), LIB_BIOS_OK);
    // The last read and write are the run's own check; the close of the
    // golden version read comes just before them.
    const uint64_t reads = bios_sim_fault_seen("fpga_read");
    const uint64_t writes = bios_sim_fault_seen("fpga_write");
    ASSERT_GE(reads, 2u);
    ASSERT_GE(writes, 1u);
    auto rule = [](const char *kind, const char *when, uint64_t n) {
        return std::string(kind) + " fail " + when + " " + std::to_string(n);
    };
    struct Case {
        std::string fault;
        uint32_t result;
        uint32_t select_after;
        std::string message;
    };
    const std::string kNotPutBack = "ERROR: FPGA flash choice 0x800 could not be put back\n";
    const std::string kReadFailed = "IOFPGA read failed with 0x40710035 \n";
    const Case cases[] = {
        {rule("fpga_read", "at", reads - 1), LIB_BIOS_OK, kPrimaryChosen, ""},
        {rule("fpga_write", "at", writes), LIB_BIOS_OK, kPrimaryChosen, ""},
        {rule("fpga_read", "from", reads - 1), LIB_BIOS_E_FPGA, kSelectBits, kReadFailed},
        {rule("fpga_write", "from", writes), LIB_BIOS_E_FPGA, kSelectBits, kNotPutBack},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.fault);
        ASSERT_EQ(bios_sim_reset(), 0);
        load_old_image(0);
        ASSERT_EQ(bios_sim_fault_set(c.fault.c_str()), 0);
        const auto call = captured([&] { return program_pr(1, image_path_); });
        bios_sim_faults_clear();
        EXPECT_EQ(call.result, c.result);
        EXPECT_EQ(bios_sim_fpga_reg() & kSelectBits, c.select_after);
        EXPECT_EQ(flash_contents(1), new_image_);
        EXPECT_EQ(flash_contents(0), old_image_);
        if (!c.message.empty()) {
            EXPECT_TRUE(has_message(call.out, c.message)) << call.out;
        }
    }
}

// An open whose identification fails, lifts the block protection to try
// again and fails once more sets the block protection again: a programming
// run's version refresh leaves neither flash unprotected behind a failed open.
TEST_F(ProgramTest, AFailedOpenLeavesTheBlockProtectionSet) {
    load_old_image(1);
    ASSERT_EQ(quietly([] { return lib_bios_pfm_unprotect_flash(1, kSimCardId); }), LIB_BIOS_OK);
    ASSERT_EQ(bios_sim_fault_set("id timeout from 4"), 0);
    const auto call = captured([&] { return program_pr(0, image_path_); });
    bios_sim_faults_clear();
    EXPECT_EQ(call.result, LIB_BIOS_OK) << call.out;
    EXPECT_TRUE(has_message(call.out, "ERROR:Flash ID read Failed. Trying to unprotect flash \n"));
    EXPECT_EQ(flash_contents(0), new_image_);
    EXPECT_EQ(bios_sim_chip_status(0), 0x3C);
    EXPECT_EQ(bios_sim_chip_status(1), 0x3C);
}

// With both flashes' versions known in the process and in the cache file, a
// write of the golden flash forgets them: afterwards the new version is
// reported, not the one known before.
void ProgramTest::expect_a_write_forgets_the_known_versions(bool with_progress) {
    // Erasing forgets a flash's version in the process, where the tests
    // before this one may have left versions known.
    for (uint32_t which : {0u, 1u})
        ASSERT_EQ(quietly([&] { return lib_bios_pfm_erase_flash(which, kSimCardId); }), LIB_BIOS_OK);
    load_old_image(0);
    load_old_image(1);
    char ver[LIB_BIOS_VERSION_LEN];
    for (uint32_t which : {0u, 1u}) {
        ASSERT_EQ(quietly([&] { return lib_bios_pfm_get_version_flash(which, kSimCardId, ver); }),
                  LIB_BIOS_OK);
        ASSERT_EQ(std::string(ver), kOldVersion);
    }
    ASSERT_EQ(read_file(version_cache_path()), "PRIMARY:" + kOldVersion + "::GOLDEN:" + kOldVersion);

    ASSERT_EQ(quietly([&] {
                  return with_progress ? program_pr(1, image_path_) : program(1, 0, image_path_);
              }),
              LIB_BIOS_OK);

    EXPECT_EQ(std::string(primary_ver), kOldVersion);
    EXPECT_EQ(std::string(golden_ver), kNewVersion);
    ASSERT_EQ(lib_bios_pfm_get_version_flash(1, kSimCardId, ver), LIB_BIOS_OK);
    EXPECT_EQ(std::string(ver), kNewVersion);
    EXPECT_EQ(read_file(version_cache_path()), "PRIMARY:" + kOldVersion + "::GOLDEN:" + kNewVersion);
}

TEST_F(ProgramTest, PlainFormForgetsTheVersionsKnownBeforeIt) {
    expect_a_write_forgets_the_known_versions(false);
}

TEST_F(ProgramTest, ProgressFormForgetsTheVersionsKnownBeforeIt) {
    expect_a_write_forgets_the_known_versions(true);
}

TEST_F(ProgramTest, VersionRefreshReadsBothFlashesAsCard386WhateverCardWasProgrammed) {
    constexpr uint16_t kOtherCard = 441; // supported, and not the refresh's 386
    load_old_image(0);
    for (bool with_progress : {false, true}) {
        SCOPED_TRACE(with_progress ? "progress form" : "plain form");
        const auto call = captured([&] {
            return with_progress
                       ? lib_bios_pfm_write_flash_pr(1, kOtherCard, image_path_.c_str(), kQueue,
                                                     kRequester, kTag, 1, &progress_)
                       : lib_bios_pfm_write_flash(1, kOtherCard, 0, image_path_.c_str());
        });
        ASSERT_EQ(call.result, LIB_BIOS_OK);
        // Every context open names its flash and card: the write and the
        // check of the flash for the card programmed, the refresh for 386.
        // (The checksum summary ends without a newline, so a line may run on.)
        std::vector<std::string> opens;
        for (const std::string &line : split_lines(call.out))
            if (const size_t at = line.find(": which flash = "); at != std::string::npos)
                opens.push_back(line.substr(at + 2));
        ASSERT_GE(opens.size(), 3u);
        const std::vector<std::string> refresh(opens.end() - 2, opens.end());
        EXPECT_EQ(refresh, (std::vector<std::string>{"which flash = 0 cardid 386",
                                                     "which flash = 1 cardid 386"}));
        for (size_t i = 0; i + 2 < opens.size(); ++i)
            EXPECT_EQ(opens[i], "which flash = 1 cardid 441");
        EXPECT_EQ(std::string(primary_ver), kOldVersion);
        EXPECT_EQ(std::string(golden_ver), kNewVersion);
    }
}

// A write that fails part-way leaves a flash whose version nobody knows
// until it is read again: the process forgets it and the cache file goes
// before the first erase, so the next query reads what the flash now holds.
TEST_F(ProgramTest, AWriteThatFailsPartWayForgetsTheFlashsVersion) {
    for (const bool with_progress : {true, false}) {
        SCOPED_TRACE(with_progress ? "progress form" : "plain form");
        ASSERT_EQ(bios_sim_reset(), 0);
        // A sector erase forgets its flash's version: the process starts
        // from what both flashes hold.
        ASSERT_EQ(quietly([] { return lib_bios_erase_flash_sector(0, 1); }), LIB_BIOS_OK);
        ASSERT_EQ(quietly([] { return lib_bios_erase_flash_sector(1, 1); }), LIB_BIOS_OK);
        load_old_image(0);
        load_old_image(1);
        char ver[LIB_BIOS_VERSION_LEN] = {};
        ASSERT_EQ(quietly([&] { return lib_bios_get_version_flash(0, ver); }), LIB_BIOS_OK);
        ASSERT_EQ(quietly([&] { return lib_bios_get_version_flash(1, ver); }), LIB_BIOS_OK);
        ASSERT_EQ(std::string(ver), kOldVersion);
        ASSERT_TRUE(cache_exists());

        // Blocks 0 to 70 are programmed, the magic block's among them; the
        // erase of block 71 fails.
        ASSERT_EQ(bios_sim_fault_set("erase error from 72"), 0);
        const uint32_t result = quietly([&] {
            return with_progress ? program_pr(1, image_path_) : program(1, 0, image_path_);
        });
        bios_sim_faults_clear();
        EXPECT_EQ(result, LIB_BIOS_E_ERASE);
        EXPECT_FALSE(cache_exists());

        EXPECT_EQ(quietly([&] { return lib_bios_get_version_flash(1, ver); }), LIB_BIOS_OK);
        EXPECT_EQ(std::string(ver), kNewVersion);
        EXPECT_EQ(quietly([&] { return lib_bios_get_version_flash(0, ver); }), LIB_BIOS_OK);
        EXPECT_EQ(std::string(ver), kOldVersion);
    }
}

} // namespace
