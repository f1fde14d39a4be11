// The card id comes from the platform's card record.
#include <gtest/gtest.h>

#include <regex>

#include "sim_card.h"

namespace {

// Checks that the card id follows the simulated card's record, and that a failed read of the
// record gives 0 with one error, both on standard output and in the event history.
class CardIdTest : public SimCardTest {};

TEST_F(CardIdTest, IsTheRecordsCardId) {
    StdoutCapture capture;
    EXPECT_EQ(lib_bios_get_sw_card_id(), kSimCardId);
    // The record changes after a first call, so an id remembered from that call would fail the
    // next check.
    ASSERT_EQ(bios_sim_config_set("card_id", "1234"), 0);
    EXPECT_EQ(lib_bios_get_sw_card_id(), 1234);
    EXPECT_EQ(capture.text(), "");
}

TEST_F(CardIdTest, FailedRecordReadGivesNoCardIdAndAnError) {
    ASSERT_EQ(bios_sim_fault_set("card_record fail"), 0);
    setenv("SYSMGR_SERVICE_NAME", "biosd", 1);
    StdoutCapture capture;
    EXPECT_EQ(lib_bios_get_sw_card_id(), 0);
    EXPECT_TRUE(std::regex_match(
        capture.text(),
        std::regex("lib_bios_utils_card\\.cpp:lib_bios_get_sw_card_id:[0-9]+: "
                   "inv_read_card_record failed to get module information\n")))
        << capture.text();
    char history[1024];
    // The whole history has to match, so a second record would fail too.
    bios_sim_record("evlog", history, sizeof history);
    EXPECT_TRUE(std::regex_match(
        history, std::regex("730000 100 [0-9]+ ERROR: \\(lib_bios_get_sw_card_id:[0-9]+\\) "
                            "inv_read_card_record failed to get module information\n")))
        << history;
}

} // namespace
