// Checks of what stands in a flash: the magic block read through the
// controller, the checksum checked on a temporary copy of the whole flash.
// Result codes and messages of each refusal and failure, the flash left as
// it was, and no temporary file, descriptor or mapping left behind.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include "bios_image.h"
#include "check_helpers.h"
#include "sim_card.h"
#include "spi_regs.h"

namespace {

using bios_image::Bytes;
using bios_image::Defect;
using bios_image::Place;
using bios_image::Recipe;
using check::error_lines;

// ASSERT_EQ leaves only this helper when the load is refused: the test is then marked failed, but
// the caller runs on with whatever the flash held before.
void load(unsigned chip, const Bytes &image) {
    ASSERT_EQ(bios_sim_flash_load(chip, 0, image.data(), static_cast<uint32_t>(image.size())), 0);
}

// Flash addresses of the data read cycles the controller was given.
std::vector<uint32_t> read_addresses() {
    // Called without a buffer, the trace function gives the count that sizes the vector; the
    // second call fills it, and its return value sets the final size.
    std::vector<bios_sim_reg_access_t> trace(bios_sim_reg_trace(nullptr, 0));
    trace.resize(bios_sim_reg_trace(trace.data(), trace.size()));
    std::vector<uint32_t> addresses;
    // A write to the address register counts as one cycle. The filter does not look at the kind of
    // cycle, so the list means reads only while the traced code neither erases nor programs.
    for (const bios_sim_reg_access_t &a : trace)
        if (a.op == 'w' && a.offset == spi::SPI_REG_FADDR)
            addresses.push_back(a.value);
    return addresses;
}

// Adds nothing to SimCardTest; the name of its own groups these tests in one suite.
class ImageFlashCheckTest : public SimCardTest {};

TEST_F(ImageFlashCheckTest, SoundImageInEitherFlashPasses) {
    for (unsigned which : {0u, 1u}) {
        SCOPED_TRACE(which);
        // The payload differs per flash, 1 for flash 0 and 2 for flash 1. In the second pass flash
        // 0 still holds the first image, so a check that read the wrong flash would print a
        // checksum other than the expected one.
        const Bytes image = bios_image::build(bios_image::pattern_payload(which + 1));
        load(which, image);
        const Bytes other = flash_contents(1 - which);
        // A baseline taken before the call, since the test process holds descriptors of its own
        // and no fixed number could be expected.
        const size_t fds = check::open_descriptors();
        const auto [result, out] = captured([&] { return lib_bios_pfm_verify_flash(which, kSimCardId); });
        EXPECT_EQ(result, LIB_BIOS_OK);
        EXPECT_EQ(error_lines(out), "");
        EXPECT_NE(out.find("Magic string read VANTERO TORV-X86 BIOS V05.02 Date: 08/14/2015 \n"),
                  std::string::npos);
        // The expected digest is the 16 bytes the image itself stores at 0x460080. It has to be
        // printed twice, once as read and once as calculated, because the check passes when the
        // two are equal.
        EXPECT_NE(out.find("Image Checksum: 0x" + check::hex(&image[0x460080], 16) +
                           "\nCalculated Checksum: 0x" + check::hex(&image[0x460080], 16)),
                  std::string::npos);
        EXPECT_EQ(flash_contents(which), image);
        EXPECT_EQ(flash_contents(1 - which), other);
        EXPECT_EQ(check::tmp_files("bios_chksum"), std::vector<std::string>{});
        EXPECT_EQ(check::open_descriptors(), fds);
        EXPECT_EQ(check::mappings_of("bios_chksum"), 0u);
    }
}

// One check of a flash. The errors field is the full text of the error lines in the order they are
// printed, compared exactly; an empty string demands that there are none.
struct FlashCase {
    const char *name;
    Recipe recipe;
    uint32_t which;
    uint16_t card;
    uint32_t result;
    std::string errors;
};

TEST_F(ImageFlashCheckTest, FlashContentsAreJudgedLikeAnImageFile) {
    // The inner function reports first and its caller after it. Both cases in which no context can
    // be opened end with these two lines; the bad flash number puts one more line from the init in
    // front.
    const std::string init_failed =
        "[lib_bios_pfm_get_magic_string_flash] ERROR: lib bios init failed.\n"
        "[lib_bios_pfm_verify_flash] ERROR: Magic string get failed\n";
    // Card 441 in the first case takes a second supported card through the whole check. Card 389
    // is the first number past the supported run 385 to 388, so it is refused although the image
    // in the flash is sound.
    const FlashCase cases[] = {
        {"both at fallback",
         {.magic_at = Place::fallback, .checksum_at = Place::fallback},
         1,
         441,
         LIB_BIOS_OK,
         ""},
        {"no magic", {.defect = Defect::no_magic}, 0, kSimCardId, LIB_BIOS_E_MAGIC,
         "[lib_bios_pfm_verify_flash] ERROR: Magic string verify failed\n"},
        {"prefix only", {.defect = Defect::prefix_only}, 0, kSimCardId, LIB_BIOS_E_MAGIC,
         "[lib_bios_pfm_verify_flash] ERROR: Magic string verify failed\n"},
        {"bad checksum", {.defect = Defect::bad_checksum}, 1, kSimCardId, LIB_BIOS_E_CHECKSUM,
         "[lib_bios_pfm_verify_flash] ERROR: checksum check failed.\n"},
        {"unsupported card", {}, 0, 389, LIB_BIOS_E_INVALID_ARG, init_failed},
        {"no such flash", {}, 2, kSimCardId, LIB_BIOS_E_INVALID_ARG,
         "[lib_bios_pfm_init] ERROR: Invalid flash type\n" + init_failed},
    };
    for (const FlashCase &c : cases) {
        SCOPED_TRACE(c.name);
        // The payload is the same in each case, so only the recipe, the card or the flash number
        // can change the outcome.
        const Bytes image = bios_image::build(bios_image::pattern_payload(11), c.recipe);
        // Flash number 2 does not exist, so its image goes to flash 0 (2 % 2). A sound image is
        // then present, and the refusal can only come from the number.
        load(c.which % 2, image);
        const auto [result, out] = captured([&] { return lib_bios_pfm_verify_flash(c.which, c.card); });
        EXPECT_EQ(result, c.result);
        EXPECT_EQ(error_lines(out), c.errors);
        EXPECT_EQ(flash_contents(c.which % 2), image);
        EXPECT_EQ(check::tmp_files("bios_chksum"), std::vector<std::string>{});
    }
}

// Nothing is loaded, so the check meets the flash as the fixture sets it up. The read itself
// succeeds, which is why the result is the magic code and not a read failure.
TEST_F(ImageFlashCheckTest, ErasedFlashHasNoMagic) {
    const auto [result, out] = captured([] { return lib_bios_pfm_verify_flash(0, kSimCardId); });
    EXPECT_EQ(result, LIB_BIOS_E_MAGIC);
    EXPECT_EQ(error_lines(out), "[lib_bios_pfm_verify_flash] ERROR: Magic string verify failed\n");
}

// When the first block cannot be read the check stops there: reading the
// fallback block instead could pass a flash whose own block is unknown.
TEST_F(ImageFlashCheckTest, UnreadableFirstMagicBlockFailsWithoutTryingTheFallback) {
    // The fallback place holds a matching magic block, so a check that went on after the failed
    // read would find it and get past the magic step.
    load(0, bios_image::build(bios_image::fill_payload(0xFF), {.magic_at = Place::fallback}));
    ASSERT_EQ(bios_sim_fault_set("read error at 1"), 0);
    bios_sim_reg_trace_start(100000);
    const auto [result, out] = captured([] { return lib_bios_pfm_verify_flash(0, kSimCardId); });
    EXPECT_EQ(result, LIB_BIOS_E_SPI_CYCLE);
    const std::vector<uint32_t> reads = read_addresses();
    // Exactly one read at the first place also rules out a retry, and none at 0x450000 shows that
    // the fallback was left alone.
    EXPECT_EQ(std::count(reads.begin(), reads.end(), 0x460000u), 1);
    EXPECT_EQ(std::count(reads.begin(), reads.end(), 0x450000u), 0);
    const std::string errors = error_lines(out);
    EXPECT_NE(errors.find("[lib_bios_pfm_verify_flash] ERROR: Magic string get failed\n"),
              std::string::npos);
    // No error may speak of the checksum: the check has to end before the flash is copied.
    EXPECT_EQ(errors.find("checksum"), std::string::npos);
}

TEST_F(ImageFlashCheckTest, FailedCopyOfTheFlashEndsTheCheck) {
    load(0, bios_image::build(bios_image::pattern_payload(5)));
    // Read cycle 1 is the magic block; cycle 100 is chunk 98 of the copy.
    ASSERT_EQ(bios_sim_fault_set("read error at 100"), 0);
    const auto [result, out] = captured([] { return lib_bios_pfm_verify_flash(0, kSimCardId); });
    // A failed cycle during the copy comes back as a read failure, while the same kind of failure
    // in the magic block is passed on as LIB_BIOS_E_SPI_CYCLE.
    EXPECT_EQ(result, LIB_BIOS_E_READ);
    // The copy reads 64 bytes per cycle and starts with cycle 2, so cycle 100 is chunk 98 counted
    // from zero, and 98 * 64 = 6272 = 0x1880.
    EXPECT_NE(check::shortened(out).find("[lib_bios_spi_read_flash] Failed to read data @ 0x1880\n"),
              std::string::npos);
    const std::string errors = error_lines(out);
    EXPECT_NE(errors.find("[lib_bios_pfm_read_flash] ERROR: SPI read flash failed.\n"
                          "[lib_bios_pfm_verify_flash] ERROR: checksum check failed.\n"),
              std::string::npos)
        << errors;
    EXPECT_EQ(check::tmp_files("bios_chksum"), std::vector<std::string>{});
}

// The copy can take all but the flash's last byte: its last write() is
// short, and the check ends with the copy's failure, never judging a copy
// that lacks a byte.
TEST_F(ImageFlashCheckTest, AShortWriteOfTheCopyEndsTheCheck) {
    load(0, bios_image::build(bios_image::pattern_payload(5)));
    uint32_t result = 0;
    std::string out;
    {
        check::FileSizeLimit limit(LIB_BIOS_FLASH_SIZE - 1);
        const auto call = captured([] { return lib_bios_pfm_verify_checksum_flash(0, kSimCardId); });
        result = call.result;
        out = call.out;
    }
    EXPECT_EQ(result, LIB_BIOS_E_FILE_WRITE);
    EXPECT_NE(check::shortened(out).find("[lib_bios_spi_read_flash] Failed to write data to "),
              std::string::npos)
        << check::shortened(out);
    EXPECT_EQ(check::tmp_files("bios_chksum"), std::vector<std::string>{});
}

TEST_F(ImageFlashCheckTest, ContextThatCannotBeOpenedForTheCopyEndsTheCheck) {
    load(0, bios_image::build(bios_image::pattern_payload(5)));
    // The copy's context is the check's only one: its first page cannot be mapped.
    ASSERT_EQ(bios_sim_fault_set("devmem map at 1"), 0);
    // The checksum step is called directly. The whole check opens a context for the magic block
    // first, and the fault would strike there instead of at the copy.
    const auto [result, out] = captured([] { return lib_bios_pfm_verify_checksum_flash(0, kSimCardId); });
    EXPECT_EQ(result, LIB_BIOS_E_MMAP);
    EXPECT_NE(error_lines(out).find("[lib_bios_pfm_read_flash] ERROR: lib bios init failed.\n"),
              std::string::npos);
    EXPECT_EQ(check::tmp_files("bios_chksum"), std::vector<std::string>{});
}

TEST_F(ImageFlashCheckTest, ChecksumOfTheFlashIsRefusedWhenWrong) {
    const Bytes image =
        bios_image::build(bios_image::fill_payload(0x00), {.defect = Defect::bad_checksum});
    load(1, image);
    // Without the magic step in front, the stored checksum alone decides the result.
    const auto [result, out] = captured([] { return lib_bios_pfm_verify_checksum_flash(1, kSimCardId); });
    EXPECT_EQ(result, LIB_BIOS_E_CHECKSUM);
    EXPECT_EQ(count_of(out, "Image checksum read"), 2u);
    EXPECT_EQ(flash_contents(1), image);
    EXPECT_EQ(check::tmp_files("bios_chksum"), std::vector<std::string>{});
}

// The flash copy has no name: names standing where it once went are no
// obstacle, and stay as they are.
TEST_F(ImageFlashCheckTest, NamesTakenWhereTheFlashCopyOnceWentAreNoObstacle) {
    load(0, bios_image::build(bios_image::pattern_payload(5)));
    check::TakenTmpNames taken("bios_chksum");
    const auto [result, out] = captured([] { return lib_bios_pfm_verify_checksum_flash(0, kSimCardId); });
    EXPECT_EQ(result, LIB_BIOS_OK);
    EXPECT_EQ(read_file(check::tmp_name("bios_chksum")), "taken");
    EXPECT_EQ(read_file(check::tmp_name("bios_chksum") + ".100"), "taken");
}

// A link standing at the copy's name is neither followed nor removed; the
// copy goes to a name with a suffix and is removed afterwards.
TEST_F(ImageFlashCheckTest, LinkAtTheCopysNameIsNotFollowed) {
    load(0, bios_image::build(bios_image::pattern_payload(5)));
    const std::string victim = test_path("victim");
    // Bytes written through the link would land in this file and replace the text, which is read
    // back below.
    write_file(victim, "keep me");
    const std::string link = check::tmp_name("bios_chksum");
    ASSERT_EQ(symlink(victim.c_str(), link.c_str()), 0);
    const auto [result, out] = captured([] { return lib_bios_pfm_verify_checksum_flash(0, kSimCardId); });
    struct stat st {};
    // lstat describes the link itself; stat would follow it to the victim and S_ISLNK would be
    // false even with the link in place.
    const bool link_kept = lstat(link.c_str(), &st) == 0 && S_ISLNK(st.st_mode);
    // The names are listed before the unlink below, which keeps the link from outliving the test
    // but would also take it off the list.
    const std::vector<std::string> left = check::tmp_files("bios_chksum");
    unlink(link.c_str());
    EXPECT_EQ(result, LIB_BIOS_OK);
    EXPECT_EQ(read_file(victim), "keep me");
    EXPECT_TRUE(link_kept);
    // The one name left is the link itself, for process 1234 bios_chksum.1234; a copy left behind
    // would add a second entry.
    EXPECT_EQ(left, std::vector<std::string>{"bios_chksum." + std::to_string(getpid())});
}

} // namespace
