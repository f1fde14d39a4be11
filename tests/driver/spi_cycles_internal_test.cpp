// Single controller cycles on an open flash context: what the controller is
// told (register accesses in order), what reaches the chip or the caller,
// and how timeouts, cycle errors and a status byte that will not clear end.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <ostream>
#include <optional>
#include <regex>
#include <string>
#include <vector>

#include "fpga_regs.h"
#include "hw_seam.h"
#include "lib_bios_spi_torv.h"
#include "lib_bios_torv_x86.h"
#include "sim_card.h"
#include "spi_regs.h"

namespace {

// One register access as the tests compare it. The defaulted equality covers all four fields, so
// comparing two vectors checks kind, width, offset, value and order together.
struct Access {
    // 'r' for a read, 'w' for a write.
    char op;
    // Width in bits, 8 or 32 in the expectations below. It matters because the same offset 0x90 is
    // written as a 32-bit control word and as an 8-bit status byte.
    unsigned width;
    uint32_t offset;
    uint32_t value;
    bool operator==(const Access &) const = default;
};

// GoogleTest prints mismatching entries through this operator. A 32-bit write of 0x123440 to
// offset 8 shows as "w32 @0x08 = 0x123440".
std::ostream &operator<<(std::ostream &out, const Access &a) {
    char text[64];
    std::snprintf(text, sizeof text, "%c%u @0x%02x = 0x%x", a.op, a.width, a.offset, a.value);
    return out << text;
}

std::vector<Access> reg_trace() {
    // Called without a buffer, the simulator gives the number of recorded accesses, which sizes
    // the vector for the second call to fill.
    std::vector<bios_sim_reg_access_t> raw(bios_sim_reg_trace(nullptr, 0));
    bios_sim_reg_trace(raw.data(), raw.size());
    std::vector<Access> out;
    for (const bios_sim_reg_access_t &r : raw)
        out.push_back({r.op, r.width, r.offset, r.value});
    return out;
}

std::vector<Access> first(const std::vector<Access> &trace, size_t n) {
    // The clamp to the trace's size keeps the iterators in range. A trace that is too short then
    // gives a shorter vector and a failed comparison instead of a read past its end.
    return {trace.begin(), trace.begin() + static_cast<std::ptrdiff_t>(std::min(n, trace.size()))};
}

std::vector<Access> last(const std::vector<Access> &trace, size_t n) {
    return {trace.end() - static_cast<std::ptrdiff_t>(std::min(n, trace.size())), trace.end()};
}

// The control words written to SSFCTLSTS, in order.
std::vector<uint32_t> control_words(const std::vector<Access> &trace) {
    // The width test matters: the 8-bit writes that clear the status bits go to the same offset
    // and must not count as control words.
    std::vector<uint32_t> words;
    for (const Access &a : trace)
        if (a.op == 'w' && a.width == 32 && a.offset == spi::SPI_REG_SSFCTLSTS)
            words.push_back(a.value);
    return words;
}

bool matches(const std::string &line, const std::string &pattern) {
    // regex_match must cover the whole line, so text before or after the pattern makes the match
    // fail.
    return std::regex_match(line, std::regex(pattern));
}

// The read count depends on how many polls have run so far in the process, so it is left open
// here. Tests that know its value compare the exact number instead.
constexpr const char *kStatistics = "max_read_loops = [0-9]+ max_write_loops = 0";

constexpr Access w32(uint32_t off, uint32_t v) { return {'w', 32, off, v}; }
constexpr Access w8(uint32_t off, uint32_t v) { return {'w', 8, off, v}; }

// The status byte's done and error bits cleared, checked, and checked once more.
std::vector<Access> status_clearing(uint8_t left) {
    // 0x0C is 0x04 (done) and 0x08 (error) together. The argument is the value both reads are
    // expected to return, 0 once the bits have cleared.
    return {w8(0x90, 0x0C), {'r', 8, 0x90, left}, {'r', 8, 0x90, left}};
}

// Builds the driver's expected message from the same arguments. The pointer is cut to its low 32
// bits and the size is shown signed, so a null buffer reads data=0x0 and a size of 0xFFFFFFFF
// reads size=-1.
std::string input_error(const void *data, uint32_t size) {
    char text[80];
    std::snprintf(text, sizeof text, "Input params error data=0x%x size=%d",
                  static_cast<unsigned>(reinterpret_cast<uintptr_t>(data)), static_cast<int>(size));
    return text;
}

std::vector<uint8_t> flash_bytes(unsigned chip, uint32_t off, uint32_t len) {
    std::vector<uint8_t> bytes(len);
    // A failed read is recorded but does not end the helper. The caller still gets a vector of the
    // requested length, so its own comparison runs as well.
    EXPECT_EQ(bios_sim_flash_read(chip, off, bytes.data(), len), 0);
    return bytes;
}

std::vector<uint8_t> pattern(uint32_t len, uint8_t seed) {
    std::vector<uint8_t> bytes(len);
    // The sum wraps modulo 256. Since 37 is odd, no value repeats within 256 bytes: seed 5 gives
    // 5, 42, 79 and so on, and a shifted or swapped byte shows up in a comparison.
    for (uint32_t i = 0; i < len; ++i)
        bytes[i] = static_cast<uint8_t>(seed + 37 * i);
    return bytes;
}

// A fresh card without FPGA write protection (so the chip takes status
// writes), with the primary flash's context open.
class SpiCycleTest : public SimCardTest {
protected:
    void SetUp() override {
        SimCardTest::SetUp();
        bios_sim_set_fpga_reg(fpga::FPGA_BIOS_SEL_EN);
        StdoutCapture quiet;
        hold_.emplace();
        session_.emplace(*hold_);
        ASSERT_EQ(session_->open(Flash::Primary, kSimCardId), LIB_BIOS_OK);
    }
    void TearDown() override {
        bios_sim_reg_trace_stop();
        {
            StdoutCapture quiet;
            session_.reset();
            hold_.reset();
        }
        SimCardTest::TearDown();
    }
    static lib_bios_state_t *state() { return &lib_bios_state; }
    SpiContext context() const { return session_->context(); }
    // The card held in the test's own card directory, and the context open.
    std::optional<CardLock> hold_;
    std::optional<FlashSession> session_;
    // Lets the controller write the flash, with no block protected.
    void lift_protection() {
        StdoutCapture quiet;
        ASSERT_EQ(lib_bios_spi_unprotect_flash(state()), LIB_BIOS_OK);
        ASSERT_EQ(bios_sim_chip_status(0), 0x00);
    }
};

enum class Cycle { Read, Write };

struct BadArgs {
    Cycle cycle;
    bool null_buffer;
    uint32_t size;
};

TEST_F(SpiCycleTest, DataCycleWithBadArgumentsTouchesNoRegister) {
    const BadArgs cases[] = {
        {Cycle::Read, false, 0},  {Cycle::Write, false, 0},  {Cycle::Read, false, 65},
        {Cycle::Write, false, 65}, {Cycle::Read, true, 16},   {Cycle::Write, true, 16},
        {Cycle::Read, true, 0},   {Cycle::Write, false, 0xFFFFFFFFu},
    };
    for (const BadArgs &c : cases) {
        SCOPED_TRACE(testing::Message() << (c.cycle == Cycle::Read ? "read" : "write")
                                        << " null " << c.null_buffer << " size " << c.size);
        std::vector<uint8_t> buf(80, 0xAB);
        uint8_t *data = c.null_buffer ? nullptr : buf.data();
        bios_sim_reg_trace_start(64);
        StdoutCapture capture;
        uint32_t result = c.cycle == Cycle::Read
                              ? lib_bios_spi_data_read(state(), 0x1000, data, c.size)
                              : lib_bios_spi_data_write(context(), 0x1000, data, c.size);
        EXPECT_EQ(result, LIB_BIOS_E_INVALID_ARG);
        EXPECT_EQ(log_messages(capture.text()), std::vector<std::string>{input_error(data, c.size)});
        EXPECT_EQ(reg_trace(), std::vector<Access>{});
        EXPECT_EQ(buf, std::vector<uint8_t>(80, 0xAB));
    }
}

// The controller's count field holds the number of bytes less one, so 64 bytes are coded as 63 and
// a single byte as 0.
struct SizeCase {
    uint32_t size;
    uint32_t count_field;
};

TEST_F(SpiCycleTest, DataReadCopiesTheWindowAfterTheCycle) {
    const std::vector<uint8_t> contents = pattern(64, 5);
    ASSERT_EQ(bios_sim_flash_load(0, 0x123440, contents.data(), 64), 0);
    for (const SizeCase c : {SizeCase{64, 63}, SizeCase{1, 0}, SizeCase{13, 12}}) {
        SCOPED_TRACE(testing::Message() << "size " << c.size);
        // The buffer is longer than the largest read. The 0xEE filler behind the requested bytes
        // must survive, which shows that no more than the requested size is copied.
        std::vector<uint8_t> buf(70, 0xEE);
        bios_sim_reg_trace_start(1 << 16);
        StdoutCapture capture;
        EXPECT_EQ(lib_bios_spi_data_read(state(), 0x123440, buf.data(), c.size), LIB_BIOS_OK);
        EXPECT_EQ(capture.text(), "");

        std::vector<uint8_t> expected(contents.begin(), contents.begin() + c.size);
        expected.resize(70, 0xEE);
        EXPECT_EQ(buf, expected);

        const std::vector<Access> trace = reg_trace();
        // The address must be in place before the control word starts the cycle. The count goes in
        // from bit 16 up: for 13 bytes, 12 << 16 is 0x0C0000 and the word becomes 0xF84C1200.
        EXPECT_EQ(first(trace, 2),
                  (std::vector<Access>{w32(0x08, 0x123440),
                                       w32(0x90, 0xF8401200 | c.count_field << 16)}));
        // The window is read byte by byte after the status has been cleared, and these reads are
        // the last accesses of the call.
        std::vector<Access> tail = status_clearing(0);
        for (uint32_t i = 0; i < c.size; ++i)
            tail.push_back({'r', 8, 0x10 + i, contents[i]});
        EXPECT_EQ(last(trace, tail.size()), tail);
    }
}

TEST_F(SpiCycleTest, DataWriteProgramsTheChipThroughTheWindow) {
    lift_protection();
    for (const SizeCase c : {SizeCase{64, 63}, SizeCase{1, 0}}) {
        SCOPED_TRACE(testing::Message() << "size " << c.size);
        const uint32_t addr = 0x40000 + 0x100 * c.size;
        const std::vector<uint8_t> data = pattern(c.size, 9);
        bios_sim_reg_trace_start(1 << 16);
        StdoutCapture capture;
        EXPECT_EQ(lib_bios_spi_data_write(context(), addr, data.data(), c.size), LIB_BIOS_OK);
        EXPECT_EQ(capture.text(), "");
        EXPECT_EQ(flash_bytes(0, addr, c.size), data);
        EXPECT_EQ(flash_bytes(0, addr + c.size, 16), std::vector<uint8_t>(16, 0xFF));

        // Address, data bytes from offset 0, the control word, one read-back.
        std::vector<Access> head = {w32(0x08, addr)};
        for (uint32_t i = 0; i < c.size; ++i)
            head.push_back(w8(0x10 + i, data[i]));
        head.push_back(w32(0x90, 0xF8400600 | c.count_field << 16));
        const std::vector<Access> trace = reg_trace();
        EXPECT_EQ(first(trace, head.size()), head);
        ASSERT_GT(trace.size(), head.size());
        EXPECT_EQ(trace[head.size()].op, 'r');
        EXPECT_EQ(trace[head.size()].width, 32u);
        EXPECT_EQ(trace[head.size()].offset, 0x90u);
        EXPECT_EQ(last(trace, 3), status_clearing(0));
    }
}

TEST_F(SpiCycleTest, IdentificationTakesThreeWindowBytes) {
    hw::write8(state()->reg_fdata + 3, 0xEE); // the fourth byte is no part of the answer
    bios_sim_reg_trace_start(1 << 16);
    uint32_t id[3] = {1, 2, 3};
    StdoutCapture capture;
    EXPECT_EQ(lib_bios_spi_id_read(state(), id), LIB_BIOS_OK);
    EXPECT_EQ(capture.text(), "");
    // The window is read as one 32-bit value, 0xEE1720A5, and split from the low byte up: 0xA5,
    // 0x20, 0x17. The planted 0xEE in the top byte is dropped.
    EXPECT_EQ(std::vector<uint32_t>(id, id + 3), (std::vector<uint32_t>{0xA5, 0x20, 0x17}));
    const std::vector<Access> trace = reg_trace();
    EXPECT_EQ(first(trace, 2), (std::vector<Access>{w32(0x08, 0), w32(0x90, 0xF8424200)}));
    std::vector<Access> tail = status_clearing(0);
    tail.push_back({'r', 32, 0x10, 0xEE1720A5});
    EXPECT_EQ(last(trace, tail.size()), tail);
}

TEST_F(SpiCycleTest, FailedIdentificationLeavesTheOutputAlone) {
    // Set after SetUp has opened the context, so the fault meets the call below and not the
    // identification done while opening.
    ASSERT_EQ(bios_sim_fault_set("id error"), 0);
    uint32_t id[3] = {1, 2, 3};
    StdoutCapture capture;
    EXPECT_EQ(lib_bios_spi_id_read(state(), id), LIB_BIOS_E_FLASH_ID);
    EXPECT_EQ(std::vector<uint32_t>(id, id + 3), (std::vector<uint32_t>{1, 2, 3}));
    const std::vector<std::string> lines = log_messages(capture.text());
    ASSERT_EQ(lines.size(), 4u);
    EXPECT_TRUE(matches(lines[0], "spi error tout=0x[0-9a-f]+ sts=0xc")) << lines[0];
    // The dump shows the control word 0xF8424200 as it stands after the cycle: bit 0x200 is gone
    // and the low byte holds the status 0x0C, giving 0xF842400C.
    EXPECT_TRUE(matches(lines[1], "STAT=0xc CTRL=0xf842400c, ADDR=0x0 DATA0==0x[0-9a-f]+"))
        << lines[1];
    EXPECT_TRUE(matches(lines[2], kStatistics)) << lines[2];
    EXPECT_EQ(lines[3], "ERROR:Wait cycle failed while doing ID");
}

struct ErrorCase {
    const char *rule;
    uint8_t status; // status byte the cycle ends with
};

TEST_F(SpiCycleTest, CycleErrorsFailTheCycleAndLeaveTheBufferAlone) {
    for (const ErrorCase c : {ErrorCase{"read error", 0x0C}, ErrorCase{"read access", 0x14}}) {
        SCOPED_TRACE(c.rule);
        // Removes the rule of the previous round, so that each round sees one kind of error only.
        bios_sim_faults_clear();
        ASSERT_EQ(bios_sim_fault_set(c.rule), 0);
        std::vector<uint8_t> buf(8, 0xEE);
        StdoutCapture capture;
        EXPECT_EQ(lib_bios_spi_data_read(state(), 0x2000, buf.data(), 8), LIB_BIOS_E_SPI_CYCLE);
        EXPECT_EQ(buf, std::vector<uint8_t>(8, 0xEE));
        const std::vector<std::string> lines = log_messages(capture.text());
        ASSERT_EQ(lines.size(), 3u);
        char sts[16];
        std::snprintf(sts, sizeof sts, "sts=0x%x", c.status);
        EXPECT_TRUE(matches(lines[0], std::string("spi error tout=0x[0-9a-f]+ ") + sts))
            << lines[0];
        char dump[80];
        // Eight bytes put 7 into the count field, hence 0xF8471000. With status 0x14 the dump must
        // show CTRL=0xf8471014.
        std::snprintf(dump, sizeof dump, "STAT=0x%x CTRL=0x%x, ADDR=0x2000 DATA0==0x", c.status,
                      0xF8471000u | c.status);
        // rfind with position 0 is a prefix test. The value after DATA0== is left out, as the
        // window's contents are not under test here.
        EXPECT_EQ(lines[1].rfind(dump, 0), 0u) << lines[1];
        EXPECT_TRUE(matches(lines[2], kStatistics)) << lines[2];
    }
}

TEST_F(SpiCycleTest, TimedOutCycleReportsThePollLimitAndKeepsTheStatistic) {
    // The statistic is global and keeps its value from earlier tests in the same process, so it is
    // compared with this starting value and not with a constant.
    const uint32_t loops_before = max_read_loops;
    // "at 1" limits the fault to the first read cycle, which is why the second read at the end can
    // succeed.
    ASSERT_EQ(bios_sim_fault_set("read timeout at 1"), 0);
    std::vector<uint8_t> buf(4, 0xEE);
    StdoutCapture capture;
    EXPECT_EQ(lib_bios_spi_data_read(state(), 0x3000, buf.data(), 4), LIB_BIOS_E_SPI_CYCLE);
    EXPECT_EQ(buf, std::vector<uint8_t>(4, 0xEE));
    const std::vector<std::string> lines = log_messages(capture.text());
    ASSERT_EQ(lines.size(), 3u);
    EXPECT_EQ(lines[0], "spi timeout error tout=0xffffff sts=0x1");
    EXPECT_EQ(lines[1].rfind("STAT=0x1 CTRL=0xf8431001, ADDR=0x3000 DATA0==0x", 0), 0u) << lines[1];
    EXPECT_EQ(lines[2],
              "max_read_loops = " + std::to_string(loops_before) + " max_write_loops = 0");
    // The polls of a timed-out cycle must not enter the statistic, or it would stay at the poll
    // limit from then on.
    EXPECT_EQ(max_read_loops, loops_before);

    // The next cycle starts over the hung one and succeeds.
    EXPECT_EQ(lib_bios_spi_data_read(state(), 0x3000, buf.data(), 4), LIB_BIOS_OK);
    // Blank flash reads as 0xFF. As the buffer still held 0xEE after the timeout, this shows that
    // the second call really copied data.
    EXPECT_EQ(buf, std::vector<uint8_t>(4, 0xFF));
}

TEST_F(SpiCycleTest, PollStatisticOnlyGrows) {
    lift_protection();
    // A status write keeps the cycle busy until the chip is done: many polls.
    {
        StdoutCapture quiet;
        ASSERT_EQ(lib_bios_spi_protect_flash(state(), 0), LIB_BIOS_OK);
    }
    EXPECT_GT(max_read_loops, 100u);
    // Slower chips need more polls for the same write, and the statistic follows.
    const uint32_t typical = max_read_loops;
    ASSERT_EQ(bios_sim_config_set("timing", "worst"), 0);
    {
        StdoutCapture quiet;
        ASSERT_EQ(lib_bios_spi_protect_flash(state(), 0), LIB_BIOS_OK);
    }
    const uint32_t after_long = max_read_loops;
    EXPECT_GT(after_long, typical);
    // A short read needs few polls and leaves the statistic as it was.
    uint8_t byte = 0;
    EXPECT_EQ(lib_bios_spi_data_read(state(), 0, &byte, 1), LIB_BIOS_OK);
    EXPECT_EQ(max_read_loops, after_long);
    // The dump prints it beside its never-advanced companion.
    ASSERT_EQ(bios_sim_fault_set("read error"), 0);
    StdoutCapture capture;
    EXPECT_EQ(lib_bios_spi_data_read(state(), 0, &byte, 1), LIB_BIOS_E_SPI_CYCLE);
    EXPECT_EQ(count_of(capture.text(), "max_read_loops = " + std::to_string(after_long) +
                                           " max_write_loops = 0\n"),
              1u);
}

// A null extra rule stands for a cycle that succeeds. The status is the byte that stays set: 0x04
// for done alone, 0x0C when the error bit joins it.
struct StuckCase {
    const char *extra_rule;
    uint32_t result;
    uint8_t status;
};

TEST_F(SpiCycleTest, StatusThatWillNotClearIsReportedButDoesNotChangeTheResult) {
    const StuckCase cases[] = {
        {nullptr, LIB_BIOS_OK, 0x04},
        {"read error", LIB_BIOS_E_SPI_CYCLE, 0x0C},
    };
    for (const StuckCase &c : cases) {
        SCOPED_TRACE(c.extra_rule != nullptr ? c.extra_rule : "good cycle");
        bios_sim_faults_clear();
        ASSERT_EQ(bios_sim_fault_set("status stuck"), 0);
        if (c.extra_rule != nullptr) {
            // Added to the stuck status, not in place of it: both faults act on the same cycle, so
            // the cycle's own result must win over the failed clearing.
            ASSERT_EQ(bios_sim_fault_set(c.extra_rule), 0);
        }
        uint8_t byte = 0;
        StdoutCapture capture;
        EXPECT_EQ(lib_bios_spi_data_read(state(), 0, &byte, 1), c.result);
        // Only the clearing messages are compared, because the failing case also logs the error
        // line and the register dump.
        std::vector<std::string> retries;
        for (const std::string &line : log_messages(capture.text()))
            if (line.rfind("SPI Status not getting clearing", 0) == 0 ||
                line.rfind("Status not getting reset", 0) == 0)
                retries.push_back(line);
        std::vector<std::string> expected;
        char text[96];
        // Of 100 attempts every tenth is logged, numbered 0, 10 and so on to 90. With the closing
        // line that makes eleven lines in all.
        for (int attempt = 0; attempt < 100; attempt += 10) {
            std::snprintf(text, sizeof text,
                          "SPI Status not getting clearing try again sts=0x%x. Try %d ", c.status,
                          attempt);
            expected.push_back(text);
        }
        std::snprintf(text, sizeof text, "Status not getting reset sts=0x%x ", c.status);
        expected.push_back(text);
        EXPECT_EQ(retries, expected);
        // Cleared before TearDown too, so the context is not closed with a stuck status.
        bios_sim_faults_clear();
    }
}

TEST_F(SpiCycleTest, StatusReadReturnsTheChipsStatusRegister) {
    bios_sim_set_chip_status(0, 0x9C);
    bios_sim_reg_trace_start(1 << 16);
    uint8_t status = 0;
    StdoutCapture capture;
    EXPECT_EQ(lib_bios_spi_check_protection(state(), &status), LIB_BIOS_OK);
    EXPECT_EQ(status, 0x9C);
    EXPECT_EQ(capture.text(), "");
    const std::vector<Access> trace = reg_trace();
    // The control word comes first: a status read needs no address, so none is written before it.
    EXPECT_EQ(first(trace, 1), std::vector<Access>{w32(0x90, 0xF8403200)});
    // One clearing write at the end, without retries.
    EXPECT_EQ(last(trace, 2), (std::vector<Access>{{'r', 8, 0x10, 0x9C}, w8(0x90, 0x0C)}));
}

struct StatusFailure {
    const char *rule;
    std::vector<std::string> lines; // patterns of the lines logged
    bool traced; // the register trace holds the whole call (a timeout's polls do not fit)
};

TEST_F(SpiCycleTest, FailedStatusReadLeavesTheOutputAndClearsOnce) {
    const StatusFailure cases[] = {
        // An error is logged without a register dump.
        {"read_status error", {"spi error tout=0x[0-9a-f]+ sts=0xc"}, true},
        // A timeout shows the poll limit, then the register dump.
        {"read_status timeout",
         {"spi timeout error tout=0xffffff sts=0x1",
          "STAT=0x1 CTRL=0xf8403001, ADDR=0x[0-9a-f]+ DATA0==0x[0-9a-f]+", kStatistics},
         false},
    };
    for (const StatusFailure &c : cases) {
        SCOPED_TRACE(c.rule);
        bios_sim_faults_clear();
        ASSERT_EQ(bios_sim_fault_set(c.rule), 0);
        bios_sim_reg_trace_start(1 << 16);
        uint8_t status = 0xAB;
        const auto call = captured([&] { return lib_bios_spi_status_read(context(), &status); });
        EXPECT_EQ(call.result, LIB_BIOS_E_SPI_CYCLE);
        EXPECT_EQ(status, 0xAB);
        const std::vector<std::string> lines = log_messages(call.out);
        ASSERT_EQ(lines.size(), c.lines.size()) << call.out;
        for (size_t i = 0; i < lines.size(); ++i)
            EXPECT_TRUE(matches(lines[i], c.lines[i])) << lines[i] << " !~ " << c.lines[i];
        if (c.traced) {
            EXPECT_EQ(last(reg_trace(), 1), std::vector<Access>{w8(0x90, 0x0C)});
        }
    }
}

TEST_F(SpiCycleTest, ResetProgramsTheMenuAndClearsTheBlockProtection) {
    // Starts from a non-zero status, so the zero expected below can only come from the reset's own
    // status write.
    bios_sim_set_chip_status(0, 0x3C);
    bios_sim_reg_trace_start(1 << 16);
    StdoutCapture capture;
    EXPECT_EQ(lib_bios_spi_init_reset_flash(state()), LIB_BIOS_OK);
    EXPECT_EQ(capture.text(), "");
    EXPECT_EQ(bios_sim_chip_status(0), 0x00);
    // The three setup registers are written before the status write that follows them. That write
    // puts its data byte 0x00 into the window first and then starts the cycle with the control
    // word.
    EXPECT_EQ(first(reg_trace(), 6),
              (std::vector<Access>{w32(0x94, 0x543B0006), w32(0x9C, 0x00E5019F),
                                   w32(0x98, 0x05D80302), w8(0x90, 0x0C), w8(0x10, 0x00),
                                   w32(0x90, 0xF8405600)}));
    EXPECT_EQ(bios_sim_ctrl_reg(0x94), 0x543B0006u);
    EXPECT_EQ(bios_sim_ctrl_reg(0x9C), 0x00E5019Fu);
    EXPECT_EQ(bios_sim_ctrl_reg(0x98), 0x05D80302u);
}

struct ProtectCase {
    int level; // -1: unprotect
    uint8_t status;
    uint32_t bcr_wpd;
};

TEST_F(SpiCycleTest, ProtectionLevelsBecomeStatusRegisterValues) {
    // From levels 0, 7, 8 and 15 the mapping can be read off: 0x20 is set throughout, the low
    // three bits of the level move up by two, and bit 3 becomes 0x40. Level 7 gives 0x20 | 0x1C =
    // 0x3C and level 15 gives 0x7C. The cases run on one context, each starting from the state the
    // previous one left.
    const ProtectCase cases[] = {
        {7, 0x3C, 0}, {-1, 0x00, 1}, {0, 0x20, 0}, {15, 0x7C, 0}, {-1, 0x00, 1}, {8, 0x60, 0},
    };
    for (const ProtectCase &c : cases) {
        SCOPED_TRACE(testing::Message() << "level " << c.level);
        bios_sim_reg_trace_start(1 << 16);
        StdoutCapture capture;
        // For -1 the cast gives 255, which is not used: the negative level selects the unprotect
        // call below.
        const uint8_t level = static_cast<uint8_t>(c.level);
        const uint32_t result = c.level < 0 ? lib_bios_spi_unprotect_flash(state())
                                            : lib_bios_spi_protect_flash(state(), level);
        EXPECT_EQ(result, LIB_BIOS_OK);
        EXPECT_EQ(capture.text(), "");
        EXPECT_EQ(bios_sim_chip_status(0), c.status);
        EXPECT_EQ(bios_sim_ctrl_reg(0xFC) & 1, c.bcr_wpd);
        const std::vector<Access> trace = reg_trace();
        ASSERT_GE(trace.size(), 4u);
        EXPECT_EQ(trace[0].op, 'r');
        EXPECT_EQ(trace[0].offset, 0xFCu);
        // Only bit 0 may change. The expected value is built from the one just read, so the
        // register's other bits must be written back as they were.
        EXPECT_EQ(trace[1], w32(0xFC, c.bcr_wpd ? trace[0].value | 1 : trace[0].value & ~1u));
        EXPECT_EQ(trace[2], w8(0x10, c.status));
        EXPECT_EQ(trace[3], w32(0x90, 0xF8405600));
    }
}

TEST_F(SpiCycleTest, ProtectWithoutBiosControlRegisterOnlyWritesTheStatus) {
    // Marks the register as absent. Both calls must then skip the read and write at 0xFC and still
    // send the status to the chip.
    state()->reg_bcr = nullptr;
    bios_sim_reg_trace_start(1 << 16);
    {
        StdoutCapture quiet;
        EXPECT_EQ(lib_bios_spi_protect_flash(state(), 7), LIB_BIOS_OK);
        EXPECT_EQ(lib_bios_spi_unprotect_flash(state()), LIB_BIOS_OK);
    }
    for (const Access &a : reg_trace())
        EXPECT_NE(a.offset, 0xFCu) << a;
    // Protect and unprotect use the same control word. They differ only in the data byte placed in
    // the window beforehand.
    EXPECT_EQ(control_words(reg_trace()), (std::vector<uint32_t>{0xF8405600, 0xF8405600}));
}

TEST_F(SpiCycleTest, StatusWriteFailureIsTheWaitsResult) {
    // Without an "at" number the rule hits each status write, so all three calls below fail and
    // three error lines are counted.
    ASSERT_EQ(bios_sim_fault_set("write_status error"), 0);
    bios_sim_set_chip_status(0, 0x3C);
    StdoutCapture capture;
    EXPECT_EQ(lib_bios_spi_unprotect_flash(state()), LIB_BIOS_E_SPI_CYCLE);
    EXPECT_EQ(lib_bios_spi_protect_flash(state(), 7), LIB_BIOS_E_SPI_CYCLE);
    EXPECT_EQ(lib_bios_spi_init_reset_flash(state()), LIB_BIOS_E_SPI_CYCLE);
    // The failed cycles must not have reached the chip: the unprotect and the reset would both
    // have left 0x00 here.
    EXPECT_EQ(bios_sim_chip_status(0), 0x3C);
    EXPECT_EQ(count_of(capture.text(), "spi error tout="), 3u);
}

} // namespace
