// biosflash-sim write: programming an image with progress shown from the
// library's progress reports, on a terminal and off one; refusal of a
// corrupted image; signals held off while the flash is programmed, which
// then end the command.
#include <csignal>
#include <nlohmann/json.hpp>
#include <optional>
#include <sys/ioctl.h>

#include "cli_runner.h"

namespace {

// Drives the tool's write command in a child process against the simulated card and checks the run
// from three sides: the text it shows, its exit status and the bytes left in the flash. A test
// makes a valid image, runs the tool with its output going to files, a pseudo-terminal or a pipe,
// and then reads the flash back from its own process. The expected count of reports is one per
// block and a closing one, 129 for 128 blocks.
constexpr size_t kReports = kReportsPerImage;

using BiosflashWrite = CliTest;

// The bar's lines as the terminal shows them, one per redraw.
std::vector<std::string> bar_lines(const std::string &shown, const std::string &label) {
    std::vector<std::string> lines;
    // A redraw starts with a carriage return, the label and a bracket, so a plain line with the
    // same label is not taken for a bar. Searching on from at + 1 moves past the redraw just
    // found.
    for (size_t at = shown.find("\r" + label + " ["); at != std::string::npos;
         at = shown.find("\r" + label + " [", at + 1)) {
        const size_t end = shown.find("\x1b[K", at);
        // The slice leaves out the carriage return and the erase-to-end-of-line sequence, so its
        // size is the number of columns drawn. If the sequence is missing, substr runs to the end
        // of the text.
        lines.push_back(shown.substr(at + 1, end - at - 1));
    }
    return lines;
}

TEST_F(BiosflashWrite, ProgramsTheFlashWithOneProgressLinePerTenth) {
    const std::string image = make_image("bios.img");

    const CliResult r = run({"--yes", "write", "golden", image});

    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_TRUE(no_program_or_erase_ignored());
    EXPECT_EQ(flash(1, 0, LIB_BIOS_FLASH_SIZE), read_file(image));
    EXPECT_EQ(flash(0, 0, 16), std::string(16, '\xff')) << "the primary flash is not touched";
    EXPECT_EQ(bios_sim_fpga_reg() & (kFpgaWpPrimary | kFpgaWpGolden),
              kFpgaWpPrimary | kFpgaWpGolden);

    // One plain line as the run enters each tenth, and one at its end.
    std::vector<std::string> progress;
    for (const std::string &line : split_lines(r.out))
        if (line.rfind("golden: ", 0) == 0)
            progress.push_back(line);
    EXPECT_EQ(split_lines(r.out).front(), "programming the golden flash with " + image +
                                              "; do not interrupt or power off the card");
    // The run finds its blocks itself: each line shows the share done
    // before the block it begins.
    EXPECT_EQ(progress, (std::vector<std::string>{
                            "golden:   0 % (block 1)", "golden:  10 % (block 14)",
                            "golden:  20 % (block 27)", "golden:  30 % (block 40)",
                            "golden:  40 % (block 53)", "golden:  50 % (block 65)",
                            "golden:  60 % (block 78)", "golden:  70 % (block 91)",
                            "golden:  80 % (block 104)", "golden:  90 % (block 117)",
                            "golden: 100 % (done, 128 blocks)"}))
        << r.out;
    EXPECT_NE(r.out.find("the golden flash is programmed, read back and valid: BIOS "
                         "v05.02(08/14/2015)"),
              std::string::npos)
        << r.out;

    // The reports went to the tool's own address with the progress opcode.
    char log[1 << 16];
    bios_sim_record("ipcx.log", log, sizeof log);
    EXPECT_EQ(count_of(log, "dest=0x00000000:45327 opcode=0x12bb len=12"), kReports);
    // The library's trace lines stay out of the summary.
    EXPECT_EQ(r.out.find("Programming Block#"), std::string::npos);
    EXPECT_NE(read_file(default_log()).find("Programming Block# 127"), std::string::npos);
}

TEST_F(BiosflashWrite, ShowsAProgressBarThatReachesTheEndOnATerminal) {
    const std::string image = make_image("bios.img");

    const CliResult r = run_on_terminal({"write", "primary", image});

    ASSERT_EQ(r.status, 0) << r.out;
    // The bar is redrawn in place at each report, fills the 100 columns but
    // the last, shows the share done before each block and ends full.
    const std::vector<std::string> lines = bar_lines(r.out, "primary");
    ASSERT_EQ(lines.size(), kReports) << r.out;
    for (const std::string &line : lines)
        EXPECT_EQ(line.size(), 99u) << line;
    EXPECT_EQ(lines[127], "primary [" + std::string(64, '#') + "-]  99 %  block 128       ");
    EXPECT_EQ(lines[128], "primary [" + std::string(65, '#') + "] 100 %  done, 128 blocks");
    EXPECT_EQ(lines[64], "primary [" + std::string(32, '#') + std::string(33, '-') +
                             "]  50 %  block 65        ");
    EXPECT_EQ(r.out.find("primary:   0 %"), std::string::npos) << "no plain lines on a terminal";
    EXPECT_EQ(flash(0, 0, LIB_BIOS_FLASH_SIZE), read_file(image));
}

TEST_F(BiosflashWrite, TheBarFollowsTheTerminalWhenItIsResized) {
    const std::string image = make_image("bios.img");
    bool resized = false;

    const CliResult r = run_on_terminal({"write", "primary", image}, 50,
                                        [&](const std::string &shown, int master) {
                                            if (resized || shown.find("block 20 ") ==
                                                               std::string::npos)
                                                return;
                                            struct winsize size = {24, 72, 0, 0};
                                            ::ioctl(master, TIOCSWINSZ, &size);
                                            resized = true;
                                        });

    ASSERT_EQ(r.status, 0) << r.out;
    ASSERT_TRUE(resized);
    const std::vector<std::string> lines = bar_lines(r.out, "primary");
    ASSERT_EQ(lines.size(), kReports);
    EXPECT_EQ(lines.front().size(), 49u) << lines.front();
    EXPECT_EQ(lines.back().size(), 71u) << lines.back();
    for (const std::string &line : lines)
        EXPECT_TRUE(line.size() == 49 || line.size() == 71) << line;
}

TEST_F(BiosflashWrite, RefusesACorruptedImageAndLeavesTheFlashAlone) {
    const std::string image = make_image("bios.img");
    std::string bytes = read_file(image);
    // Flipping one bit keeps the file's size, so it is the digest check that has to refuse the
    // image.
    bytes[0x1000] ^= 0x01;
    write_file(image, bytes);

    const CliResult r = run({"write", "primary", image});

    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.err.find("programming the primary flash with " + image + " failed: 0x40710020 "
                         "(the image checksum does not match its MD5 digest)"),
              std::string::npos)
        << r.err;
    EXPECT_NE(r.err.find("the library's trace is in " + default_log()), std::string::npos);
    EXPECT_EQ(r.out, "") << "no programming announced, no progress";
    // The whole flash is compared, so even one block programmed before the refusal would show up.
    EXPECT_EQ(flash(0, 0, LIB_BIOS_FLASH_SIZE), std::string(LIB_BIOS_FLASH_SIZE, '\xff'));
    EXPECT_EQ(bios_sim_fpga_reg() & kFpgaWpPrimary, kFpgaWpPrimary);
}

TEST_F(BiosflashWrite, ReportsTheRunInJson) {
    const std::string image = make_image("bios.img");

    const CliResult r = run({"write", "primary", image, "--json"});

    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out.front(), '{');
    // The plain progress lines contain this text, so a single one mixed into the document would be
    // found.
    EXPECT_EQ(r.out.find(" % "), std::string::npos) << "nothing but the document";
    EXPECT_NE(r.out.find("\"ok\": true"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("\"reports\": 129"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("\"last\": 100"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("\"version\": \"v05.02(08/14/2015)\""), std::string::npos) << r.out;
}

// Whichever signal comes first, the flash is programmed to its end and the
// command then ends with 128 + that signal, after its message and document;
// a second one says that the operation finishes first.
TEST_F(BiosflashWrite, ASignalDuringTheWriteEndsTheCommandOnceTheFlashIsProgrammed) {
    const std::string image = make_image("bios.img");
    for (const auto &each : std::vector<std::pair<int, std::string>>{
             {SIGINT, "SIGINT"}, {SIGTERM, "SIGTERM"}, {SIGHUP, "SIGHUP"}, {SIGQUIT, "SIGQUIT"}}) {
        // A lambda below takes the number: a plain variable, not a binding.
        const int sig = each.first;
        const std::string &name = each.second;
        ASSERT_EQ(bios_sim_flash_fill(0, 0xFF), 0);
        // The second once the first has been taken: pending signals would
        // merge or come in the order of their numbers.
        int sent = 0;
        const CliResult r = run_watching({"write", "primary", image}, [&](const std::string &line,
                                                                           pid_t pid) {
            if (sent == 0 && has(line, "(block 14)"))
                sent += ::kill(pid, sig) == 0;
            else if (sent == 1 && has(line, "(block 27)"))
                sent += ::kill(pid, SIGINT) == 0;
        });

        ASSERT_EQ(sent, 2);
        EXPECT_EQ(r.status, 128 + sig) << name << "\n" << r.err;
        EXPECT_TRUE(no_program_or_erase_ignored());
        EXPECT_TRUE(has(r.err, name + " received; the flash operation goes on to its end")) << r.err;
        EXPECT_TRUE(has(r.err, "SIGINT received again; the flash operation will finish first"))
            << r.err;
        EXPECT_TRUE(has(r.err, "stopped by " + name + " once the flash was safe (exit status " +
                                   std::to_string(128 + sig) + ")"))
            << r.err;
        EXPECT_TRUE(has(r.out, "the primary flash is programmed, read back and valid")) << r.out;
        EXPECT_EQ(flash(0, 0, LIB_BIOS_FLASH_SIZE), read_file(image));
        EXPECT_EQ(bios_sim_fpga_reg() & kFpgaWpPrimary, kFpgaWpPrimary);
    }
}

// A signal that comes while the write waits for the card stops it before it
// begins to program: nothing is changed, and the document says why.
TEST_F(BiosflashWrite, ASignalBeforeProgrammingBeginsStopsTheWriteWithNothingChanged) {
    const std::string image = make_image("bios.img");
    std::optional<OtherProgramHolds> other(std::in_place);

    const CliResult r = run_while({"--json", "--wait", "60", "write", "primary", image},
                                  [&](pid_t pid) {
        // The run's heading in the log: its first library call waits now.
        const std::string heading = "(pid " + std::to_string(pid) + ")";
        for (int i = 0; i < 6000 && !has(read_file(default_log()), heading); ++i)
            ::usleep(10000);
        ::kill(pid, SIGHUP);
        other.reset();
    });

    EXPECT_EQ(r.status, 128 + SIGHUP) << r.err;
    const nlohmann::json doc = nlohmann::json::parse(r.out);
    EXPECT_EQ(doc.at("ok"), false);
    EXPECT_EQ(doc.at("signal"), nlohmann::json({{"number", SIGHUP}, {"name", "SIGHUP"}}));
    EXPECT_EQ(doc.at("error").at("what"), "programming the primary flash with " + image +
                                              ": not begun, since SIGHUP came first; nothing is "
                                              "changed");
    EXPECT_EQ(flash(0, 0, LIB_BIOS_FLASH_SIZE), std::string(LIB_BIOS_FLASH_SIZE, '\xff'));
    EXPECT_EQ(bios_sim_ipcx_count(), 0u) << "no progress report: programming never began";
}

} // namespace
