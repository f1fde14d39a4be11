// Block erase and the programming loops of the SPI driver, on the simulated
// card: what reaches the flash, the cycles the controller sees, the log and
// the progress reports sent to the requester.
#include <arpa/inet.h>

#include <cstdio>
#include <cstring>

#include "spi_driver_fixture.h"

using namespace spi_test;
using spi::CTRL_BLOCK_ERASE;
using spi::CTRL_PAGE_PROGRAM;
using spi::CTRL_READ_DATA;

namespace {

class SpiEraseTest : public SpiDriverTest {
protected:
    Logged erase(uint32_t address) {
        return logged([&] { return lib_bios_spi_block_erase(SpiContext(state()), address); });
    }
};

TEST_F(SpiEraseTest, ErasesTheWholeBlockHoldingTheAddress) {
    // Three blocks of zeros, 0x20000 to 0x4FFFF, give the erased block a neighbour on each side.
    // Zeros are needed because an erase leaves 0xFF: a blank neighbour would hide an erase that
    // reached too far.
    load_flash(0x20000, filled(3 * kBlock, 0x00));
    const Logged run = erase(0x30000);
    EXPECT_EQ(run.result, LIB_BIOS_OK);
    EXPECT_TRUE(no_program_or_erase_ignored());
    EXPECT_EQ(run.out, "");
    EXPECT_EQ(flash_bytes(0x30000, kBlock), filled(kBlock, 0xFF));
    EXPECT_EQ(flash_bytes(0x20000, kBlock), filled(kBlock, 0x00));
    EXPECT_EQ(flash_bytes(0x40000, kBlock), filled(kBlock, 0x00));
}

// The columns depend on each other: failed is cycles - 1 when the call succeeds and equals cycles
// when it gives up, and pause_ns is 100,000 times failed.
struct RetryCase {
    std::vector<const char *> faults;
    uint32_t result;
    size_t cycles;     // erase cycles started
    size_t failed;     // of which failed
    uint64_t pause_ns; // time the driver paused, on the card's clock
};

TEST_F(SpiEraseTest, EachFailedCycleIsFollowedByAPauseOf100Microseconds) {
    // Slow reads keep the register trace of a whole erase short; the time
    // the register accesses took is taken off the elapsed time, which
    // leaves the pauses.
    constexpr uint64_t kReadNs = 100'000;
    // Both access costs are fixed here because the check at the end multiplies them by the traced
    // counts. Any other cost in the simulator would show up as a false pause.
    ASSERT_EQ(bios_sim_config_set("reg_read_ns", std::to_string(kReadNs).c_str()), 0);
    constexpr uint64_t kWriteNs = 100;
    ASSERT_EQ(bios_sim_config_set("reg_write_ns", std::to_string(kWriteNs).c_str()), 0);
    // "erase error at 1" hits the first cycle only, so the second succeeds: 2 cycles, 1 failed,
    // 100,000 ns. Without a position the rule hits every cycle and the driver stops after the
    // fifth, having paused after that one too: 5 * 100,000 ns.
    const RetryCase cases[] = {
        {{}, LIB_BIOS_OK, 1, 0, 0},
        {{"erase error at 1"}, LIB_BIOS_OK, 2, 1, 100'000},
        {{"erase error at 1", "erase error at 2"}, LIB_BIOS_OK, 3, 2, 200'000},
        {{"erase error"}, LIB_BIOS_E_ERASE, 5, 5, 500'000},
    };
    for (const RetryCase &c : cases) {
        SCOPED_TRACE(testing::Message() << c.cycles << " cycles");
        load_flash(0x20000, filled(kBlock, 0x00));
        // Rules left from the row before would add failures to this one. The rows also rely on "at
        // 1" meaning the first erase of their own row, not of the whole test.
        bios_sim_faults_clear();
        for (const char *rule : c.faults)
            ASSERT_EQ(bios_sim_fault_set(rule), 0);
        // The trace and the clock start after the flash is loaded, so both cover the driver's call
        // and nothing of the setup.
        bios_sim_reg_trace_start(1u << 20);
        const uint64_t start = bios_sim_clock_ns();
        const Logged run = erase(0x20000);
        const uint64_t elapsed = bios_sim_clock_ns() - start;
        std::vector<bios_sim_reg_access_t> trace(1u << 20);
        trace.resize(bios_sim_reg_trace(trace.data(), trace.size()));
        // A full buffer could mean a trace cut short, and the sums below would then be too low. A
        // size strictly below the capacity shows that everything fitted.
        ASSERT_LT(trace.size(), size_t{1} << 20);

        EXPECT_EQ(run.result, c.result);
        EXPECT_TRUE(no_program_or_erase_ignored());
        EXPECT_EQ(count_of(run.out, "Erase failed for 0x20000.  Trying again \n"), c.failed);
        uint64_t reads = 0;
        uint64_t writes = 0;
        size_t cycles = 0;
        for (size_t i = 0; i < trace.size(); ++i) {
            const bios_sim_reg_access_t &a = trace[i];
            // Each comparison adds 1 or 0. All accesses are counted here, before the filter below,
            // because each one cost time whatever register it touched.
            reads += a.op == 'r';
            writes += a.op == 'w';
            // Only a 32-bit write of the erase word to the control register starts a cycle; other
            // accesses matter for their time alone.
            if (a.op != 'w' || a.width != 32 || a.offset != spi::SPI_REG_SSFCTLSTS ||
                a.value != CTRL_BLOCK_ERASE)
                continue;
            ++cycles;
            // Each cycle: the address, the control word, then one read-back
            // of the control register before the status is polled.
            ASSERT_GT(i, 0u);
            // Fatal checks, because the lines below index the entries on both sides: i - 1 would
            // wrap around at 0, and i + 1 would run past the end at the last entry.
            ASSERT_LT(i + 1, trace.size());
            EXPECT_EQ(trace[i - 1].op, 'w');
            EXPECT_EQ(trace[i - 1].offset, spi::SPI_REG_FADDR);
            EXPECT_EQ(trace[i - 1].value, 0x20000u);
            EXPECT_EQ(trace[i + 1].op, 'r');
            EXPECT_EQ(trace[i + 1].width, 32u);
            EXPECT_EQ(trace[i + 1].offset, spi::SPI_REG_SSFCTLSTS);
        }
        EXPECT_EQ(cycles, c.cycles);
        // With one failed cycle, taking off the register time must leave exactly 100,000 ns, so
        // nothing but register accesses and pauses may move the card's clock during the call. If
        // the accesses were overcharged, the unsigned result would wrap to a huge value and fail
        // as well.
        EXPECT_EQ(elapsed - reads * kReadNs - writes * kWriteNs, c.pause_ns);
        // Both sides are truth values: the block must be blank exactly when the call reports
        // success, and must not be blank after it gives up.
        EXPECT_EQ(flash_bytes(0x20000, kBlock) == filled(kBlock, 0xFF), c.result == LIB_BIOS_OK);
    }
}

TEST_F(SpiEraseTest, FiveFailedCyclesGiveUpWithoutABlankCheck) {
    ASSERT_EQ(bios_sim_fault_set("erase error"), 0);
    bios_sim_reg_trace_start(1u << 16);
    const Logged run = erase(0x10000);
    const std::vector<uint32_t> words = traced_control_words();
    EXPECT_EQ(run.result, LIB_BIOS_E_ERASE);
    EXPECT_EQ(count_kind(words, CTRL_BLOCK_ERASE), 5u);
    // The blank check reads the flash through a read cycle, so the absence of a read control word
    // shows it was not reached.
    EXPECT_EQ(count_kind(words, CTRL_READ_DATA), 0u);
    // The retry line is printed for the fifth failure too, although no sixth cycle follows. Each
    // failure also leaves one controller error line.
    EXPECT_EQ(count_of(run.out, "Erase failed for 0x10000.  Trying again \n"), 5u);
    EXPECT_EQ(count_of(run.out, "spi error tout="), 5u);
    EXPECT_EQ(count_of(run.out, "Data not empty"), 0u);
}

// Here the erase cycle itself reports no error; the rows differ in what the check after it finds.
struct BlankCase {
    const char *fault;
    uint8_t first_word_byte; // the block's first four bytes before the erase
    uint32_t expected;
    const char *message; // "" for none
};

TEST_F(SpiEraseTest, BlankCheckLooksAtTheFirstWordOnly) {
    const BlankCase cases[] = {
        // The erase did nothing, and the first word shows it.
        {"erase noop", 0x00, LIB_BIOS_E_ERASE,
         "ERROR: Data not empty after erase (data=0x0 @ 0x30000)\n"},
        // The erase did nothing, but the first word happens to be blank.
        {"erase noop", 0xFF, LIB_BIOS_OK, ""},
        // The blank check's own read fails: the block cannot be taken as blank.
        {"read error at 1", 0x00, LIB_BIOS_E_ERASE,
         "ERROR: Blank check read failed after erase @ 0x30000\n"},
    };
    for (const BlankCase &c : cases) {
        SCOPED_TRACE(c.fault);
        std::vector<uint8_t> before = filled(kBlock, 0x00);
        // The first word gets its own value while the other 65,532 bytes stay 0x00. With 0xFF the
        // word alone looks erased, which is what separates the second row from the first.
        std::memset(before.data(), c.first_word_byte, 4);
        load_flash(0x30000, before);
        bios_sim_faults_clear();
        ASSERT_EQ(bios_sim_fault_set(c.fault), 0);
        const Logged run = erase(0x30000);
        EXPECT_EQ(run.result, c.expected);
        // A failing row looks for its message anywhere in the output, as other lines may stand
        // beside it; a successful row must print nothing at all.
        if (*c.message != '\0') {
            EXPECT_TRUE(has(run, c.message)) << run.out;
        } else {
            EXPECT_EQ(run.out, "");
        }
        // A failed blank check ends the call at once. Only an erase cycle that reports an error is
        // tried again.
        EXPECT_EQ(count_of(run.out, "Trying again"), 0u);
    }
}

class SpiProgramTest : public SpiDriverTest {
protected:
    Logged program(const std::vector<uint8_t> &image, uint32_t offset, uint32_t size) {
        return logged([&] { return lib_bios_spi_program_flash(SpiContext(state()), image.data(), offset, size); });
    }
};

TEST_F(SpiProgramTest, ProgramsOnlyTheBlocksOfItsRange) {
    load_flash(0, filled(3 * kBlock, 0x00));
    const std::vector<uint8_t> image = pattern(kBlock);
    const Logged run = program(image, kBlock, kBlock);
    EXPECT_EQ(run.result, LIB_BIOS_OK);
    EXPECT_TRUE(no_program_or_erase_ignored());
    EXPECT_EQ(flash_bytes(kBlock, kBlock), image);
    EXPECT_EQ(flash_bytes(0, kBlock), filled(kBlock, 0x00));
    EXPECT_EQ(flash_bytes(2 * kBlock, kBlock), filled(kBlock, 0x00));
    // The block is numbered by its place in the flash, not by its turn in the run: 65536 / 65536
    // gives 1 for the first and only block written here.
    EXPECT_EQ(run.out, "\nProgramming flash - do not disturb\n"
                       "Trying to program flash of size 65536. block_size 65536  offset 65536 \n"
                       "Programming Block# 1\n"
                       "\nProgramming OK\n");
}

TEST_F(SpiProgramTest, ALastPartialBlockIsErasedWholeAndWrittenToTheEnd) {
    // 65,636 bytes: one whole block, then 100 bytes of the next.
    const uint32_t size = kBlock + 100;
    load_flash(0, filled(2 * kBlock, 0x00));
    const std::vector<uint8_t> image = pattern(size, 7);
    bios_sim_reg_trace_start(1u << 20);
    const Logged run = program(image, 0, size);
    const std::vector<uint32_t> words = traced_control_words();
    EXPECT_EQ(run.result, LIB_BIOS_OK);
    EXPECT_TRUE(no_program_or_erase_ignored());
    EXPECT_EQ(flash_bytes(0, size), image);
    // The 65,436 bytes behind the image held 0x00 before. They must read 0xFF now, because an
    // erase works on whole blocks and no padding is written after the data.
    EXPECT_EQ(flash_bytes(size, 2 * kBlock - size), filled(2 * kBlock - size, 0xFF));
    EXPECT_EQ(count_kind(words, CTRL_BLOCK_ERASE), 2u);
    // Rounded up: (65636 + 63) / 64 = 1026 cycles, 1024 for the first block and two for the tail,
    // of 64 and 36 bytes.
    EXPECT_EQ(count_kind(words, CTRL_PAGE_PROGRAM), (size + kCycleBytes - 1) / kCycleBytes);
    // The last write cycle carries the remaining 36 bytes: count field 35.
    ASSERT_FALSE(words.empty());
    // The count field holds the number of bytes less one, from bit 16 up. The shift binds tighter
    // than the OR, so no brackets are needed. Being the last control word of the run, it also
    // shows that no read cycle follows the final write.
    EXPECT_EQ(words.back(), CTRL_PAGE_PROGRAM | 35u << 16);
    EXPECT_EQ(count_of(run.out, "Programming Block# "), 2u);
}

TEST_F(SpiProgramTest, SizeZeroProgramsNothing) {
    load_flash(0, filled(kBlock, 0x00));
    bios_sim_reg_trace_start(1u << 16);
    const Logged run = logged([&] { return lib_bios_spi_program_flash(SpiContext(state()), nullptr, 0, 0); });
    EXPECT_EQ(run.result, LIB_BIOS_OK);
    EXPECT_TRUE(traced_control_words().empty());
    EXPECT_EQ(flash_bytes(0, kBlock), filled(kBlock, 0x00));
    EXPECT_EQ(run.out, "\nProgramming flash - do not disturb\n"
                       "Trying to program flash of size 0. block_size 65536  offset 0 \n"
                       "\nProgramming OK\n");
}

TEST_F(SpiProgramTest, OnlyThePlainFormPausesAfterEachBlock) {
    const std::vector<uint8_t> image = pattern(2 * kBlock);
    uint64_t start = bios_sim_clock_ns();
    ASSERT_EQ(program(image, 0, 2 * kBlock).result, LIB_BIOS_OK);
    const uint64_t plain = bios_sim_clock_ns() - start;
    lib_bios_progress_t progress{0, 100, 0};
    start = bios_sim_clock_ns();
    const Logged run = logged([&] {
        return lib_bios_spi_program_flash_pr(SpiContext(state()), image.data(), 2 * kBlock, 1,
                                             lib_bios_ipc_addr_t{2, 3}, 4, 0, &progress);
    });
    ASSERT_EQ(run.result, LIB_BIOS_OK);
    EXPECT_TRUE(no_program_or_erase_ignored());
    const uint64_t with_reports = bios_sim_clock_ns() - start;
    // Two blocks: half a second of card time after each, on top of the same work.
    EXPECT_GE(plain, with_reports + 2 * 500'000'000ull);
}

// Each row fails inside block 1 of a three-block image, so there is a finished block before the
// failure and an untouched one after it.
struct ProgramFailure {
    const char *fault;
    uint32_t expected;
    std::string message;
    uint32_t programmed; // bytes of block 1 written before the failure
};

TEST_F(SpiProgramTest, AFailureStopsAtOnceAndLeavesWhatWasDone) {
    const std::vector<uint8_t> image = pattern(3 * kBlock, 3);
    char write_failed[64];
    // The message quotes the image byte at the start of the failing cycle, so the expected text is
    // built from the pattern. The address is block 1 plus two finished cycles: 0x10000 + 2 * 64 =
    // 0x10080.
    std::snprintf(write_failed, sizeof write_failed, "ERROR:Failed to write data 0x%x @ 0x10080\n",
                  image[0x10080]);
    // Erase positions count cycles over the whole run: block 0 takes the first, so block 1 starts
    // at 2. Write cycle 1027 is 1024 + 3, which leaves two complete cycles, 0x80 bytes, in block
    // 1.
    const ProgramFailure cases[] = {
        // Every attempt of block 1's erase fails.
        {"erase error from 2", LIB_BIOS_E_ERASE, "Failed to erase block @ 0x10000\n", 0},
        // Block 1's erase leaves it as it was.
        {"erase noop at 2", LIB_BIOS_E_ERASE, "Failed to erase block @ 0x10000\n", 0},
        // The third write cycle of block 1 (after the 1024 of block 0).
        {"program error at 1027", LIB_BIOS_E_SPI_CYCLE, write_failed, 0x80},
    };
    for (const ProgramFailure &c : cases) {
        SCOPED_TRACE(c.fault);
        load_flash(0, filled(3 * kBlock, 0x00));
        bios_sim_faults_clear();
        ASSERT_EQ(bios_sim_fault_set(c.fault), 0);
        const Logged run = program(image, 0, 3 * kBlock);
        EXPECT_EQ(run.result, c.expected);
        EXPECT_TRUE(has(run, c.message)) << run.out;
        EXPECT_EQ(count_of(run.out, "Programming OK"), 0u);
        // Block 2 must not even be announced; its zeros, checked below, show that it was not
        // erased either.
        EXPECT_EQ(count_of(run.out, "Programming Block# 2"), 0u);
        EXPECT_EQ(flash_bytes(0, kBlock), slice(image, 0, kBlock));
        // For the erase failures the length is 0 and both slices are empty. The write failure
        // compares the 0x80 bytes that went in before the bad cycle.
        EXPECT_EQ(slice(flash_bytes(kBlock, kBlock), 0, c.programmed),
                  slice(image, kBlock, c.programmed));
        EXPECT_EQ(flash_bytes(2 * kBlock, kBlock), filled(kBlock, 0x00));
    }
}

// ---- Progress reports ----

class SpiProgressTest : public SpiDriverTest {
protected:
    Logged program_pr(const std::vector<uint8_t> &image, uint32_t size,
                      lib_bios_progress_t *progress) {
        return logged([&] {
            return lib_bios_spi_program_flash_pr(SpiContext(state()), image.data(), size, queue_, addr_, tag_,
                                                 9, progress);
        });
    }

    // The reports sent so far, each checked for its envelope.
    std::vector<Report> reports() { return progress_reports(queue_, addr_); }

    // Reduces the reports to their values, in the order sent, for tests that care only about the
    // scale.
    std::vector<uint32_t> values() {
        std::vector<uint32_t> out;
        for (const Report &r : reports())
            out.push_back(r.value);
        return out;
    }

    // reports() looks for this same queue and address, so a report sent elsewhere would be missed
    // or fail its check.
    const uint32_t queue_ = 0x51;
    const lib_bios_ipc_addr_t addr_{0x1234, 0x5678};
    const uint32_t tag_ = 0xCAFEF00D;
};

TEST_F(SpiProgressTest, ReportsEachBlockAndTheEndOnTheRunsShareOfTheScale) {
    const uint32_t size = 3 * kBlock; // 192 KiB
    const std::vector<uint8_t> image = pattern(size, 5);
    // The fields are code, span and base, in that order: this run owns 50 points of the scale,
    // starting at 25.
    lib_bios_progress_t progress{0, 50, 25};
    const Logged run = program_pr(image, size, &progress);
    EXPECT_EQ(run.result, LIB_BIOS_OK);
    EXPECT_TRUE(no_program_or_erase_ignored());
    EXPECT_EQ(flash_bytes(0, size), image);
    const std::vector<Report> sent = reports();
    // 25 + pos_kb * 50 / 192 for the blocks at 0, 64 and 128 KiB, then 25 + 50.
    ASSERT_EQ(sent.size(), 4u);
    // The division drops the fraction: 64 * 50 / 192 is 16, giving 41, and 128 * 50 / 192 is 33,
    // giving 58. The last value comes from base + span, so rounding cannot leave the run short of
    // 75.
    const uint32_t expected[] = {25, 41, 58, 75};
    for (size_t i = 0; i < sent.size(); ++i) {
        EXPECT_EQ(sent[i].tag, tag_);
        EXPECT_EQ(sent[i].value, expected[i]);
        EXPECT_EQ(sent[i].code, 1024u);
    }
    EXPECT_EQ(progress.code, 1024u);
    EXPECT_EQ(progress.span, 50u);
    // Success moves the base by the span, 25 + 50, ready for a following run; the span itself
    // stays.
    EXPECT_EQ(progress.base, 75u);
    EXPECT_EQ(run.out, "\nProgramming flash - do not disturb\n"
                       "Programming Block# 0\n"
                       "Programming Block# 1\n"
                       "Programming Block# 2\n"
                       "\nProgramming OK\n");
}

TEST_F(SpiProgressTest, ALaterRunContinuesFromTheBase) {
    const std::vector<uint8_t> image = pattern(kBlock, 6);
    lib_bios_progress_t progress{0, 50, 0};
    ASSERT_EQ(program_pr(image, kBlock, &progress).result, LIB_BIOS_OK);
    // The same structure is passed again untouched, so this run starts at the base of 50 the first
    // one left.
    ASSERT_EQ(program_pr(image, kBlock, &progress).result, LIB_BIOS_OK);
    EXPECT_TRUE(no_program_or_erase_ignored());
    // 50 appears twice: as the end of the first run and as the first block of the second.
    EXPECT_EQ(values(), (std::vector<uint32_t>{0, 50, 50, 100}));
    EXPECT_EQ(progress.base, 100u);
}

TEST_F(SpiProgressTest, ABlockInTheLastPartialKiBDoesNotAdvanceTheBaseTwice) {
    // 64 KiB and 512 bytes: the second block starts inside the last, partial KiB.
    const uint32_t size = kBlock + 512;
    const std::vector<uint8_t> image = pattern(size, 8);
    lib_bios_progress_t progress{0, 100, 0};
    EXPECT_EQ(program_pr(image, size, &progress).result, LIB_BIOS_OK);
    EXPECT_TRUE(no_program_or_erase_ignored());
    EXPECT_EQ(flash_bytes(0, size), image);
    // 66,048 bytes count as 64 whole KiB, and the second block also starts at 64 KiB. Its own
    // report is therefore 64 * 100 / 64 = 100, the same as the final one.
    EXPECT_EQ(values(), (std::vector<uint32_t>{0, 100, 100}));
    // The base moves once per run, not once per report of 100; otherwise it would be 200 here.
    EXPECT_EQ(progress.base, 100u);
}

TEST_F(SpiProgressTest, AFailedRunSendsNoFinalReportAndKeepsTheBase) {
    const uint32_t size = 4 * kBlock;
    const std::vector<uint8_t> image = pattern(size, 9);
    // The code starts at 7 so that the check below can tell a value set by the run from one left
    // alone.
    lib_bios_progress_t progress{7, 100, 10};
    // Block 2's erase (cycles 3 to 7) fails every attempt.
    ASSERT_EQ(bios_sim_fault_set("erase error from 3"), 0);
    const Logged run = program_pr(image, size, &progress);
    EXPECT_EQ(run.result, LIB_BIOS_E_ERASE);
    EXPECT_TRUE(has(run, "Failed to erase block @ 0x20000\n")) << run.out;
    // 10 + pos_kb * 100 / 256 for the blocks at 0, 64 and 128 KiB.
    EXPECT_EQ(values(), (std::vector<uint32_t>{10, 35, 60}));
    EXPECT_EQ(progress.code, 1024u);
    // The base moves only on success, so a failed run leaves its share of the scale unclaimed,
    // even though the code has already changed.
    EXPECT_EQ(progress.base, 10u);
}

TEST_F(SpiProgressTest, AnImageUnderOneKiBIsRefusedBeforeAnythingIsErased) {
    // Long enough for the sizes below, so a refusal cannot be put down to a short buffer.
    const std::vector<uint8_t> image = pattern(1024);
    // Each of these holds zero whole KiB, which would be the divisor when a position is scaled.
    // 1023 is the largest such size.
    for (uint32_t size : {0u, 1u, 1023u}) {
        SCOPED_TRACE(size);
        load_flash(0, filled(kBlock, 0x00));
        lib_bios_progress_t progress{0, 100, 0};
        bios_sim_reg_trace_start(1u << 16);
        const Logged run = program_pr(image, size, &progress);
        EXPECT_EQ(run.result, LIB_BIOS_E_INVALID_ARG);
        EXPECT_EQ(run.out, "ERROR: Image of " + std::to_string(size) +
                               " bytes is too small to report progress (at least 1024)\n");
        EXPECT_TRUE(traced_control_words().empty());
        EXPECT_EQ(flash_bytes(0, kBlock), filled(kBlock, 0x00));
        // No report goes out, and the caller's progress stays as it was, so the same structure can
        // serve another run.
        EXPECT_EQ(bios_sim_ipcx_count(), 0u);
        EXPECT_EQ(progress.code, 0u);
        EXPECT_EQ(progress.base, 0u);
    }
}

TEST_F(SpiProgressTest, OneKiBIsEnough) {
    const std::vector<uint8_t> image = pattern(1024, 4);
    lib_bios_progress_t progress{0, 100, 0};
    EXPECT_EQ(program_pr(image, 1024, &progress).result, LIB_BIOS_OK);
    EXPECT_TRUE(no_program_or_erase_ignored());
    EXPECT_EQ(flash_bytes(0, 1024), image);
    // The smallest divisor, 1 KiB: the block at 0 gives 0 * 100 / 1 = 0, and the end gives 100.
    EXPECT_EQ(values(), (std::vector<uint32_t>{0, 100}));
}

TEST_F(SpiProgressTest, AFailingSendDoesNotStopProgramming) {
    const std::vector<uint8_t> image = pattern(2 * kBlock, 2);
    lib_bios_progress_t progress{0, 100, 0};
    ASSERT_EQ(bios_sim_fault_set("ipcx_send fail"), 0);
    EXPECT_EQ(program_pr(image, 2 * kBlock, &progress).result, LIB_BIOS_OK);
    EXPECT_TRUE(no_program_or_erase_ignored());
    EXPECT_EQ(flash_bytes(0, 2 * kBlock), image);
    // The base follows the programming, not the delivery of reports, so it advances although the
    // sends failed.
    EXPECT_EQ(progress.base, 100u);
}

} // namespace
