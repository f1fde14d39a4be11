// biosflash-sim while another program holds the card: every command that
// reaches the card tells the operator that the card is busy, after the wait
// that --wait sets, exits 1 (with the code in the --json document) and
// leaves the card as it was; once the card is free the same command works.
#include <nlohmann/json.hpp>
#include <regex>

#include "cli_runner.h"

namespace {

using BiosflashBusy = CliTest;

TEST_F(BiosflashBusy, EveryCardCommandTellsTheCardIsBusyAndTouchesNothing) {
    const std::string image = make_image("bios.img");
    const std::vector<std::vector<std::string>> commands = {
        {"info"},
        {"version", "golden"},
        {"verify", "primary"},
        {"read", "golden", "--length", "16"},
        {"compare", "golden", image},
        {"write", "primary", image},
        {"write", "primary", image, "--dry-run"},
        {"write", "primary", image, "--backup", test_path("backup.bin")},
        {"restore", "primary", "--from", "golden"},
        {"erase", "golden", "--sector", "2"},
        {"poke", "golden", "0x100", "7"},
        {"protect", "golden"},
        {"unprotect", "golden"},
    };
    const uint32_t fpga = bios_sim_fpga_reg();
    const uint64_t clock = bios_sim_clock_ns();
    {
        const OtherProgramHolds other;
        for (const std::vector<std::string> &args : commands) {
            std::vector<std::string> text_args = {"--yes", "--wait", "0"};
            text_args.insert(text_args.end(), args.begin(), args.end());
            const CliResult text = run(text_args);
            EXPECT_EQ(text.status, 1) << args[0];
            EXPECT_NE(text.err.find("failed: 0x40710036 (the card is busy: another program is "
                                    "using it)\n"),
                      std::string::npos)
                << args[0] << "\n" << text.err;
            // Told once, not again for each query that would meet the same card.
            EXPECT_LE(count_of(text.out + text.err, "the card is busy"), 2u)
                << args[0] << "\n" << text.out << text.err;
            // The time really waited is what one try took, near 0 on an idle machine.
            EXPECT_TRUE(std::regex_search(
                text.err, std::regex("\nbiosflash-sim: waited [0-9]+\\.[0-9] seconds for the card "
                                     "\\(--wait 0\\); --wait SECONDS changes that\n")))
                << text.err;

            text_args.push_back("--json");
            const CliResult json = run(text_args);
            EXPECT_EQ(json.status, 1) << args[0];
            const nlohmann::json doc = nlohmann::json::parse(json.out, nullptr, false);
            ASSERT_FALSE(doc.is_discarded()) << json.out;
            EXPECT_EQ(doc.at("error").at("name"), "LIB_BIOS_E_BUSY") << args[0];
            EXPECT_EQ(doc.at("error").at("words"), "the card is busy: another program is using it");
        }
    }
    EXPECT_EQ(flash(0, 0, LIB_BIOS_FLASH_SIZE), std::string(LIB_BIOS_FLASH_SIZE, '\xff'));
    EXPECT_EQ(flash(1, 0, LIB_BIOS_FLASH_SIZE), std::string(LIB_BIOS_FLASH_SIZE, '\xff'));
    EXPECT_EQ(bios_sim_fpga_reg(), fpga);
    EXPECT_EQ(bios_sim_clock_ns(), clock) << "the card was not reached";

    // Free again: the same command goes through.
    const CliResult freed = run({"--yes", "--wait", "0", "erase", "golden", "--sector", "2"});
    EXPECT_EQ(freed.status, 0) << freed.err;
}

TEST_F(BiosflashBusy, TheWaitIsSecondsFromZeroToAnHour) {
    const CliResult r = run({"--wait", "3601", "info"});

    EXPECT_EQ(r.status, 2);
    EXPECT_NE(r.err.find("--wait: 3601 is out of range: a wait is 0 to 3600 seconds"),
              std::string::npos)
        << r.err;
}

} // namespace
