// The version string of an image file: built from its magic block, and the
// failures that leave the caller's buffer empty.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

#include "bios_image.h"
#include "sim_card.h"

namespace {

using bios_image::Defect;
using bios_image::Place;
using bios_image::Recipe;

class VersionImgTest : public SimCardTest {
protected:
    // Every call saves under the same name, so in the table test each image replaces the one
    // before; use the returned path before building the next.
    std::string image_file(const Recipe &recipe) {
        const std::string path = test_path("image.bin");
        bios_image::save_file(bios_image::build(bios_image::fill_payload(0xFF), recipe), path);
        return path;
    }
};

// One row of the table below. `version` is the text expected and also, through its length, the
// point from which the buffer must be NUL; a failing row leaves it empty, so there the check
// covers the whole buffer.
struct ImgCase {
    std::string name;
    Recipe recipe;
    uint16_t card;
    uint32_t result;
    std::string version;
};

TEST_F(VersionImgTest, VersionOfAnImageFile) {
    const ImgCase cases[] = {
        {"first place", {.version = "05.02", .date = "08/14/2015"}, kSimCardId, LIB_BIOS_OK,
         "v05.02(08/14/2015)"},
        {"fallback place", {.version = "12.34", .date = "01/02/2021", .magic_at = Place::fallback},
         442, LIB_BIOS_OK, "v12.34(01/02/2021)"},
        // The version needs no checksum; the image is not validated beyond its magic string.
        {"bad checksum", {.defect = Defect::bad_checksum}, kSimCardId, LIB_BIOS_OK,
         "v05.02(08/14/2015)"},
        {"no magic block", {.defect = Defect::no_magic}, kSimCardId, LIB_BIOS_E_MAGIC, ""},
        {"prefix only", {.defect = Defect::prefix_only}, kSimCardId, LIB_BIOS_E_MAGIC, ""},
        {"one byte short", {.size = bios_image::kImageSize - 1}, kSimCardId, LIB_BIOS_E_FILE_SIZE,
         ""},
        {"unsupported card", {}, 389, LIB_BIOS_E_INVALID_ARG, ""},
    };
    for (const ImgCase &c : cases) {
        SCOPED_TRACE(c.name);
        const std::string path = image_file(c.recipe);
        char out[LIB_BIOS_VERSION_LEN];
        // A byte that the call fails to write stays 'x' and shows up in the NUL check; a zeroed
        // buffer would hide it.
        std::memset(out, 'x', sizeof out);
        uint32_t result = 0;
        {
            // The capture lives for the call only, so that what the expectations print falls
            // outside it.
            StdoutCapture quiet;
            result = lib_bios_pfm_get_version_img(c.card, path.c_str(), out);
        }
        EXPECT_EQ(result, c.result);
        // "v05.02(08/14/2015)" has 18 characters, so for that row the loop below starts at index
        // 18.
        EXPECT_EQ(std::string(out), c.version);
        // The whole buffer is NUL after the string.
        for (size_t i = c.version.size(); i < sizeof out; ++i)
            ASSERT_EQ(out[i], '\0') << "at " << i;
    }
}

TEST_F(VersionImgTest, MissingMagicStringIsLoggedAsAnError) {
    const std::string path = image_file({.defect = Defect::no_magic});
    char out[LIB_BIOS_VERSION_LEN] = {};
    std::string log;
    {
        StdoutCapture capture;
        lib_bios_pfm_get_version_img(kSimCardId, path.c_str(), out);
        // The text has to be taken inside the block, since the capture ends with it.
        log = capture.text();
    }
    EXPECT_EQ(count_of(log, "ERROR:Magic String not found in image!\n"), 1u);
}

TEST_F(VersionImgTest, UnsupportedCardLogsNothingAndReadsNoFile) {
    char out[LIB_BIOS_VERSION_LEN] = {};
    std::string log;
    uint32_t result = 0;
    {
        StdoutCapture capture;
        // The file is absent too, yet the card's error is the one returned: the card is checked
        // before the file is looked at. The next test passes the same path with a supported card
        // and gets the stat error.
        result = lib_bios_pfm_get_version_img(389, test_path("absent.bin").c_str(), out);
        log = capture.text();
    }
    EXPECT_EQ(result, LIB_BIOS_E_INVALID_ARG);
    EXPECT_EQ(log, "");
}

TEST_F(VersionImgTest, MissingFileGivesTheStatError) {
    char out[LIB_BIOS_VERSION_LEN] = {};
    uint32_t result = 0;
    {
        StdoutCapture quiet;
        result = lib_bios_pfm_get_version_img(kSimCardId, test_path("absent.bin").c_str(), out);
    }
    EXPECT_EQ(result, LIB_BIOS_E_STAT);
    EXPECT_STREQ(out, "");
}

// An image of the right size that cannot be opened: the open's line is the
// mapping helper's, as for every file the library maps or reads.
TEST_F(VersionImgTest, UnreadableImageIsLoggedByTheMappingHelper) {
    // Root passes over the permission bits, so the open would succeed and the expected error could
    // not occur.
    if (geteuid() == 0)
        GTEST_SKIP() << "root opens a file of mode 0";
    const std::string path = image_file({});
    // Mode 0 stops the open but not stat, which needs no permission on the file itself. The image
    // therefore gets past the size check, and the failure comes from the open, with err 13
    // (EACCES).
    ASSERT_EQ(chmod(path.c_str(), 0), 0);
    char out[LIB_BIOS_VERSION_LEN] = {};
    uint32_t result = 0;
    std::string log;
    {
        StdoutCapture capture;
        result = lib_bios_pfm_get_version_img(kSimCardId, path.c_str(), out);
        log = capture.text();
    }
    EXPECT_EQ(result, LIB_BIOS_E_OPEN);
    // The line is matched in two pieces, which leaves open whatever is logged between the helper's
    // name and the message.
    EXPECT_NE(log.find("lib_bios_utils_mmap.cpp:lib_bios_mmap:"), std::string::npos) << log;
    EXPECT_NE(log.find(": Unable to open file " + path + " err 13\n"), std::string::npos) << log;
}

} // namespace
