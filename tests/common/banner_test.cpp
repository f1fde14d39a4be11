// Operator banners: their exact texts on standard output, each after the
// trace log's prefix.
#include <gtest/gtest.h>

#include <regex>
#include <string>

#include "sim_card.h"

namespace {

// Standard output of `fn` with the trace-log prefix of `func` shown as "[log] ".
template <typename Fn>
std::string banner_output(const char *func, Fn fn) {
    StdoutCapture capture;
    fn();
    // The source line number is matched as any digits, so moving the code does not break the
    // expected texts. The function name is fixed: a line logged from another function keeps its
    // prefix and fails the comparison.
    std::regex prefix(std::string("lib_bios_utils_signals\\.cpp:") + func + ":[0-9]+: ");
    return std::regex_replace(capture.text(), prefix, "[log] ");
}

const std::string kRule(77, '=');
const std::string kStars(77, '*');

class BannerTest : public SimCardTest {};

TEST_F(BannerTest, ProgrammingBannerNamesTheFileAndItsSize) {
    std::string out = banner_output("lib_bios_print_banner",
                                    [] { lib_bios_print_banner("/tmp/img", 8388608); });
    // The comparison is byte for byte. The only line break is the one after the file's size; each
    // other piece is followed directly by the next prefix.
    EXPECT_EQ(out,
              "[log] " + kRule +
                  "[log] BIOS programming for - "
                  "[log] Input file (/tmp/img), size = 8388608 bytes\n"
                  "[log] " + kStars +
                  "[log] CAUTION !! Do NOT do ctrl-C or card reboot or hit any key till completion !!!"
                  "[log]            Please do NOT attempt a reload, poweroff or configuration of any"
                  "[log]            sort on the entire switch while the BIOS upgrade isin progress."
                  "[log] " + kStars);
}

TEST_F(BannerTest, EraseBannerWarnsThatTheCardHasNoBios) {
    std::string out = banner_output("lib_bios_banner_erase", [] { lib_bios_banner_erase(); });
    // This banner has no line break at all, so the six prefixes alone mark where its pieces begin.
    EXPECT_EQ(out,
              "[log] " + kRule +
                  "[log] BIOS is ERASED!!! - "
                  "[log] " + kStars +
                  "[log] CAUTION !! Do NOT do a reload, poweroff or configuration of any sort on the "
                  "[log]            on the entire switch until BIOS is programmed back!!!"
                  "[log] " + kStars);
}

TEST_F(BannerTest, BannerLinesGoToTheEventHistoryWithTheEmptyLabel) {
    setenv("SYSMGR_SERVICE_NAME", "biosd", 1);
    {
        StdoutCapture quiet;
        lib_bios_banner_erase();
    }
    char records[8192];
    bios_sim_record("evlog", records, sizeof records);
    std::vector<std::string> lines = split_lines(records);
    // One record for each of the six pieces the banner prints, although standard output shows them
    // without line breaks. The indexes below rely on the count.
    ASSERT_EQ(lines.size(), 6u);
    // The empty label shows as nothing between the number and the colon, where an error record has
    // "ERROR". The rule's length is left open here.
    std::regex rule_record("730000 102 [0-9]+ : \\(lib_bios_banner_erase:[0-9]+\\) =+");
    EXPECT_TRUE(std::regex_match(lines[0], rule_record)) << lines[0];
    EXPECT_NE(lines[1].find(" : (lib_bios_banner_erase:"), std::string::npos) << lines[1];
    EXPECT_NE(lines[1].find(") BIOS is ERASED!!! - "), std::string::npos) << lines[1];
}

} // namespace
