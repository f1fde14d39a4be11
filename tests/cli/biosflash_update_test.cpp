// biosflash-sim for updates: a flash that already holds the image is only
// read; a write programs only the blocks that differ through the library's
// own run, --all-blocks and --force every block; the dry run's estimate against the card time the write
// then reports; the question before a change of the golden flash or a whole
// erase; --fallback after a failed write of the primary flash; --wait as one
// deadline for the whole command.
#include <nlohmann/json.hpp>

#include "cli_runner.h"

namespace {

using nlohmann::json;

class BiosflashUpdate : public CliTest {
protected:
    // The image file `path` with one byte changed in each of `blocks`
    // (counted from 0), put into the primary flash.
    void load_differing(const std::string &path, const std::vector<uint32_t> &blocks) {
        std::string bytes = read_file(path);
        for (uint32_t block : blocks)
            bytes[block * kFlashBlock + 100] =
                static_cast<char>(bytes[block * kFlashBlock + 100] ^ 4);
        ASSERT_EQ(bios_sim_flash_load(0, 0, bytes.data(), LIB_BIOS_FLASH_SIZE), 0);
    }

    json run_json(std::vector<std::string> args, int want_status = 0) {
        args.push_back("--json");
        const CliResult r = run(args);
        EXPECT_EQ(r.status, want_status) << args[0] << "\n" << r.out << r.err;
        const json doc = json::parse(r.out, nullptr, false);
        EXPECT_FALSE(doc.is_discarded()) << r.out;
        return doc;
    }

    // Runs `args` on a terminal and types `keys` once the question shows.
    CliResult run_answering(const std::vector<std::string> &args, const std::string &keys) {
        bool typed = false;
        const CliResult r = run_on_terminal(args, 100, [&](const std::string &shown, int master) {
            if (typed || !has(shown, "[y/N] "))
                return;
            ASSERT_EQ(::write(master, keys.data(), keys.size()),
                      static_cast<ssize_t>(keys.size()));
            typed = true;
        });
        EXPECT_TRUE(typed) << r.out;
        return r;
    }

    static size_t reports() {
        static char log[1 << 16];
        bios_sim_record("ipcx.log", log, sizeof log);
        return count_of(log, "opcode=0x12bb");
    }
};

TEST_F(BiosflashUpdate, AFlashThatHoldsTheImageIsOnlyReadUnlessForced) {
    const std::string image = make_image("bios.img");
    const std::string bytes = read_file(image);
    ASSERT_EQ(bios_sim_flash_load(0, 0, bytes.data(), LIB_BIOS_FLASH_SIZE), 0);

    const CliResult r = run({"write", "primary", image});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(split_lines(r.out).front(),
              "the primary flash already holds " + image +
                  " (BIOS v05.02(08/14/2015)): nothing "
                  "is erased or programmed (--force programs it anyway)");
    const json doc = run_json({"write", "primary", image});
    EXPECT_EQ(doc.at("changed"), false);
    EXPECT_EQ(doc.at("blocks_programmed"), 0);
    EXPECT_EQ(reports(), 2u) << "each run's one report, its end: no block programmed";
    for (uint32_t value : recorded_fpga_writes())
        EXPECT_EQ(value & kFpgaWpPrimary, kFpgaWpPrimary) << "write protection lifted";
    EXPECT_EQ(flash(0, 0, LIB_BIOS_FLASH_SIZE), bytes);

    const json forced = run_json({"write", "primary", image, "--force"});
    EXPECT_EQ(forced.at("changed"), true);
    EXPECT_EQ(forced.at("blocks_programmed"), kFlashBlocks);
    EXPECT_EQ(reports(), 2 + kReportsPerImage);
    EXPECT_EQ(flash(0, 0, LIB_BIOS_FLASH_SIZE), bytes);
    EXPECT_TRUE(no_program_or_erase_ignored());
}

TEST_F(BiosflashUpdate, ChangedOnlyProgramsTheBlocksThatDifferAndReadsTheWholeFlashBack) {
    load(1, "04.01", 5);
    const std::string image = make_image("bios.img");
    load_differing(image, {0, 4, 5, 6, 127});

    const json doc = run_json({"write", "primary", image, "--changed-only"});

    EXPECT_EQ(doc.at("changed"), true);
    EXPECT_EQ(doc.at("blocks_programmed"), 5);
    EXPECT_EQ(doc.at("version"), "v05.02(08/14/2015)");
    EXPECT_EQ(doc.at("progress").at("reports"), 6) << "one before each block, one at the end";
    EXPECT_EQ(doc.at("progress").at("last"), 100);
    EXPECT_EQ(flash(0, 0, LIB_BIOS_FLASH_SIZE), read_file(image));
    EXPECT_TRUE(no_program_or_erase_ignored());
    EXPECT_EQ(bios_sim_fpga_reg() & (kFpgaWpPrimary | kFpgaWpGolden),
              kFpgaWpPrimary | kFpgaWpGolden);
    EXPECT_EQ(bios_sim_chip_status(0), 0x3c) << "block protection set again";
    // Only those blocks were erased and programmed; the flash was then read
    // back, validated and both versions refreshed, as after a full write.
    const std::string log = read_file(default_log());
    std::vector<std::string> programmed;
    for (const std::string &line : log_messages(log))
        if (line.rfind("Programming Block# ", 0) == 0)
            programmed.push_back(line);
    EXPECT_EQ(programmed, (std::vector<std::string>{"Programming Block# 0", "Programming Block# 4",
                                                    "Programming Block# 5", "Programming Block# 6",
                                                    "Programming Block# 127"}));
    EXPECT_EQ(read_file(version_cache_path()).find("v05.02(08/14/2015)") != std::string::npos, true)
        << read_file(version_cache_path());

    // A flash left as the image wants it is only read, with --changed-only too.
    const json again = run_json({"write", "primary", image, "--changed-only"});
    EXPECT_EQ(again.at("changed"), false);
}

TEST_F(BiosflashUpdate, AFailedChangedOnlyRunCarriesTheLibrarysCode) {
    const std::string image = make_image("bios.img");
    load_differing(image, {3});
    write_file(card_file("faults"), "erase error from 1\n");

    const json doc = run_json({"write", "primary", image, "--changed-only"}, 1);

    EXPECT_EQ(doc.at("error").at("name"), "LIB_BIOS_E_ERASE");
    EXPECT_EQ(doc.at("error").at("code"), LIB_BIOS_E_ERASE);
}

// The dry run's typical card time against the card time the write then
// reports, for a full write, for --changed-only and for a flash that holds
// the image already; the worst case lies above it.
TEST_F(BiosflashUpdate, TheDryRunsEstimateIsWithinThreePercentOfTheWrite) {
    struct Case {
        std::vector<uint32_t> differ;
        std::string option;
        uint32_t blocks;
    } cases[] = {
        {{0, 4, 5, 6, 127}, "--all-blocks", kFlashBlocks},
        {{0, 4, 5, 6, 127}, "", 5},
        {{9}, "--changed-only", 1},
        {{}, "", 0},
        {{}, "--all-blocks", 0},
        {{3}, "--force", kFlashBlocks},
    };
    load(1, "04.01", 5);
    const std::string image = make_image("bios.img");
    for (const Case &c : cases) {
        load_differing(image, c.differ);
        std::vector<std::string> args = {"write", "primary", image};
        if (!c.option.empty())
            args.push_back(c.option);
        std::vector<std::string> dry = args;
        dry.push_back("--dry-run");
        const json plan = run_json(dry);
        const json written = run_json(args);

        const std::string label = std::to_string(c.differ.size()) + " blocks differ " + c.option;
        EXPECT_EQ(plan.at("blocks_to_program"), c.blocks) << label;
        EXPECT_EQ(plan.at("holds_image"), c.differ.empty()) << label;
        EXPECT_EQ(written.at("changed"), c.blocks > 0) << label;
        const double took = written.at("card_time_s");
        const double typical = plan.at("estimate").at("typical_s");
        EXPECT_NEAR(typical, took, 0.03 * took) << label;
        // Where nothing is programmed, worst and typical are the same reads.
        EXPECT_GE(plan.at("estimate").at("worst_s").get<double>(), took * (1 - 1e-9)) << label;
        EXPECT_EQ(flash(0, 0, LIB_BIOS_FLASH_SIZE), read_file(image)) << label;
    }
}

TEST_F(BiosflashUpdate, ChangesOfTheGoldenFlashAndWholeErasesAskFirst) {
    const std::string image = make_image("bios.img");
    load(0, "06.00", 4);
    load(1, "04.01", 5);
    // Each command, and what its refusal says it would do.
    const struct {
        std::vector<std::string> args;
        std::string change;
    } asking[] = {
        {{"write", "golden", image}, "program the golden flash with " + image},
        {{"restore", "golden", "--from", "primary"},
         "program the golden flash with the contents of the primary flash"},
        {{"poke", "golden", "0x100", "7"}, "rewrite the word at 0x000100 of the golden flash"},
        {{"erase", "golden", "--sector", "3"}, "erase sector 3 of the golden flash"},
        {{"erase", "golden"}, "erase the whole golden flash (all 128 blocks)"},
        {{"erase", "primary"}, "erase the whole primary flash (all 128 blocks)"},
        {{"unprotect", "golden"}, "lift the write protection of the golden flash"},
    };
    const uint64_t clock = bios_sim_clock_ns();
    for (const auto &c : asking) {
        const CliResult r = run(c.args);
        EXPECT_EQ(r.status, 2) << c.change;
        EXPECT_TRUE(has(r.err, "this command would " + c.change)) << r.err;
        EXPECT_TRUE(has(r.err, "it asks first, and there is no terminal to ask: give --yes to go "
                               "on without the question"))
            << r.err;
    }
    EXPECT_EQ(bios_sim_clock_ns(), clock) << "the card was not reached";

    // Primary writes, reads and checks, sector erases, pokes and protection
    // of the primary flash, and protecting the golden flash, never ask.
    const std::vector<std::vector<std::string>> never = {
        {"write", "primary", image},
        {"write", "golden", image, "--dry-run"},
        {"verify", "golden"},
        {"read", "golden", "--length", "16"},
        {"erase", "primary", "--sector", "2"},
        {"poke", "primary", "0x100", "7"},
        {"unprotect", "primary"},
        {"protect", "golden"},
        {"restore", "primary", "--from", "golden"},
    };
    for (const std::vector<std::string> &args : never) {
        const CliResult r = run(args);
        EXPECT_EQ(r.status, 0) << args[0] << " " << args[1] << "\n" << r.err;
    }

    // --yes answers for a script.
    const json yes = run_json({"--yes", "erase", "golden", "--sector", "3"});
    EXPECT_EQ(yes.at("confirmed"), true);
    EXPECT_EQ(flash(1, 2 * kFlashBlock, 16), std::string(16, '\xff'));
}

TEST_F(BiosflashUpdate, OnATerminalTheQuestionNamesTheFlashAndOnlyYesGoesOn) {
    load(1, "04.01", 5);
    const std::string golden = flash(1, 0, LIB_BIOS_FLASH_SIZE);
    struct Case {
        std::string answer;
        int status;
        bool erased;
    } cases[] = {{"n\n", 1, false}, {"\n", 1, false}, {"yes\n", 0, true}};
    for (const Case &c : cases) {
        const CliResult r = run_answering({"erase", "golden", "--sector", "3"}, c.answer);
        EXPECT_EQ(r.status, c.status) << r.out;
        EXPECT_TRUE(has(r.out, "biosflash-sim: this will erase sector 3 of the golden flash.\r\n"
                               "Continue? [y/N] "))
            << r.out;
        EXPECT_EQ(flash(1, 2 * kFlashBlock, 16) == std::string(16, '\xff'), c.erased) << c.answer;
        if (!c.erased) {
            EXPECT_TRUE(has(r.out, "not confirmed: nothing was changed")) << r.out;
            EXPECT_EQ(flash(1, 0, LIB_BIOS_FLASH_SIZE), golden);
        }
    }
}

// Ctrl-C (or Ctrl-\\) at the question is the answer no: the command says so
// and exits 1, the card untouched, whether the question comes before the
// change's signal guard (write) or under it (erase, unprotect).
TEST_F(BiosflashUpdate, AnInterruptedQuestionIsARefusal) {
    load(1, "04.01", 5);
    const std::string image = make_image("bios.img");
    const std::string golden = flash(1, 0, LIB_BIOS_FLASH_SIZE);
    const uint32_t fpga = bios_sim_fpga_reg();
    const uint8_t status = bios_sim_chip_status(1);
    struct Case {
        std::vector<std::string> args;
        std::string keys, signal;
    } cases[] = {
        {{"write", "golden", image}, "\x03", "SIGINT"},
        {{"erase", "golden", "--sector", "3"}, "\x03", "SIGINT"},
        {{"unprotect", "golden"}, "\x03", "SIGINT"},
        {{"erase", "golden", "--sector", "3"}, "\x1c", "SIGQUIT"},
    };
    for (const Case &c : cases) {
        const CliResult r = run_answering(c.args, c.keys);
        EXPECT_EQ(r.status, 1) << c.args[0] << "\n" << r.out;
        EXPECT_TRUE(has(r.out, "\r\nbiosflash-sim: not confirmed (interrupted by " + c.signal +
                                   "): nothing was changed\r\n"))
            << r.out;
        EXPECT_FALSE(has(r.out, "received")) << r.out;
        EXPECT_EQ(flash(1, 0, LIB_BIOS_FLASH_SIZE), golden) << c.args[0];
        EXPECT_EQ(bios_sim_fpga_reg(), fpga) << c.args[0];
        EXPECT_EQ(bios_sim_chip_status(1), status) << c.args[0];
    }
}

TEST_F(BiosflashUpdate, FallbackPutsTheGoldenImageInPlaceOfAFailedPrimaryWrite) {
    const std::string old = load(0, "06.00", 4);
    const std::string golden = load(1, "04.01", 5);
    const std::string image = make_image("bios.img");
    // The 300th program cycle fails: the write has erased blocks by then.
    write_file(card_file("faults"), "program error at 300\n");

    const json doc = run_json({"write", "primary", image, "--fallback"}, 1);

    EXPECT_EQ(doc.at("error").at("name"), "LIB_BIOS_E_SPI_CYCLE");
    EXPECT_EQ(doc.at("fallback").at("needed"), true);
    EXPECT_EQ(doc.at("fallback").at("done"), true);
    EXPECT_EQ(doc.at("fallback").at("version"), "v04.01(08/14/2015)");
    EXPECT_EQ(flash(0, 0, LIB_BIOS_FLASH_SIZE), golden);
    EXPECT_EQ(flash(1, 0, LIB_BIOS_FLASH_SIZE), golden);
    EXPECT_EQ(bios_sim_fpga_reg() & (kFpgaWpPrimary | kFpgaWpGolden),
              kFpgaWpPrimary | kFpgaWpGolden);

    // A golden flash that is no image is not programmed into the primary.
    load(0, "06.00", 4);
    std::string broken = golden;
    broken[0x1000] = static_cast<char>(broken[0x1000] ^ 0x10);
    ASSERT_EQ(bios_sim_flash_load(1, 0, broken.data(), LIB_BIOS_FLASH_SIZE), 0);
    write_file(card_file("faults"), "program error at 300\n");
    const CliResult r = run({"write", "primary", image, "--fallback"});
    EXPECT_EQ(r.status, 1);
    EXPECT_TRUE(has(r.out, "fallback failed: validating the golden flash as an image failed: "
                           "0x40710020"))
        << r.out;
    EXPECT_NE(flash(0, 0, LIB_BIOS_FLASH_SIZE), broken);

    // A write that failed before it erased anything leaves the primary
    // flash valid and needs no fallback: the third FPGA write of the run is
    // the one that lifts the write protection (after the compare's context,
    // two).
    load(0, "06.00", 4);
    write_file(card_file("faults"), "fpga_write fail at 3\n");
    const json early = run_json({"write", "primary", image, "--fallback"}, 1);
    EXPECT_EQ(early.at("fallback").at("needed"), false);
    EXPECT_EQ(flash(0, 0, LIB_BIOS_FLASH_SIZE), old);

    const CliResult golden_fallback = run({"--yes", "write", "golden", image, "--fallback"});
    EXPECT_EQ(golden_fallback.status, 2);
    EXPECT_TRUE(has(golden_fallback.err, "--fallback is for the primary flash"))
        << golden_fallback.err;
}

TEST_F(BiosflashUpdate, TheWaitIsOneDeadlineForTheWholeCommand) {
    const OtherProgramHolds other;

    const CliResult r = run({"--wait", "1", "info"});

    EXPECT_EQ(r.status, 1);
    // info makes several calls; all of them together wait one second.
    const std::string marker = "biosflash-sim: waited ";
    const size_t at = r.err.find(marker);
    ASSERT_NE(at, std::string::npos) << r.err;
    const double waited = std::stod(r.err.substr(at + marker.size()));
    EXPECT_GE(waited, 0.9) << r.err;
    EXPECT_LT(waited, 2.0) << r.err;
    EXPECT_TRUE(has(r.err, " seconds for the card (--wait 1); --wait SECONDS changes that"))
        << r.err;
    const json doc = run_json({"--wait", "1", "info"}, 1);
    EXPECT_EQ(doc.at("error").at("name"), "LIB_BIOS_E_BUSY");
    EXPECT_GE(doc.at("error").at("waited_s").get<double>(), 0.9);
    EXPECT_LT(doc.at("error").at("waited_s").get<double>(), 2.0);
}

} // namespace
