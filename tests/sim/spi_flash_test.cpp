// Whole-flash operations of the SPI driver on the simulated card: reading a
// range into a file, verifying against memory, erasing, and writing an image
// file with and without progress reports. Checked by the flash contents,
// the files left behind, the log, the reports sent and the descriptors open.
#include <arpa/inet.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>

#include "spi_driver_fixture.h"

using namespace spi_test;
using spi::CTRL_BLOCK_ERASE;
using spi::CTRL_READ_STATUS;

namespace {

// Adds short wrappers for the driver calls under test. They run through logged(), so a test gets
// the return code together with the log text, already free of its "file:function:line: " prefixes.
// That is what lets many tests below compare whole log messages exactly. The flash is open and
// unprotected before a test body starts, because SpiDriverTest::SetUp() has done both.
class SpiFlashTest : public SpiDriverTest {
protected:
    std::string image_file(const std::string &name, const std::vector<uint8_t> &bytes) {
        const std::string path = test_path(name);
        write_file(path, as_string(bytes));
        return path;
    }
    Logged read_to(const std::string &path, uint32_t offset, uint32_t size) {
        return logged([&] { return lib_bios_spi_read_flash(state(), offset, path.c_str(), size); });
    }
    Logged verify(const uint8_t *image, uint32_t offset, uint32_t size) {
        return logged([&] { return lib_bios_spi_verify_flash(state(), image, offset, size); });
    }
    Logged write(const std::string &path, uint32_t offset, uint32_t size) {
        return logged([&] { return lib_bios_spi_write_flash(state(), offset, path.c_str(), size); });
    }
};

// ---- Read to a file ----

TEST_F(SpiFlashTest, ReadCopiesTheRangeIntoTheFile) {
    const std::vector<uint8_t> contents = pattern(0x1000);
    load_flash(0, contents);
    const std::string path = test_path("copy.bin");
    // The old file is longer than the 1000 bytes to be read, so without truncation its tail of 'x'
    // would survive and break the comparison below.
    write_file(path, std::string(5000, 'x')); // truncated, not overwritten in place
    // Counted before the call and again after it: an equal count shows that the driver closed the
    // file it opened. The failure tests do the same, since an early return is where a descriptor
    // is easily left open.
    const size_t fds = open_fds();
    const Logged run = read_to(path, 0x100, 1000); // ends with a chunk of 40 bytes
    EXPECT_EQ(run.result, LIB_BIOS_OK);
    EXPECT_EQ(read_file(path), as_string(slice(contents, 0x100, 1000)));
    EXPECT_EQ(run.out, "read the flash into " + path + " of size 1000\n");
    EXPECT_EQ(open_fds(), fds);
}

// A size of zero is not a no-op on the file: it is still opened and truncated, so the old contents
// must be gone although no byte is copied.
TEST_F(SpiFlashTest, ReadOfSizeZeroLeavesAnEmptyFile) {
    const std::string path = test_path("empty.bin");
    write_file(path, "old contents");
    EXPECT_EQ(read_to(path, 0, 0).result, LIB_BIOS_OK);
    EXPECT_EQ(read_file(path), "");
}

TEST_F(SpiFlashTest, ReadIntoAMissingDirectoryCreatesNothing) {
    const std::string dir = test_path("missing");
    const std::string path = dir + "/copy.bin";
    const size_t fds = open_fds();
    const Logged run = read_to(path, 0, 64);
    EXPECT_EQ(run.result, LIB_BIOS_E_OPEN);
    // Error 2 is ENOENT. The driver is expected to report it and not create the missing directory,
    // which the access() check confirms.
    EXPECT_TRUE(has(run, "Failed to open " + path + " err:2\n")) << run.out;
    EXPECT_NE(access(dir.c_str(), F_OK), 0);
    EXPECT_EQ(open_fds(), fds);
}

TEST_F(SpiFlashTest, AFailedReadCycleKeepsWhatWasWritten) {
    const std::vector<uint8_t> contents = pattern(0x400);
    load_flash(0, contents);
    const std::string path = test_path("partial.bin");
    // The range is read in chunks of 64 bytes, one cycle each. Four good cycles deliver 4 * 64 =
    // 0x100 bytes, so the fifth fails at address 0x100 and the file must hold exactly the bytes
    // before it.
    ASSERT_EQ(bios_sim_fault_set("read error at 5"), 0);
    const size_t fds = open_fds();
    const Logged run = read_to(path, 0, 0x400);
    EXPECT_EQ(run.result, LIB_BIOS_E_READ);
    EXPECT_TRUE(has(run, "spi error tout=")) << run.out;
    EXPECT_TRUE(has(run, "Failed to read data @ 0x100\n")) << run.out;
    EXPECT_EQ(read_file(path), as_string(slice(contents, 0, 0x100)));
    EXPECT_EQ(open_fds(), fds);
}

TEST_F(SpiFlashTest, AFullDiskFailsTheFileWrite) {
    const size_t fds = open_fds();
    // On Linux /dev/full opens normally but fails writes with ENOSPC, which is error 28. That
    // reaches the failure path of the file write, separate from those of the open and of the flash
    // read.
    const Logged run = read_to("/dev/full", 0, 0x100);
    EXPECT_EQ(run.result, LIB_BIOS_E_FILE_WRITE);
    EXPECT_TRUE(has(run, "Failed to write data to /dev/full err 28\n")) << run.out;
    EXPECT_EQ(open_fds(), fds);
}

// ---- Verify ----

TEST_F(SpiFlashTest, VerifyOfEqualContentsSucceeds) {
    const std::vector<uint8_t> contents = pattern(0x2000);
    load_flash(0x40000, contents);
    const Logged run = verify(contents.data(), 0x40000, 0x2000);
    EXPECT_EQ(run.result, LIB_BIOS_OK);
    EXPECT_EQ(run.out, "Verifying\nVerification OK\n");
}

// The message names the chunk and not the differing byte: any difference within 0x80 to 0xBF is
// reported as 0x80, with the bytes at offsets 0, 4, 8 and 12 of that chunk as a sample from both
// sides.
TEST_F(SpiFlashTest, AMismatchIsReportedWithTheChunksStartAndBytes) {
    std::vector<uint8_t> image = filled(0x100, 0x00);
    // Gives the first 16 bytes of the chunk distinct values, so the output proves which offsets
    // are sampled: 0x10, 0x14, 0x18 and 0x1c can come only from offsets 0, 4, 8 and 12.
    for (uint32_t i = 0; i < 16; ++i)
        image[0x80 + i] = static_cast<uint8_t>(0x10 + i);
    std::vector<uint8_t> contents = image;
    contents[0xBF] = 0x01; // last byte of the chunk at 0x80
    contents[0x84] = 0xEE; // one of the bytes the message shows
    load_flash(0, contents);
    const Logged run = verify(image.data(), 0, 0x100);
    EXPECT_EQ(run.result, LIB_BIOS_E_VERIFY);
    EXPECT_EQ(run.out, "Verifying\n"
                       "Data mismatch @ 0x80 original = 0x10 0x14 0x18 0x1c "
                       "copied = 0x10 0xee 0x18 0x1c\n");
}

// A difference in only one byte, the last of its chunk or of the range,
// is found wherever it lies.
TEST_F(SpiFlashTest, AMismatchInTheLastByteOfAChunkIsFound) {
    const std::vector<uint8_t> image = pattern(0x100 + 69, 7); // ends with a chunk of 5 bytes
    for (const uint32_t at : {0x3Fu, 0xBFu, 0xFFu, 0x100u + 68}) {
        SCOPED_TRACE(at);
        std::vector<uint8_t> contents = image;
        contents[at] ^= 0x80;
        load_flash(0, contents);
        const Logged run = verify(image.data(), 0, static_cast<uint32_t>(image.size()));
        EXPECT_EQ(run.result, LIB_BIOS_E_VERIFY);
        char line[40];
        std::snprintf(line, sizeof line, "Data mismatch @ 0x%x ", at / 64 * 64);
        EXPECT_TRUE(has(run, line)) << run.out;
    }
}

// Image bytes that end where an unreadable page begins, so that a read past
// their end would crash the test.
class GuardedImage {
public:
    // Maps two adjacent pages, makes the second inaccessible and places the bytes flush against
    // the boundary. The image must fit in one page, because data_ is computed backwards from the
    // end of the first page and would otherwise lie before the mapping.
    explicit GuardedImage(const std::vector<uint8_t> &bytes) {
        // mprotect() works on whole pages, so the size is asked of the system and not assumed.
        page_ = static_cast<size_t>(sysconf(_SC_PAGESIZE));
        base_ = static_cast<uint8_t *>(mmap(nullptr, 2 * page_, PROT_READ | PROT_WRITE,
                                            MAP_PRIVATE | MAP_ANONYMOUS, -1, 0));
        EXPECT_NE(base_, MAP_FAILED);
        EXPECT_EQ(mprotect(base_ + page_, page_, PROT_NONE), 0);
        data_ = base_ + page_ - bytes.size();
        std::memcpy(data_, bytes.data(), bytes.size());
    }
    ~GuardedImage() { munmap(base_, 2 * page_); }
    // The destructor unmaps the pages, so a copy would unmap the same range a second time.
    GuardedImage(const GuardedImage &) = delete;
    GuardedImage &operator=(const GuardedImage &) = delete;
    const uint8_t *data() const { return data_; }

private:
    size_t page_ = 0;
    uint8_t *base_ = nullptr;
    uint8_t *data_ = nullptr;
};

TEST_F(SpiFlashTest, AShortLastChunkShowsZeroForBytesPastItsEnd) {
    // 64 + 5 bytes: the last chunk holds bytes 0 and 4 of the four shown.
    const std::vector<uint8_t> bytes = pattern(69, 3);
    std::vector<uint8_t> contents = bytes;
    // Byte 66 is offset 2 of the last chunk, which is not among the sampled offsets. The mismatch
    // must therefore be found although the original and copied samples in the message look the
    // same.
    contents[66] ^= 0x01;
    load_flash(0x1000, contents);
    GuardedImage image(bytes);
    const Logged run = verify(image.data(), 0x1000, 69);
    EXPECT_EQ(run.result, LIB_BIOS_E_VERIFY);
    char expected[160];
    // The last chunk starts at 0x1000 + 64 = 0x1040 and has 5 bytes. Offsets 0 and 4 are image
    // bytes 64 and 68; offsets 8 and 12 would be bytes 72 and 76, past the end, so they must print
    // as 0x0 without being read. The guard page catches such a read on the image side.
    std::snprintf(expected, sizeof expected,
                  "Verifying\nData mismatch @ 0x1040 original = 0x%x 0x%x 0x0 0x0 "
                  "copied = 0x%x 0x%x 0x0 0x0\n",
                  bytes[64], bytes[68], contents[64], contents[68]);
    EXPECT_EQ(run.out, expected);
}

TEST_F(SpiFlashTest, AFailedReadCycleFailsTheVerify) {
    const std::vector<uint8_t> contents = pattern(0x100);
    load_flash(0, contents);
    // The first chunk of 64 bytes compares well and the second read, at 0x40, fails. The result
    // must be the read error, not a mismatch, and no success message may follow.
    ASSERT_EQ(bios_sim_fault_set("read error at 2"), 0);
    const Logged run = verify(contents.data(), 0, 0x100);
    EXPECT_EQ(run.result, LIB_BIOS_E_READ);
    EXPECT_TRUE(has(run, "ERROR:Failed to read data @ 0x40\n")) << run.out;
    EXPECT_EQ(count_of(run.out, "Verification OK"), 0u);
}

// ---- Erase ----

TEST_F(SpiFlashTest, EraseClearsEveryBlockOfTheFlash) {
    // Erased flash reads 0xFF, so the flash is first filled with zeros; otherwise a block the
    // driver skipped would look erased.
    ASSERT_EQ(bios_sim_flash_fill(0, 0x00), 0);
    const Logged run = logged([&] { return lib_bios_spi_erase_flash(state()); });
    EXPECT_EQ(run.result, LIB_BIOS_OK);
    EXPECT_TRUE(no_program_or_erase_ignored());
    // Comparing inside EXPECT_TRUE keeps a failure from printing the contents of two 8 MiB
    // buffers.
    EXPECT_TRUE(flash_bytes(0, kFlash) == filled(kFlash, 0xFF));
    std::string expected = "\nErasing flash.... \n";
    for (int block = 0; block < 128; ++block)
        expected += "Erasing Block# " + std::to_string(block) + "\n";
    expected += "\nErase Complete\n";
    EXPECT_EQ(run.out, expected);
}

// A fault rule for the simulated card and the log line by which the driver must report it.
struct EraseFailure {
    const char *fault;
    const char *message;
};

// Covers two ways for the third block to fail: the erase cycle reports an error, or it appears to
// succeed but changes nothing. "from 3" keeps the retries failing too, while "at 3" spoils one
// erase only, and the driver's own check for empty data has to notice that.
TEST_F(SpiFlashTest, AnEraseStopsAtTheFirstBlockThatFails) {
    const EraseFailure cases[] = {
        {"erase error from 3", "Erase failed for 0x20000.  Trying again \n"}, // all of block 2
        {"erase noop at 3", "ERROR: Data not empty after erase (data=0x0 @ 0x20000)\n"},
    };
    for (const EraseFailure &c : cases) {
        SCOPED_TRACE(c.fault);
        ASSERT_EQ(bios_sim_flash_fill(0, 0x00), 0);
        // Rules add up, so the one from the previous case must go before the next is set. The
        // refill above likewise undoes the blocks that case erased.
        bios_sim_faults_clear();
        ASSERT_EQ(bios_sim_fault_set(c.fault), 0);
        const Logged run = logged([&] { return lib_bios_spi_erase_flash(state()); });
        EXPECT_EQ(run.result, LIB_BIOS_E_ERASE);
        EXPECT_TRUE(has(run, c.message)) << run.out;
        EXPECT_TRUE(has(run, "Failed to erase block @ 0x20000\n")) << run.out;
        EXPECT_EQ(count_of(run.out, "Erasing Block# 3\n"), 0u);
        EXPECT_EQ(count_of(run.out, "Erase Complete"), 0u);
        // Blocks 0 and 1 were erased before the failure. Block 2 must keep its zeros, and so must
        // block 3, which shows that the loop did not carry on.
        EXPECT_EQ(flash_bytes(0, 2 * kBlock), filled(2 * kBlock, 0xFF));
        EXPECT_EQ(flash_bytes(2 * kBlock, 2 * kBlock), filled(2 * kBlock, 0x00));
    }
}

TEST_F(SpiFlashTest, SectorEraseClearsOnlyItsBlock) {
    ASSERT_EQ(bios_sim_flash_fill(0, 0x00), 0);
    // 0x7F0000 is block 127, the last one: it ends exactly at the flash size of 0x800000, so an
    // end check that is off by one would refuse it.
    const Logged run = logged([&] { return lib_bios_spi_flash_erase_sector(state(), 0x7F0000); });
    EXPECT_EQ(run.result, LIB_BIOS_OK);
    EXPECT_TRUE(no_program_or_erase_ignored());
    EXPECT_EQ(run.out, "INFO: Erase complete\n");
    EXPECT_EQ(flash_bytes(0x7F0000, kBlock), filled(kBlock, 0xFF));
    EXPECT_TRUE(flash_bytes(0, 0x7F0000) == filled(0x7F0000, 0x00));
}

TEST_F(SpiFlashTest, AFailedSectorEraseSaysWhichBlock) {
    ASSERT_EQ(bios_sim_fault_set("erase error"), 0);
    const Logged run = logged([&] { return lib_bios_spi_flash_erase_sector(state(), 0x50000); });
    EXPECT_EQ(run.result, LIB_BIOS_E_ERASE);
    EXPECT_TRUE(has(run, "Failed to erase block @ 0x50000\n")) << run.out;
    EXPECT_EQ(count_of(run.out, "Erase complete"), 0u);
}

// ---- Write an image file ----

TEST_F(SpiFlashTest, WriteProgramsTheFileAtTheOffsetAndVerifiesIt) {
    // Programming NOR flash can only turn ones into zeros, so over a zero fill the image can
    // appear only if the driver erases the range first. The fill also exposes any erase that
    // strays into the neighbouring blocks 0 and 3.
    ASSERT_EQ(bios_sim_flash_fill(0, 0x00), 0);
    const std::vector<uint8_t> image = pattern(2 * kBlock, 11);
    const std::string path = image_file("image.bin", image);
    const size_t fds = open_fds();
    const Logged run = write(path, kBlock, 2 * kBlock);
    EXPECT_EQ(run.result, LIB_BIOS_OK);
    EXPECT_TRUE(no_program_or_erase_ignored());
    EXPECT_EQ(open_fds(), fds);
    EXPECT_EQ(flash_bytes(kBlock, 2 * kBlock), image);
    EXPECT_EQ(flash_bytes(0, kBlock), filled(kBlock, 0x00));
    EXPECT_EQ(flash_bytes(3 * kBlock, kBlock), filled(kBlock, 0x00));
    // Block numbers in the log count from the start of the flash, not of the range: a write at
    // 0x10000 begins with block 1.
    EXPECT_TRUE(has(run, "Programming Block# 1\nProgramming Block# 2\n\nProgramming OK\n"
                         "Verifying\nVerification OK\n"))
        << run.out;
}

TEST_F(SpiFlashTest, OnlyTheFirstSizeBytesOfALongerFileAreWritten) {
    const std::vector<uint8_t> image = pattern(3 * kBlock, 12);
    const std::string path = image_file("long.bin", image);
    EXPECT_EQ(write(path, 0, kBlock).result, LIB_BIOS_OK);
    EXPECT_TRUE(no_program_or_erase_ignored());
    EXPECT_EQ(flash_bytes(0, kBlock), slice(image, 0, kBlock));
    // pattern() never produces 0xFF, so a single byte programmed beyond the requested size would
    // show up here.
    EXPECT_EQ(flash_bytes(kBlock, kBlock), filled(kBlock, 0xFF));
}

// One failing write: the conditions to set up, and the code, log text and erase activity expected
// from it.
struct WriteFailure {
    // Labels the case in failure output and also names its image file, so the cases do not share a
    // path and the "missing file" case finds none.
    const char *name;
    const char *faults; // one rule a line
    uint32_t offset;
    uint32_t size;
    uint32_t file_size; // 0: no file
    uint32_t expected;
    const char *message;
    bool erases; // whether any erase cycle is issued
};

TEST_F(SpiFlashTest, WriteFailuresReturnTheirCodeAndMessage) {
    // The first four cases are refused before the flash is touched; the others fail after erasing
    // has begun. The short file holds 65536 + 10 = 65546 of the 131072 bytes asked for. With an
    // unreadable status the original cycle error must still be returned, not the error of the
    // status read. The flip hits the second 64-byte program cycle, hence the mismatch at 0x40.
    const WriteFailure cases[] = {
        {"missing file", "", 0, kBlock, 0, LIB_BIOS_E_OPEN, "Unable to open file", false},
        {"short file", "", 0, 2 * kBlock, kBlock + 10, LIB_BIOS_E_FILE_SIZE,
         "ended after 65546 of the 131072 bytes from 0\n", false},
        {"past the flash", "", kBlock, kFlash, kFlash, LIB_BIOS_E_INVALID_ARG,
         "ERROR: Cannot write 8388608 bytes at 0x10000: not a block-aligned range inside the "
         "flash of 8388608 bytes\n",
         false},
        {"unaligned", "", 0x100, kBlock, kBlock, LIB_BIOS_E_INVALID_ARG,
         "ERROR: Cannot write 65536 bytes at 0x100", false},
        {"erase fails", "erase error", 0, kBlock, kBlock, LIB_BIOS_E_ERASE,
         "Failed to erase block @ 0x0\nProgramming failed. Device status 0 \n", true},
        {"program fails", "program error at 3", 0, kBlock, kBlock, LIB_BIOS_E_SPI_CYCLE,
         "Programming failed. Device status 0 \n", true},
        {"program fails, status unreadable", "program error at 3\nread_status error", 0, kBlock,
         kBlock, LIB_BIOS_E_SPI_CYCLE,
         "spi error tout=0x0 sts=0xc\nProgramming failed. Device status 0 \n", true},
        {"bit flipped", "program flip at 2", 0, kBlock, kBlock, LIB_BIOS_E_VERIFY,
         "Data mismatch @ 0x40", true},
    };
    for (const WriteFailure &c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_EQ(bios_sim_flash_fill(0, 0x00), 0);
        bios_sim_faults_clear();
        for (const std::string &rule : split_lines(c.faults))
            ASSERT_EQ(bios_sim_fault_set(rule.c_str()), 0);
        const std::string path = test_path(c.name);
        if (c.file_size != 0)
            write_file(path, as_string(pattern(c.file_size, 13)));
        const size_t fds = open_fds();
        // Tracing starts after the fixture has unprotected the flash, so the cycles of that setup
        // are not taken for cycles of the write.
        bios_sim_reg_trace_start(1u << 16);
        const Logged run = write(path, c.offset, c.size);
        EXPECT_EQ(run.result, c.expected);
        EXPECT_TRUE(has(run, c.message)) << run.out;
        // Checked in both directions: a refused write must issue no block erase, and a case that
        // fails later must have issued at least one.
        EXPECT_EQ(count_kind(traced_control_words(), CTRL_BLOCK_ERASE) != 0, c.erases);
        if (!c.erases) {
            EXPECT_EQ(flash_bytes(0, 2 * kBlock), filled(2 * kBlock, 0x00));
        }
        // A failed programming run is not verified; a failed verify says so.
        const bool programmed = has(run, "Programming OK");
        EXPECT_EQ(count_of(run.out, "Verifying"), programmed ? 1u : 0u);
        EXPECT_EQ(count_of(run.out, "Verification failed.\n"),
                  c.expected == LIB_BIOS_E_VERIFY ? 1u : 0u);
        EXPECT_EQ(open_fds(), fds);
    }
}

// ---- Write with progress reports ----

class SpiFlashProgressTest : public SpiFlashTest {
protected:
    // This driver call takes no offset, so the image goes to the start of the flash. It gets
    // progress_ by pointer, which lets a test inspect what the call leaves there.
    Logged write_pr(const std::string &path, uint32_t size) {
        return logged([&] {
            return lib_bios_spi_write_flash_pr(state(), path.c_str(), size, queue_, addr_, tag_, 1,
                                               &progress_);
        });
    }
    // The values of the reports sent so far, each checked for its envelope.
    std::vector<uint32_t> report_values() {
        std::vector<uint32_t> values;
        for (const Report &report : progress_reports(queue_, addr_)) {
            EXPECT_EQ(report.tag, tag_);
            EXPECT_EQ(report.code, 1024u);
            values.push_back(report.value);
        }
        return values;
    }

    const uint32_t queue_ = 7;
    const lib_bios_ipc_addr_t addr_{0x0A000001, 0x2F};
    // Four different bytes, so a report sent in the wrong byte order would come back as another
    // number after ntohl().
    const uint32_t tag_ = 0x01020304;
    // A finished run is expected to move base from 0 to 100, while a failed one leaves it at 0.
    // GoogleTest builds a new fixture object for each test, so these values do not carry over
    // between tests.
    lib_bios_progress_t progress_{0, 100, 0};
};

TEST_F(SpiFlashProgressTest, AWholeImageIsProgrammedReportedAndReadsBackExactly) {
    ASSERT_EQ(bios_sim_flash_fill(0, 0x00), 0);
    const std::vector<uint8_t> image = pattern(kFlash, 21);
    const std::string path = image_file("bios.img", image);
    const std::string copy = test_path("readback.bin");
    const size_t fds = open_fds();
    const Logged run = write_pr(path, kFlash);
    ASSERT_EQ(run.result, LIB_BIOS_OK) << run.out;
    ASSERT_EQ(read_to(copy, 0, kFlash).result, LIB_BIOS_OK);
    EXPECT_TRUE(no_program_or_erase_ignored());
    EXPECT_EQ(open_fds(), fds);

    EXPECT_TRUE(flash_bytes(0, kFlash) == image);
    EXPECT_TRUE(read_file(copy) == as_string(image));

    // One report goes out as each block starts, holding the rounded-down percentage already done,
    // and a last one of 100 follows. Blocks 0 and 1 both give 0, block 2 gives 200 / 128 = 1,
    // block 64 gives 50 and block 127 gives 99, which makes 129 reports.
    std::vector<uint32_t> expected;
    for (uint32_t block = 0; block < 128; ++block)
        expected.push_back(block * 100 / 128);
    expected.push_back(100);
    EXPECT_EQ(report_values(), expected);
    EXPECT_EQ(progress_.base, 100u);
    EXPECT_EQ(progress_.code, 1024u);

    EXPECT_EQ(count_of(run.out, "Programming Block# "), 128u);
    EXPECT_EQ(count_of(run.out, "Trying to program flash"), 0u);
    EXPECT_TRUE(has(run, "Programming Block# 127\n\nProgramming OK\nVerifying\nVerification OK\n"));
}

TEST_F(SpiFlashProgressTest, RefusalsComeBeforeAnyErase) {
    const std::string short_file = image_file("short.img", pattern(kBlock - 1));
    const std::string small_file = image_file("small.img", pattern(1000));
    // Two cases break more than one rule and so pin the order of the checks. The 1000-byte image
    // is not block-aligned either, yet the minimum size for progress is what gets reported. The
    // last case has a file that is too short as well, but the range check must answer first.
    struct Case {
        std::string path;
        uint32_t size;
        uint32_t expected;
        const char *message;
    } const cases[] = {
        {short_file, kBlock, LIB_BIOS_E_FILE_SIZE,
         "ended after 65535 of the 65536 bytes from 0\n"},
        {small_file, 1000, LIB_BIOS_E_INVALID_ARG,
         "ERROR: Image of 1000 bytes is too small to report progress (at least 1024)\n"
         "Programming failed.\n"},
        {short_file, kFlash + kBlock, LIB_BIOS_E_INVALID_ARG, "ERROR: Cannot write 8454144 bytes"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.message);
        ASSERT_EQ(bios_sim_flash_fill(0, 0x00), 0);
        const size_t fds = open_fds();
        bios_sim_reg_trace_start(1u << 16);
        const Logged run = write_pr(c.path, c.size);
        EXPECT_EQ(run.result, c.expected);
        EXPECT_TRUE(has(run, c.message)) << run.out;
        // Stricter than looking for erases: no flash cycle of any kind may have been started
        // through the control register, and no progress report may have been sent.
        EXPECT_TRUE(traced_control_words().empty());
        EXPECT_EQ(flash_bytes(0, kBlock), filled(kBlock, 0x00));
        EXPECT_EQ(bios_sim_ipcx_count(), 0u);
        EXPECT_EQ(open_fds(), fds);
    }
}

TEST_F(SpiFlashProgressTest, AProgrammingFailureIsLoggedWithoutAStatusRead) {
    const std::string path = image_file("image.img", pattern(2 * kBlock, 5));
    // A block takes 65536 / 64 = 1024 program cycles, so cycle 1030 is the sixth of the second
    // block. By then the reports 0 and 1 * 100 / 2 = 50 are out, and the final 100 must not
    // follow.
    ASSERT_EQ(bios_sim_fault_set("program error at 1030"), 0);
    bios_sim_reg_trace_start(1u << 20);
    const Logged run = write_pr(path, 2 * kBlock);
    EXPECT_EQ(run.result, LIB_BIOS_E_SPI_CYCLE);
    EXPECT_TRUE(has(run, "Programming failed.\n")) << run.out;
    EXPECT_EQ(count_of(run.out, "Verifying"), 0u);
    // Unlike the plain write, which logs a device status after a failure, this variant must not
    // issue a status read at any point of the run.
    EXPECT_EQ(count_kind(traced_control_words(), CTRL_READ_STATUS), 0u);
    EXPECT_EQ(report_values(), (std::vector<uint32_t>{0, 50}));
    EXPECT_EQ(progress_.base, 0u);
}

TEST_F(SpiFlashProgressTest, AFlippedBitFailsTheVerifyFromAddressZero) {
    const std::vector<uint8_t> image = pattern(kBlock, 6);
    const std::string path = image_file("image.img", image);
    // The flip inverts the lowest bit of the first byte programmed, so only the first of the four
    // copied samples differs from the image.
    ASSERT_EQ(bios_sim_fault_set("program flip at 1"), 0);
    const Logged run = write_pr(path, kBlock);
    EXPECT_EQ(run.result, LIB_BIOS_E_VERIFY);
    char expected[200];
    std::snprintf(expected, sizeof expected,
                  "Data mismatch @ 0x0 original = 0x%x 0x%x 0x%x 0x%x copied = 0x%x 0x%x 0x%x "
                  "0x%x\nVerification failed.\n",
                  image[0], image[4], image[8], image[12], image[0] ^ 0x01, image[4], image[8],
                  image[12]);
    EXPECT_TRUE(has(run, expected)) << run.out;
    // The report of 100 is sent when programming ends, before the verify. A receiver can therefore
    // see 100 for a write that still returns an error.
    EXPECT_EQ(report_values(), (std::vector<uint32_t>{0, 100}));
}

} // namespace
