// Platform edition: the PID read from the SPROM decides whether this is an
// OE box; the exported flag holds what the caller recorded.
#include <gtest/gtest.h>

#include <regex>
#include <string>

#include "sim_card.h"

namespace {

// Checks how the platform answer follows from the PID text in the simulated SPROM, including
// failed reads, and that the exported flag is separate from it. The tests set the PID or a fault
// first, call the check under a capture, and compare both the answer and the logged line, whose
// prefix this function shortens.
std::string edition_output(const std::string &text) {
    static const std::regex prefix("lib_bios_utils_edition\\.cpp:zt5_is_oe_platform:[0-9]+: ");
    return std::regex_replace(text, prefix, "[log] ");
}

class EditionTest : public SimCardTest {};

struct PidCase {
    std::string pid;
    uint32_t is_oe;
};

TEST_F(EditionTest, AnswersFromThePid) {
    // The marker "-OE" counts at any position, in capitals only and only when complete.
    const PidCase cases[] = {
        {"AB-123-OE", 1},         {"73-OE-1701", 1}, {"73-1701-05", 0},
        {"", 0},                  {"AB-123-oe", 0},  {"AB-123-O", 0},
        {std::string(124, 'X') + "-OE", 1},          // the PID text fills its 127 characters
        {std::string(125, 'X') + "-OE", 0},          // "-OE" lies beyond the 127 kept
    };
    for (const PidCase &c : cases) {
        SCOPED_TRACE("pid \"" + c.pid + "\"");
        ASSERT_EQ(bios_sim_config_set("sprom_pid", c.pid.c_str()), 0);
        StdoutCapture capture;
        EXPECT_EQ(zt5_is_oe_platform(7), c.is_oe);
        // A line break follows the PID before the cut to 127 characters. A short PID therefore
        // logs two line breaks, while one of 127 characters or more loses the first.
        std::string kept = (c.pid + "\n").substr(0, 127);
        EXPECT_EQ(edition_output(capture.text()),
                  std::string("[log] ") + (c.is_oe != 0 ? "OE Box" : "Non-OE Box") +
                      ", pid = " + kept + "\n");
    }
}

TEST_F(EditionTest, SecondTryAnswersWhenTheFirstReadFails) {
    ASSERT_EQ(bios_sim_config_set("sprom_pid", "AB-123-OE"), 0);
    // One failed try leaves the second to answer; with two, as in the next test, the result is 0
    // and the PID is not logged.
    ASSERT_EQ(bios_sim_config_set("sprom_fail_tries", "1"), 0);
    StdoutCapture capture;
    EXPECT_EQ(zt5_is_oe_platform(0), 1u);
    EXPECT_EQ(edition_output(capture.text()), "[log] OE Box, pid = AB-123-OE\n\n");
}

TEST_F(EditionTest, TwoFailedReadsMeanNotOe) {
    ASSERT_EQ(bios_sim_config_set("sprom_pid", "AB-123-OE"), 0);
    ASSERT_EQ(bios_sim_config_set("sprom_fail_tries", "2"), 0);
    StdoutCapture capture;
    EXPECT_EQ(zt5_is_oe_platform(0), 0u);
    EXPECT_EQ(edition_output(capture.text()), "[log] get PID failed, rc = -1, non-oe\n");
}

TEST_F(EditionTest, EveryCheckReadsTheSpromAgain) {
    ASSERT_EQ(bios_sim_config_set("sprom_pid", "AB-123-OE"), 0);
    StdoutCapture quiet;
    EXPECT_EQ(zt5_is_oe_platform(0), 1u);
    // The PID is still an OE one, so an answer kept from the first call would give 1 below.
    ASSERT_EQ(bios_sim_fault_set("sprom fail"), 0);
    EXPECT_EQ(zt5_is_oe_platform(0), 0u);
}

TEST_F(EditionTest, FlagKeepsWhatWasSet) {
    EXPECT_EQ(zt5_is_oe_pid, 0);
    zt5_set_is_oe(1);
    EXPECT_EQ(zt5_is_oe_pid, 1);
    {
        StdoutCapture quiet;
        EXPECT_EQ(zt5_is_oe_platform(0), 0u); // the default PID is not an OE one
    }
    // The check just answered 0, yet the flag stays 1: only the setter changes it here.
    EXPECT_EQ(zt5_is_oe_pid, 1);
    zt5_set_is_oe(0);
    EXPECT_EQ(zt5_is_oe_pid, 0);
}

} // namespace
