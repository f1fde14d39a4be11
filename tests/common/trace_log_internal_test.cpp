// Trace log: what one statement writes to standard output, the event
// history and the debug trace, with and without SYSMGR_SERVICE_NAME.
#include <gtest/gtest.h>

#include <regex>
#include <string>
#include <vector>

#include "lib_bios_log.h"
#include "platform_services.h"
#include "sim_card.h"

namespace {

std::string record(const char *name) {
    // Zero-filled, so a record without any entry reads as an empty string.
    std::vector<char> text(1 << 16);
    bios_sim_record(name, text.data(), text.size());
    return text.data();
}

class TraceLogTest : public SimCardTest {};

TEST_F(TraceLogTest, WithoutTheServiceVariableOnlyStandardOutputIsWritten) {
    StdoutCapture capture;
    // The log statement has to stay on the very next line, because its own line number is part of
    // the expected text.
    const int line = __LINE__ + 1;
    BIOS_LOG(TRACE, "Enter which = %d\n", 1);
    // TestBody is the name of the function into which the test framework puts a test's code, so it
    // appears as the calling function.
    EXPECT_EQ(capture.text(), "trace_log_internal_test.cpp:TestBody:" + std::to_string(line) +
                                  ": Enter which = 1\n");
    EXPECT_EQ(record("evlog"), "");
    EXPECT_EQ(record("dbgout"), "");
}

TEST_F(TraceLogTest, AsAServiceTheMessageAlsoReachesHistoryAndDebugTrace) {
    setenv("SYSMGR_SERVICE_NAME", "", 1); // set, even when empty
    StdoutCapture capture;
    const int line = __LINE__ + 1;
    BIOS_LOG(TRACE, "Enter which = %d\n", 1);
    const std::string where = "(TestBody:" + std::to_string(line) + ")";
    const std::string text = "TRACE: " + where + " Enter which = 1"; // and the message's newline
    // The third number is a length that counts 4 more bytes, the text, its newline and one further
    // byte. With a two-digit line number the text has 36 characters, which gives 42.
    EXPECT_EQ(record("evlog"),
              "730000 102 " + std::to_string(4 + text.size() + 1 + 1) + " " + text + "\n");
    // The debug trace gets the same text as the history, behind the module name instead of the
    // numbers.
    EXPECT_EQ(record("dbgout"), std::string(evlog_dbg_modname) + " " + text + "\n");
    EXPECT_EQ(capture.text(), "trace_log_internal_test.cpp:TestBody:" + std::to_string(line) +
                                  ": Enter which = 1\n");
}

TEST_F(TraceLogTest, LevelsGiveTheirLabelAndNumber) {
    setenv("SYSMGR_SERVICE_NAME", "biosd", 1);
    {
        // Held for this block only, so standard output is free again when the checks below report.
        StdoutCapture quiet;
        BIOS_LOG(ERROR, "e");
        BIOS_LOG(TRACE, "t");
        BIOS_LOG(DUMP, "d");
        BIOS_LOG(INFO, "i");
        BIOS_LOG(NONE, "n");
    }
    const std::vector<std::string> lines = split_lines(record("evlog"));
    // Five levels share two numbers: ERROR has 100 and the others 102. NONE has an empty label but
    // keeps the colon. Lengths and line numbers are left open, as they change with the source.
    const std::vector<std::string> expected = {"100 [0-9]+ ERROR: \\(TestBody:[0-9]+\\) e",
                                               "102 [0-9]+ TRACE: \\(TestBody:[0-9]+\\) t",
                                               "102 [0-9]+ DUMP: \\(TestBody:[0-9]+\\) d",
                                               "102 [0-9]+ INFO: \\(TestBody:[0-9]+\\) i",
                                               "102 [0-9]+ : \\(TestBody:[0-9]+\\) n"};
    // Stops the test on a different count, since the loop below indexes both lists by the same
    // position.
    ASSERT_EQ(lines.size(), expected.size());
    for (size_t i = 0; i < lines.size(); ++i)
        EXPECT_TRUE(std::regex_match(lines[i], std::regex("730000 " + expected[i]))) << lines[i];
}

TEST_F(TraceLogTest, ALongMessageIsCutForThePlatformButNotOnStandardOutput) {
    setenv("SYSMGR_SERVICE_NAME", "biosd", 1);
    // Longer than the 255 characters that the platform's sinks keep.
    const std::string message(300, 'm');
    StdoutCapture capture;
    BIOS_LOG(INFO, "%s", message.c_str());
    // The closing bracket and space before the text pin down its start: a message cut later than
    // at 255 characters would shift them and fail the comparison.
    const std::string cut = ") " + message.substr(0, 255);
    const std::string history = record("evlog");
    const std::string debug = record("dbgout");
    // Takes the last 258 characters: 2 for the bracket and space, 255 of the message and the
    // newline.
    EXPECT_EQ(history.substr(history.size() - cut.size() - 1), cut + "\n");
    EXPECT_EQ(debug.substr(debug.size() - cut.size() - 1), cut + "\n");
    const std::string out = capture.text();
    // The colons inside the prefix have no space after them, so the first ": " marks its end and
    // the whole message follows.
    EXPECT_EQ(out.substr(out.find(": ") + 2), message);
}

struct RefusedCase {
    const char *key; // the service's answer that refuses its sink
    bool history;    // what still reaches the event history
    bool debug;      // and the debug trace
};

TEST_F(TraceLogTest, ASinkTheServiceRefusesIsSkippedAndTheOthersStillGetIt) {
    const RefusedCase cases[] = {
        {"evlog_history", false, true}, // the subtype check answers non-zero
        {"evlog_debug", true, false},   // the debug check answers 0
    };
    setenv("SYSMGR_SERVICE_NAME", "biosd", 1);
    for (const RefusedCase &c : cases) {
        SCOPED_TRACE(c.key);
        // Takes back the refusal set by the previous case and empties the records, so each case
        // has one service refused and one line to find.
        ASSERT_EQ(bios_sim_reset(), 0);
        ASSERT_EQ(bios_sim_config_set(c.key, "0"), 0);
        StdoutCapture capture;
        BIOS_LOG(ERROR, "ERROR: %s\n", "gone");
        // The first ERROR is the label of the level, the second belongs to the message. The whole
        // record has to be this one line, so an empty record does not match.
        const std::regex line(".* ERROR: \\(TestBody:[0-9]+\\) ERROR: gone\n");
        EXPECT_EQ(std::regex_match(record("evlog"), line), c.history) << record("evlog");
        EXPECT_EQ(std::regex_match(record("dbgout"), line), c.debug) << record("dbgout");
        // Standard output does not depend on either answer.
        EXPECT_NE(capture.text().find(": ERROR: gone\n"), std::string::npos);
    }
}

TEST_F(TraceLogTest, BothServiceChecksGetTheEventIdAndTheLevelNumber) {
    setenv("SYSMGR_SERVICE_NAME", "biosd", 1);
    {
        StdoutCapture quiet;
        BIOS_LOG(ERROR, "e");
        BIOS_LOG(TRACE, "t");
        BIOS_LOG(DUMP, "d");
        BIOS_LOG(INFO, "i");
        BIOS_LOG(NONE, "n");
    }
    std::vector<std::string> expected;
    // For each statement the subtype check is asked first and the debug check second, so five
    // statements give ten lines in this order.
    for (const char *number : {"100", "102", "102", "102", "102"}) {
        expected.push_back(std::string("subtype_check 730000 ") + number);
        expected.push_back(std::string("chk_int ") + number + " 0 0 1");
    }
    EXPECT_EQ(split_lines(record("evlog.checks")), expected);
}

TEST_F(TraceLogTest, WithoutTheServiceVariableNoServiceIsAsked) {
    {
        StdoutCapture quiet;
        BIOS_LOG(ERROR, "e");
    }
    // Without the variable the services are not even consulted, which is more than their answers
    // being disregarded.
    EXPECT_EQ(record("evlog.checks"), "");
}

} // namespace
