// The scratch copies of the checksum check, the region compare and the
// single-value write have no name while they are in use: a process killed
// in the middle leaves none behind, and names others have put where the
// copies once went cannot stop an operation, nor are they touched.
#include <gtest/gtest.h>

#include <csignal>
#include <filesystem>
#include <string>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

#include "../image/check_helpers.h"
#include "bios_image.h"
#include "child_process.h"
#include "sim_card.h"

namespace {

using check::scratch_files;

class ScratchFilesTest : public SimCardTest {
protected:
    void SetUp() override {
        SimCardTest::SetUp();
        image_ = bios_image::build(bios_image::pattern_payload(5));
        image_path_ = test_path("bios.img");
        bios_image::save_file(image_, image_path_);
        ASSERT_EQ(bios_sim_flash_load(0, 0, image_.data(), LIB_BIOS_FLASH_SIZE), 0);
    }

    bios_image::Bytes image_;
    std::string image_path_;
};

TEST_F(ScratchFilesTest, PlantedNamesStopNoOperationAndAreLeftAlone) {
    const check::TakenTmpNames checksum("bios_chksum");
    const check::TakenTmpNames compare("bioscmp");
    const check::TakenTmpNames value("bioswrval");
    const std::vector<std::string> planted = scratch_files();
    const std::string block0 = test_path("block0.bin");
    write_file(block0, std::string(image_.begin(), image_.begin() + 0x10000));
    lib_bios_progress_t progress{0, 100, 0};

    EXPECT_EQ(quietly([] { return lib_bios_pfm_verify_checksum_flash(0, kSimCardId); }),
              LIB_BIOS_OK);
    EXPECT_EQ(quietly([&] {
                  return lib_bios_pfm_compare_region(0, kSimCardId, 0, 0xFFFF, block0.c_str());
              }),
              LIB_BIOS_OK);
    EXPECT_EQ(quietly([] { return lib_bios_pfm_write_flash_value(1, kSimCardId, 0x100, 7); }),
              LIB_BIOS_OK);
    // Programming validates the flash afterwards through a checksum copy.
    EXPECT_EQ(quietly([&] {
                  return lib_bios_pfm_write_flash_pr(1, kSimCardId, image_path_.c_str(), 1, {1, 2},
                                                     3, 0, &progress);
              }),
              LIB_BIOS_OK);
    EXPECT_EQ(flash_contents(1), image_);

    size_t untouched = 0;
    for (const std::string &name : planted)
        untouched += read_file(card_file(name)) == "taken" ? 1 : 0;
    EXPECT_EQ(untouched, 3u * 101u);
    EXPECT_EQ(scratch_files(), planted);
}

TEST_F(ScratchFilesTest, AProcessKilledDuringAWordWriteLeavesNoScratchFile) {
    // The power cut kills the process in the middle of the block's programming.
    const ChildOutcome child = run_child([] {
        if (bios_sim_fault_set("power cut at 300") != 0)
            return;
        lib_bios_pfm_write_flash_value(0, kSimCardId, 0x10004, 0x12345678);
    });
    ASSERT_TRUE(WIFSIGNALED(child.status)) << "status " << child.status;
    EXPECT_EQ(WTERMSIG(child.status), SIGKILL);
    EXPECT_EQ(scratch_files(), std::vector<std::string>{});
}

} // namespace
