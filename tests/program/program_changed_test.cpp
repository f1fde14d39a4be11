// The library's own programming run that programs only the blocks that
// differ (lib_bios_write_flash_changed_pr): the blocks it programs, its
// progress reports over them, the protections set again (also where no
// block differs), the versions refreshed; an image it refuses and a missing
// out-argument.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "bios_image.h"
#include "sim_card.h"

namespace {

using Bytes = bios_image::Bytes;

constexpr uint32_t kTag = 0x5EED;
constexpr lib_bios_ipc_addr_t kRequester = {0x01020304, 1016};
constexpr uint32_t kFresh = 0x6800; // both write-protect bits, primary chosen

class ProgramChangedTest : public SimCardTest {
protected:
    void SetUp() override {
        SimCardTest::SetUp();
        image_ = bios_image::build(bios_image::pattern_payload(7), {});
        path_ = test_path("bios.img");
        bios_image::save_file(image_, path_);
    }

    // The image with one byte changed in each of `blocks`, put into the primary flash.
    void load_differing(const std::vector<uint32_t> &blocks) {
        Bytes bytes = image_;
        for (uint32_t block : blocks)
            bytes[block * kFlashBlock + 7] ^= 0x80;
        ASSERT_EQ(bios_sim_flash_load(0, 0, bytes.data(), LIB_BIOS_FLASH_SIZE), 0);
    }

    uint32_t write_changed(uint32_t *programmed) {
        return quietly([&] {
            return lib_bios_write_flash_changed_pr(0, path_.c_str(), 3, kRequester, kTag, 0,
                                                   &progress_, programmed);
        });
    }

    // The progress reports sent so far: their values, each checked for the
    // tag and the code.
    static std::vector<uint32_t> reported_values() {
        std::vector<uint32_t> values;
        for (size_t i = 0; i < bios_sim_ipcx_count(); ++i) {
            bios_sim_ipcx_msg_t msg{};
            EXPECT_EQ(bios_sim_ipcx_get(i, &msg), 0);
            EXPECT_EQ(msg.opcode, 0x12BBu);
            EXPECT_EQ(be32(msg.data), kTag);
            EXPECT_EQ(be32(msg.data + 8), 1024u);
            values.push_back(be32(msg.data + 4));
        }
        return values;
    }

    Bytes image_;
    std::string path_;
    lib_bios_progress_t progress_{0, 100, 0};
};

TEST_F(ProgramChangedTest, ProgramsOnlyTheDifferingBlocksWithAReportBeforeEachAndAtTheEnd) {
    load_differing({2, 100});
    uint32_t programmed = 99;

    ASSERT_EQ(write_changed(&programmed), LIB_BIOS_OK);

    EXPECT_EQ(programmed, 2u);
    EXPECT_EQ(flash_contents(0), image_);
    EXPECT_EQ(reported_values(), (std::vector<uint32_t>{0, 50, 100}));
    EXPECT_EQ(progress_.base, 100u);
    EXPECT_TRUE(no_program_or_erase_ignored());
    EXPECT_EQ(bios_sim_fpga_reg(), kFresh);
    EXPECT_EQ(bios_sim_chip_status(0), 0x3C);
    EXPECT_EQ(std::string(primary_ver), "v05.02(08/14/2015)");
}

TEST_F(ProgramChangedTest, AFlashThatHoldsTheImageIsOnlyReadWithOneFinalReport) {
    load_differing({});
    const uint32_t fpga_before = bios_sim_fpga_reg();
    uint32_t programmed = 99;

    ASSERT_EQ(write_changed(&programmed), LIB_BIOS_OK);

    EXPECT_EQ(programmed, 0u);
    EXPECT_EQ(reported_values(), (std::vector<uint32_t>{100}));
    EXPECT_EQ(progress_.base, 100u);
    EXPECT_EQ(flash_contents(0), image_);
    EXPECT_EQ(bios_sim_fpga_reg(), fpga_before) << "no protection lifted";
    EXPECT_EQ(bios_sim_chip_status(0), 0x3C);
}

// An FPGA write protect left off (an unprotect, a run cut short) is set
// again by a run that finds nothing to program, as by one that programs: a
// write that succeeds leaves the flash protected.
TEST_F(ProgramChangedTest, AFlashThatHoldsTheImageEndsProtectedAfterAnUnprotect) {
    load_differing({});
    ASSERT_EQ(quietly([] { return lib_bios_unprotect_flash(0); }), LIB_BIOS_OK);
    ASSERT_NE(bios_sim_fpga_reg(), kFresh) << "the unprotect lifted the FPGA write protect";
    uint32_t programmed = 99;

    ASSERT_EQ(write_changed(&programmed), LIB_BIOS_OK);

    EXPECT_EQ(programmed, 0u);
    EXPECT_EQ(flash_contents(0), image_);
    EXPECT_EQ(bios_sim_fpga_reg(), kFresh);
    EXPECT_EQ(bios_sim_chip_status(0), 0x3C);
}

// The flash checked after the run is the one read back: its magic and
// checksum lines are those of the image's own check, and no copy of the
// flash is made for them.
TEST_F(ProgramChangedTest, TheFlashIsValidatedFromTheReadBackWithTheImagesLines) {
    load_differing({0, 127});
    uint32_t programmed = 0;
    const auto run = captured([&] {
        return lib_bios_write_flash_changed_pr(0, path_.c_str(), 3, kRequester, kTag, 0,
                                               &progress_, &programmed);
    });

    ASSERT_EQ(run.result, LIB_BIOS_OK) << run.out;
    EXPECT_EQ(programmed, 2u);
    const size_t at = run.out.find("Image Checksum: 0x");
    ASSERT_NE(at, std::string::npos) << run.out;
    const std::string summary = run.out.substr(at, sizeof "Image Checksum: 0x" + 32 +
                                                       sizeof "Calculated Checksum: 0x" + 31);
    EXPECT_EQ(count_of(run.out, summary), 2u) << "the image's summary, then the flash's, alike";
    EXPECT_EQ(run.out.find("read the flash into"), std::string::npos) << "no copy of the flash";
}

} // namespace
