// The tool's waits sleep while the chip is busy unless --spin: the same
// flash bytes, log lines and card time as polling without a pause, with most
// of that time asleep, as the tool's JSON and the control API both report;
// the library's own default polls, as many times as --spin does.
#include <gtest/gtest.h>

#include <regex>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "cli_runner.h"

namespace {

using nlohmann::json;

// One run of the tool: its JSON, the card time and time asleep the control
// API saw pass, and the library's trace lines.
struct ModeRun {
    json doc;
    double card_s = 0;
    double asleep_s = 0;
    std::string log;

    double cpu_s() const { return card_s - asleep_s; }
};

class BiosflashSleep : public CliTest {
protected:
    // Runs the tool with `args` (and --spin when `spin`) under --json.
    ModeRun run_mode(std::vector<std::string> args, bool spin, int want_status = 0) {
        const std::string log = test_path("run.log");
        std::remove(log.c_str());
        args.insert(args.begin(), {"--json", "--log", log});
        if (spin)
            args.insert(args.begin(), "--spin");
        const uint64_t clock = bios_sim_clock_ns();
        const uint64_t asleep = bios_sim_asleep_ns();
        const CliResult r = run(args);
        ModeRun out;
        out.card_s = static_cast<double>(bios_sim_clock_ns() - clock) / 1e9;
        out.asleep_s = static_cast<double>(bios_sim_asleep_ns() - asleep) / 1e9;
        EXPECT_EQ(r.status, want_status) << r.out << r.err;
        out.doc = json::parse(r.out, nullptr, false);
        EXPECT_FALSE(out.doc.is_discarded()) << r.out;
        // The run's header names its pid, the mapping's addresses vary, and
        // the open shows the control word the card's last cycle left.
        const std::string lines = read_file(log);
        out.log = std::regex_replace(lines.substr(lines.find('\n') + 1),
                                     std::regex("MAPPED 0x[0-9a-f]+ REG 0x[0-9a-f]+|"
                                                "<0x[0-9a-f]+> 0x[0-9a-f]+"),
                                     "");
        return out;
    }

    // The tool's JSON agrees with the control API.
    static void expect_reported(const ModeRun &run, const std::string &what) {
        EXPECT_DOUBLE_EQ(run.doc.at("card_time_s").get<double>(), run.card_s) << what;
        EXPECT_DOUBLE_EQ(run.doc.at("asleep_s").get<double>(), run.asleep_s) << what;
    }

    // The two modes of one command: the same log lines and card time, the
    // spinning one never asleep, the sleeping one busy for at most
    // `cpu_share` of the spinning one's time.
    static void expect_modes(const ModeRun &spin, const ModeRun &sleep, double cpu_share,
                             const std::string &what) {
        expect_reported(spin, what + " --spin");
        expect_reported(sleep, what);
        EXPECT_EQ(spin.asleep_s, 0) << what;
        EXPECT_EQ(sleep.log, spin.log) << what;
        EXPECT_LE(sleep.card_s, 1.02 * spin.card_s) << what;
        EXPECT_LE(sleep.cpu_s(), cpu_share * spin.cpu_s()) << what;
    }
};

TEST_F(BiosflashSleep, AWholeEraseSleepsThroughMostOfEachBlock) {
    ModeRun runs[2];
    for (const bool spin : {true, false}) {
        ASSERT_EQ(bios_sim_flash_fill(1, 0x00), 0);
        runs[spin ? 0 : 1] = run_mode({"--yes", "erase", "golden"}, spin);
        EXPECT_EQ(flash(1, 0, LIB_BIOS_FLASH_SIZE), std::string(LIB_BIOS_FLASH_SIZE, '\xff'));
    }
    expect_modes(runs[0], runs[1], 0.45, "erase golden");
}

// One full write in each mode, each from the same flash contents, with the
// dry run's estimate of each.
TEST_F(BiosflashSleep, AFullWriteSleepsThroughMostOfItsProgramming) {
    const std::string image = make_image("new.img", {.version = "06.00"});
    const std::string before = flash(0, 0, LIB_BIOS_FLASH_SIZE);
    ModeRun runs[2];
    for (const bool spin : {true, false}) {
        ASSERT_EQ(bios_sim_flash_load(0, 0, before.data(), LIB_BIOS_FLASH_SIZE), 0);
        const ModeRun dry = run_mode({"write", "primary", image, "--dry-run"}, spin);
        ModeRun &written = runs[spin ? 0 : 1];
        written = run_mode({"write", "primary", image}, spin);
        const double estimate = dry.doc.at("estimate").at("typical_s");
        EXPECT_NEAR(estimate, written.card_s, 0.01 * written.card_s) << "spin " << spin;
        EXPECT_EQ(flash(0, 0, LIB_BIOS_FLASH_SIZE), read_file(image)) << "spin " << spin;
    }
    expect_modes(runs[0], runs[1], 0.6, "write primary");
}

// A chip that stays busy past its worst time fails the sleeping wait as it
// fails the spinning one: the same code, the same messages.
TEST_F(BiosflashSleep, AChipThatNeverFinishesFailsAlikeInBothModes) {
    ModeRun runs[2];
    for (const bool spin : {true, false}) {
        ASSERT_EQ(bios_sim_fault_set("erase timeout"), 0);
        runs[spin ? 0 : 1] = run_mode({"erase", "primary", "--sector", "3"}, spin, 1);
        bios_sim_faults_clear();
    }
    EXPECT_EQ(runs[0].doc.at("error").at("code"), LIB_BIOS_E_ERASE);
    EXPECT_EQ(runs[1].doc.at("error"), runs[0].doc.at("error"));
    EXPECT_TRUE(has(runs[1].log, "spi timeout error tout=0xffffff sts=0x1\n")) << runs[1].log;
    EXPECT_EQ(runs[1].log, runs[0].log);
}

// Without the extension the library polls as --spin does: the same card
// time, poll for poll; the sleeping wait polls far fewer times for the same
// erase.
TEST_F(BiosflashSleep, TheLibraryPollsUnlessASleepingWaitIsAskedFor) {
    const ModeRun tool = run_mode({"erase", "primary", "--sector", "3"}, true);
    const auto erase = [](uint64_t *took_ns) {
        bios_sim_reg_trace_start(1u << 20);
        const uint64_t clock = bios_sim_clock_ns();
        EXPECT_EQ(lib_bios_erase_flash_sector(LIB_BIOS_FLASH_PRIMARY, 3), LIB_BIOS_OK);
        *took_ns = bios_sim_clock_ns() - clock;
        std::vector<bios_sim_reg_access_t> trace(bios_sim_reg_trace(nullptr, 0));
        bios_sim_reg_trace(trace.data(), trace.size());
        bios_sim_reg_trace_stop();
        size_t polls = 0;
        for (const bios_sim_reg_access_t &a : trace)
            polls += a.op == 'r' && a.width == 8 && a.offset == 0x90;
        return polls;
    };
    uint64_t took_ns = 0;
    const size_t by_default = erase(&took_ns);
    EXPECT_DOUBLE_EQ(static_cast<double>(took_ns) / 1e9, tool.card_s);
    EXPECT_EQ(lib_bios_set_wait_mode(2), LIB_BIOS_E_INVALID_ARG);
    ASSERT_EQ(lib_bios_set_wait_mode(LIB_BIOS_WAIT_SLEEP), LIB_BIOS_OK);
    const size_t sleeping = erase(&took_ns);
    EXPECT_DOUBLE_EQ(static_cast<double>(took_ns) / 1e9, tool.card_s);
    ASSERT_EQ(lib_bios_set_wait_mode(LIB_BIOS_WAIT_SPIN), LIB_BIOS_OK);
    EXPECT_EQ(erase(&took_ns), by_default);
    EXPECT_LT(sleeping * 3, by_default) << sleeping << " polls sleeping, " << by_default;
}

} // namespace
