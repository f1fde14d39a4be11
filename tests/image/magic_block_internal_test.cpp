// The magic block: where it is read from (file and flash), when it passes,
// and the version string made from it.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <string>

#include "bios_image.h"
#include "check_helpers.h"
#include "lib_bios_torv_x86.h"
#include "sim_card.h"

namespace {

using bios_image::Bytes;
using bios_image::Place;
using check::shortened;

using Block = std::array<char, 57>;

// At most 56 bytes are copied into a zeroed array of 57, so the last byte is always NUL and
// shorter text is padded with NULs. The copy goes by size, so NUL bytes inside the text survive.
Block block_of(const std::string &text) {
    Block block{};
    std::memcpy(block.data(), text.data(), std::min(text.size(), size_t{56}));
    return block;
}

struct VersionCase {
    std::string block; // may hold NUL bytes
    std::string version;
};

TEST(MagicBlockVersion, VersionStringIsTakenFromTheFields) {
    using namespace std::string_literals;
    // The version fields are two bytes each at 23 and 26; the date fields are two bytes at 35 and
    // 38 and four at 41. In the second case bytes 23 and 24 are " 5" and 26 and 27 are " 2", which
    // gives "v 5. 2"; the dot, brackets and slashes come from the function, not from the block.
    const VersionCase cases[] = {
        {bios_image::magic_block("05.02", "08/14/2015"), "v05.02(08/14/2015)"},
        // Characters are copied as they stand, separators not looked at.
        {"VANTERO TORV-X86 BIOS V 5x 2 Date:  8-14-2015 extra text", "v 5. 2( 8/14/2015)"},
        // A field ends at a NUL byte inside it.
        {bios_image::magic_block("0\0.02"s, "08/\0\0/20\0\0"s), "v0.02(08//20)"},
        {std::string(56, '\0'), "v.(//)"},
    };
    for (const VersionCase &c : cases) {
        SCOPED_TRACE(c.version);
        const Block block = block_of(c.block);
        char version[LIB_BIOS_VERSION_LEN];
        // The buffer starts without a NUL, so the string comparison below holds only if the
        // function ends its result itself.
        std::memset(version, 'x', sizeof version);
        // captured() returns the lambda's value along with the output. The function under test
        // returns nothing, so the lambda gives a plain 0u and only the output is used.
        const auto [result, out] = captured([&] {
            lib_bios_pfm_get_ver_from_magic_string(block.data(), version);
            return 0u;
        });
        EXPECT_EQ(std::string(version), c.version);
        EXPECT_EQ(shortened(out),
                  "[lib_bios_pfm_get_ver_from_magic_string] Ver :" + c.version + ": \n");
    }
}

TEST(MagicBlockVerify, OnlyTheWholeMagicStringOnASupportedCardPasses) {
    const Block sound = block_of(bios_image::magic_block("05.02", "08/14/2015"));
    for (uint16_t card : {385, 386, 387, 388, 395, 405, 407, 410, 427, 440, 441, 442})
        EXPECT_EQ(lib_bios_pfm_magic_string_verify(sound.data(), card), LIB_BIOS_OK) << card;
    // The block is sound, so the card alone causes the refusal. 384, 389 and 443 lie directly
    // beside supported numbers; 0 and 0xFFFF are the ends of the 16-bit range.
    for (uint16_t card : {0, 384, 389, 443, 0xFFFF})
        EXPECT_EQ(lib_bios_pfm_magic_string_verify(sound.data(), card), LIB_BIOS_E_INVALID_ARG)
            << card;
    // Each text misses in one way: a byte short, another platform, lower case, empty, or shifted
    // by a leading space. The last shows that the string is compared at byte 0 and not searched
    // for.
    for (const char *text : {"VANTERO TORV-X86 BIO", "VANTERO TORV-ARM BIOS", "vantero torv-x86 bios",
                             "", " VANTERO TORV-X86 BIOS"})
        EXPECT_EQ(lib_bios_pfm_magic_string_verify(block_of(text).data(), kSimCardId),
                  LIB_BIOS_E_MAGIC)
            << text;
    // Only the first 21 bytes count.
    EXPECT_EQ(lib_bios_pfm_magic_string_verify(block_of("VANTERO TORV-X86 BIOSanything").data(),
                                               kSimCardId),
              LIB_BIOS_OK);
}

class MagicBlockFlashTest : public SimCardTest {};

TEST_F(MagicBlockFlashTest, BlockIsReadFromTheFirstPlaceOrTheFallback) {
    for (Place place : {Place::first, Place::fallback}) {
        const Bytes image = bios_image::build(bios_image::fill_payload(0xFF),
                                              {.version = "12.34", .magic_at = place});
        ASSERT_EQ(bios_sim_flash_load(1, 0, image.data(), bios_image::kImageSize), 0);
        Block block;
        block.fill('x');
        const auto [result, out] =
            captured([&] {
            const CardLock hold;
            return lib_bios_pfm_get_magic_string_flash(hold, Flash::Golden, kSimCardId, block.data());
        });
        EXPECT_EQ(result, LIB_BIOS_OK);
        EXPECT_EQ(std::string(block.data(), 56), bios_image::magic_block("12.34", "08/14/2015"));
        EXPECT_EQ(block[56], 'x'); // 56 bytes written, no more
        EXPECT_NE(out.find("Magic string read VANTERO TORV-X86 BIOS V12.34 Date: 08/14/2015 \n"),
                  std::string::npos);
    }
}

TEST_F(MagicBlockFlashTest, FailedReadLeavesTheBlockZeroed) {
    ASSERT_EQ(bios_sim_fault_set("read timeout"), 0);
    Block block;
    block.fill('x');
    const auto [result, out] =
        captured([&] {
            const CardLock hold;
            return lib_bios_pfm_get_magic_string_flash(hold, Flash::Primary, kSimCardId, block.data());
        });
    EXPECT_EQ(result, LIB_BIOS_E_SPI_CYCLE);
    EXPECT_EQ(std::string(block.data(), 56), std::string(56, '\0'));
    EXPECT_EQ(out.find("Magic string read"), std::string::npos);
}

TEST_F(MagicBlockFlashTest, FailedFallbackReadLeavesTheBlockZeroed) {
    const Bytes image =
        bios_image::build(bios_image::fill_payload(0xFF), {.magic_at = Place::fallback});
    ASSERT_EQ(bios_sim_flash_load(0, 0, image.data(), bios_image::kImageSize), 0);
    ASSERT_EQ(bios_sim_fault_set("read error at 2"), 0);
    Block block;
    block.fill('x');
    const auto [result, out] =
        captured([&] {
            const CardLock hold;
            return lib_bios_pfm_get_magic_string_flash(hold, Flash::Primary, kSimCardId, block.data());
        });
    EXPECT_EQ(result, LIB_BIOS_E_SPI_CYCLE);
    EXPECT_EQ(std::string(block.data(), 56), std::string(56, '\0'));
}

class MagicBlockFileTest : public SimCardTest {};

TEST_F(MagicBlockFileTest, BlockOfAFileIsReadFromTheFirstPlaceOrTheFallback) {
    for (Place place : {Place::first, Place::fallback}) {
        // Both passes use the same path, so the second image replaces the first and its first
        // place holds only fill bytes.
        const std::string path = test_path("image.bin");
        bios_image::save_file(bios_image::build(bios_image::fill_payload(0xFF),
                                                {.date = "01/02/2030", .magic_at = place}),
                              path);
        Block block;
        block.fill('x');
        const auto [result, out] =
            captured([&] { return lib_bios_pfm_get_magic_string(kSimCardId, path.c_str(), block.data()); });
        EXPECT_EQ(result, LIB_BIOS_OK);
        EXPECT_EQ(std::string(block.data(), 56), bios_image::magic_block("05.02", "01/02/2030"));
        EXPECT_EQ(shortened(out), "[lib_bios_pfm_get_magic_string] Magic string read VANTERO "
                                  "TORV-X86 BIOS V05.02 Date: 01/02/2030 \n");
    }
}

TEST_F(MagicBlockFileTest, BlockOfAWrongSizeFileIsNotRead) {
    const std::string path = test_path("image.bin");
    // 0x460100 bytes (4587776) still hold the whole magic block, which ends at 0x460038, and the
    // checksum field up to 0x460090. Only the size can therefore be the ground for refusing the
    // file.
    bios_image::save_file(bios_image::build(bios_image::fill_payload(0xFF), {.size = 0x460100}),
                          path);
    Block block;
    block.fill('x');
    const auto [result, out] =
        captured([&] { return lib_bios_pfm_get_magic_string(kSimCardId, path.c_str(), block.data()); });
    EXPECT_EQ(result, LIB_BIOS_E_FILE_SIZE);
    // The comparison is exact, so it also shows that no magic string was printed.
    EXPECT_EQ(shortened(out), "[lib_bios_pfm_file_size_check] ERROR: Size mismatch for " + path +
                                  " expected 8388608 got 4587776");
}

} // namespace
