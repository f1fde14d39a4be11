// Comparing a flash range with a file: equal and differing bytes, ranges
// refused at the flash end, every failure with its code and message, and
// the scratch copy removed on every path. Neither the flash nor the
// caller's file changes.
#include <gtest/gtest.h>

#include <cerrno>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include "../image/check_helpers.h"
#include "bios_image.h"
#include "sim_card.h"

namespace {

using bios_image::Bytes;
using check::error_lines;
using check::shortened;

// Ranges include their end, so the last valid address is 0x7FFFFF.
constexpr uint32_t kFlashSize = 0x800000;

// Keeps a copy of what each chip should hold and checks it after every test, together with
// leftover scratch files, mappings and descriptors. A test that changes the flash on purpose must
// go through set_flash_byte, or the check at the end fails.
class CompareRegionTest : public SimCardTest {
protected:
    void SetUp() override {
        SimCardTest::SetUp();
        for (unsigned chip : {0u, 1u}) {
            // The chips get different seeds, so a comparison that read the wrong flash would find
            // differences.
            contents_[chip] = bios_image::pattern_payload(200 + chip);
            ASSERT_EQ(bios_sim_flash_load(chip, 0, contents_[chip].data(), kFlashSize), 0);
        }
        // Counted last, so descriptors opened during the setup belong to the baseline.
        fds_ = check::open_descriptors();
    }
    void TearDown() override {
        // These checks run before the base class tears down, while the simulated flash can still
        // be read. They hold for the failure tests as well, so every error path has to release
        // what it took.
        for (unsigned chip : {0u, 1u})
            EXPECT_EQ(flash_contents(chip), contents_[chip]) << "chip " << chip;
        EXPECT_EQ(check::tmp_files("bioscmp"), std::vector<std::string>{});
        EXPECT_EQ(check::mappings_of("bioscmp"), 0u);
        EXPECT_EQ(check::open_descriptors(), fds_);
        SimCardTest::TearDown();
    }

    // A file holding flash `chip` from `start` to `end` (both included).
    std::string range_file(unsigned chip, uint32_t start, uint32_t end) {
        // The name is the same on every call, so a second call in one test overwrites the first
        // file. The end must lie inside the flash, since the bytes are copied from contents_
        // without a range check.
        const std::string path = test_path("range.bin");
        write_file(path, std::string(contents_[chip].begin() + start,
                                     contents_[chip].begin() + end + 1));
        return path;
    }

    // Changes one flash byte behind the controller's back.
    void set_flash_byte(unsigned chip, uint32_t addr, uint8_t value) {
        // A failed ASSERT leaves this helper but not the test that called it. The copy is updated
        // after the load, so range_file and the final check see the new byte.
        ASSERT_EQ(bios_sim_flash_load(chip, addr, &value, 1), 0);
        contents_[chip][addr] = value;
    }

    // Returns the raw result. The log text is handed over when `out` is given and dropped
    // otherwise.
    uint32_t compare(uint32_t which, uint32_t start, uint32_t end, const std::string &path,
                     std::string *out = nullptr) {
        const auto [result, text] = captured(
            [&] { return lib_bios_pfm_compare_region(which, kSimCardId, start, end, path.c_str()); });
        if (out != nullptr)
            *out = text;
        return result;
    }

private:
    Bytes contents_[2];
    size_t fds_ = 0;
};

TEST_F(CompareRegionTest, RangeEqualToTheFileCompares0) {
    struct Range {
        uint32_t start, end;
    };
    for (unsigned which : {0u, 1u}) {
        // A 64 KiB block, the last 16 bytes, a single byte (start equal to end) and the whole
        // flash, which cover both ends of the address space and the shortest range.
        for (Range r : {Range{0, 0xFFFF}, Range{0x7FFFF0, 0x7FFFFF}, Range{0x12345, 0x12345},
                        Range{0, kFlashSize - 1}}) {
            SCOPED_TRACE(testing::Message() << "flash " << which << std::hex << " 0x" << r.start
                                            << "-0x" << r.end);
            const std::string path = range_file(which, r.start, r.end);
            // The comparison maps the file for writing too, so its contents are checked again
            // afterwards.
            const std::string before = read_file(path);
            std::string out;
            EXPECT_EQ(compare(which, r.start, r.end, path, &out), LIB_BIOS_OK);
            EXPECT_EQ(error_lines(out), "");
            EXPECT_EQ(read_file(path), before);
        }
    }
}

// The result has the sign of the file's byte minus the flash's at the first
// difference, bytes taken as unsigned; later differences do not count.
TEST_F(CompareRegionTest, DifferingBytesGiveTheSignOfTheFirstDifference) {
    struct Case {
        uint8_t flash, file;
        bool positive;
    };
    // The pair 0x7F and 0x80 tells unsigned from signed: 128 - 127 is positive, while the same
    // file byte read as signed would be -128 and give a negative result.
    for (Case c : {Case{0x7F, 0x80, true}, Case{0x80, 0x7F, false}, Case{0x00, 0xFF, true},
                   Case{0xFF, 0x00, false}, Case{0x41, 0x42, true}}) {
        SCOPED_TRACE(testing::Message() << std::hex << "flash 0x" << int{c.flash} << " file 0x"
                                        << int{c.file});
        // Both flash bytes are set before the file is made, because range_file copies them.
        // Address 0x18000 lies at offset 0x8000 of a file that starts at 0x10000.
        set_flash_byte(0, 0x18000, c.flash);
        set_flash_byte(0, 0x19000, 0x80);
        const std::string path = range_file(0, 0x10000, 0x1FFFF);
        std::string data = read_file(path);
        data[0x8000] = static_cast<char>(c.file);
        // Against the flash's 0x80, a file byte of 0x00 is lower and 0xFF is higher. The second
        // difference therefore has the opposite sign, and a comparison that used the last one
        // would fail.
        data[0x9000] = static_cast<char>(c.positive ? 0x00 : 0xFF); // the other way
        write_file(path, data);
        // The function returns an unsigned word, so a negative result shows only after the cast.
        const auto result = static_cast<int32_t>(compare(0, 0x10000, 0x1FFFF, path));
        if (c.positive)
            EXPECT_GT(result, 0);
        else
            EXPECT_LT(result, 0);
    }
}

TEST_F(CompareRegionTest, FileOfAnotherLengthIsNotCompared) {
    const std::string path = range_file(1, 0, 0xFFFF);
    const std::string exact = read_file(path);
    // The range holds 0x10000 bytes; the files are one byte short, one byte long and empty.
    for (const std::string &data : {exact.substr(0, 0xFFFF), exact + "x", std::string()}) {
        SCOPED_TRACE(data.size());
        write_file(path, data);
        std::string out;
        EXPECT_EQ(compare(1, 0, 0xFFFF, path, &out), LIB_BIOS_E_FILE_SIZE);
        EXPECT_EQ(error_lines(out),
                  "[lib_bios_pfm_compare_region] ERROR: File size not match with address range\n");
        // The range was read before the file was looked at.
        EXPECT_NE(out.find("read the flash into /proc/self/fd/"), std::string::npos);
    }
}

TEST_F(CompareRegionTest, MissingFileGivesItsErrno) {
    const std::string path = test_path("absent.bin");
    std::string out;
    // The errno is returned as it is, not turned into one of the library's own codes.
    EXPECT_EQ(compare(0, 0, 0xFFFF, path, &out), static_cast<uint32_t>(ENOENT));
    EXPECT_EQ(error_lines(out),
              "[lib_bios_pfm_compare_region] ERROR: stat failed for " + path + "; errno:2\n");
    EXPECT_NE(out.find("read the flash into /proc/self/fd/"), std::string::npos);
}

// The file is mapped for reading and writing: one that cannot be opened so
// (here a directory, which even root cannot open for writing) fails in the
// mapping, after the range was read.
TEST_F(CompareRegionTest, FileThatCannotBeOpenedForWritingFailsInTheMapping) {
    const std::string dir = test_path("a-directory");
    ASSERT_EQ(mkdir(dir.c_str(), 0700), 0);
    struct stat st {};
    ASSERT_EQ(stat(dir.c_str(), &st), 0);
    if (st.st_size <= 0 || st.st_size > kFlashSize)
        GTEST_SKIP() << "directory size " << st.st_size << " is no flash range length";
    const uint32_t end = static_cast<uint32_t>(st.st_size) - 1;
    std::string out;
    EXPECT_EQ(compare(0, 0, end, dir, &out), LIB_BIOS_E_OPEN);
    EXPECT_EQ(error_lines(out), "");
    EXPECT_NE(shortened(out).find("[lib_bios_mmap] Unable to open file " + dir + " err 21\n"),
              std::string::npos);
}

TEST_F(CompareRegionTest, RangesOutsideTheFlashAreRefused) {
    struct Range {
        uint32_t start, end;
    };
    const std::string path = range_file(0, 0, 0xFF);
    // Several of these would mislead a check based on length alone: 0x100 to 0xFF and 0 to
    // 0xFFFFFFFF both give end - start + 1 = 0 in 32 bits. Others end one byte past the flash or
    // start beyond it.
    for (Range r : {Range{0x100, 0xFF}, Range{1, 0}, Range{0x7FFFFF, kFlashSize},
                    Range{0, kFlashSize}, Range{0, 0xFFFFFFFF}, Range{0xFFFFFFFF, 0xFFFFFFFF},
                    Range{kFlashSize, kFlashSize + 0xFF}}) {
        SCOPED_TRACE(testing::Message() << std::hex << "0x" << r.start << "-0x" << r.end);
        std::string out;
        EXPECT_EQ(compare(0, r.start, r.end, path, &out), LIB_BIOS_E_READ);
        char expected[160];
        std::snprintf(expected, sizeof expected,
                      "[lib_bios_pfm_compare_region] ERROR: range 0x%x to 0x%x is not inside the "
                      "flash size 0x800000\n",
                      r.start, r.end);
        EXPECT_EQ(error_lines(out), expected);
        // Unlike a wrong file length, a bad range is refused before the flash is read.
        EXPECT_EQ(out.find("read the flash into"), std::string::npos);
    }
}

TEST_F(CompareRegionTest, Failures) {
    const std::string path = range_file(0, 0, 0xFFFF);
    {
        // Called directly, because compare() passes kSimCardId and this case needs another card
        // number.
        const auto [result, out] =
            captured([&] { return lib_bios_pfm_compare_region(0, 389, 0, 0xFFFF, path.c_str()); });
        EXPECT_EQ(result, LIB_BIOS_E_INVALID_ARG);
        EXPECT_EQ(error_lines(out), "[lib_bios_pfm_compare_region] ERROR: lib bios init failed.\n");
    }
    {
        // The tenth read is the one at 0x240, which is 9 times 64, so the flash is being read in
        // steps of 64 bytes.
        ASSERT_EQ(bios_sim_fault_set("read error at 10"), 0);
        std::string out;
        EXPECT_EQ(compare(0, 0, 0xFFFF, path, &out), LIB_BIOS_E_READ);
        EXPECT_NE(shortened(out).find("[lib_bios_spi_read_flash] Failed to read data @ 0x240\n"),
                  std::string::npos);
        EXPECT_NE(error_lines(out).find(
                      "[lib_bios_pfm_compare_region] ERROR: SPI read flash failed.\n"),
                  std::string::npos);
        bios_sim_faults_clear();
    }
}

// The scratch copy has no name: names standing where it once went are no
// obstacle, and stay as they are.
TEST_F(CompareRegionTest, NamesTakenWhereTheScratchCopyOnceWentAreNoObstacle) {
    const std::string path = range_file(0, 0, 0xFFFF);
    std::string out;
    {
        // The inner scope ends the life of `taken` before the teardown looks for leftover scratch
        // names. The two names must therefore be read inside it.
        check::TakenTmpNames taken("bioscmp");
        EXPECT_EQ(compare(0, 0, 0xFFFF, path, &out), LIB_BIOS_OK);
        EXPECT_EQ(read_file(check::tmp_name("bioscmp")), "taken");
        EXPECT_EQ(read_file(check::tmp_name("bioscmp") + ".100"), "taken");
    }
    EXPECT_EQ(error_lines(out), "");
    EXPECT_EQ(bios_sim_fpga_reg() & 0xC00u, 0x800u); // the context was closed
}

// A link standing at the scratch name is neither followed nor removed.
TEST_F(CompareRegionTest, LinkAtTheScratchNameIsNotFollowed) {
    const std::string victim = test_path("victim");
    write_file(victim, "keep me");
    const std::string link = check::tmp_name("bioscmp");
    ASSERT_EQ(symlink(victim.c_str(), link.c_str()), 0);
    const std::string path = range_file(1, 0x400000, 0x40FFFF);
    const uint32_t result = compare(1, 0x400000, 0x40FFFF, path);
    struct stat st {};
    // lstat looks at the link itself; stat would follow it to the victim and could not tell
    // whether the link had been replaced.
    const bool link_kept = lstat(link.c_str(), &st) == 0 && S_ISLNK(st.st_mode);
    // The link is removed before the checks, since the teardown expects no file with the scratch
    // name.
    unlink(link.c_str());
    EXPECT_EQ(result, LIB_BIOS_OK);
    EXPECT_EQ(read_file(victim), "keep me");
    EXPECT_TRUE(link_kept);
}

} // namespace
