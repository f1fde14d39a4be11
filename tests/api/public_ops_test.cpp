// The public flash operations: the card id is asked for first, the entry is
// logged, and without a card id no flash is touched; with one, the request
// reaches the platform operation and its result comes back unchanged.
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <regex>
#include <string>
#include <sys/stat.h>
#include <utility>
#include <vector>

#include "bios_image.h"
#include "sim_card.h"

namespace {

// The same index names the golden flash both as the library's selector and as the simulator's chip
// number, so tests can load a flash with one and operate on it with the other.
constexpr uint32_t kGolden = 1;
// 0x3C covers bits 2 to 5. Tests mask the status with it so that the remaining bits cannot affect
// a comparison.
constexpr uint8_t kBlockProtect = 0x3C; // block-protect bits of a chip's status register

class PublicOpsTest : public SimCardTest {};

// "<file>:<function>:<line>: <message>" lines as "<file>:<function>: <message>",
// so expectations do not depend on line numbers.
std::vector<std::string> log_lines(const std::string &out) {
    // Two colon-free fields must precede the digits, so "lib_bios_trans.cpp:lib_bios_checksum:42:
    // Enter which = 1" becomes "lib_bios_trans.cpp:lib_bios_checksum: Enter which = 1". A line of
    // another shape passes through unchanged. Being static, the pattern is compiled once.
    static const std::regex line_number("^([^:\n]+:[^:\n]+):[0-9]+: ");
    std::vector<std::string> lines;
    for (const std::string &line : split_lines(out))
        lines.push_back(std::regex_replace(line, line_number, "$1: "));
    return lines;
}

// With no buffer to fill, these two ask the simulator for the count alone.
size_t fpga_write_count() { return bios_sim_fpga_writes(nullptr, 0); }
size_t reg_access_count() { return bios_sim_reg_trace(nullptr, 0); }

bool exists(const std::string &path) {
    struct stat st {};
    return stat(path.c_str(), &st) == 0;
}

struct Operation {
    const char *name;
    // Lines the operation logs itself before its last " What's my card id ?"
    // (with "%P" standing for the file path it was given).
    std::vector<std::string> entry;
    // Selectors and output buffers live inside each lambda, so the result code is all that comes
    // back. Operations that need no file ignore the path.
    std::function<uint32_t(const std::string &path)> call;
};

const std::string kEnterGolden = "Enter which = 1";

// Each name must match the function exactly, because the test builds the expected log prefix from
// it. The order of the entry lines matters too, as the whole log is compared as a sequence.
std::vector<Operation> operations() {
    return {
        {"lib_bios_get_flash_id",
         {kEnterGolden},
         [](const std::string &) {
             uint32_t id[3] = {};
             return lib_bios_get_flash_id(kGolden, id);
         }},
        {"lib_bios_read_flash",
         {"Enter which = 1 file = %P"},
         [](const std::string &path) { return lib_bios_read_flash(kGolden, 0, path.c_str()); }},
        {"lib_bios_write_flash",
         {kEnterGolden},
         [](const std::string &path) { return lib_bios_write_flash(kGolden, 0, path.c_str()); }},
        {"lib_bios_write_digsig",
         {kEnterGolden},
         [](const std::string &) { return lib_bios_write_digsig(kGolden); }},
        {"lib_bios_read_flash_offset",
         {kEnterGolden},
         [](const std::string &) {
             uint8_t buf[16] = {};
             return lib_bios_read_flash_offset(kGolden, 0x100, buf, sizeof buf);
         }},
        {"lib_bios_write_flash_pr",
         {kEnterGolden, "card=0 ", " What's my card id ?"},
         [](const std::string &path) {
             lib_bios_progress_t progress{0, 100, 0};
             return lib_bios_write_flash_pr(kGolden, path.c_str(), 7, {0x10, 0x20}, 3, 0,
                                            &progress);
         }},
        {"lib_bios_erase_flash",
         {kEnterGolden},
         [](const std::string &) { return lib_bios_erase_flash(kGolden); }},
        {"lib_bios_verify_file",
         {"Enter file = %P"},
         [](const std::string &path) { return lib_bios_verify_file(path.c_str()); }},
        {"lib_bios_verify_flash",
         {kEnterGolden},
         [](const std::string &) { return lib_bios_verify_flash(kGolden); }},
        {"lib_bios_protect_flash",
         {kEnterGolden},
         [](const std::string &) { return lib_bios_protect_flash(kGolden); }},
        {"lib_bios_unprotect_flash",
         {kEnterGolden},
         [](const std::string &) { return lib_bios_unprotect_flash(kGolden); }},
        {"lib_bios_check_protection",
         {kEnterGolden},
         [](const std::string &) {
             uint32_t status = 0;
             return lib_bios_check_protection(kGolden, &status);
         }},
        {"lib_bios_get_version_img",
         {"Enter file = %P"},
         [](const std::string &path) {
             char ver[LIB_BIOS_VERSION_LEN] = {};
             return lib_bios_get_version_img(path.c_str(), ver);
         }},
        {"lib_bios_get_version_flash",
         {},
         [](const std::string &) {
             char ver[LIB_BIOS_VERSION_LEN] = {};
             return lib_bios_get_version_flash(kGolden, ver);
         }},
        {"lib_bios_checksum",
         {kEnterGolden},
         [](const std::string &) { return lib_bios_checksum(kGolden); }},
        {"lib_bios_erase_flash_sector",
         {kEnterGolden},
         [](const std::string &) { return lib_bios_erase_flash_sector(kGolden, 3); }},
        {"lib_bios_write_flash_value",
         {kEnterGolden},
         [](const std::string &) { return lib_bios_write_flash_value(kGolden, 0x40, 0x12345678); }},
        {"lib_bios_compare_region",
         {kEnterGolden},
         [](const std::string &path) {
             return lib_bios_compare_region(kGolden, 0, 0xFF, path.c_str());
         }},
    };
}

// How the card id goes missing, and what the platform call logs about it.
struct MissingCardId {
    const char *how;
    // Returns nothing, as ASSERT_EQ inside the lambdas requires.
    std::function<void()> arrange;
    std::vector<std::string> platform_lines;
};

// In the first case reading the record fails and the platform logs it. In the second the read
// works but yields 0, which must count as no card id although the platform logs nothing.
std::vector<MissingCardId> missing_card_ids() {
    return {
        {"card record unavailable",
         [] { ASSERT_EQ(bios_sim_fault_set("card_record fail"), 0); },
         {"lib_bios_utils_card.cpp:lib_bios_get_sw_card_id: "
          "inv_read_card_record failed to get module information"}},
        {"card id 0", [] { ASSERT_EQ(bios_sim_config_set("card_id", "0"), 0); }, {}},
    };
}

// Runs every operation under both causes, 2 x 18 combinations, and expects the same refusal from
// each.
TEST_F(PublicOpsTest, WithoutACardIdEveryOperationStopsBeforeTouchingTheCard) {
    const std::string path = test_path("image.bin");
    // The image is well formed, so a refusal cannot be blamed on the file.
    bios_image::save_file(bios_image::build(bios_image::fill_payload(0x5A)), path);
    const std::string out_path = test_path("out.bin");

    for (const MissingCardId &missing : missing_card_ids()) {
        for (const Operation &op : operations()) {
            SCOPED_TRACE(testing::Message() << missing.how << ", " << op.name);
            // The reset has to come before the cause is arranged. It also clears what the previous
            // round left: the card id 0 case expects no platform line, so the record fault of the
            // first case must be gone by then.
            ASSERT_EQ(bios_sim_reset(), 0);
            missing.arrange();
            // Tracing starts after the arrangement, so the accesses counted below are those of the
            // operation.
            bios_sim_reg_trace_start(1024);
            // lib_bios_read_flash writes its file while the others read theirs, so it gets a path
            // where nothing exists yet. Making a std::string of the name compares the text and not
            // the pointers.
            const std::string &given =
                op.name == std::string("lib_bios_read_flash") ? out_path : path;

            const auto call = captured([&] { return op.call(given); });

            EXPECT_EQ(call.result, LIB_BIOS_E_NO_CARD_ID);
            // The platform's lines come first because the card id is asked for before the
            // operation logs its entry.
            std::vector<std::string> expected = missing.platform_lines;
            const std::string own = std::string("lib_bios_trans.cpp:") + op.name + ": ";
            // The line is taken by value, since the placeholder is replaced in it. For "Enter file
            // = %P" the match is at index 13 and its two characters give way to the path.
            for (std::string line : op.entry) {
                if (const size_t at = line.find("%P"); at != std::string::npos)
                    line.replace(at, 2, given);
                expected.push_back(own + line);
            }
            // This line closes every expected list. lib_bios_write_flash_pr already has the
            // question among its entry lines, so it is expected to log four lines with the
            // question twice.
            expected.push_back(own + " What's my card id ?");
            // Comparing whole vectors also catches a surplus, missing or reordered line.
            EXPECT_EQ(log_lines(call.out), expected) << call.out;
            EXPECT_EQ(fpga_write_count(), 0u);
            EXPECT_EQ(reg_access_count(), 0u);
            EXPECT_EQ(bios_sim_ipcx_count(), 0u);
            // Only lib_bios_read_flash is ever given this path, so the file would exist only if
            // that operation had created it before noticing the missing card id.
            EXPECT_FALSE(exists(out_path));
        }
    }
}

// The result code is the one a missing card id gives, so the log has to tell the cases apart: here
// the " What's my card id ?" line of the test above is absent.
TEST_F(PublicOpsTest, WritingASignatureIsRefusedOnAKnownCardWithOnlyTheEntryLogged) {
    const auto call = captured([] { return lib_bios_write_digsig(0); });
    EXPECT_EQ(call.result, LIB_BIOS_E_NO_CARD_ID);
    EXPECT_EQ(
        log_lines(call.out),
        std::vector<std::string>{"lib_bios_trans.cpp:lib_bios_write_digsig: Enter which = 0"});
    EXPECT_EQ(fpga_write_count(), 0u);
}

TEST_F(PublicOpsTest, SignatureCheckOfAnImageIsRefusedWithoutAskingOrLogging) {
    // With the record unreadable, a request for the card id would leave a platform line in the
    // output. The empty output below therefore shows that none was made.
    ASSERT_EQ(bios_sim_fault_set("card_record fail"), 0);
    for (const std::pair<uint32_t, uint32_t> &args :
         {std::pair<uint32_t, uint32_t>{0, 0}, {0xFFFFFFFF, 12345}}) {
        const auto call =
            captured([&] { return lib_bios_digital_signature_img(args.first, args.second); });
        EXPECT_EQ(call.result, 0xFFFFFFFFu);
        EXPECT_EQ(call.out, "");
    }
}

TEST_F(PublicOpsTest, TheSelectorIsPassedThroughForThePlatformToRefuse) {
    // The sevens are a marker: if id[0] still holds 7 afterwards, the refused call did not write
    // there.
    uint32_t id[3] = {7, 7, 7};
    const auto call = captured([&] { return lib_bios_get_flash_id(5, id); });
    EXPECT_EQ(call.result, LIB_BIOS_E_INVALID_ARG);
    const std::vector<std::string> lines = log_lines(call.out);
    // Calling front() on an empty vector is undefined, so the test stops here if nothing was
    // logged. Only the first line is compared, which leaves room for lines the platform adds when
    // it refuses the selector.
    ASSERT_FALSE(lines.empty());
    EXPECT_EQ(lines.front(), "lib_bios_trans.cpp:lib_bios_get_flash_id: Enter which = 5");
    EXPECT_EQ(id[0], 7u);
}

// The two flashes differ in the first and second id values, so answering for the wrong one fails.
// Both calls share one buffer, which the second must overwrite.
TEST_F(PublicOpsTest, FlashIdentificationOfEachFlash) {
    uint32_t id[3] = {};
    ASSERT_EQ(quietly([&] { return lib_bios_get_flash_id(0, id); }), LIB_BIOS_OK);
    EXPECT_EQ(std::vector<uint32_t>(id, id + 3), (std::vector<uint32_t>{0xA5, 0x20, 0x17}));
    ASSERT_EQ(quietly([&] { return lib_bios_get_flash_id(1, id); }), LIB_BIOS_OK);
    EXPECT_EQ(std::vector<uint32_t>(id, id + 3), (std::vector<uint32_t>{0x5A, 0x40, 0x17}));
}

TEST_F(PublicOpsTest, ReadingAtAnOffsetReturnsThatFlashsBytes) {
    const std::vector<uint8_t> golden = {1, 2, 3, 4, 5, 6, 7, 8};
    // Only flash 1 gets these bytes. The later read of flash 0 at the same offset must replace all
    // eight of them in the shared buffer with 0xFF, the erased value.
    ASSERT_EQ(bios_sim_flash_load(1, 0x12340, golden.data(), golden.size()), 0);
    std::vector<uint8_t> buf(golden.size());
    const auto read_at = [&](uint32_t which) {
        return quietly(
            [&] { return lib_bios_read_flash_offset(which, 0x12340, buf.data(), buf.size()); });
    };
    ASSERT_EQ(read_at(1), LIB_BIOS_OK);
    EXPECT_EQ(buf, golden);
    ASSERT_EQ(read_at(0), LIB_BIOS_OK);
    EXPECT_EQ(buf, std::vector<uint8_t>(golden.size(), 0xFF));
}

TEST_F(PublicOpsTest, SectorEraseAndValueWriteReachTheChosenFlashOnly) {
    // Blocks 2 and 3 (sectors 3 and 4) of both flashes hold zeros.
    const std::vector<uint8_t> zeros(0x20000, 0x00);
    for (unsigned chip : {0u, 1u})
        ASSERT_EQ(bios_sim_flash_load(chip, 0x20000, zeros.data(), zeros.size()), 0);
    // Reads one 64 KiB block through the simulator and not the library, so the library's own read
    // path cannot hide a wrong erase.
    const auto block_is = [](unsigned chip, uint32_t at, uint8_t value) {
        std::vector<uint8_t> block(0x10000);
        bios_sim_flash_read(chip, at, block.data(), block.size());
        return block == std::vector<uint8_t>(block.size(), value);
    };

    // Sector numbers are one ahead of block numbers: sector 3 starts at (3 - 1) * 0x10000 =
    // 0x20000. The next block and the same block of the other flash must keep their zeros.
    ASSERT_EQ(quietly([] { return lib_bios_erase_flash_sector(1, 3); }), LIB_BIOS_OK);
    EXPECT_TRUE(block_is(1, 0x20000, 0xFF));
    EXPECT_TRUE(block_is(1, 0x30000, 0x00));
    EXPECT_TRUE(block_is(0, 0x20000, 0x00));

    // The target lies in the block that still holds zeros. Programming flash can only turn ones
    // into zeros, so 0x11223344 can appear there only if the block is erased first.
    ASSERT_EQ(quietly([] { return lib_bios_write_flash_value(1, 0x30010, 0x11223344); }),
              LIB_BIOS_OK);
    uint8_t word[4] = {};
    bios_sim_flash_read(1, 0x30010, word, sizeof word);
    uint32_t value = 0;
    // The four bytes are compared in the host's byte order, so a little-endian host expects 44 33
    // 22 11 in the flash.
    std::memcpy(&value, word, sizeof value);
    EXPECT_EQ(value, 0x11223344u);
    EXPECT_TRUE(no_program_or_erase_ignored());
}

TEST_F(PublicOpsTest, ImageFileChecksAndVersionOfAnImage) {
    bios_image::Recipe recipe;
    recipe.version = "07.11";
    recipe.date = "03/02/2019";
    const std::string good = test_path("good.bin");
    bios_image::save_file(bios_image::build(bios_image::pattern_payload(3), recipe), good);
    // Payload, version and date stay the same as in the good image, so the defect alone accounts
    // for the different result.
    recipe.defect = bios_image::Defect::bad_checksum;
    const std::string bad = test_path("bad.bin");
    bios_image::save_file(bios_image::build(bios_image::pattern_payload(3), recipe), bad);

    EXPECT_EQ(quietly([&] { return lib_bios_verify_file(good.c_str()); }), LIB_BIOS_OK);
    EXPECT_EQ(quietly([&] { return lib_bios_verify_file(bad.c_str()); }), LIB_BIOS_E_CHECKSUM);
    char ver[LIB_BIOS_VERSION_LEN] = {};
    ASSERT_EQ(quietly([&] { return lib_bios_get_version_img(good.c_str(), ver); }), LIB_BIOS_OK);
    EXPECT_STREQ(ver, "v07.11(03/02/2019)");
}

TEST_F(PublicOpsTest, FlashChecksOfEachFlash) {
    const bios_image::Bytes image = bios_image::build(bios_image::pattern_payload(9));
    ASSERT_EQ(bios_sim_flash_load(1, 0, image.data(), image.size()), 0);

    EXPECT_EQ(quietly([] { return lib_bios_verify_flash(1); }), LIB_BIOS_OK);
    EXPECT_EQ(quietly([] { return lib_bios_checksum(1); }), LIB_BIOS_OK);
    // Nothing was loaded into flash 0, and the two checks report that differently: verification
    // stops at the magic, while the checksum operation reports a bad sum.
    EXPECT_EQ(quietly([] { return lib_bios_verify_flash(0); }), LIB_BIOS_E_MAGIC);
    EXPECT_EQ(quietly([] { return lib_bios_checksum(0); }), LIB_BIOS_E_CHECKSUM);
}

TEST_F(PublicOpsTest, ProtectionIsSetClearedAndReported) {
    // A value that is neither 0 nor 1 shows that the first check really stores its answer.
    uint32_t status = 0xDEAD;
    // Clearing comes first so that the later protect call has to change the bits, whatever state
    // the chip started in.
    ASSERT_EQ(quietly([] { return lib_bios_unprotect_flash(1); }), LIB_BIOS_OK);
    EXPECT_EQ(bios_sim_chip_status(1) & kBlockProtect, 0x00);
    ASSERT_EQ(quietly([&] { return lib_bios_check_protection(1, &status); }), LIB_BIOS_OK);
    EXPECT_EQ(status, 0u);
    ASSERT_EQ(quietly([] { return lib_bios_protect_flash(1); }), LIB_BIOS_OK);
    EXPECT_EQ(bios_sim_chip_status(1) & kBlockProtect, kBlockProtect);
    ASSERT_EQ(quietly([&] { return lib_bios_check_protection(1, &status); }), LIB_BIOS_OK);
    EXPECT_EQ(status, 1u);
}

TEST_F(PublicOpsTest, ReadFlashAndCompareRegionWithTheFile) {
    const bios_image::Bytes image = bios_image::build(bios_image::pattern_payload(5));
    ASSERT_EQ(bios_sim_flash_load(0, 0, image.data(), image.size()), 0);
    const std::string copy = test_path("copy.bin");
    const std::string region = test_path("region.bin");
    // The iterator range excludes 0x2000 while the region below includes its end, 0x1FFF. Both
    // describe the same 0x1000 bytes.
    bios_image::save_file(bios_image::Bytes(image.begin() + 0x1000, image.begin() + 0x2000),
                          region);

    ASSERT_EQ(quietly([&] { return lib_bios_read_flash(0, 0, copy.c_str()); }), LIB_BIOS_OK);
    EXPECT_EQ(bios_image::load_file(copy), image);
    EXPECT_EQ(quietly([&] { return lib_bios_compare_region(0, 0x1000, 0x1FFF, region.c_str()); }),
              LIB_BIOS_OK);
    // Flash 1 was never loaded, so the region cannot match. Any failure code is accepted.
    EXPECT_NE(quietly([&] { return lib_bios_compare_region(1, 0x1000, 0x1FFF, region.c_str()); }),
              LIB_BIOS_OK);
}

} // namespace
